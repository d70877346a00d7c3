// The stream gateway's two outside inputs: the stream settings the service
// hands out (station name, mount, host), which become the source request, and
// whatever the stream server answers. An input is "station\0mount\0host\0answer".
// Checked: a target that passes checkTarget gives a request of exactly the
// agent's own header lines, each one line of printable text, with the real
// credentials once; the answer, served by a stand-in over a real connection,
// puts the gateway on the air only for a 100 or 2xx status line, and any
// refusal it words is printable ASCII only.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// A stand-in stream server: takes one connection at a time, reads its request
// header, answers with the current input's answer and hangs up.
class Server {
 public:
  Server() {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    std::thread([this] { serve(); }).detach();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  void answer(std::string a) {
    std::lock_guard<std::mutex> hold(mu_);
    answer_ = std::move(a);
  }

 private:
  void serve() {
    for (;;) {
      tcp::socket s(io_);
      error_code ec;
      acceptor_.accept(s, ec);
      if (ec) continue;
      std::string in;
      do {
        ec = {};
        asio::read_until(s, asio::dynamic_buffer(in, 1 << 16), "\r\n\r\n", ec);
      } while (fuzz::interrupted(ec));
      std::string a;
      {
        std::lock_guard<std::mutex> hold(mu_);
        a = answer_;
      }
      if (!ec) fuzz::writeAll(s, a, ec);
      // A reset, not a close: at hundreds of inputs a second, connections
      // waiting out their close would use up the loopback's ports.
      error_code ignored;
      s.set_option(asio::socket_base::linger(true, 0), ignored);
      s.close(ignored);
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::mutex mu_;
  std::string answer_;
};

Server* server = nullptr;

bool printable(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  return true;
}

int statusOf(std::string_view answer) {
  if (!answer.starts_with("HTTP/")) return -1;
  const std::size_t space = answer.find(' ');
  if (space == std::string_view::npos || space + 4 > answer.size()) return -1;
  int code = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (answer[i] < '0' || answer[i] > '9') return -1;
    code = code * 10 + (answer[i] - '0');
  }
  return code;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  server = new Server;  // lives until the process ends
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = fuzz::text(data, size);
  SourceTarget t;
  t.station = std::string(fuzz::take(rest));
  t.mount = std::string(fuzz::take(rest));
  t.host = std::string(fuzz::take(rest));
  t.port = 8000;
  t.user = "source";
  t.password = kPassword;
  t.bitrate = 128;
  const std::string answer(rest);

  if (checkTarget(t).ok()) {
    const std::string r = sourceRequest(t);
    FUZZ_CHECK(r.ends_with("\r\n\r\n"));
    std::vector<std::string_view> lines;
    for (std::size_t start = 0, end;
         (end = r.find("\r\n", start)) != std::string::npos && end != start; start = end + 2)
      lines.emplace_back(r.data() + start, end - start);
    FUZZ_CHECK(lines.size() == 9);
    FUZZ_CHECK(lines[0] == "PUT " + t.mount + " HTTP/1.1");
    FUZZ_CHECK(lines[2] ==
               "Authorization: Basic " + base64Encode(std::string("source:") + kPassword));
    const char* names[] = {
        "PUT ",       "Host: ",       "Authorization: ",  "User-Agent: ", "Content-Type: ",
        "Ice-Name: ", "Ice-Public: ", "Ice-Audio-Info: ", "Expect: "};
    for (std::size_t i = 0; i < lines.size(); ++i) {
      FUZZ_CHECK(lines[i].starts_with(names[i]));
      for (char c : lines[i]) FUZZ_CHECK(c != '\r' && c != '\n' && c != '\0');
      if (i != 5) FUZZ_CHECK(printable(lines[i]));  // the station's name may be UTF-8
    }
  }

  // The answer, over a real connection.
  server->answer(answer);
  SourceTarget local = t;
  local.host = "127.0.0.1";
  local.port = server->port();
  local.mount = "/live";
  GatewayTiming timing;
  timing.handshake = timing.encoderQuiet = timing.serverStall = std::chrono::seconds(2);
  timing.gather = std::chrono::milliseconds(0);
  // One byte from the encoder, then nothing until the case is over.
  struct Encoder {
    std::mutex mu;
    std::condition_variable cv;
    bool sent = false, done = false;
  };
  auto encoder = std::make_shared<Encoder>();
  Error e;
  auto g = Gateway::start(
      local,
      [encoder](char* buf, std::size_t) -> std::size_t {
        std::unique_lock<std::mutex> hold(encoder->mu);
        if (!encoder->sent) {
          encoder->sent = true;
          buf[0] = 'x';
          return 1;
        }
        encoder->cv.wait(hold, [&] { return encoder->done; });
        return 0;
      },
      timing, &e);
  if (!g) std::fprintf(stderr, "gateway_fuzz: %s\n", e.text().c_str());
  FUZZ_CHECK(g);
  // The connection ends (the relay then waits to be told to connect again),
  // or, once live, the relay ends with the quiet encoder.
  FUZZ_CHECK(waitAny({&g->lost(), &g->ended()},
                     std::chrono::steady_clock::now() + std::chrono::seconds(10)) >= 0);
  const int status = statusOf(answer);
  // A status line counts once it has ended (or filled the gateway's bound).
  const bool whole = answer.find('\n') != std::string::npos || answer.size() >= 16384;
  const bool taken = whole && (status == 100 || (status >= 200 && status < 300));
  // (The stand-in's reset may overtake its answer, so a taken source need
  // not have gone live.)
  FUZZ_CHECK(!g->isLive() || taken);
  if (g->connectionEnd() == GatewayEnd::serverRefused) {
    FUZZ_CHECK(!taken);
    FUZZ_CHECK(printable(g->connectionEndText()));
    FUZZ_CHECK(g->connectionEndText().starts_with("the stream server refused the stream: "));
  }
  g->close();
  {
    std::lock_guard<std::mutex> hold(encoder->mu);
    encoder->done = true;
  }
  encoder->cv.notify_all();
  return 0;
}
