#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/close_request.h"

namespace encoder::platform {

namespace {

// The write end of the pipe the signal handler wakes the watcher through:
// writing one byte is all a handler may safely do.
int wakeFd = -1;

void onStopSignal(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!write(wakeFd, &byte, 1);
  errno = saved;
}

}  // namespace

// systemd (`systemctl --user stop`), the desktop at sign-out and a terminal's
// Ctrl-C end the agent with SIGTERM, SIGHUP or SIGINT: taken as a request to
// close, so the sessions end and reap their children and the log says so.
// Without the watcher (no pipe, no thread) the signals keep their default
// action and end the agent at once, as before.
void watchCloseRequests(std::function<void()> onClose) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  try {
    std::thread([fd = fds[0], onClose = std::move(onClose)] {
      char byte;
      while (read(fd, &byte, 1) < 0 && errno == EINTR) {
      }
      onClose();
    }).detach();
  } catch (const std::system_error&) {
    close(fds[0]);
    close(fds[1]);
    return;
  }
  wakeFd = fds[1];
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) sigaction(sig, &action, nullptr);
}

}  // namespace encoder::platform
