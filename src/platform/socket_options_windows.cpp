#include <winsock2.h>

#include <algorithm>
#include <climits>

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

std::optional<std::size_t> sendWithoutWaiting(std::uintptr_t nativeSocket, const char* data,
                                              std::size_t size) {
  int n = ::send(static_cast<SOCKET>(nativeSocket), data,
                 static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
  if (n != SOCKET_ERROR) return static_cast<std::size_t>(n);
  if (WSAGetLastError() == WSAEWOULDBLOCK) return 0;
  return std::nullopt;
}

}  // namespace encoder::platform
