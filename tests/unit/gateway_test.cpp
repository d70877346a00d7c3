#include "encoder/gateway.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "support/deadlines.h"

namespace encoder {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

GatewayTiming quick() {
  GatewayTiming t;
  t.encoderQuiet = testing_support::scaled(200ms);
  t.serverStall = testing_support::scaled(200ms);
  t.handshake = testing_support::scaled(500ms);
  return t;
}

// A stand-in Icecast: takes one connection, keeps its request header, answers
// `reply`, then reads the stream (or, stalled, reads nothing).
class FakeIcecast {
 public:
  struct Behaviour {
    std::string reply;
    bool closeAfterReply = false;
    bool readStream = true;
    bool answer = true;
  };
  explicit FakeIcecast(Behaviour b) : b_(std::move(b)) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    if (!b_.readStream) {
      // A small window, so that a server that stops reading is found out soon.
      acceptor_.set_option(asio::socket_base::receive_buffer_size(4096));
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeIcecast() {
    {
      std::lock_guard<std::mutex> hold(mu_);
      done_ = true;
    }
    if (!accepted_) {
      // Ends the waiting accept.
      tcp::socket poke(io_);
      error_code ec;
      poke.connect(acceptor_.local_endpoint(), ec);
    }
    released_.send();
    thread_.join();
  }
  std::int64_t port() const { return acceptor_.local_endpoint().port(); }
  bool waitForHead() { return waitFor(gotHead_, testing_support::kResultWait); }
  std::string head() {
    std::lock_guard<std::mutex> hold(mu_);
    return head_;
  }
  std::string stream() {
    std::lock_guard<std::mutex> hold(mu_);
    return stream_;
  }
  bool connected() const { return accepted_; }

 private:
  void serve() {
    tcp::socket s(io_);
    error_code ec;
    acceptor_.accept(s, ec);
    {
      std::lock_guard<std::mutex> hold(mu_);
      if (ec || done_) return;
    }
    accepted_ = true;
    asio::streambuf buf;
    std::size_t n = asio::read_until(s, buf, "\r\n\r\n", ec);
    if (ec) return;
    {
      std::lock_guard<std::mutex> hold(mu_);
      std::string all(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      head_ = all.substr(0, n);
      stream_ = all.substr(n);
    }
    gotHead_.send();
    if (b_.answer) asio::write(s, asio::buffer(b_.reply), ec);
    if (!b_.answer || !b_.readStream) {
      (void)waitAny({&released_});
      return;
    }
    if (b_.closeAfterReply) {
      s.shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    char chunk[4096];
    for (;;) {
      std::size_t got = s.read_some(asio::buffer(chunk), ec);
      if (ec) return;
      std::lock_guard<std::mutex> hold(mu_);
      stream_.append(chunk, got);
    }
  }

  Behaviour b_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  std::atomic<bool> accepted_{false};
  std::mutex mu_;
  bool done_ = false;
  std::string head_, stream_;
  Signal gotHead_, released_;
};

// What ffmpeg sends for an Icecast source, after the given address.
std::string sourceRequest(const std::string& authority, const std::string& secret) {
  std::string port = authority.substr(authority.rfind(':') + 1);
  return "PUT /live HTTP/1.1\r\n"
         "User-Agent: Lavf/59.27.100\r\n"
         "Accept: */*\r\n"
         "Expect: 100-continue\r\n"
         "Connection: close\r\n"
         "Host: 127.0.0.1:" +
         port +
         "\r\n"
         "Icy-MetaData: 1\r\n"
         "authorization: Basic " +
         base64Encode("source:" + secret) +
         "\r\n"
         "Content-Type: audio/mpeg\r\n"
         "Ice-Name: Radio \xC3\x9Cn\xC3\xAF  FM\r\n"
         "ice-public: 0\r\n"
         "\r\n";
}

std::string secretOf(const std::string& authority) {
  std::size_t start = authority.find("source:") + 7;
  return authority.substr(start, authority.find('@') - start);
}

tcp::endpoint gatewayAt(const Gateway& g) {
  const std::string& a = g.sourceAuthority();
  return {asio::ip::make_address("127.0.0.1"),
          static_cast<unsigned short>(std::stoi(a.substr(a.rfind(':') + 1)))};
}

// The encoder's side: connects to the gateway and sends the request.
struct Encoder {
  asio::io_context io;
  tcp::socket socket{io};
  error_code ec;

  Encoder(const Gateway& g, const std::string& secret) {
    socket.connect(gatewayAt(g), ec);
    if (!ec) asio::write(socket, asio::buffer(sourceRequest(g.sourceAuthority(), secret)), ec);
  }
  // Reads exactly n bytes, or up to the end.
  std::string read(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = asio::read(socket, asio::buffer(out), ec);
    out.resize(got);
    return out;
  }
  std::string readToEnd() {
    std::string out;
    char chunk[1024];
    for (;;) {
      std::size_t got = socket.read_some(asio::buffer(chunk), ec);
      if (ec) return out;
      out.append(chunk, got);
    }
  }
  void send(const std::string& bytes) { asio::write(socket, asio::buffer(bytes), ec); }
};

std::shared_ptr<Gateway> openTo(std::int64_t port, GatewayTiming timing = quick()) {
  Error e;
  auto g = Gateway::open("127.0.0.1", port, "source", "p/ a;b:c@$", timing, &e);
  EXPECT_TRUE(g) << e.text();
  return g;
}

TEST(Gateway, RelaysTheSourceWithTheRealCredentialsAndNothingElseChanged) {
  FakeIcecast icecast({.reply = "HTTP/1.1 100 Continue\r\n\r\n"});
  auto g = openTo(icecast.port());
  const std::string secret = secretOf(g->sourceAuthority());
  EXPECT_EQ(g->sourceAuthority().rfind("icecast://source:", 0), 0u);
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ(g->sourceAuthority().find("p/ a"), std::string::npos);

  Encoder ffmpeg(*g, secret);
  ASSERT_TRUE(icecast.waitForHead());
  std::string want = sourceRequest(g->sourceAuthority(), secret);
  auto replace = [&](const std::string& from, const std::string& to) {
    want.replace(want.find(from), from.size(), to);
  };
  const std::string& a = g->sourceAuthority();
  replace("Host: 127.0.0.1:" + a.substr(a.rfind(':') + 1),
          "Host: 127.0.0.1:" + std::to_string(icecast.port()));
  replace("authorization: Basic " + base64Encode("source:" + secret),
          "Authorization: Basic " + base64Encode("source:p/ a;b:c@$"));
  EXPECT_EQ(icecast.head(), want);

  EXPECT_EQ(ffmpeg.read(25), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(waitFor(g->live(), testing_support::kResultWait));
  EXPECT_TRUE(g->isLive());

  std::string mp3;
  for (int i = 0; i < 5000; ++i) mp3 += static_cast<char>(i * 7);
  ffmpeg.send(mp3);
  ffmpeg.send(mp3);
  for (int i = 0; i < 1000 && icecast.stream().size() < 2 * mp3.size(); ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(icecast.stream(), mp3 + mp3);
  EXPECT_EQ(g->bytesRelayed(), 2 * mp3.size());

  // The secret was good once.
  Encoder again(*g, secret);
  EXPECT_EQ(again.readToEnd().substr(0, 25), "HTTP/1.0 401 Unauthorized");
  EXPECT_EQ(g->end(), GatewayEnd::running);
}

TEST(Gateway, AWrongSecretIsRefusedAndNeverReachesTheServer) {
  FakeIcecast icecast({.reply = "HTTP/1.1 100 Continue\r\n\r\n"});
  auto g = openTo(icecast.port());
  for (std::string wrong :
       {std::string("nope"), secretOf(g->sourceAuthority()) + "x", std::string()}) {
    Encoder stranger(*g, wrong);
    EXPECT_EQ(stranger.readToEnd().substr(0, 25), "HTTP/1.0 401 Unauthorized") << wrong;
  }
  EXPECT_FALSE(icecast.connected());
  EXPECT_FALSE(g->isLive());
  // The right one still works after the refusals.
  Encoder ffmpeg(*g, secretOf(g->sourceAuthority()));
  EXPECT_EQ(ffmpeg.read(25), "HTTP/1.1 100 Continue\r\n\r\n");
}

TEST(Gateway, ConnectionsHeldOpenByAStrangerDoNotKeepTheEncoderOut) {
  FakeIcecast icecast({.reply = "HTTP/1.1 100 Continue\r\n\r\n"});
  GatewayTiming timing = quick();
  timing.handshake = testing_support::kResultWait;  // none of them times out meanwhile
  auto g = openTo(icecast.port(), timing);
  asio::io_context io;
  std::vector<tcp::socket> strangers;
  for (int i = 0; i < 20; ++i) {
    strangers.emplace_back(io);
    strangers.back().connect(gatewayAt(*g));
  }
  Encoder ffmpeg(*g, secretOf(g->sourceAuthority()));
  EXPECT_EQ(ffmpeg.read(25), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(waitFor(g->live(), testing_support::kResultWait));
  // The strangers that gave way were closed, not left hanging.
  char byte;
  error_code ec;
  strangers.front().read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST(Gateway, TheServersRefusalsReachTheEncoderByteForByte) {
  const std::string refusals[] = {
      "HTTP/1.0 401 Authentication Required\r\nWWW-Authenticate: Basic realm=\"Icecast2 "
      "Server\"\r\nContent-Type: text/html\r\n\r\nYou need to authenticate\r\n",
      "HTTP/1.0 403 Forbidden\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
      "23\r\n\r\nMountpoint in use\xC2\xA0\x01\r\n\r\n",
  };
  for (const auto& reply : refusals) {
    FakeIcecast icecast({.reply = reply, .closeAfterReply = true});
    auto g = openTo(icecast.port());
    Encoder ffmpeg(*g, secretOf(g->sourceAuthority()));
    EXPECT_EQ(ffmpeg.readToEnd(), reply);
    ASSERT_TRUE(waitFor(g->ended(), testing_support::kResultWait));
    EXPECT_EQ(g->end(), GatewayEnd::serverRefused);
    EXPECT_FALSE(g->isLive());
  }
}

TEST(Gateway, AnUnreachableServerIsWordedAsFfmpegWouldAndEndsTheEncodersConnection) {
  std::int64_t closedPort;
  {
    FakeIcecast gone({});
    closedPort = gone.port();
  }
  auto g = openTo(closedPort);
  Encoder ffmpeg(*g, secretOf(g->sourceAuthority()));
  EXPECT_EQ(ffmpeg.readToEnd(), "");
  ASSERT_TRUE(waitFor(g->ended(), testing_support::kResultWait));
  EXPECT_EQ(g->end(), GatewayEnd::serverUnreachable);
  EXPECT_EQ(g->endText(), "127.0.0.1:" + std::to_string(closedPort) + ": Connection refused");
  EXPECT_FALSE(serverAnswers("127.0.0.1", closedPort, 500ms));
}

struct WatchdogCase {
  const char* name;
  FakeIcecast::Behaviour server;
  bool keepSending;
  GatewayEnd want;
};

class GatewayWatchdog : public ::testing::TestWithParam<WatchdogCase> {};

TEST_P(GatewayWatchdog, EndsTheRelay) {
  const WatchdogCase& c = GetParam();
#ifdef _WIN32
  // Wine 8's sockets corrupt their own heap ("corrupted double-linked list",
  // the test program aborts) when a loopback send cannot complete because the
  // peer stopped reading. Windows itself is not tried here.
  if (c.keepSending) GTEST_SKIP() << "a stalled loopback send aborts under Wine";
#endif
  FakeIcecast icecast(c.server);
  auto g = openTo(icecast.port());
  Encoder ffmpeg(*g, secretOf(g->sourceAuthority()));
  if (c.server.answer) {
    ASSERT_TRUE(waitFor(g->live(), testing_support::kResultWait));
    ffmpeg.send(std::string(1000, 'x'));
  }
  if (c.keepSending) {
    // Icecast took the source and then stopped reading: the encoder's bytes
    // pile up until the gateway's writes no longer complete.
    std::thread writer([&] {
      const std::string chunk(65536, 'y');
      while (!ffmpeg.ec) ffmpeg.send(chunk);
    });
    EXPECT_TRUE(waitFor(g->ended(), testing_support::kResultWait));
    g->close();
    writer.join();
  } else {
    EXPECT_TRUE(waitFor(g->ended(), testing_support::kResultWait));
  }
  EXPECT_EQ(g->end(), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GatewayWatchdog,
    ::testing::Values(
        WatchdogCase{"EncoderStops",
                     {.reply = "HTTP/1.1 100 Continue\r\n\r\n"},
                     false,
                     GatewayEnd::encoderQuiet},
        WatchdogCase{"ServerStopsReading",
                     {.reply = "HTTP/1.1 100 Continue\r\n\r\n", .readStream = false},
                     true,
                     GatewayEnd::serverStalled},
        WatchdogCase{"ServerNeverAnswers", {.answer = false}, false, GatewayEnd::serverStalled}),
    [](const ::testing::TestParamInfo<WatchdogCase>& info) {
      return std::string(info.param.name);
    });

TEST(Gateway, AnEncoderThatKeepsSendingIsNotTakenForHung) {
  FakeIcecast icecast({.reply = "HTTP/1.1 100 Continue\r\n\r\n"});
  auto g = openTo(icecast.port());
  Encoder ffmpeg(*g, secretOf(g->sourceAuthority()));
  ASSERT_TRUE(waitFor(g->live(), testing_support::kResultWait));
  // Five times the watchdog's patience, in small steps well inside it.
  for (int i = 0; i < 50; ++i) {
    ffmpeg.send(std::string(500, 'z'));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(g->end(), GatewayEnd::running);
  EXPECT_TRUE(serverAnswers("127.0.0.1", icecast.port(), 2s));
}

}  // namespace
}  // namespace encoder
