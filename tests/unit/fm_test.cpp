/*
 * Runs the FM monitor against fake ffmpeg and rtl_fm programs that come first on PATH, record
 * their arguments and follow a written plan. fmOnce is called directly for a single listening
 * session, and Loop runs runFM, which starts one session after another, on a second thread. The
 * cases steer both through cfg and the fmKick signal, then wait until status.FM, the log or the
 * recorded arguments show the result. cfg and status are shared with the loop's thread and are
 * touched under mu while it runs; the plan has to be written before the session that is to follow
 * it.
 */
#include "encoder/fm.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/paths.h"
#include "encoder/log.h"
#include "platform/files.h"
#include "platform/os.h"
#include "support/capture_head.h"
#include "support/eventually.h"
#include "support/fake_tool.h"
#include "support/temp_dir.h"

namespace encoder {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeTool;

// Short waits for the loop; the production values are the defaults.
FMTiming quick() {
  // The values fit the cases below: a sleep of 100 ms spans several idle pauses, and 0.6 s of
  // silence outlasts silenceAfter, so the meter has time to report it.
  FMTiming t;
  t.idle = 10ms;
  t.afterSession = 20ms;
  t.meter.window = 100ms;
  t.meter.gather = 20ms;
  t.meter.silenceAfter = 200ms;
  return t;
}

std::vector<std::string> receiverArgs(const std::string& freq) {
  return {"-f", freq, "-M", "wbfm", "-s", "200000", "-r", "8000", "-"};
}

using testing_support::eventually;

// Counts matches that don't overlap, since the search goes on behind each one: "aa" is found once
// in "aaa". needle must not be empty, or the position would never move on.
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

// Each member differs from the cleared state, so a reset of any of them shows.
FMStatus earlier() { return FMStatus{true, -33.3, true, "kept from before"}; }

void expectSame(const FMStatus& got, const FMStatus& want) {
  EXPECT_EQ(got.On, want.On);
  EXPECT_EQ(got.LevelDB, want.LevelDB);
  EXPECT_EQ(got.Silent, want.Silent);
  EXPECT_EQ(got.Error, want.Error);
}

// The monitor loop on a thread of its own. finish() ends it: stop ends the
// next pause, and the kick ends a session that would otherwise run on.
class Loop {
 public:
  explicit Loop(const FMTiming& timing = quick())
      : thread_([this, timing] { runFM(fmKick, timing, &stop_); }) {}
  ~Loop() { finish(); }
  void finish() {
    // A case may call finish itself and the destructor calls it again; the second call finds no
    // thread to join. The destructor's call also covers a case that an ASSERT ends early, as
    // destroying a joinable std::thread would end the whole program.
    if (!thread_.joinable()) return;
    stop_.send();
    // The kick goes second, so that a loop freed from its session by it finds stop already sent at
    // the next pause.
    fmKick.send();
    thread_.join();
  }

 private:
  // Declared before thread_, so it exists when the thread starts to use it and is destroyed only
  // after the thread.
  Signal stop_;
  std::thread thread_;
};

class FMTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::useConfigDir(tmp.path());
    // load comes before the changes to cfg below, because it would put the defaults back over
    // them.
    load();
    openLog(tmp.path() / "encoder.log");
    tool.installAs("ffmpeg");
    tool.installAs("rtl_fm");
    tool.prependToPath();
    tool.writePlan("record\nexit 0\n");
    MutexLock hold(mu);
    cfg.Token = "tok-demo";
    cfg.FMSource = "rtlsdr";
    cfg.FMDevice = "";
    cfg.FMFreq = "99.3";
    status = Status{};
    // A kick left from an earlier case would end this one's first session.
    fmKick.clear();
  }
  void TearDown() override {
    closeLog();
    fmKick.clear();
  }

  std::string log() { return testing_support::slurp(tmp.path() / "encoder.log"); }
  FMStatus fm() {
    MutexLock hold(mu);
    return status.FM;
  }
  void setStatus(const FMStatus& s) {
    MutexLock hold(mu);
    status.FM = s;
  }
  template <class F>
  void withConfig(F change) {
    // change runs under the lock, so the loop sees several changed members together or not at all.
    MutexLock hold(mu);
    change(cfg);
  }
  // PATH with no tools on it at all.
  void emptyPath() { platform::setEnv("PATH", pathToUtf8(nowhere.path())); }

  testing_support::TempDir tmp;
  testing_support::TempDir nowhere;
  FakeTool tool;
};

// White space around the text is dropped, and the rest must be a number as a whole, from 87 to
// 108.1 in these cases. It reaches rtl_fm with one decimal and an M: "87" becomes 87.0M, and
// "9.93e1" becomes 99.3M.
TEST_F(FMTest, FrequencyTextsAndWhatRtlFmIsTunedTo) {
  const std::string refused = "enter the station's FM frequency, like 99.3";
  struct {
    const char* text;
    const char* tuned;  // nullptr: refused
  } cases[] = {
      {" 99.3 ", "99.3M"},  {"\t99.3\r\n", "99.3M"}, {"87", "87.0M"},    {"108.1", "108.1M"},
      {"108.10", "108.1M"}, {"9.93e1", "99.3M"},     {"+99.3", "99.3M"}, {"108.2", nullptr},
      {"86.9", nullptr},    {"99,3", nullptr},       {"", nullptr},      {"   ", nullptr},
      {"99.3M", nullptr},   {"99 .3", nullptr},      {"nan", nullptr},   {"inf", nullptr},
      {"0x63", nullptr},    {"-99.3", nullptr},      {"1e400", nullptr},
  };
  // recordedArgs grows over all runs, so started counts the accepted texts so far: an accepted one
  // must add exactly one run, a refused one none.
  std::size_t started = 0;
  for (auto c : cases) {
    Error e = fmOnce("rtlsdr", "", c.text, fmKick);
    auto recorded = tool.recordedArgs();
    if (c.tuned) {
      EXPECT_TRUE(e.ok()) << '"' << c.text << "\": " << e.text();
      ASSERT_EQ(recorded.size(), ++started) << c.text;
      EXPECT_EQ(recorded.back(), receiverArgs(c.tuned)) << c.text;
    } else {
      EXPECT_EQ(e.text(), refused) << '"' << c.text << '"';
      EXPECT_EQ(recorded.size(), started) << "started rtl_fm for \"" << c.text << '"';
    }
  }
}

TEST_F(FMTest, ARadioOnASoundInputIsCapturedByFfmpeg) {
  const std::string input = "Line In (USB \"Radio\") 2";
  // The frequency means nothing for a sound input, so even this text is accepted. The quotes in
  // the input's name must arrive inside a single argument.
  EXPECT_TRUE(fmOnce("device", input, "not a frequency", fmKick).ok());
  auto recorded = tool.recordedArgs();
  ASSERT_EQ(recorded.size(), 1u);
  std::vector<std::string> want = testing_support::expectedCaptureHead("Line In (USB \"Radio\") 2");
  std::vector<std::string> tail = {"-ac",   "1",       "-ar",       "8000",  "-f",
                                   "s16le", "-acodec", "pcm_s16le", "pipe:1"};
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(recorded[0], want);
  EXPECT_EQ(count(log(), "FM monitor listening (device)\n"), 1u);
}

// The last two rows show the order of the checks: without rtl_fm on PATH a good frequency gets the
// message about the program, a bad one the message about the frequency. fmOnce only returns these
// errors and leaves status.FM alone; it is the loop that shows them.
TEST_F(FMTest, SettingsThatCannotWorkStartNothing) {
  struct {
    const char* source;
    const char* device;
    const char* freq;
    bool toolsOnPath;
    const char* want;
  } cases[] = {
      {"device", "", "99.3", true, "choose the sound card input the radio is plugged into"},
      {"rtlsdr", "Mic", "99,3", true, "enter the station's FM frequency, like 99.3"},
      {"rtlsdr", "", "99.3", false,
       "the SDR stick's program (rtl_fm) isn't installed. See the setup notes on this page"},
      {"rtlsdr", "", "abc", false, "enter the station's FM frequency, like 99.3"},
  };
  for (auto c : cases) {
    if (c.toolsOnPath) {
      tool.prependToPath();
    } else {
      emptyPath();
    }
    setStatus(earlier());
    EXPECT_EQ(fmOnce(c.source, c.device, c.freq, fmKick).text(), c.want)
        << c.source << " " << c.freq;
    expectSame(fm(), earlier());
  }
  EXPECT_TRUE(tool.recordedArgs().empty());
  EXPECT_EQ(log().find("FM monitor listening"), std::string::npos);
}

TEST_F(FMTest, AnFfmpegThatCannotStart) {
  emptyPath();  // ffmpeg falls back to its bare name, which then is nowhere
  Error e = fmOnce("device", "Mic", "", fmKick);
  const std::string prefix = "couldn't start the FM monitor: ";
  EXPECT_EQ(e.text().rfind(prefix, 0), 0u) << e.text();
  EXPECT_GT(e.text().size(), prefix.size()) << "the start failure says why";
  EXPECT_FALSE(fm().On);
}

// Sources are compared exactly, letter case and spaces included. One that isn't known is no error,
// but starts nothing either.
TEST_F(FMTest, OtherSourcesLeaveEverythingAsItWas) {
  for (const char* source : {"RTLSDR", "Device", "None", " none", "rtlsdr ", "fm"}) {
    setStatus(earlier());
    EXPECT_TRUE(fmOnce(source, "Mic", "99.3", fmKick).ok()) << source;
    expectSame(fm(), earlier());
  }
  // Nor does the loop count them as "off": it never clears the status.
  withConfig([](Config& c) { c.FMSource = "Rtlsdr"; });
  setStatus(earlier());
  {
    Loop loop;
    std::this_thread::sleep_for(100ms);  // several passes
  }
  expectSame(fm(), earlier());
  EXPECT_TRUE(tool.recordedArgs().empty());
  EXPECT_EQ(log(), "");
}

TEST_F(FMTest, TheLoopIdlesAndClearsWhileOffOrUnpaired) {
  struct {
    const char* token;
    const char* source;
  } cases[] = {{"", "rtlsdr"}, {"tok-demo", ""}, {"tok-demo", "none"}};
  for (auto c : cases) {
    withConfig([&](Config& cf) {
      cf.Token = c.token;
      cf.FMSource = c.source;
    });
    setStatus(earlier());
    Loop loop;
    EXPECT_TRUE(eventually([&] {
      FMStatus s = fm();
      return !s.On && s.LevelDB == 0 && !s.Silent && s.Error.empty();
    })) << "token \""
        << c.token << "\", source \"" << c.source << '"';
  }
  EXPECT_TRUE(tool.recordedArgs().empty());
  EXPECT_EQ(log(), "");
}

TEST_F(FMTest, AFailureIsShownAndLoggedEveryPassUntilASessionStarts) {
  withConfig([](Config& c) { c.FMFreq = "99,3"; });
  setStatus(FMStatus{true, -12.5, true, ""});
  tool.writePlan("record\nwait\n");  // for once the frequency is fixed
  Loop loop;
  const std::string line = "FM monitor: enter the station's FM frequency, like 99.3\n";
  // Two lines show that the failure is logged on each pass and not only when it first appears.
  ASSERT_TRUE(eventually([&] { return count(log(), line) >= 2; })) << log();
  FMStatus s = fm();
  EXPECT_FALSE(s.On);
  EXPECT_EQ(s.LevelDB, -12.5) << "the last level stays visible";
  EXPECT_TRUE(s.Silent);
  EXPECT_EQ(s.Error, "enter the station's FM frequency, like 99.3");

  withConfig([](Config& c) { c.FMFreq = "99.3"; });
  ASSERT_TRUE(eventually([&] { return fm().On && tool.recordedArgs().size() == 1; }));
  EXPECT_EQ(fm().Error, "");
  loop.finish();
  EXPECT_EQ(tool.recordedArgs().size(), 1u);
}

TEST_F(FMTest, AReceiverThatEndsAtOnceIsRetriedWithoutAnError) {
  tool.writePlan("record\nexit 1\n");
  setStatus(FMStatus{false, 0, false, "old failure"});
  Loop loop;
  ASSERT_TRUE(eventually([&] { return tool.recordedArgs().size() >= 3; }));
  loop.finish();
  FMStatus s = fm();
  EXPECT_FALSE(s.On);
  EXPECT_EQ(s.Error, "");
  std::string text = log();
  EXPECT_GE(count(text, "FM monitor listening (rtlsdr)\n"), 3u) << text;
  // The colon matters: failures are logged as "FM monitor: ", while the line for a session that
  // starts has "FM monitor listening" and doesn't match.
  EXPECT_EQ(text.find("FM monitor: "), std::string::npos) << text;
}

TEST_F(FMTest, AKickEndsTheSessionWithTheReceiverKilledAndReaped) {
  tool.writePlan("record\nwait\n");  // runs until killed
  setStatus(FMStatus{false, -40, false, "old failure"});
  Error sessionError;
  std::thread session([&] { sessionError = fmOnce("rtlsdr", "", "99.3", fmKick, quick().meter); });
  // The result is kept and asserted only after the join. An ASSERT here would leave the case with
  // the thread still joinable, which ends the program.
  bool on = eventually([&] { return fm().On; });
  FMStatus during = fm();
  fmKick.send();
  session.join();  // returns only once the child has been reaped
  ASSERT_TRUE(on);
  EXPECT_EQ(during.Error, "");
  EXPECT_EQ(during.LevelDB, -40);
  EXPECT_TRUE(sessionError.ok()) << sessionError.text();
  EXPECT_FALSE(fm().On);
  EXPECT_FALSE(fmKick.tryConsume()) << "the session consumed the kick";
}

TEST_F(FMTest, AfterAKickTheNextSessionUsesTheSettingsOfThatMoment) {
  tool.writePlan("record\nwait\n");
  Loop loop;
  ASSERT_TRUE(eventually([&] { return fm().On && tool.recordedArgs().size() == 1; }));
  withConfig([](Config& c) { c.FMFreq = "100.1"; });
  // The changed frequency alone doesn't disturb the running session; the kick ends it, and the
  // next one reads cfg anew.
  fmKick.send();
  ASSERT_TRUE(eventually([&] { return tool.recordedArgs().size() >= 2; }));
  loop.finish();
  auto recorded = tool.recordedArgs();
  EXPECT_EQ(recorded[0], receiverArgs("99.3M"));
  EXPECT_EQ(recorded[1], receiverArgs("100.1M"));
}

TEST_F(FMTest, AKickSentWhileNoSessionRunsEndsTheNextOne) {
  withConfig([](Config& c) { c.FMSource = "none"; });
  setStatus(earlier());
  tool.writePlan("record\nwait\n");
  Loop loop;
  // The error text set above is cleared only by an idle pass. The kick is sent before the source
  // changes, so no session can be running to take it.
  ASSERT_TRUE(eventually([&] { return fm().Error.empty(); })) << "an idle pass has run";
  fmKick.send();
  withConfig([](Config& c) { c.FMSource = "rtlsdr"; });
  // The first receiver waits to be killed, so only the pending kick can end
  // its session and let a second one start. That kill may come before the
  // receiver has recorded anything; the log line comes from the agent.
  ASSERT_TRUE(eventually([&] { return count(log(), "FM monitor listening (rtlsdr)\n") >= 2; }))
      << "the pending kick was lost";
  EXPECT_TRUE(eventually([&] { return fm().On; }));
  loop.finish();
  EXPECT_EQ(count(log(), "FM monitor listening (rtlsdr)\n"), 2u);
}

TEST_F(FMTest, UnpairingLetsARunningSessionRunOn) {
  tool.writePlan("record\nwait\n");
  setStatus(FMStatus{false, -40, true, ""});
  Loop loop;
  ASSERT_TRUE(eventually([&] { return fm().On && tool.recordedArgs().size() == 1; }));
  // The loop looks at the token between sessions, so clearing it has no effect until the kick ends
  // this one.
  withConfig([](Config& c) { c.Token = ""; });
  std::this_thread::sleep_for(100ms);  // ten idle periods
  EXPECT_TRUE(fm().On);
  EXPECT_EQ(fm().LevelDB, -40);
  fmKick.send();
  EXPECT_TRUE(eventually([&] {
    FMStatus s = fm();
    return !s.On && s.LevelDB == 0 && !s.Silent;
  })) << "idle once the session has ended";
  loop.finish();
  EXPECT_EQ(tool.recordedArgs().size(), 1u);
}

TEST_F(FMTest, TheMeterReportsIntoTheFMStatusOnly) {
  // Half a second of sound at -20 dB, at the speed of a real input. The session ends when the tool
  // exits, and the last level stays in status.FM while On goes back to false.
  tool.writePlan("pcm -20 0.5 realtime\nexit 0\n");
  EXPECT_TRUE(fmOnce("device", "Radio", "", fmKick, quick().meter).ok());
  {
    MutexLock hold(mu);
    EXPECT_NEAR(status.FM.LevelDB, -20, 1.0);
    EXPECT_FALSE(status.FM.Silent);
    EXPECT_FALSE(status.FM.On);
    EXPECT_EQ(status.LevelDB, 0) << "the stream's level is not the monitor's";
    EXPECT_FALSE(status.Silent);
  }

  tool.writePlan("pcm silence 0.6 realtime\nexit 0\n");
  EXPECT_TRUE(fmOnce("rtlsdr", "", "99.3", fmKick, quick().meter).ok());
  MutexLock hold(mu);
  // Pure silence reads as exactly -90, and 0.6 s of it is longer than the 200 ms after which the
  // meter reports silence.
  EXPECT_EQ(status.FM.LevelDB, -90);
  EXPECT_TRUE(status.FM.Silent);
  EXPECT_FALSE(status.Silent);
}

TEST_F(FMTest, DebiansRtlFmWithoutAStick) {
  const std::filesystem::path real = "/usr/bin/rtl_fm";
  if (std::string(platform::executableSuffix()) != "" || !std::filesystem::exists(real))
    GTEST_SKIP() << "needs Debian's rtl_fm on Linux";
  platform::setEnv("PATH", "/usr/bin:/bin");  // the fixture's FakeTool restores PATH
  setStatus(FMStatus{false, 0, false, "old failure"});
  Loop loop;
  // A second listening line means that the first session ended by itself and was tried again;
  // without a stick that must not count as an error.
  ASSERT_TRUE(eventually([&] { return count(log(), "FM monitor listening (rtlsdr)\n") >= 2; }))
      << log();
  loop.finish();
  FMStatus s = fm();
  EXPECT_FALSE(s.On);
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(log().find("FM monitor: "), std::string::npos) << log();
  EXPECT_TRUE(tool.recordedArgs().empty()) << "the fake was not the one started";
}

}  // namespace
}  // namespace encoder
