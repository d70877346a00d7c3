#include <sys/socket.h>

#include <cerrno>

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

}  // namespace encoder::platform
