// The stream gateway's reading of a source request from whoever connects to
// it on loopback. Each input goes over a real connection to a fresh gateway,
// written in full and then ended; "{auth}" in it stands for the gateway's own
// one-time credentials, so that the run explores requests the gateway takes
// as well as those it refuses. Checked: without the credentials nothing
// reaches the server and the answer is empty or a refusal; with them, what
// reaches the server as a request has exactly one Host and one Authorization
// header, the server's own and the real credentials, whatever it said.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <netinet/in.h>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "base/base64.h"
#include "encoder/gateway.h"
#include "fuzz.h"
#include "loopback.h"

using namespace encoder;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr const char* kPassword = "real password";
constexpr const char* kProbe = "PROBE\r\n\r\n";

// A stand-in stream server: takes one connection at a time, keeps its
// request header, answers as a server that takes the source, and reads the
// stream to its end.
class Server {
 public:
  Server() {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    std::thread([this] { serve(); }).detach();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

  // A connection the gateway made, and its request header if it came whole:
  // a gateway that closes at once (the input ended the stream) may reset the
  // connection before the server has read what it sent.
  struct Seen {
    bool whole;
    std::string head;
  };

  // The connections received since the last call. A probe connection queued
  // behind any connection the gateway made proves each is counted.
  std::vector<Seen> takeHeads() {
    tcp::socket probe(io_);
    error_code ec = fuzz::connect(probe, {asio::ip::address_v4::loopback(), port()});
    if (ec) std::fprintf(stderr, "gateway_fuzz: probe: %s\n", ec.message().c_str());
    FUZZ_CHECK(!ec);
    fuzz::writeAll(probe, kProbe, ec);
    std::unique_lock<std::mutex> hold(mu_);
    probed_.wait(hold, [&] { return probeSeen_; });
    probeSeen_ = false;
    return std::exchange(heads_, {});
  }

 private:
  void serve() {
    for (;;) {
      tcp::socket s(io_);
      error_code ec;
      acceptor_.accept(s, ec);
      if (ec) continue;
      std::string in;
      std::size_t n;
      do {
        ec = {};
        n = asio::read_until(s, asio::dynamic_buffer(in, 1 << 16), "\r\n\r\n", ec);
      } while (fuzz::interrupted(ec));
      const Seen seen{!ec, in.substr(0, ec ? in.size() : n)};
      if (seen.head == kProbe) {
        reset(s);
        std::lock_guard<std::mutex> hold(mu_);
        probeSeen_ = true;
        probed_.notify_all();
        continue;
      }
      fuzz::writeAll(s, "HTTP/1.1 100 Continue\r\n\r\n", ec);
      if (!ec) {
        std::string sink;
        fuzz::readAll(s, sink);
      }
      reset(s);
      std::lock_guard<std::mutex> hold(mu_);
      heads_.push_back(seen);
    }
  }

  // Ends a connection with a reset rather than a close, so that neither end
  // keeps it waiting out its close (a minute on Linux): at hundreds of inputs
  // a second, closed connections would use up the loopback's ports. Closed
  // explicitly: a socket's destructor turns the zero linger off again.
  static void reset(tcp::socket& s) {
    error_code ignored;
    s.set_option(asio::socket_base::linger(true, 0), ignored);
    s.close(ignored);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::mutex mu_;
  std::condition_variable probed_;
  bool probeSeen_ = false;
  std::vector<Seen> heads_;
};

Server* server = nullptr;

// Whether a request header starts with a request line: "METHOD target HTTP/1.x".
bool requestLine(std::string_view head) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  const std::size_t space = line.find(' ');
  if (space == 0 || space == std::string_view::npos) return false;
  for (char c : line.substr(0, space))
    if (ascii::toLower(c) < 'a' || ascii::toLower(c) > 'z') return false;
  const std::size_t last = line.rfind(' ');
  return last > space + 1 && line.substr(last + 1).starts_with("HTTP/1.");
}

// How many header lines (those after the request line) are exactly `line`,
// and how many carry the header `name`, in any letter case.
std::pair<int, int> count(const std::string& head, const std::string& line, std::string_view name) {
  int exact = 0, named = 0;
  for (std::size_t start = head.find("\r\n") + 2, end;
       (end = head.find("\r\n", start)) != std::string::npos && end != start; start = end + 2) {
    std::string_view l(head.data() + start, end - start);
    if (l == line) ++exact;
    if (ascii::toLower(l.substr(0, l.find(':'))) == name) ++named;
  }
  return {exact, named};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  server = new Server;  // lives until the process ends
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  GatewayTiming timing;
  timing.handshake = timing.encoderQuiet = timing.serverStall = std::chrono::seconds(2);
  Error e;
  auto g = Gateway::open("127.0.0.1", server->port(), "source", kPassword, timing, &e);
  if (!g) std::fprintf(stderr, "gateway_fuzz: %s\n", e.text().c_str());
  FUZZ_CHECK(g);
  const std::string& authority = g->sourceAuthority();
  const std::size_t from = authority.find("source:");
  const std::string secret = authority.substr(from + 7, authority.find('@') - from - 7);

  std::string input(fuzz::text(data, size));
  const bool credentials = input.find("{auth}") != std::string::npos;
  for (std::size_t at; (at = input.find("{auth}")) != std::string::npos;)
    input.replace(at, 6, base64Encode("source:" + secret));

  // The encoder's end ends its side first, so it keeps the closed connection
  // for a minute; taking its address in turn from 127.0.0.0/8 leaves enough
  // ports for hundreds of inputs a second. The port is left to connect(),
  // which may share it with connections to other places.
  static std::uint32_t turn = 0;
  asio::io_context ctx;
  tcp::socket socket(ctx);
  error_code ec;
  socket.open(tcp::v4(), ec);
  if (!ec)
    socket.set_option(
        asio::detail::socket_option::boolean<IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT>(true), ec);
  if (!ec) socket.bind({asio::ip::address_v4((127u << 24) + 2 + turn++ % 250), 0}, ec);
  if (!ec)
    ec = fuzz::connect(socket, {asio::ip::address_v4::loopback(),
                          static_cast<unsigned short>(
                              std::stoi(authority.substr(authority.rfind(':') + 1)))});
  if (ec) std::fprintf(stderr, "gateway_fuzz: connecting: %s\n", ec.message().c_str());
  FUZZ_CHECK(!ec);
  fuzz::writeAll(socket, input, ec);  // the gateway may have answered already
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::string reply;
  fuzz::readAll(socket, reply);
  g->close();

  const std::vector<Server::Seen> heads = server->takeHeads();
  if (!credentials) {
    FUZZ_CHECK(heads.empty());
    FUZZ_CHECK(reply.empty() || reply.starts_with("HTTP/1.0 401 Unauthorized\r\n"));
    return 0;
  }
  FUZZ_CHECK(heads.size() <= 1);
  for (const auto& [whole, head] : heads) {
    // What does not start with a request line is the encoder's own garbage,
    // relayed as it came; the server makes nothing of it.
    if (!whole || !requestLine(head)) continue;
    const auto [auth, auths] =
        count(head, "Authorization: Basic " + base64Encode(std::string("source:") + kPassword),
              "authorization");
    FUZZ_CHECK(auth == 1 && auths == 1);
    const auto [host, hosts] =
        count(head, "Host: 127.0.0.1:" + std::to_string(server->port()), "host");
    FUZZ_CHECK(host == 1 && hosts == 1);
  }
  return 0;
}
