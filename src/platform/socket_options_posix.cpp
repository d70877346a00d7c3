#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/posix_error.h"
#include "platform/socket_options.h"

namespace encoder::platform {

Error prepareListener(std::uintptr_t nativeSocket) {
  // Without SO_REUSEADDR, connections left in TIME_WAIT by an instance that
  // just ended keep the port for a minute, and the restarted agent would take
  // itself for a second instance. Linux still refuses a second listener.
  int on = 1;
  if (setsockopt(static_cast<int>(nativeSocket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return posixError("setsockopt SO_REUSEADDR", errno);
  }
  return Error();
}

std::optional<std::size_t> sendWithoutWaiting(std::uintptr_t nativeSocket, const char* data,
                                              std::size_t size) {
  for (;;) {
    ssize_t n = ::send(static_cast<int>(nativeSocket), data, std::min<std::size_t>(size, SSIZE_MAX),
                       MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::nullopt;
  }
}

}  // namespace encoder::platform
