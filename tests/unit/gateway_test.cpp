#include "encoder/gateway.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "encoder/version.h"
#include "support/deadlines.h"
#include "support/eventually.h"
#include "support/source_servers.h"

namespace encoder {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using testing_support::frameNumber;
using testing_support::mp3Frames;
using testing_support::SourceServers;
using testing_support::wholeFramesFromStart;

GatewayTiming quick() {
  GatewayTiming t;
  t.encoderQuiet = testing_support::scaled(200ms);
  t.serverStall = testing_support::scaled(200ms);
  t.handshake = testing_support::scaled(500ms);
  t.gather = 1ms;
  t.portCheck = 20ms;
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
    bool bigWindow = false;   // not reading, yet a deep receive buffer
    bool slowReader = false;  // reads a little at a time, with pauses
  };
  explicit FakeIcecast(Behaviour b) : b_(std::move(b)) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    if ((!b_.readStream && !b_.bigWindow) || b_.slowReader) {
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
      {
        std::lock_guard<std::mutex> hold(mu_);
        stream_.append(chunk, got);
      }
      if (b_.slowReader) std::this_thread::sleep_for(2ms);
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

// The encoder's side: what a test writes comes out of the gateway's reads, in
// order; end() is the encoder's exit. Shared with the gateway's pipe reader,
// which may outlive the test's own handle.
class FakeEncoder {
 public:
  void send(const std::string& bytes) {
    std::lock_guard<std::mutex> hold(mu_);
    pending_ += bytes;
    cv_.notify_all();
  }
  void end() {
    std::lock_guard<std::mutex> hold(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  std::size_t pending() {
    std::lock_guard<std::mutex> hold(mu_);
    return pending_.size();
  }
  std::size_t read(char* buf, std::size_t n) {
    std::unique_lock<std::mutex> hold(mu_);
    cv_.wait(hold, [&] { return ended_ || !pending_.empty(); });
    std::size_t got = std::min(n, pending_.size());
    pending_.copy(buf, got);
    pending_.erase(0, got);
    return got;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;
  bool ended_ = false;
};

SourceTarget targetAt(std::int64_t port) {
  return {.host = "127.0.0.1",
          .port = port,
          .mount = "/live",
          .user = "source",
          .password = "p/ a;b:c@$",
          .station = "Radio \xC3\x9Cn\xC3\xAF  FM",
          .bitrate = 128};
}

struct Session {
  std::shared_ptr<FakeEncoder> ffmpeg = std::make_shared<FakeEncoder>();
  std::shared_ptr<Gateway> g;

  explicit Session(std::int64_t port, GatewayTiming timing = quick())
      : Session(targetAt(port), timing) {}
  Session(const SourceTarget& target, GatewayTiming timing) {
    Error e;
    g = Gateway::start(
        target, [f = ffmpeg](char* buf, std::size_t n) { return f->read(buf, n); }, timing, &e);
    EXPECT_TRUE(g) << e.text();
  }
  ~Session() {
    if (g) g->close();
    ffmpeg->end();
  }
};

std::string mp3Like(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(i * 7);
  return out;
}

TEST(Gateway, SpeaksTheSourceRequestItselfAndRelaysTheEncodersBytesInOrder) {
  FakeIcecast icecast({.reply = "HTTP/1.1 100 Continue\r\n\r\n"});
  Session s(icecast.port());
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(icecast.connected()) << "no connection before the encoder has written anything";

  const std::string mp3 = mp3Like(5000);
  s.ffmpeg->send(mp3);  // before the server has answered: kept, then sent
  ASSERT_TRUE(icecast.waitForHead());
  EXPECT_EQ(icecast.head(), sourceRequest(targetAt(icecast.port())));
  EXPECT_EQ(icecast.head(),
            "PUT /live HTTP/1.1\r\n"
            "Host: 127.0.0.1:" +
                std::to_string(icecast.port()) +
                "\r\n"
                "Authorization: Basic " +
                base64Encode("source:p/ a;b:c@$") +
                "\r\n"
                "User-Agent: LumivaneEncoder/" +
                kVersion +
                "\r\n"
                "Content-Type: audio/mpeg\r\n"
                "Ice-Name: Radio \xC3\x9Cn\xC3\xAF  FM\r\n"
                "Ice-Public: 0\r\n"
                "Ice-Audio-Info: ice-bitrate=128\r\n"
                "Expect: 100-continue\r\n"
                "\r\n");
  ASSERT_TRUE(waitFor(s.g->live(), testing_support::kResultWait));
  EXPECT_TRUE(s.g->isLive());
  s.ffmpeg->send(mp3);
  testing_support::eventually([&] { return icecast.stream().size() >= 2 * mp3.size(); });
  EXPECT_EQ(icecast.stream(), mp3 + mp3);
  EXPECT_EQ(s.g->bytesRelayed(), 2 * mp3.size());
  EXPECT_EQ(s.g->end(), GatewayEnd::running);
}

// What the encoder writes is stream data and nothing else: a request of its
// own is relayed as bytes of the body, after the agent's request.
TEST(Gateway, NothingTheEncoderWritesCanChooseTheMountOrTheCredentials) {
  FakeIcecast icecast({.reply = "HTTP/1.1 100 Continue\r\n\r\n"});
  Session s(icecast.port());
  const std::string forged = "SOURCE /pirate HTTP/1.0\r\nAuthorization: Basic " +
                             base64Encode("source:guess") + "\r\nice-name: Pirate FM\r\n\r\n";
  s.ffmpeg->send(forged);
  ASSERT_TRUE(icecast.waitForHead());
  EXPECT_EQ(icecast.head(), sourceRequest(targetAt(icecast.port())));
  testing_support::eventually([&] { return icecast.stream().size() >= forged.size(); });
  EXPECT_EQ(icecast.stream(), forged);
}

TEST(Gateway, TheRequestTakesOnlyWhatAHeaderCanHold) {
  SourceTarget t = targetAt(8000);
  t.station = "Evil\r\nIce-Public: 1\r\nX: \x01y\x7f";
  t.host = "::1";
  const std::string r = sourceRequest(t);
  EXPECT_NE(r.find("\r\nIce-Name: EvilIce-Public: 1X: y\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find("\r\nHost: [::1]:8000\r\n"), std::string::npos) << r;
  EXPECT_EQ(r.find("Ice-Public: 1\r\n"), std::string::npos) << r;

  t.station = std::string(300, 'a') + "\xC3\x9C";
  t.station.replace(255, 2, "\xC3\x9C");  // a two-byte character across the cut
  EXPECT_NE(sourceRequest(t).find("Ice-Name: " + std::string(255, 'a') + "\r\n"),
            std::string::npos);

  struct {
    std::string host;
    std::int64_t port;
    std::string mount;
    bool ok;
  } cases[] = {
      {"icecast.example", 8000, "/live", true},
      {"10.0.0.9", 1, "/a.mp3", true},
      {"h", 65535, "/x/y_z-1", true},
      {"", 8000, "/live", false},
      {"h\r\nX: y", 8000, "/live", false},
      {"h", 0, "/live", false},
      {"h", 65536, "/live", false},
      {"h", 8000, "", false},
      {"h", 8000, "/", false},
      {"h", 8000, "live", false},
      {"h", 8000, "/live now", false},
      {"h", 8000, "/live\r\nX: y", false},
      {"h", 8000, "/live?x=1", false},
      {"h", 8000, "/live#x", false},
      {"h", 8000, "/\xC3\x9C", false},
  };
  for (const auto& c : cases) {
    SourceTarget bad = targetAt(c.port);
    bad.host = c.host;
    bad.mount = c.mount;
    EXPECT_EQ(checkTarget(bad).ok(), c.ok) << c.host << " " << c.port << " " << c.mount;
  }
  SourceTarget bad = targetAt(8000);
  bad.mount = "/x y";
  Error e;
  EXPECT_FALSE(Gateway::start(
      bad, [](char*, std::size_t) { return std::size_t(0); }, quick(), &e));
  EXPECT_EQ(e.text(), "the stream settings from Lumivane name a mount point that can't be used");
}

TEST(Gateway, TheServersRefusalIsSaidInItsOwnShortWords) {
  struct {
    std::string reply;
    std::string want;
  } cases[] = {
      {"HTTP/1.0 401 Authentication Required\r\nWWW-Authenticate: Basic realm=\"Icecast2 "
       "Server\"\r\nContent-Type: text/html\r\n\r\nYou need to authenticate\r\n",
       "the stream server refused the stream: 401 Authentication Required (You need to "
       "authenticate)"},
      {"HTTP/1.0 403 Forbidden\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
       "23\r\n\r\n<html><b>Mountpoint in use</b>\xC2\xA0\x01\r\n\r\n",
       "the stream server refused the stream: 403 Forbidden (Mountpoint in use)"},
      {"HTTP/1.1 500 \x1b[31mOops\r\n\r\n", "the stream server refused the stream: 500 [31mOops"},
      {"garbage\r\n\r\n", "the stream server refused the stream: an answer that is not HTTP"},
  };
  for (const auto& c : cases) {
    FakeIcecast icecast({.reply = c.reply, .closeAfterReply = true});
    Session s(icecast.port());
    s.ffmpeg->send("mp3");
    ASSERT_TRUE(waitFor(s.g->lost(), testing_support::kResultWait));
    EXPECT_EQ(s.g->connectionEnd(), GatewayEnd::serverRefused) << c.reply;
    EXPECT_EQ(s.g->connectionEndText(), c.want);
    EXPECT_EQ(s.g->end(), GatewayEnd::running) << "the relay goes on, waiting to be told to retry";
    EXPECT_FALSE(s.g->isLive());
    EXPECT_EQ(icecast.stream(), "") << "nothing is sent to a server that refused";
    EXPECT_EQ(s.g->bytesRelayed(), 0u);
  }
}

TEST(Gateway, AnUnreachableServerIsWordedAsFfmpegWould) {
  std::int64_t closedPort;
  {
    FakeIcecast gone({});
    closedPort = gone.port();
  }
  Session s(closedPort);
  s.ffmpeg->send("mp3");
  ASSERT_TRUE(waitFor(s.g->lost(), testing_support::kResultWait));
  EXPECT_EQ(s.g->connectionEnd(), GatewayEnd::serverUnreachable);
  EXPECT_EQ(s.g->connectionEndText(),
            "127.0.0.1:" + std::to_string(closedPort) + ": Connection refused");
  EXPECT_FALSE(serverAnswers("127.0.0.1", closedPort, 500ms));
}

TEST(Gateway, TheEncodersEndEndsTheRelay) {
  FakeIcecast icecast({.reply = "HTTP/1.1 100 Continue\r\n\r\n"});
  Session s(icecast.port());
  s.ffmpeg->send("mp3");
  ASSERT_TRUE(waitFor(s.g->live(), testing_support::kResultWait));
  s.ffmpeg->end();
  ASSERT_TRUE(waitFor(s.g->ended(), testing_support::kResultWait));
  EXPECT_EQ(s.g->end(), GatewayEnd::closed);
}

// A watchdog of the server's part ends that connection only (lost); the
// encoder's ends the relay.
struct WatchdogCase {
  const char* name;
  FakeIcecast::Behaviour server;
  bool keepSending;
  GatewayEnd want;
};

class GatewayWatchdog : public ::testing::TestWithParam<WatchdogCase> {};

TEST_P(GatewayWatchdog, Fires) {
  const WatchdogCase& c = GetParam();
#ifdef _WIN32
  // Wine 8's sockets corrupt their own heap ("corrupted double-linked list",
  // the test program aborts) when a loopback send cannot complete because the
  // peer stopped reading. Windows itself is not tried here.
  if (c.keepSending) GTEST_SKIP() << "a stalled loopback send aborts under Wine";
#endif
  FakeIcecast icecast(c.server);
  Session s(icecast.port());
  s.ffmpeg->send(std::string(1000, 'x'));
  if (c.server.answer) {
    ASSERT_TRUE(waitFor(s.g->live(), testing_support::kResultWait));
  }
  if (c.keepSending) {
    // Icecast took the source and then stopped reading: the encoder's bytes
    // pile up until the gateway's writes no longer complete.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      const std::string chunk(65536, 'y');
      while (!stop) {
        s.ffmpeg->send(chunk);
        std::this_thread::sleep_for(1ms);
      }
    });
    EXPECT_TRUE(waitFor(s.g->lost(), testing_support::kResultWait));
    stop = true;
    writer.join();
  } else {
    const bool relayEnds = c.want == GatewayEnd::encoderQuiet;
    EXPECT_TRUE(waitFor(relayEnds ? s.g->ended() : s.g->lost(), testing_support::kResultWait));
  }
  if (c.want == GatewayEnd::encoderQuiet) {
    EXPECT_EQ(s.g->end(), c.want);
  } else {
    EXPECT_EQ(s.g->connectionEnd(), c.want);
    EXPECT_FALSE(s.g->isLive());
  }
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
        WatchdogCase{"ServerNeverAnswers", {.answer = false}, false, GatewayEnd::serverSilent}),
    [](const ::testing::TestParamInfo<WatchdogCase>& info) {
      return std::string(info.param.name);
    });

TEST(Gateway, AnEncoderThatKeepsSendingIsNotTakenForHung) {
  FakeIcecast icecast({.reply = "HTTP/1.1 100 Continue\r\n\r\n"});
  Session s(icecast.port());
  s.ffmpeg->send("mp3");
  ASSERT_TRUE(waitFor(s.g->live(), testing_support::kResultWait));
  // Five times the watchdog's patience, in small steps well inside it.
  for (int i = 0; i < 50; ++i) {
    s.ffmpeg->send(std::string(500, 'z'));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(s.g->end(), GatewayEnd::running);
  EXPECT_TRUE(serverAnswers("127.0.0.1", icecast.port(), 2s));
}

// An encoder that writes frames on its own, in pieces that do not line up
// with them, until the test ends it.
struct Writer {
  explicit Writer(FakeEncoder& ffmpeg) {
    thread = std::thread([this, &ffmpeg] {
      const std::string all = mp3Frames(0, 4000);
      for (std::size_t at = 0; !stop && at < all.size(); at += 1000) {
        ffmpeg.send(all.substr(at, 1000));
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~Writer() {
    stop = true;
    thread.join();
  }
  std::atomic<bool> stop{false};
  std::thread thread;
};

TEST(GatewayRideThrough, AServerThatHangsUpIsJoinedAgainAtAFrameHeaderWithTheSameRequest) {
  SourceServers icecast({{.hangUpAfter = 5000}, {}});
  Session s(icecast.port());
  Writer writer(*s.ffmpeg);
  ASSERT_TRUE(waitFor(s.g->live(), testing_support::kResultWait));
  ASSERT_TRUE(waitFor(s.g->lost(), testing_support::kResultWait));
  EXPECT_EQ(s.g->connectionEnd(), GatewayEnd::serverGone);
  EXPECT_EQ(s.g->end(), GatewayEnd::running);
  EXPECT_FALSE(s.g->isLive());

  s.g->reconnect(0ms, false);
  ASSERT_TRUE(waitFor(s.g->attempting(), testing_support::kResultWait));
  ASSERT_TRUE(waitFor(s.g->live(), testing_support::kResultWait));
  testing_support::eventually([&] { return icecast.stream(1).size() >= 10 * 417; });
  EXPECT_EQ(s.g->end(), GatewayEnd::running);
  writer.stop = true;
  writer.thread.join();
  writer.thread = std::thread([] {});

  EXPECT_EQ(icecast.connections(), 2u);
  EXPECT_EQ(icecast.head(1), sourceRequest(targetAt(icecast.port())));
  const std::string first = icecast.stream(0), second = icecast.stream(1);
  EXPECT_EQ(first.substr(0, 4), "\xFF\xFB\x90\x64");
  EXPECT_TRUE(wholeFramesFromStart(second)) << "the new connection starts inside a frame";
  // Nothing sent twice and nothing out of order: the frame numbers only grow.
  EXPECT_GT(std::stoi(second.substr(4, 6)),
            std::stoi(first.substr(first.size() / 417 * 417 - 413, 6)));
  // Counted once each: what the second server took, and what the first took
  // before it hung up (with what was on its way when it did).
  testing_support::eventually(
      [&] { return s.g->bytesRelayed() >= icecast.stream(0).size() + icecast.stream(1).size(); });
  EXPECT_LT(s.g->bytesRelayed(), icecast.stream(0).size() + icecast.stream(1).size() + 65536 * 4);
}

TEST(GatewayRideThrough, AProbeFindsTheServerBackLongBeforeTheWaitIsOver) {
  SourceServers icecast({{.hangUpAfter = 1}, {}});
  Session s(icecast.port());
  Writer writer(*s.ffmpeg);
  ASSERT_TRUE(waitFor(s.g->live(), testing_support::kResultWait));
  ASSERT_TRUE(waitFor(s.g->lost(), testing_support::kResultWait));
  icecast.stopListening();
  s.g->reconnect(std::chrono::hours(1), true);
  std::this_thread::sleep_for(quick().portCheck * 3);
  EXPECT_FALSE(s.g->isLive());
  EXPECT_EQ(icecast.connections(), 1u);
  icecast.listenAgain();
  ASSERT_TRUE(waitFor(s.g->live(), testing_support::kResultWait));
  EXPECT_EQ(icecast.connections(), 2u);
  EXPECT_EQ(s.g->connectionEnd(), GatewayEnd::running);
}

TEST(GatewayRideThrough, WhileTheServerIsAwayTheEncoderIsNeverHeldUp) {
  SourceServers icecast(std::vector<SourceServers::Turn>{{.live = false}});
  Session s(icecast.port());
  s.ffmpeg->send(mp3Frames(0, 2));
  ASSERT_TRUE(waitFor(s.g->lost(), testing_support::kResultWait));
  EXPECT_EQ(s.g->connectionEnd(), GatewayEnd::serverRefused);
  // Twice what the gateway would ever queue for a server: all of it read.
  s.ffmpeg->send(mp3Frames(2, 5000));
  testing_support::eventually([&] { return s.ffmpeg->pending() == 0; });
  EXPECT_EQ(s.g->end(), GatewayEnd::running);
  EXPECT_EQ(icecast.stream(0), "") << "nothing goes to a server that refused";
  EXPECT_EQ(s.g->bytesRelayed(), 0u);
}

// A server that stops reading while its kernel still takes what comes (a
// stopped Icecast, its receive buffer megabytes deep) is found by the shrinking
// window, long before the one write not taken would show it.
TEST(GatewayPace, AServerThatStopsReadingIsFoundByItsWindow) {
#ifdef _WIN32
  GTEST_SKIP() << "the system's own TCP counts are not known under Wine, and a stalled loopback "
                  "send aborts there";
#else
  FakeIcecast icecast(
      {.reply = "HTTP/1.1 100 Continue\r\n\r\n", .readStream = false, .bigWindow = true});
  GatewayTiming t = quick();
  t.serverStall = std::chrono::hours(1);
  t.encoderQuiet = std::chrono::hours(1);
  t.pace.stall = testing_support::scaled(1s);
  Session s(icecast.port(), t);
  s.ffmpeg->send(mp3Frames(0, 4));
  ASSERT_TRUE(waitFor(s.g->live(), testing_support::kResultWait));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // 128 kbps in gathered pieces, as the encoder's pipe gives them.
    for (int f = 4; !stop; f += 4) {
      s.ffmpeg->send(mp3Frames(f, 4));
      std::this_thread::sleep_for(100ms);
    }
  });
  EXPECT_TRUE(waitFor(s.g->lost(), testing_support::kResultWait));
  stop = true;
  writer.join();
  EXPECT_EQ(s.g->connectionEnd(), GatewayEnd::serverStalled);
#endif
}

// The pipe reader writes to a live connection itself while nothing waits, and
// hands the io thread what the socket does not take: with a server that takes
// its time, both kinds of write alternate, and the stream stays whole and in
// order.
TEST(Gateway, WritesOfTheReaderAndOfTheIoThreadKeepTheStreamInOrder) {
  FakeIcecast icecast({.reply = "HTTP/1.1 100 Continue\r\n\r\n", .slowReader = true});
  Session s(icecast.port());
  s.ffmpeg->send(mp3Frames(0, 1));
  ASSERT_TRUE(waitFor(s.g->live(), testing_support::kResultWait));
  const std::string all = mp3Frames(1, 1500);  // 625 kB in pieces of up to 20 kB
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t n = std::min<std::size_t>(all.size() - at, 1000 + (at * 7) % 19000);
    s.ffmpeg->send(all.substr(at, n));
    at += n;
    std::this_thread::sleep_for(1ms);
  }
  const std::string want = mp3Frames(0, 1) + all;
  testing_support::eventually([&] { return icecast.stream().size() >= want.size(); });
  EXPECT_TRUE(icecast.stream() == want) << "the stream arrived changed or out of order";
  EXPECT_EQ(s.g->bytesRelayed(), want.size());
}

}  // namespace
}  // namespace encoder
