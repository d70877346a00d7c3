// The benchmark's reference relay: the least a relay that gathers its reads
// can do, measured beside the agent's gateway so that the floor of the delay,
// the CPU and the wake-ups is measured rather than assumed. It connects to
// 127.0.0.1:PORT, sends a source request and waits for the server's answer,
// then reads FIFO at most once per GATHER_MS (a blocking read takes all the
// FIFO holds) and writes what it read to the socket in the same thread.
// Single-threaded.
//
//   ref-relay FIFO PORT [GATHER_MS]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "posix_io.h"

namespace {

using bench::writeAll;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: ref-relay FIFO PORT [GATHER_MS]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const long gatherNs = (argc > 3 ? std::atol(argv[3]) : 100) * 1'000'000L;
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (sock < 0 || connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("ref-relay: connect");
    return 1;
  }
  int one = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string request =
      "PUT /reference HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: audio/mpeg\r\n"
      "Expect: 100-continue\r\n\r\n";
  if (!writeAll(sock, request.data(), request.size())) return 1;
  std::string answer;
  char c;
  while (answer.find("\r\n\r\n") == std::string::npos && read(sock, &c, 1) == 1) answer += c;
  if (answer.rfind("HTTP/1.1 100", 0) != 0 && answer.rfind("HTTP/1.0 200", 0) != 0) return 1;

  int fifo = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fifo < 0) {
    std::perror("ref-relay: open");
    return 1;
  }
  std::vector<char> buf(65536);
  for (;;) {
    timespec began;
    clock_gettime(CLOCK_MONOTONIC, &began);
    ssize_t n = read(fifo, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    if (!writeAll(sock, buf.data(), static_cast<std::size_t>(n))) return 1;
    timespec next = began;
    next.tv_nsec += gatherNs;
    next.tv_sec += next.tv_nsec / 1'000'000'000L;
    next.tv_nsec %= 1'000'000'000L;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
  }
}
