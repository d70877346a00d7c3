// The benchmark's reference held-stream server: what one level event costs at
// the least. It answers every request on 127.0.0.1:PORT with a held
// text/event-stream and writes an event the size of the agent's level event
// to every held reply every 100 ms, on one thread (poll with a deadline), so
// that the driver can set the agent's CPU per event beside it. Prints the
// port it listens on.
//
//   held-stream-ref [PORT]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

long long monotonicMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

struct Client {
  int fd;
  std::string head;  // the request so far, until its blank line
  bool held = false;
};

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("held-stream-ref");
    return 1;
  }
  std::printf("%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\n\r\n";
  const std::string event =
      "retry: 3000\ndata: {\"streaming\":true,\"levelDb\":-23.0103,\"silent\":false}\n\n";
  std::vector<Client> clients;
  long long next = monotonicMs() + 100;
  for (;;) {
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    for (const Client& c : clients) fds.push_back({c.fd, POLLIN, 0});
    const long long wait = next - monotonicMs();
    int ready = poll(fds.data(), fds.size(), wait > 0 ? static_cast<int>(wait) : 0);
    if (ready < 0 && errno != EINTR) return 1;
    if (fds[0].revents & POLLIN) {
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) clients.push_back({fd});
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      Client& c = clients[i - 1];
      char buf[4096];
      ssize_t n = read(c.fd, buf, sizeof buf);
      if (n <= 0) {
        close(c.fd);
        c.fd = -1;
        continue;
      }
      if (c.held) continue;
      c.head.append(buf, static_cast<std::size_t>(n));
      if (c.head.find("\r\n\r\n") != std::string::npos) {
        c.held = true;
        if (write(c.fd, (reply + event).data(), reply.size() + event.size()) < 0) {
          close(c.fd);
          c.fd = -1;
        }
      }
    }
    if (monotonicMs() >= next) {
      next += 100;
      for (Client& c : clients)
        if (c.fd >= 0 && c.held && write(c.fd, event.data(), event.size()) < 0) {
          close(c.fd);
          c.fd = -1;
        }
    }
    std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
  }
}
