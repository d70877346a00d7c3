#include <winsock2.h>

#include <string>

#include "platform/socket_options.h"

namespace encoder::platform {

Error prepareListener(std::uintptr_t nativeSocket) {
  // On Windows SO_REUSEADDR would let any other program bind the same port
  // and steal connections; SO_EXCLUSIVEADDRUSE makes the port ours alone.
  BOOL on = TRUE;
  if (setsockopt(static_cast<SOCKET>(nativeSocket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return Error::failure("setsockopt SO_EXCLUSIVEADDRUSE: error " +
                          std::to_string(WSAGetLastError()));
  }
  return Error();
}

}  // namespace encoder::platform
