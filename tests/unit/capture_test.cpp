/*
 * Checks how a capture program is started, metered and ended. Most tests run a fake tool whose
 * plan file says what it prints and how it exits; one runs ffmpeg against a real sound server. The
 * child's sound output goes to a meter that reports levels through a callback on its own thread,
 * and its error output yields the last line kept. Capture::end() hands over the exit error and
 * that line, while stop() ends a child that would go on running.
 */
#include "encoder/capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>

#include <cerrno>
#endif

#include "base/paths.h"
#include "encoder/tools.h"
#include "platform/files.h"
#include "platform/os.h"
#include "platform/process.h"
#include "support/capture_head.h"
#include "support/eventually.h"
#include "support/fake_tool.h"
#include "support/temp_dir.h"

namespace encoder {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::FakeTool;

std::string fake() { return pathToUtf8(FakeTool::program()); }

// Shortens the meter's window and gathering time so that a brief run already yields reports; the
// other timings keep their defaults.
MeterTiming quick() {
  MeterTiming t;
  t.window = 100ms;
  t.gather = 20ms;
  return t;
}

// True while the process exists; on POSIX also while it is a zombie nobody
// has collected yet.
bool exists(int pid) {
#ifdef _WIN32
  // The right to wait is all that is needed. Opening can succeed for a process that has already
  // ended while someone still holds a handle to it, so the wait with a timeout of 0 decides: it
  // times out only while the process runs.
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
#else
  // Signal 0 delivers nothing and only checks the target. Any error but ESRCH, such as EPERM,
  // still means that the process is there.
  return ::kill(pid, 0) == 0 || errno != ESRCH;
#endif
}

// The levels a capture's meter reported. The meter calls in holding mu, so
// these take a lock of their own; the meter's thread shares them.
struct Levels {
  std::mutex m;
  std::vector<double> seen;
  // Returns a copy, so the caller can look through it without the lock while the meter goes on
  // adding.
  std::vector<double> get() {
    std::lock_guard<std::mutex> hold(m);
    return seen;
  }
};

// The callback holds a share of the levels, so they live as long as the meter may still report.
// The silence flag is dropped.
MeterReport reportInto(std::shared_ptr<Levels> levels) {
  return [levels](bool, double level) {
    std::lock_guard<std::mutex> hold(levels->m);
    levels->seen.push_back(level);
  };
}

// Each format adds its own options after a common head. DirectShow needs the "audio=" prefix, and
// PulseAudio is given the source's name, not its description. Quotes in a device name stay as they
// are, since the arguments are passed as a list.
TEST(SoundInputArguments, TheHeadOfEachInputFormat) {
  const std::vector<std::string> common = testing_support::expectedCommonHead();
  struct {
    SoundInput input;
    std::vector<std::string> rest;
  } cases[] = {
      {{"dshow", "Line In (USB \"Pro\")", "Line In (USB \"Pro\")"},
       {"-f", "dshow", "-audio_buffer_size", "50", "-i", "audio=Line In (USB \"Pro\")"}},
      {{"pulse", "alsa_input.usb-0d8c.analog-stereo", "USB Audio Analog Stereo"},
       {"-f", "pulse", "-name", "Lumivane Encoder", "-fragment_size", "9600", "-i",
        "alsa_input.usb-0d8c.analog-stereo"}},
      {{"alsa", "hw:CARD=PCH,DEV=0", "HDA Intel PCH, ALC892 Analog"},
       {"-f", "alsa", "-i", "hw:CARD=PCH,DEV=0"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> want = common;
    want.insert(want.end(), c.rest.begin(), c.rest.end());
    EXPECT_EQ(soundInputArguments(c.input), want) << c.input.format;
  }
}

TEST(SoundInputArguments, TheChosenInputIsOpenedAsTheSystemListsItNow) {
  FakeTool tool;
  const std::string chosen = "Monitor of Studio Bus";
  // DirectShow opens an input by the name the user chose, so there is nothing to look up and the
  // rest of the test does not apply.
  if (platform::soundSystem() == platform::SoundSystem::directShow) {
    EXPECT_EQ(soundInputArguments(chosen),
              soundInputArguments(SoundInput{"dshow", chosen, chosen}));
    return;
  }
  std::filesystem::path pactl = tool.installAs("pactl");
  // Puts the fake pactl ahead of an installed one, so the list of sources is the one written
  // below.
  tool.prependToPath();
  ASSERT_TRUE(platform::writeFile(
                  tool.dir() / "sources.json",
                  R"([{"name":"studio-2.monitor","description":")" + chosen + R"("}])", 0644)
                  .ok());
  FakeTool::writePlanFor(pactl, "stdout-file sources.json\n");
  // The user's choice is the description; the list turns "Monitor of Studio Bus" into the name
  // "studio-2.monitor", which is what gets opened.
  EXPECT_EQ(soundInputArguments(chosen),
            soundInputArguments(SoundInput{"pulse", "studio-2.monitor", chosen}));
}

// Against a real sound server: the suite that runs its own PulseAudio daemon
// runs this case with PULSE_SERVER set and LUMIVANE_TEST_SINK naming a null
// sink, whose monitor is described "Monitor of <description>". A tone played
// into the sink is metered at its level; once the player stops, the monitor
// carries silence and the flag rises after the (shortened) silence time.
TEST(RealSoundServer, ATonePlayedIntoTheSinkIsMeteredAndItsEndIsSilence) {
  const std::string sink = platform::getEnv("LUMIVANE_TEST_SINK");
  if (sink.empty()) GTEST_SKIP() << "run by the sound server suite, which starts the server";
  const std::string monitor = platform::getEnv("LUMIVANE_TEST_MONITOR");
  SoundInput input = findSoundInput(monitor);
  ASSERT_EQ(input.format, "pulse");
  ASSERT_EQ(input.name, sink + ".monitor");

  Error e;
  platform::StartOptions quiet;
  // Plays a 440 Hz sine of amplitude 0.1 on two channels. -re makes ffmpeg read it at its natural
  // speed, so the sink gets a steady tone and not a burst.
  auto player = platform::ChildProcess::start(
      ffmpegPath(),
      {"-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
       "aevalsrc=0.1*sin(2*PI*440*t)|0.1*sin(2*PI*440*t):s=44100", "-f", "pulse", "-device", sink,
       "tone"},
      quiet, &e);
  ASSERT_TRUE(player) << e.text();

  struct Seen {
    std::mutex m;
    std::vector<std::pair<bool, double>> reports;
  };
  auto seen = std::make_shared<Seen>();
  CaptureOptions options;
  options.report = [seen](bool silent, double level) {
    std::lock_guard<std::mutex> hold(seen->m);
    seen->reports.emplace_back(silent, level);
  };
  options.meter = quick();
  options.meter.silenceAfter = 300ms;
  std::vector<std::string> args = soundInputArguments(input);
  // ffmpeg applies options to the next file named, so these must come after the input's arguments
  // to shape the output that is metered.
  args.insert(args.end(), {"-ac", "1", "-ar", "8000"});
  for (std::string& a : meterOutputArguments()) args.push_back(a);
  auto capture = Capture::start(ffmpegPath(), args, options, &e);
  ASSERT_TRUE(capture) << e.text();
  auto last = [&] {
    std::lock_guard<std::mutex> hold(seen->m);
    // Before the first report this gives level 0 and not silent, which satisfies neither of the
    // waits below.
    return seen->reports.empty() ? std::pair<bool, double>{false, 0} : seen->reports.back();
  };
  // -20 dBFS peaks: -23 dBFS RMS, and not silent. A player short of CPU on
  // a busy machine leaves gaps in the sink longer than the shortened silence
  // time, so the first report at the level may still carry a silent flag.
  EXPECT_TRUE(eventually([&] {
    // Both values come from one call, so they belong to the same report.
    const auto [silent, level] = last();
    return std::abs(level + 23) < 1 && !silent;
  })) << "level "
      << last().second << (last().first ? ", silent" : "");
  player->kill();
  (void)player->wait();
  EXPECT_TRUE(eventually([&] { return last().first; })) << "level " << last().second;
  capture->stop();
}

TEST(Capture, MetersTheOutputAndEndsWithTheExitAndTheLastKeptLine) {
  FakeTool tool;
  // The doubled backslashes leave \r and \n as text in the plan, for the tool to turn into the
  // real line end.
  tool.writePlan("record\npcm -20 0.5 realtime\nstderr first\nstderr-raw last\\r\\n\nexit 3\n");
  auto levels = std::make_shared<Levels>();
  CaptureOptions options;
  options.keepErrorLines = true;
  options.report = reportInto(levels);
  options.meter = quick();
  Error startError;
  auto capture = Capture::start(fake(), {"-i", "audio=Mic"}, options, &startError);
  ASSERT_TRUE(capture) << startError.text();
  // Waiting with a limit first makes a capture that never ends a failed test instead of a hang in
  // end().
  ASSERT_TRUE(waitFor(capture->done(), 30s));
  CaptureEnd end = capture->end();
  EXPECT_EQ(end.exitError.text(), "exit status 3");
  EXPECT_EQ(end.lastLine, "last") << "the carriage return goes with the line feed";
  auto seen = levels->get();
  ASSERT_FALSE(seen.empty()) << "the meter reported before the capture ended";
  EXPECT_NEAR(seen.back(), -20, 1.0);
  // A single entry shows that the program was started once, with its arguments unchanged.
  EXPECT_EQ(tool.recordedArgs(), (std::vector<std::vector<std::string>>{{"-i", "audio=Mic"}}));
}

TEST(Capture, ErrorLinesAreKeptOnlyWhenAskedForAndALineWithoutEndIsCut) {
  FakeTool tool;
  // Longer than the 65536 bytes that are kept of one line, so 4464 of the 70000 must be cut off.
  const std::string endless(70000, 'x');
  struct {
    bool keep;
    std::string plan;
    std::string want;
  } cases[] = {
      {false, "stderr said something\nexit 0\n", ""},
      {true, "stderr said something\nexit 0\n", "said something"},
      {true, "stderr-raw " + endless + "\nexit 0\n", endless.substr(0, 65536)},
  };
  for (const auto& c : cases) {
    tool.writePlan(c.plan);
    CaptureOptions options;
    options.keepErrorLines = c.keep;
    options.meter = quick();
    Error startError;
    auto capture = Capture::start(fake(), {}, options, &startError);
    ASSERT_TRUE(capture) << startError.text();
    // Called without waiting first: end() itself waits until the child has exited and its output
    // is read.
    CaptureEnd end = capture->end();
    EXPECT_TRUE(end.exitError.ok()) << end.exitError.text();
    // Sizes are compared first, and the texts through EXPECT_TRUE, so a failure does not print
    // tens of thousands of characters.
    EXPECT_EQ(end.lastLine.size(), c.want.size()) << c.plan.substr(0, 40);
    EXPECT_TRUE(end.lastLine == c.want) << c.plan.substr(0, 40);
  }
}

TEST(Capture, StopKillsAndReapsARunningChild) {
  FakeTool tool;
  tool.writePlan("pid pid.txt\nwait\n");
  CaptureOptions options;
  options.keepErrorLines = true;
  options.meter = quick();
  Error startError;
  auto capture = Capture::start(fake(), {}, options, &startError);
  ASSERT_TRUE(capture) << startError.text();
  std::string pidText;
  ASSERT_TRUE(eventually([&] {
    pidText = testing_support::slurp(tool.dir() / "pid.txt");
    // The line feed shows that the number is complete; half a number would name some other
    // process.
    return !pidText.empty() && pidText.back() == '\n';
  }));
  capture->stop();
  // A zombie still counts as existing on POSIX, so this also proves that stop() collected the
  // child before it returned.
  EXPECT_FALSE(exists(std::stoi(pidText)));
  EXPECT_TRUE(capture->end().exitError.failed()) << "killed, not ended by itself";
}

// Each of the capture's thread starts in turn fails; the last pass fails none.
TEST(Capture, AFailedThreadStartIsAnErrorWithTheChildKilledAndReaped) {
  // The same kind of error std::thread throws when the system has no room for another thread.
  const std::system_error refusal(std::make_error_code(std::errc::resource_unavailable_try_again),
                                  "thread");
  // This capture starts three threads, numbered from 0. With failAt at 3 no start is refused,
  // which shows that the count is right and that the replaced starter works.
  for (int failAt = 0; failAt <= 3; ++failAt) {
    SCOPED_TRACE(testing::Message() << "thread start " << failAt << " fails");
    FakeTool tool;
    tool.writePlan("pid pid.txt\nwait\n");
    const auto pidFile = tool.dir() / "pid.txt";
    auto pidWritten = [&] {
      std::string text = testing_support::slurp(pidFile);
      return !text.empty() && text.back() == '\n';
    };

    std::vector<std::thread> started;
    std::atomic<int> finished{0};
    int calls = 0;
    CaptureOptions options;
    options.keepErrorLines = true;
    options.meter = quick();
    // Stands in for the capture's own way of starting threads: it refuses the chosen start and
    // keeps the others, so the test can see whether they end.
    options.startThread = [&](std::function<void()> work) {
      if (calls++ == failAt) {
        // Only a child known to run shows that it was ended.
        EXPECT_TRUE(eventually(pidWritten));
        throw refusal;
      }
      started.emplace_back([work = std::move(work), &finished] {
        work();
        ++finished;
      });
    };

    Error startError;
    auto capture = Capture::start(fake(), {}, options, &startError);
    if (failAt < 3) {
      EXPECT_FALSE(capture);
      // The exception does not leave Capture::start(); its text comes back through the error
      // argument.
      EXPECT_EQ(startError.text(), refusal.what());
    } else {
      ASSERT_TRUE(capture) << startError.text();
      ASSERT_TRUE(eventually(pidWritten));
      capture->stop();
    }
    int pid = std::stoi(testing_support::slurp(pidFile));
    EXPECT_FALSE(exists(pid)) << "still there when the start returned";
    // The threads that did start end with the child's pipes.
    bool ended = eventually([&] { return finished == static_cast<int>(started.size()); });
    EXPECT_TRUE(ended);
    // Joined only when all have counted themselves finished, so the join cannot hang. Otherwise
    // they are detached, because destroying a joinable thread ends the whole test program.
    for (auto& t : started) ended ? t.join() : t.detach();
  }
}

}  // namespace
}  // namespace encoder
