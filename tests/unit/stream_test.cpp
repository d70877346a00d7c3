#include "encoder/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <numbers>
#include <thread>

#include "base/paths.h"
#include "encoder/activity.h"
#include "encoder/api.h"
#include "encoder/log.h"
#include "encoder/recorder.h"
#include "encoder/tools.h"
#include "platform/files.h"
#include "platform/os.h"
#include "platform/process.h"
#include "support/capture_head.h"
#include "support/deadlines.h"
#include "support/eventually.h"
#include "support/fake_service.h"
#include "support/fake_tool.h"
#include "support/source_servers.h"
#include "support/temp_dir.h"

namespace encoder {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using testing_support::FakeService;
using testing_support::FakeTool;

Stream sampleStream() {
  Stream s;
  s.Station = "Radio Ünïcode FM";
  s.Enabled = true;
  s.Host = "127.0.0.1";
  s.Port = 8000;
  s.Mount = "/live";
  s.User = "source";
  s.Password = "p/ a;b,c@:+$%?";
  s.Bitrate = 128;
  return s;
}

// Short waits for every loop; the production values are the defaults.
StreamTiming quick() {
  StreamTiming t;
  t.recheck = 100ms;
  t.idle = 20ms;
  t.fetchFailed = 20ms;
  t.disabled = 20ms;
  t.firstBackoff = 10ms;
  t.liveLong = 60ms;
  t.gateway.portCheck = 10ms;
  t.inputPoll = 20ms;
  t.ffmpegGrace = 500ms;
  t.meter.window = 100ms;
  t.meter.gather = 20ms;
  return t;
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::useConfigDir(tmp.path());
    load();
    forgetLinkFailuresForTesting();
    forgetKeptStream();
    openLog(tmp.path() / "encoder.log");
    tool.installAs("ffmpeg");
    tool.prependToPath();
    // The service hands out what the sessions stream with, so a re-check
    // finds no change unless a test makes one.
    testing_support::StreamOffer same;
    same.station = sampleStream().Station;
    same.password = sampleStream().Password;
    service.setStream(same);
    MutexLock hold(mu);
    cfg.ServerURL = service.url();
    cfg.Token = "tok-demo";
    status = Status{};
    curStream = Stream{};
    activity = StreamActivity{};
    kick.clear();
  }
  void TearDown() override { closeLog(); }
  std::string log() { return testing_support::slurp(tmp.path() / "encoder.log"); }
  Status snapshot() {
    MutexLock hold(mu);
    return status;
  }

  testing_support::TempDir tmp;
  FakeService service;
  FakeTool tool;
};

TEST(StreamArguments, TheFullCommandLine) {
  std::vector<std::string> want = testing_support::expectedCaptureHead("Line In (USB \"Pro\")");
  std::vector<std::string> rest = {
      "-filter_complex",
      "[0:a]aresample=44100,asplit=2[o][m];[m]pan=mono|c0=0.5*c0+0.5*c1,aresample=8000[l]",
      "-map",
      "[o]",
      "-c:a",
      "libmp3lame",
      "-b:a",
      "128k",
      "-ac",
      "2",
      "-f",
      "mp3",
      "pipe:3",
      "-map",
      "[l]",
      "-f",
      "s16le",
      "-acodec",
      "pcm_s16le",
      "pipe:1"};
  const std::size_t bitrateAt = want.size() + 7;
  want.insert(want.end(), rest.begin(), rest.end());
  auto got = streamArguments("Line In (USB \"Pro\")", sampleStream());
  if (platform::soundSystem() == platform::SoundSystem::directShow) {
    EXPECT_EQ(got.size(), 36u);
  }
  EXPECT_EQ(got, want);

  Stream s = sampleStream();
  s.Bitrate = 0;
  EXPECT_EQ(streamArguments("x", s)[bitrateAt], "0k");
  s.Bitrate = -64;
  EXPECT_EQ(streamArguments("x", s)[bitrateAt], "-64k");
}

// Five seconds of 16-bit stereo that a lossy encoder cannot make trivial: a
// tone on the left, another tone under pseudo-random noise on the right.
std::string testPcm(int rate) {
  std::string pcm;
  std::uint32_t noise = 12345;
  auto put = [&pcm](double v) {
    auto s = static_cast<std::int16_t>(std::lround(v * 32767));
    pcm.push_back(static_cast<char>(s & 0xff));
    pcm.push_back(static_cast<char>((s >> 8) & 0xff));
  };
  for (int i = 0; i < 5 * rate; ++i) {
    noise = noise * 1664525u + 1013904223u;
    put(0.3 * std::sin(2 * std::numbers::pi * 440.0 * i / rate));
    put(0.2 * std::sin(2 * std::numbers::pi * 1000.0 * i / rate) +
        0.05 * (noise / 4294967296.0 - 0.5));
  }
  return pcm;
}

// What Icecast gets is exactly the plain encoding of what the input hands
// over: the meter's branch, the options on threads and probing, and the graph
// around the encoder change no byte of it, and drop no sound at the start
// (ffmpeg's options for a quicker start can). The system's ffmpeg encodes
// the same PCM both ways, from a file in place of the sound input, at 44.1
// kHz and at the 48 kHz that the sound server and many cards deliver.
TEST(StreamArguments, TheMp3IsThePlainEncodingOfTheInput) {
  const std::filesystem::path ffmpeg = ffmpegPath();
  if (!ffmpeg.is_absolute()) GTEST_SKIP() << "needs ffmpeg on the PATH";
  for (int rate : {44100, 48000}) {
    SCOPED_TRACE(rate);
    testing_support::TempDir tmp;
    ASSERT_TRUE(platform::writeFile(tmp / "in.pcm", testPcm(rate), 0644).ok());
    const std::vector<std::string> fileInput = {"-f",  "s16le", "-ar", std::to_string(rate),
                                                "-ac", "2",     "-i",  (tmp / "in.pcm").string()};

    std::vector<std::string> agent = streamArguments("Line In", sampleStream());
    *std::find(agent.begin(), agent.end(), "pipe:3") = (tmp / "agent.mp3").string();
    // The sound input, from its format to its name, becomes the file.
    auto format = std::find(agent.begin(), agent.end(), "-f");
    auto name = std::find(format, agent.end(), "-i");
    ASSERT_NE(name, agent.end());
    format = agent.erase(format, name + 2);
    agent.insert(format, fileInput.begin(), fileInput.end());
    ASSERT_EQ(agent.back(), "pipe:1");
    agent.back() = (tmp / "meter.pcm").string();

    std::vector<std::string> plain = {"-hide_banner", "-loglevel", "error", "-nostdin"};
    plain.insert(plain.end(), fileInput.begin(), fileInput.end());
    for (const char* a : {"-c:a", "libmp3lame", "-b:a", "128k", "-ar", "44100", "-f", "mp3"})
      plain.push_back(a);
    plain.push_back((tmp / "plain.mp3").string());

    for (const auto* args : {&agent, &plain}) {
      Error e;
      auto child = platform::ChildProcess::start(ffmpeg.string(), *args, {}, &e);
      ASSERT_TRUE(child) << e.text();
      Error exit = child->wait();
      ASSERT_TRUE(exit.ok()) << exit.text();
    }
    const std::string got = testing_support::slurp(tmp / "agent.mp3");
    const std::string want = testing_support::slurp(tmp / "plain.mp3");
    // 128 kbps for five seconds; the meter's 8 kHz mono for the same time.
    EXPECT_GT(want.size(), 75000u);
    EXPECT_NEAR(testing_support::slurp(tmp / "meter.pcm").size(), 5 * 16000, 2000);
    EXPECT_EQ(got.size(), want.size());
    auto differ = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    EXPECT_TRUE(got == want) << "first difference at byte " << (differ.first - got.begin());
  }
}

TEST(Friendly, WordsErrorLinesInOrder) {
  struct {
    const char* line;
    const char* want;
  } cases[] = {
      {"icecast://source:x@h:8000/live: Server returned 401 Unauthorized (authorization failed)",
       "Lumivane turned the stream away. Check that streaming is on, and pair this computer again "
       "if it keeps happening."},
      {"error 14012: something",
       "Lumivane turned the stream away. Check that streaming is on, and "
       "pair this computer again if it keeps happening."},
      {"tcp://h:8000: Connection refused",
       "can't reach the stream server. Check the internet connection."},
      {"Connection TIMED OUT", "can't reach the stream server. Check the internet connection."},
      {"[dshow @ 0x1] Could not find audio only device with name [Mic] among source devices",
       "the sound card isn't available. Choose it again on this page."},
      {"audio=Mic: I/O error", "the sound card isn't available. Choose it again on this page."},
      // What Linux ffmpeg says for a sound server source or ALSA device that is gone.
      {"alsa_input.usb-0d8c.analog-stereo: Input/output error",
       "the sound card isn't available. Choose it again on this page."},
      {"Unauthorized and refused",
       "Lumivane turned the stream away. Check that streaming is on, "
       "and pair this computer again if it keeps happening."},
      {"Something Else Entirely", "Something Else Entirely"},
  };
  for (auto c : cases) EXPECT_EQ(friendly(c.line), c.want) << c.line;
}

// A lost server connection in the operator's words: an address is never read
// as the server's answer.
TEST(Friendly, WordsALostServerConnectionByItsKind) {
  const std::string unreachable =
      "stream stopped: can't reach the stream server. Check the internet connection.";
  struct {
    GatewayEnd end;
    std::string text;
    std::string want;
  } cases[] = {
      {GatewayEnd::serverUnreachable, "127.0.0.1:40137: Connection refused", unreachable},
      {GatewayEnd::serverUnreachable, "icecast401.example:8000: Connection timed out", unreachable},
      {GatewayEnd::serverUnreachable, "icecast401.example:8000: Host not found (authoritative)",
       "stream stopped: icecast401.example:8000: Host not found (authoritative)"},
      {GatewayEnd::serverRefused,
       "the stream server refused the stream: 401 Authentication Required",
       "stream stopped: Lumivane turned the stream away. Check that streaming is on, and pair "
       "this computer again if it keeps happening."},
      {GatewayEnd::serverRefused,
       "the stream server refused the stream: 403 Forbidden (Mountpoint in use)",
       "stream stopped: the stream server refused the stream: 403 Forbidden (Mountpoint in use)"},
      {GatewayEnd::serverSilent, "",
       "stream stopped: the stream server took the connection but did not answer"},
      {GatewayEnd::serverStalled, "",
       "stream stopped: the stream server stopped taking the stream"},
      {GatewayEnd::serverGone, "", "stream stopped: the stream server closed the connection"},
  };
  for (const auto& c : cases) EXPECT_EQ(connectionError(c.end, c.text), c.want) << c.text;
}

TEST(HideCredentials, RawAndEscapedPasswordsAreHidden) {
  Stream s = sampleStream();
  std::string escaped = "icecast://source:p%2F%20a%3Bb%2Cc@:+$%25%3F@127.0.0.1:8000/live: refused";
  EXPECT_EQ(hideCredentials(escaped, s), "icecast://source:****@127.0.0.1:8000/live: refused");
  s.Password = "hackme";
  EXPECT_EQ(hideCredentials("a source:hackme@h b", s), "a source:****@h b");
  s.Password = "";
  EXPECT_EQ(hideCredentials("icecast://source:@h", s), "icecast://source:@h");
}

TEST_F(StreamTest, ArgumentsReachFfmpegAndACleanExitIsNoError) {
  tool.writePlan("record\nstderr \nexit 0\n");
  {
    MutexLock hold(mu);
    status.LastError = "old problem";
  }
  Error e = runOnce("Line In (USB \"Pro\")", kick, sampleStream(), quick());
  EXPECT_TRUE(e.ok()) << e.text();
  auto recorded = tool.recordedArgs();
  ASSERT_EQ(recorded.size(), 1u);
  ASSERT_GE(recorded[0].size(), 8u);
  // ffmpeg writes into the agent's own pipe: no server, mount, password or
  // secret of any kind is on its command line.
  EXPECT_EQ(recorded[0], streamArguments("Line In (USB \"Pro\")", sampleStream()));
  for (const auto& arg : recorded[0]) {
    for (const std::string& secret :
         {std::string("icecast"), std::string("127.0.0.1"), std::string("/live"),
          std::string("p%2F"), sampleStream().Password, sampleStream().Host})
      EXPECT_EQ(arg.find(secret), std::string::npos) << arg;
  }
  Status st = snapshot();
  EXPECT_FALSE(st.Streaming) << "ffmpeg ran, but Icecast never took the stream";
  EXPECT_FALSE(st.Since.set);
  EXPECT_EQ(st.LastError, "old problem") << "the reason stands until the stream is live again";
  EXPECT_NE(log().find("streaming Line In (USB \"Pro\") to 127.0.0.1:8000/live at 128 kbps"),
            std::string::npos);
  EXPECT_EQ(log().find("p%2F"), std::string::npos);
}

// A stand-in stream server for one source: takes the request, answers 100
// Continue, counts the stream, and hangs up when told to.
class OneSourceServer {
 public:
  OneSourceServer() {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      acceptor_.accept(socket_, ec);
      if (ec) return;
      accepted_ = true;
      std::string head;
      asio::read_until(socket_, asio::dynamic_buffer(head), "\r\n\r\n", ec);
      if (ec) return;
      asio::write(socket_, asio::buffer(std::string("HTTP/1.1 100 Continue\r\n\r\n")), ec);
      char buf[4096];
      while (!ec) bytes_ += socket_.read_some(asio::buffer(buf), ec);
    });
  }
  ~OneSourceServer() {
    hangUp();
    // A server still waiting for its source gets a connection that ends at
    // once (closing the acceptor under its accept would race with it).
    {
      asio::io_context io;
      tcp::socket poke(io);
      boost::system::error_code ignored;
      poke.connect({asio::ip::make_address("127.0.0.1"), port_}, ignored);
    }
    thread_.join();
  }
  std::int64_t port() const { return port_; }
  std::size_t bytes() const { return bytes_; }
  // Only once a source has connected: before, the accept owns the socket.
  void hangUp() {
    if (!accepted_) return;
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  tcp::socket socket_{io_};
  unsigned short port_ = 0;
  std::atomic<bool> accepted_{false};
  std::atomic<std::size_t> bytes_{0};
  std::thread thread_;
};

// ffmpeg's MP3 through its pipe to a server, as the operator sees it: on the
// air with the bytes counting up while it runs, off the air the moment the
// server hangs up, and back on with the same ffmpeg, at a frame header, once
// the server takes the source again.
TEST_F(StreamTest, ASessionRidesThroughAServerThatHangsUp) {
  using testing_support::SourceServers;
  const std::string before = testing_support::mp3Frames(0, 4);
  const std::string after = testing_support::mp3Frames(4, 8);
  SourceServers server({{.hangUpAfter = before.size()}, {}});
  ASSERT_TRUE(platform::writeFile(tool.dir() / "before.mp3", before, 0644).ok());
  ASSERT_TRUE(platform::writeFile(tool.dir() / "after.mp3", after, 0644).ok());
  Stream s = sampleStream();
  s.Port = server.port();
  StreamTiming t = quick();
  t.firstBackoff = testing_support::scaled(200ms);
  // The stand-in writes no sound and nothing between its two files: the
  // watchdogs must outlast the case in slow builds too.
  t.pcmQuiet = t.gateway.encoderQuiet = testing_support::scaled(10s);
  // The second file comes well after the server has been joined again.
  tool.writePlan("record\nfd3-file before.mp3\nsleep " +
                 std::to_string(testing_support::scaled(1500ms).count()) +
                 "\nfd3-file after.mp3\nwait\n");
  Error e;
  std::thread session([&] { e = runOnce("Mic", kick, s, t); });
  using testing_support::eventually;
  ASSERT_TRUE(eventually([&] { return server.connections() == 1 && !snapshot().Streaming; }));
  ASSERT_TRUE(eventually([&] { return server.stream(1).size() >= after.size(); }));
  EXPECT_TRUE(snapshot().Streaming);
  EXPECT_EQ(currentActivity().BytesRelayed, before.size() + after.size())
      << "read from the gateway when asked";
  kick.send();
  session.join();
  EXPECT_FALSE(e) << e.text();
  EXPECT_EQ(tool.recordedArgs().size(), 1u) << "one ffmpeg throughout";
  EXPECT_EQ(server.stream(0), before);
  EXPECT_EQ(server.stream(1), after);
  EXPECT_EQ(server.head(1), server.head(0));
  EXPECT_FALSE(snapshot().Streaming);
  const std::string l = log();
  EXPECT_NE(l.find("error: stream stopped: the stream server closed the connection"),
            std::string::npos)
      << l;
  std::size_t onAir = 0;
  for (std::size_t at = 0;
       (at = l.find("on the air: the stream server took", at)) != std::string::npos; ++at)
    ++onAir;
  EXPECT_EQ(onAir, 2u);
  EXPECT_EQ(currentActivity().Reconnects, 1);
  EXPECT_NE(l.find("relayed " + std::to_string(before.size() + after.size()) +
                   " bytes to the stream server"),
            std::string::npos)
      << l;
  EXPECT_EQ(currentActivity().BytesRelayed, before.size() + after.size())
      << "the session's final count stays";
}

// The page's "Retry now" while the session waits out the back-off after a
// refusal: the same session, the same ffmpeg, a new connection at once.
TEST_F(StreamTest, RetryNowCutsTheSessionsWaitForItsServer) {
  using testing_support::SourceServers;
  SourceServers server({{.live = false}, {}});
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(platform::writeFile(tool.dir() / ("part" + std::to_string(i) + ".mp3"),
                                    testing_support::mp3Frames(i * 8, 8), 0644)
                    .ok());
  const std::string pause = "sleep " + std::to_string(testing_support::scaled(400ms).count());
  tool.writePlan("record\nfd3-file part0.mp3\n" + pause + "\nfd3-file part1.mp3\n" + pause +
                 "\nfd3-file part2.mp3\nwait\n");
  Stream s = sampleStream();
  s.Port = server.port();
  StreamTiming t = quick();
  t.firstBackoff = std::chrono::hours(1);  // only the retry can end the wait
  t.pcmQuiet = t.gateway.encoderQuiet = testing_support::scaled(10s);
  retryNow.clear();
  Error e;
  std::thread session([&] { e = runOnce("Mic", kick, s, t); });
  using testing_support::eventually;
  ASSERT_TRUE(eventually([&] {
    const ActivityView a = currentActivity();
    return server.connections() == 1 && a.NextRetry.set && !a.Connecting;
  }));
  EXPECT_EQ(
      snapshot().LastError,
      "stream stopped: the stream server refused the stream: 403 Forbidden (Mountpoint in use)");
  retryNow.send();
  EXPECT_TRUE(eventually([&] { return server.connections() == 2 && snapshot().Streaming; }));
  // The next part the encoder writes goes to the new connection, from its
  // first frame.
  EXPECT_TRUE(eventually([&] { return server.stream(1).size() >= 8 * 417u; }));
  kick.send();
  session.join();
  EXPECT_FALSE(e) << e.text();
  EXPECT_EQ(tool.recordedArgs().size(), 1u) << "one ffmpeg throughout";
  EXPECT_TRUE(testing_support::wholeFramesFromStart(server.stream(1)));
}

// The recording takes every byte ffmpeg encodes, whether or not the server
// takes it: here the server is away, and the session goes on recording.
TEST_F(StreamTest, WhatFfmpegEncodesIsRecordedEvenWhenTheServerIsAway) {
  std::int64_t closedPort;
  {
    OneSourceServer gone;
    closedPort = gone.port();
  }
  const std::filesystem::path folder = tmp.path() / "Recordings";
  {
    MutexLock hold(mu);
    cfg.Record = true;
    cfg.RecordFolder = pathToUtf8(folder);
  }
  const std::string mp3 = testing_support::mp3Frames(0, 4);
  ASSERT_TRUE(platform::writeFile(tool.dir() / "frames.mp3", mp3, 0644).ok());
  Stream s = sampleStream();
  s.Port = closedPort;
  tool.writePlan("fd3-file frames.mp3\nwait\n");
  Error e;
  std::thread session([&] { e = runOnce("Mic", kick, s, quick()); });
  using testing_support::eventually;
  ASSERT_TRUE(eventually([&] {
    return snapshot().LastError ==
           "stream stopped: can't reach the stream server. Check the internet connection.";
  }));
  // Whole frames only: the last may wait for a next header to vouch for it,
  // which comes when the session closes the file.
  kick.send();
  session.join();
  EXPECT_FALSE(e) << e.text();
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().extension() == ".mp3") files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string recorded = testing_support::slurp(files[0]);
  EXPECT_GE(recorded.size(), 3 * 417u);
  EXPECT_EQ(recorded.size() % 417, 0u);
  EXPECT_EQ(recorded, mp3.substr(0, recorded.size()));
  EXPECT_TRUE(parseRecordingName(pathToUtf8(files[0].filename())).has_value());
}

TEST_F(StreamTest, WhyASessionStoppedComesFromItsLastKeptLineElseItsExit) {
  std::string twentyFive;
  for (int i = 1; i <= 25; ++i) twentyFive += "stderr line " + std::to_string(i) + "\n";
  const std::string address = "icecast://source:p%2F%20a%3Bb%2Cc@:+$%25%3F@127.0.0.1:8000/live";
  struct {
    std::string plan;
    const char* want;  // nullptr: success
  } cases[] = {
      {twentyFive + "exit 1\n", "stream stopped: line 20"},
      {"stderr " + address + ": Connection refused\nexit 1\n",
       "stream stopped: can't reach the stream server. Check the internet connection."},
      {"stderr " + address + ": Broken pipe\nexit 1\n",
       "stream stopped: icecast://source:****@127.0.0.1:8000/live: Broken pipe"},
      // An empty last line falls through to the exit.
      {"stderr boom\nstderr-raw \\r\\n\nexit 3\n", "stream stopped: exit status 3"},
      {"stderr boom\nstderr \nexit 0\n", nullptr},
      {"stderr-raw no line feed at the end\nexit 2\n", "stream stopped: no line feed at the end"},
  };
  for (const auto& c : cases) {
    tool.writePlan(c.plan);
    Error e = runOnce("Mic", kick, sampleStream(), quick());
    if (c.want) {
      EXPECT_EQ(e.text(), c.want) << c.plan;
    } else {
      EXPECT_TRUE(e.ok()) << c.plan << ": " << e.text();
    }
  }
}

// What the supervisor's rules are told of each session's end.
TEST_F(StreamTest, ASessionTellsHowItEnded) {
  struct {
    const char* plan;
    bool kicked;
    SessionEnd want;
  } cases[] = {
      {"stderr [dshow @ 0x1] Could not find audio only device with name [Mic] among source "
       "devices\nexit 1\n",
       false, SessionEnd::inputMissing},
      {"stderr alsa_input.usb-0d8c.analog-stereo: Input/output error\nexit 1\n", false,
       SessionEnd::inputMissing},
      {"stderr Server returned 401 Unauthorized\nexit 1\n", false, SessionEnd::failed},
      {"exit 0\n", false, SessionEnd::failed},
      // An input that opens but never delivers: the PCM watchdog.
      {"wait\n", false, SessionEnd::encoderHung},
      {"stderr Could not find audio only device\nwait\n", true, SessionEnd::settingsChanged},
  };
  StreamTiming t = quick();
  t.pcmQuiet = 150ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan);
    tool.writePlan(c.plan);
    std::thread sender([&] {
      if (!c.kicked) return;
      std::this_thread::sleep_for(50ms);
      kick.send();
    });
    SessionRecord r;
    r.end = SessionEnd::serverRefused;  // what the session before left
    (void)runOnce("Mic", kick, sampleStream(), t, &r);
    sender.join();
    EXPECT_EQ(r.end, c.want);
    EXPECT_FALSE(r.wentLive);
  }
}

// A USB card unplugged: no retries while it is away, on the air again as soon
// as the device list shows it, however long the back-off had grown.
TEST_F(StreamTest, AMissingInputIsWatchedForAndStreamedOnceItIsBack) {
  if (platform::soundSystem() == platform::SoundSystem::directShow)
    GTEST_SKIP() << "the sound server's listing stands in for the device list";
  {
    MutexLock hold(mu);
    cfg.Device = "USB Mic";
  }
  const std::string listed =
      R"([{"index":1,"name":"alsa_input.usb-mic","description":"USB Mic","properties":{}}])";
  const auto sources = tool.dir() / "sources.json";
  ASSERT_TRUE(platform::writeFile(sources, listed, 0644).ok());
  tool.clearPlanVariable();
  FakeTool::writePlanFor(tool.installAs("ffmpeg"),
                         "record\nstderr alsa_input.usb-mic: Input/output error\nexit 1\n");
  FakeTool::writePlanFor(tool.installAs("pactl"),
                         "record pactl.jsonl\nstdout-file sources.json\nexit 0\n");
  FakeTool::writePlanFor(tool.installAs("arecord"), "exit 0\n");
  auto listings = [&] { return FakeTool::readRecord(tool.dir() / "pactl.jsonl").size(); };
  auto starts = [&] { return tool.recordedArgs().size(); };

  StreamTiming t = quick();
  t.firstBackoff = std::chrono::hours(1);  // only the input's return can start a session
  Signal stop;
  std::thread loop([&] { runAudio(kick, t, &stop); });
  using testing_support::eventually;
  // Listed, yet ffmpeg cannot open it: the back-off holds, the list is watched.
  ASSERT_TRUE(eventually([&] { return starts() == 1 && listings() >= 4; }));
  EXPECT_EQ(starts(), 1u) << "an input that is there but fails is not retried in a loop";
  // Unplugged: still no attempt.
  ASSERT_TRUE(platform::writeFile(sources, "[]", 0644).ok());
  std::size_t seen = listings();
  ASSERT_TRUE(eventually([&] { return listings() >= seen + 3; }));
  EXPECT_EQ(starts(), 1u);
  {
    MutexLock hold(mu);
    EXPECT_EQ(status.LastError, "the sound input \"USB Mic\" is not connected; waiting for it");
    EXPECT_FALSE(activity.NextRetry.set) << "no time to count down to";
  }
  // Plugged in again.
  ASSERT_TRUE(platform::writeFile(sources, listed, 0644).ok());
  EXPECT_TRUE(eventually([&] { return starts() >= 2; }));
  stop.send();
  loop.join();
  EXPECT_EQ(starts(), 2u);
}

TEST_F(StreamTest, ACouldNotStartFfmpegChangesNothing) {
  testing_support::TempDir empty;
  testing_support::FakeTool none;  // restores PATH afterwards
  none.prependToPath();
  platform::setEnv("PATH", pathToUtf8(empty.path()));
  Error e = runOnce("Mic", kick, sampleStream(), quick());
  EXPECT_EQ(e.text().rfind("couldn't start the audio engine (ffmpeg): ", 0), 0u) << e.text();
  EXPECT_FALSE(snapshot().Streaming);
  EXPECT_FALSE(snapshot().Since.set);
}

TEST_F(StreamTest, KickEndsTheSessionAndReapsFfmpeg) {
  tool.writePlan("stderr should be ignored\nwait\n");
  std::thread sender([] {
    std::this_thread::sleep_for(100ms);
    kick.send();
  });
  Error e = runOnce("Mic", kick, sampleStream(), quick());
  sender.join();
  EXPECT_TRUE(e.ok()) << e.text();
  EXPECT_FALSE(kick.tryConsume()) << "the session consumed the kick";
}

TEST_F(StreamTest, AnEngineThatNeverGetsSoundFromItsInputIsEndedAndSaysSo) {
  tool.writePlan("wait\n");
  StreamTiming t = quick();
  t.pcmQuiet = 300ms;
  // A session that waited for ever would be ended by this kick instead.
  Signal returned;
  std::thread guard([&] {
    if (!waitFor(returned, testing_support::kResultWait)) kick.send();
  });
  Error e = runOnce("Mic", kick, sampleStream(), t);
  returned.send();
  guard.join();
  EXPECT_EQ(e.text(),
            "stream stopped: the audio engine got nothing from the sound input; starting it again");
  kick.clear();
}

TEST_F(StreamTest, TheRecheckEndsTheSessionOnlyForSettingsThatMatter) {
  tool.writePlan("wait\n");
  testing_support::StreamOffer offer;  // the same as sampleStream except...
  offer.station = "Radio Ünïcode FM";
  offer.password = sampleStream().Password;
  offer.host = "10.0.0.9";  // a new host alone does not reconnect
  offer.port = 9000;
  service.setStream(offer);
  std::thread sender([&] {
    service.waitForRequests("/api/encoder/config", 2, 10s);
    // Now the mount moves: that reconnects.
    offer.mount = "/other";
    service.setStream(offer);
  });
  Error e = runOnce("Mic", kick, sampleStream(), quick());
  sender.join();
  EXPECT_TRUE(e.ok()) << e.text();
  EXPECT_GE(service.requestsTo("/api/encoder/config").size(), 3u);
  EXPECT_NE(log().find("stream settings changed, reconnecting"), std::string::npos);
}

TEST_F(StreamTest, AnUnreachableServiceAtTheRecheckIsIgnored) {
  tool.writePlan("wait\n");
  {
    MutexLock hold(mu);
    cfg.ServerURL = "http://127.0.0.1:1";
  }
  std::thread sender([] {
    std::this_thread::sleep_for(350ms);  // a few re-checks come and go
    kick.send();
  });
  Error e = runOnce("Mic", kick, sampleStream(), quick());
  sender.join();
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(snapshot().LastError, "");
  EXPECT_EQ(log().find("reconnecting"), std::string::npos);
}

// How the service answers a config request, for the tables below.
struct ConfigAnswer {
  const char* name;
  testing_support::Failure failure;
  const char* serverUrl;  // nullptr: the stand-in; "tls": https to the stand-in's plain port
  const char* error;      // the recorded error, or its start when it ends in "("
  bool away;              // the service is away: the kept settings hold
};

const ConfigAnswer kConfigAnswers[] = {
    {"no connection", {}, "http://127.0.0.1:1", "can't reach Lumivane (", true},
    {"TLS failure", {}, "tls", "can't reach Lumivane (", true},
    {"500", {.status = 500}, nullptr, "Lumivane answered 500", true},
    {"503", {.status = 503, .error = "maintenance"}, nullptr, "maintenance", true},
    {"401", {.status = 401, .error = "token revoked"}, nullptr, "token revoked", false},
    {"403", {.status = 403}, nullptr, "Lumivane answered 403", false},
    {"404", {.status = 404, .html = true}, nullptr, "Lumivane answered 404", false},
    {"unreadable body",
     {.status = 200, .html = true},
     nullptr,
     "unexpected reply from Lumivane: invalid JSON",
     false},
};

std::string answerUrl(const ConfigAnswer& a, const FakeService& service) {
  if (!a.serverUrl) return service.url();
  if (std::string(a.serverUrl) == "tls")
    return "https://127.0.0.1:" + std::to_string(service.port());
  return a.serverUrl;
}

void expectError(const std::string& got, const ConfigAnswer& a) {
  const std::string want = a.error;
  if (want.back() == '(')
    EXPECT_EQ(got.rfind(want, 0), 0u) << got;
  else
    EXPECT_EQ(got, want);
}

// The settings kept from an earlier fetch, which the stand-in no longer hands out.
Stream keptSettings() {
  Stream s = sampleStream();
  s.Station = "Kept FM";
  s.Mount = "/kept";
  s.Bitrate = 96;
  return s;
}

// Which settings a session was started with, as far as ffmpeg's arguments
// tell: the bitrate (the rest goes to the gateway, not to ffmpeg).
bool startedWith(const std::vector<std::string>& args, const Stream& s) {
  auto rate = std::find(args.begin(), args.end(), "-b:a");
  return rate != args.end() && rate + 1 != args.end() && rate[1] == std::to_string(s.Bitrate) + "k";
}

// Each answer meets settings kept in memory by the running agent, and the
// same settings in the file alone after a restart.
TEST_F(StreamTest, OnlyAServiceThatIsAwayLetsTheStationRunOnKeptSettings) {
  tool.writePlan("record\nwait\n");
  StreamTiming t = quick();
  t.fetchFailed = 30ms;
  for (const ConfigAnswer& a : kConfigAnswers) {
    for (bool restart : {false, true}) {
      SCOPED_TRACE(std::string(a.name) + (restart ? ", after a restart" : ", while running"));
      ASSERT_TRUE(keepStream(keptSettings()).ok());
      if (restart) load();  // only the file is left
      forgetLinkFailuresForTesting();
      std::filesystem::remove(tool.recordFile());
      service.clearRequests();
      service.setFailure("/api/encoder/config", a.failure);
      {
        MutexLock hold(mu);
        cfg.ServerURL = answerUrl(a, service);
        cfg.Token = "tok-demo";
        cfg.Device = "Mic";
        status = Status{};
        curStream = Stream{};
      }
      Signal stop;
      std::thread loop([&] { runAudio(kick, t, &stop); });
      if (a.away) {
        // No answer of any use comes: the kept settings start the session.
        EXPECT_TRUE(testing_support::eventually([&] { return !tool.recordedArgs().empty(); }));
        auto started = tool.recordedArgs();
        ASSERT_FALSE(started.empty());
        EXPECT_TRUE(startedWith(started[0], keptSettings()));
        EXPECT_TRUE(std::filesystem::exists(tmp.path() / "Lumivane Encoder" / "stream.json"));
        MutexLock hold(mu);
        EXPECT_EQ(curStream, keptSettings()) << "the mount's titles go where the stream goes";
        EXPECT_EQ(status.Station, "Kept FM");
      } else {
        // Off the air, pass after pass, with the refusal's words.
        EXPECT_TRUE(
            service.waitForRequests("/api/encoder/config", 3, testing_support::kResultWait));
        EXPECT_TRUE(tool.recordedArgs().empty());
        EXPECT_FALSE(std::filesystem::exists(tmp.path() / "Lumivane Encoder" / "stream.json"));
        EXPECT_FALSE(keptStream().has_value());
      }
      Status st = snapshot();
      expectError(st.LastError, a);
      EXPECT_FALSE(a.away && st.LastError.empty());

      if (!a.away) {
        // The error stands until a fetch works: then the service's settings stream.
        service.setFailure("/api/encoder/config", {});
        EXPECT_TRUE(testing_support::eventually([&] { return !tool.recordedArgs().empty(); }));
        auto started = tool.recordedArgs();
        ASSERT_FALSE(started.empty());
        EXPECT_TRUE(startedWith(started[0], sampleStream()));
        EXPECT_EQ(snapshot().LastError, "");
        EXPECT_EQ(keptStream().value_or(Stream{}).Station, sampleStream().Station);
      }
      stop.send();
      kick.send();  // ends the running session; stop then ends the loop
      loop.join();
      kick.clear();
      service.setFailure("/api/encoder/config", {});
    }
  }
}

// A restart while the service is down: a kept file that cannot be used
// starts nothing and stops nothing.
TEST_F(StreamTest, ADamagedKeptFileIsIgnored) {
  const auto app = tmp.path() / "Lumivane Encoder";
  ASSERT_TRUE(platform::writeFile(app / "stream.json", "{\"station\":\"Kept", 0600).ok());
  {
    MutexLock hold(mu);
    cfg.ServerURL = "http://127.0.0.1:1";
    cfg.Device = "Mic";
  }
  tool.writePlan("record\nwait\n");
  Signal stop;
  std::thread loop([&] { runAudio(kick, quick(), &stop); });
  auto failures = [&] {
    std::string text = log();
    std::size_t n = 0;
    for (std::size_t at = 0;
         (at = text.find("error: can't reach Lumivane", at)) != std::string::npos; ++at)
      ++n;
    return n;
  };
  EXPECT_TRUE(testing_support::eventually([&] { return failures() >= 3; }));
  stop.send();
  loop.join();
  EXPECT_TRUE(tool.recordedArgs().empty());
  const std::string text = log();
  const auto first = text.find("kept stream settings ignored: stream.json can't be used");
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("kept stream settings ignored", first + 1), std::string::npos)
      << "logged once";
  EXPECT_EQ(snapshot().LastError.rfind("can't reach Lumivane (", 0), 0u);
}

// The periodic re-check: a service that is away leaves the session alone; a
// refusal ends it and takes back the kept settings.
TEST_F(StreamTest, TheRecheckEndsTheSessionOnRefusalsOnly) {
  tool.writePlan("wait\n");
  for (const ConfigAnswer& a : kConfigAnswers) {
    SCOPED_TRACE(a.name);
    ASSERT_TRUE(keepStream(sampleStream()).ok());
    service.clearRequests();
    service.setFailure("/api/encoder/config", a.failure);
    {
      MutexLock hold(mu);
      cfg.ServerURL = answerUrl(a, service);
      status = Status{};
    }
    forgetLinkFailuresForTesting();
    // A session that runs on is ended by this kick, after a few re-checks.
    Signal returned;
    std::thread guard([&] {
      auto rechecked = [&] {
        if (a.serverUrl) {
          MutexLock hold(mu);
          return !activity.LinkError.empty();
        }
        return service.requestsTo("/api/encoder/config").size() >= 3;
      };
      testing_support::eventually([&] { return rechecked() || returned.tryConsume(); });
      if (a.serverUrl) std::this_thread::sleep_for(300ms);  // a few more come and go
      kick.send();
    });
    Error e = runOnce("Mic", kick, sampleStream(), quick());
    returned.send();
    guard.join();
    kick.clear();
    if (a.away) {
      EXPECT_TRUE(e.ok()) << e.text();
      EXPECT_TRUE(keptStream().has_value());
    } else {
      EXPECT_EQ(e.text(), std::string("stream stopped: ") + a.error);
      EXPECT_FALSE(keptStream().has_value());
      EXPECT_FALSE(std::filesystem::exists(tmp.path() / "Lumivane Encoder" / "stream.json"));
    }
    EXPECT_EQ(log().find("reconnecting"), std::string::npos);
  }
  service.setFailure("/api/encoder/config", {});
}

TEST_F(StreamTest, TheMeterReportsIntoStatus) {
  tool.writePlan("pcm -20 1.5 realtime\nexit 0\n");
  EXPECT_TRUE(runOnce("Mic", kick, sampleStream(), quick()).ok());
  // The meter may still deliver its last report just after the session.
  std::this_thread::sleep_for(100ms);
  Status st = snapshot();
  EXPECT_NEAR(st.LevelDB, -20, 1.0);
  EXPECT_FALSE(st.Silent);
}

TEST_F(StreamTest, SupervisorIdlesWithoutTokenOrInput) {
  {
    MutexLock hold(mu);
    cfg.Token = "";
    cfg.Device = "Mic";
  }
  Signal stop;
  std::thread loop([&] { runAudio(kick, quick(), &stop); });
  std::this_thread::sleep_for(100ms);
  kick.send();
  std::this_thread::sleep_for(50ms);
  stop.send();
  loop.join();
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(snapshot().Station, "");
}

TEST_F(StreamTest, SupervisorRecordsRefusalsAndStreamsWhenEnabled) {
  testing_support::StreamOffer offer;
  offer.enabled = false;
  offer.station = "Off Air FM";
  offer.bitrate = 96;
  service.setStream(offer);
  {
    MutexLock hold(mu);
    cfg.Device = "Mic";
  }
  tool.writePlan("record\nstderr Server returned 401 Unauthorized\nexit 1\n");
  Signal stop;
  std::thread loop([&] { runAudio(kick, quick(), &stop); });
  ASSERT_TRUE(service.waitForRequests("/api/encoder/config", 2, 10s));
  {
    MutexLock hold(mu);
    EXPECT_EQ(status.LastError, "Streaming is turned off in Lumivane.");
    EXPECT_EQ(status.Station, "Off Air FM");
    EXPECT_EQ(status.Bitrate, 96);
    EXPECT_EQ(curStream.Station, "Off Air FM");
  }
  EXPECT_TRUE(tool.recordedArgs().empty()) << "no ffmpeg while streaming is off";

  offer.enabled = true;
  service.setStream(offer);
  for (int i = 0; i < 500 && tool.recordedArgs().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  stop.send();
  loop.join();
  EXPECT_GE(tool.recordedArgs().size(), 2u) << "a failed session is retried after the back-off";
  Status st = snapshot();
  EXPECT_FALSE(st.Streaming);
  EXPECT_EQ(st.LastError,
            "stream stopped: Lumivane turned the stream away. Check that streaming is on, and pair "
            "this computer again if it keeps happening.");
}

TEST_F(StreamTest, SupervisorKeepsTheOldStreamWhenTheFetchFails) {
  {
    MutexLock hold(mu);
    cfg.Device = "Mic";
    curStream.Station = "Before";
    status.Station = "Before";
  }
  service.setFailure("/api/encoder/config", {.status = 503, .error = "maintenance"});
  Signal stop;
  std::thread loop([&] { runAudio(kick, quick(), &stop); });
  service.waitForRequests("/api/encoder/config", 2, 10s);
  stop.send();
  loop.join();
  Status st = snapshot();
  EXPECT_EQ(st.LastError, "maintenance");
  EXPECT_EQ(st.Station, "Before");
  MutexLock hold(mu);
  EXPECT_EQ(curStream.Station, "Before");
}

TEST_F(StreamTest, ASettingsChangeStartsTheNextSessionAtOnceWithoutAFailure) {
  {
    MutexLock hold(mu);
    cfg.Device = "Mic";
  }
  tool.writePlan("record\nwait\n");
  StreamTiming t = quick();
  t.firstBackoff = std::chrono::hours(1);  // only the immediate restart can start a second
  Signal stop;
  std::thread loop([&] { runAudio(kick, t, &stop); });
  auto waitForStarts = [&](std::size_t n) {
    auto until = std::chrono::steady_clock::now() + testing_support::kResultWait;
    while (tool.recordedArgs().size() < n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    return tool.recordedArgs().size() >= n;
  };
  ASSERT_TRUE(waitForStarts(1));
  kick.send();
  EXPECT_TRUE(waitForStarts(2)) << "a kick is followed by the next session at once";
  kick.send();
  EXPECT_TRUE(waitForStarts(3));
  stop.send();
  kick.send();  // ends the running session; stop then ends the loop
  loop.join();
  Status st = snapshot();
  EXPECT_EQ(st.LastError, "") << "a settings change is not an error";
  MutexLock hold(mu);
  EXPECT_GE(activity.Attempt, 3);
  EXPECT_EQ(activity.Reconnects, 0) << "never live";
}

TEST_F(StreamTest, TheStreamRunsOnKnownSettingsWhileTheServiceIsDown) {
  {
    MutexLock hold(mu);
    cfg.Device = "Mic";
  }
  tool.writePlan("record\nstderr engine ended\nexit 1\n");
  StreamTiming t = quick();
  t.fetchFailed = std::chrono::hours(1);  // only known settings can start a session
  Signal stop;
  std::thread loop([&] { runAudio(kick, t, &stop); });
  auto until = std::chrono::steady_clock::now() + testing_support::kResultWait;
  while (tool.recordedArgs().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  service.setFailure("/api/encoder/config", {.status = 503, .error = "maintenance"});
  const std::size_t before = service.requestsTo("/api/encoder/config").size();
  const std::size_t startsBefore = tool.recordedArgs().size();
  ASSERT_TRUE(
      service.waitForRequests("/api/encoder/config", before + 2, testing_support::kResultWait));
  until = std::chrono::steady_clock::now() + testing_support::kResultWait;
  while (tool.recordedArgs().size() < startsBefore + 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  stop.send();
  loop.join();
  EXPECT_GE(tool.recordedArgs().size(), startsBefore + 2)
      << "sessions go on with the settings handed out before";
  MutexLock hold(mu);
  EXPECT_EQ(activity.LinkError, "maintenance") << "the failed fetch is still recorded";
  EXPECT_TRUE(activity.LinkErrorAt.set);
}

TEST_F(StreamTest, TheServiceLinksErrorLeavesTheStatusOnceACallSucceeds) {
  service.setFailure("/api/encoder/config", {.status = 503, .error = "maintenance"});
  Error failed = call("GET", "/api/encoder/config", nullptr, nullptr);
  ASSERT_TRUE(failed.failed());
  setCallError("GET", "/api/encoder/config", failed);
  Time firstFailure;
  {
    MutexLock hold(mu);
    EXPECT_EQ(status.LastError, "maintenance");
    EXPECT_EQ(activity.LinkError, "maintenance");
    firstFailure = activity.LinkErrorAt;
  }
  std::this_thread::sleep_for(5ms);  // so that a renewed time could not equal it
  service.setFailure("/api/encoder/config", {.status = 503, .error = "down for upgrade"});
  failed = call("GET", "/api/encoder/config", nullptr, nullptr);
  ASSERT_TRUE(failed.failed());
  setCallError("GET", "/api/encoder/config", failed);
  {
    MutexLock hold(mu);
    EXPECT_EQ(activity.LinkError, "down for upgrade") << "the newest failure's words";
    EXPECT_EQ(activity.LinkErrorAt, firstFailure) << "the time the link began failing";
  }
  service.setFailure("/api/encoder/config", {});
  ASSERT_TRUE(call("GET", "/api/encoder/config", nullptr, nullptr).ok());
  {
    MutexLock hold(mu);
    EXPECT_EQ(status.LastError, "");
    EXPECT_EQ(activity.LinkError, "");
    EXPECT_FALSE(activity.LinkErrorAt.set);
    EXPECT_TRUE(status.ErrorAt.set) << "when it happened stays";
  }

  // Another part's error is not the link's to clear.
  service.setFailure("/api/encoder/config", {.status = 503, .error = "maintenance"});
  (void)call("GET", "/api/encoder/config", nullptr, nullptr);
  setError("Streaming is turned off in Lumivane.");
  service.setFailure("/api/encoder/config", {});
  ASSERT_TRUE(call("GET", "/api/encoder/config", nullptr, nullptr).ok());
  MutexLock hold(mu);
  EXPECT_EQ(status.LastError, "Streaming is turned off in Lumivane.");
  EXPECT_EQ(activity.LinkError, "");
}

TEST_F(StreamTest, DeadAirIsLoggedAndKeptFromItsBeginningToItsEnd) {
  clearActivityHistory();  // earlier cases' events (going on the air) are not this one's
  // A second of sound, then silence until the session ends.
  tool.writePlan("pcm -20 0.5 realtime\npcm -90 1.5 realtime\nexit 0\n");
  StreamTiming t = quick();
  t.meter.silenceAfter = 300ms;
  Time before = Time::now();
  EXPECT_TRUE(runOnce("Mic", kick, sampleStream(), t).ok());
  const std::string text = log();
  const auto began = text.find("silence: nothing above the silence level since ");
  const auto ended = text.find("silence ended after ");
  ASSERT_NE(began, std::string::npos) << text;
  ASSERT_NE(ended, std::string::npos) << text;
  EXPECT_LT(began, ended);
  EXPECT_NE(text.find(" (the stream stopped)", ended), std::string::npos) << text;
  std::vector<TitleEntry> events = recentEvents();
  std::string said;
  for (const auto& e : events) said += e.Text + "\n";
  ASSERT_EQ(events.size(), 2u) << said << text;
  EXPECT_EQ(events[1].Text, "Silence began");
  EXPECT_EQ(events[0].Text.rfind("Silence ended after ", 0), 0u) << events[0].Text;
  // Dead air begins with the quiet run, before the meter calls it silence.
  EXPECT_GE(events[1].At.at, before.at);
  EXPECT_LE(events[1].At.at, events[0].At.at - 300ms);
  MutexLock hold(mu);
  EXPECT_FALSE(activity.SilentSince.set) << "it ended with the session";
}

TEST_F(StreamTest, TheReasonAndTheOffAirTimeStandWhileTheNextAttemptsRun) {
  {
    MutexLock hold(mu);
    cfg.Device = "Mic";
  }
  clearActivityHistory();
  tool.writePlan("wait\n");  // an input that never delivers
  StreamTiming t = quick();
  t.pcmQuiet = 150ms;
  Signal stop;
  std::thread loop([&] { runAudio(kick, t, &stop); });
  Time offAir;
  bool sawConnecting = false;
  const auto until = std::chrono::steady_clock::now() + testing_support::kResultWait;
  while (std::chrono::steady_clock::now() < until) {
    {
      MutexLock hold(mu);
      if (!offAir.set) offAir = activity.OffAirSince;
      EXPECT_EQ(activity.OffAirSince, offAir) << "retries leave the time off the air alone";
      if (activity.Attempt >= 2 && activity.Connecting) {
        EXPECT_EQ(status.LastError,
                  "stream stopped: the audio engine got nothing from the sound input; starting it "
                  "again")
            << "the last reason stands while the next attempt runs";
        sawConnecting = true;
      }
      if (sawConnecting && activity.Attempt >= 3) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  stop.send();
  kick.send();
  loop.join();
  kick.clear();
  EXPECT_TRUE(sawConnecting);
  EXPECT_TRUE(offAir.set);
  EXPECT_TRUE(recentEvents().empty()) << "never on the air: nothing went off it";
}

}  // namespace
}  // namespace encoder
