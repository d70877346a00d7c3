// Sits between the agent and its ffmpeg on the encoded stream, for the
// benchmark's gateway part: runs PROGRAM with its descriptor 3 on a pipe of
// its own, and forwards every piece the program writes there to its own
// descriptor 3 (the agent's pipe) and then to FLOOR (the reference relay's
// FIFO). Before forwarding a piece it appends "END NS" to STAMPS: the
// stream offset the piece reaches and CLOCK_MONOTONIC in nanoseconds (the
// clock Node's hrtime reads), so that the driver can time each piece to the
// server on both paths. The program's other descriptors are the tap's.
// SIGTERM, SIGINT and SIGHUP are passed on to the program; the tap ends with
// the program's status once the program has ended and its output is drained.
// Single-threaded.
//
//   fd3-tap STAMPS FLOOR PROGRAM ARG...
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "posix_io.h"

namespace {

using bench::monotonicNs;
using bench::writeAll;

volatile sig_atomic_t child = 0;

void passOn(int sig) {
  if (child > 0) kill(child, sig);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: fd3-tap STAMPS FLOOR PROGRAM ARG...\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  FILE* stamps = std::fopen(argv[1], "we");
  // Blocks until the reference relay has opened its end.
  int floor = open(argv[2], O_WRONLY | O_CLOEXEC);
  int p[2];
  if (!stamps || floor < 0 || pipe2(p, O_CLOEXEC) != 0) {
    std::perror("fd3-tap");
    return 2;
  }
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("fd3-tap: fork");
    return 2;
  }
  if (pid == 0) {
    // dup2 clears close-on-exec on the copy; the originals close at exec.
    if (dup2(p[1], 3) < 0) _exit(127);
    execv(argv[3], argv + 3);
    std::perror("fd3-tap: exec");
    _exit(127);
  }
  child = pid;
  close(p[1]);
  struct sigaction sa {};
  sa.sa_handler = passOn;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);

  std::vector<char> buf(65536);
  std::uint64_t offset = 0;
  bool toAgent = true, toFloor = true;
  for (;;) {
    ssize_t n = read(p[0], buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const long long at = monotonicNs();
    offset += static_cast<std::uint64_t>(n);
    std::fprintf(stamps, "%llu %lld\n", static_cast<unsigned long long>(offset), at);
    std::fflush(stamps);
    if (toAgent && !writeAll(3, buf.data(), static_cast<std::size_t>(n))) {
      // The agent has let go of the stream: so must the program.
      toAgent = false;
      close(p[0]);
      break;
    }
    if (toFloor && !writeAll(floor, buf.data(), static_cast<std::size_t>(n))) toFloor = false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
