#include <winsock2.h>

#include "platform/socket_options.h"
#include "platform/win_text.h"

namespace encoder::platform {

Error prepareListener(std::uintptr_t nativeSocket) {
  // On Windows SO_REUSEADDR would let any other program bind the same port
  // and steal connections; SO_EXCLUSIVEADDRUSE makes the port ours alone.
  BOOL on = TRUE;
  if (setsockopt(static_cast<SOCKET>(nativeSocket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return windowsError("setsockopt SO_EXCLUSIVEADDRUSE", WSAGetLastError());
  }
  return Error();
}

}  // namespace encoder::platform
