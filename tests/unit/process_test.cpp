#include "platform/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/paths.h"
#include "platform/files.h"
#include "platform/os.h"
#include "support/deadlines.h"
#include "support/eventually.h"
#include "support/fake_tool.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace encoder::platform {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;
using testing_support::FakeTool;
using Lists = std::vector<std::vector<std::string>>;

std::string fake() { return pathToUtf8(FakeTool::program()); }

std::shared_ptr<ChildProcess> startOk(const std::string& program,
                                      const std::vector<std::string>& args,
                                      StartOptions options = {}) {
  Error error;
  auto child = ChildProcess::start(program, args, options, &error);
  EXPECT_TRUE(child) << error.text();
  EXPECT_TRUE(error.ok()) << error.text();
  return child;
}

std::string drainStdout(ChildProcess& child) {
  std::string out;
  char buf[4096];
  while (std::size_t n = child.readStdout(buf, sizeof buf)) out.append(buf, n);
  return out;
}

std::string drainStderr(ChildProcess& child) {
  std::string out;
  char buf[4096];
  while (std::size_t n = child.readStderr(buf, sizeof buf)) out.append(buf, n);
  return out;
}

using testing_support::eventually;

TEST(ChildProcess, ArgumentListsReachTheChildExactly) {
  FakeTool tool;
  tool.writePlan("record");
  const Lists lists = {
      {},
      {"plain", "with space", "", "two  spaces", "tab\there", "line\nfeed", "vertical\vtab"},
      {"quote\"inside", "\"", "\"\"", "\"quoted\"", "a \"b\" c"},
      {"trailing\\", "trailing space \\", "C:\\Program Files\\dir\\", "\\\\server\\share",
       "a\\\\\"b", "\\\"", "\\"},
      {"Mikrofon (Realtek\u00ae Audio)", "\u00e9", "audio=Line 1 (Virtual Audio Cable)",
       "\u65e5\u672c\u8a9e"},
      {"[0:a]aresample=44100,asplit=2[o][m];[m]aresample=8000,pan=mono|c0=0.5*c0+0.5*c1[l]",
       "icecast://source:p%20w@host:8000/live", "<&>", "%PATH%", "$HOME", "*"},
  };
  for (const auto& args : lists) {
    auto child = startOk(fake(), args);
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->wait().ok());
  }
  EXPECT_EQ(tool.recordedArgs(), lists);
}

TEST(ChildProcess, BothOutputsOnPipesAreReadAtOnceFromTwoThreads) {
  FakeTool tool;
  // More than a pipe holds on each side, so reading one output at a time
  // would leave the child stuck on the other.
  const std::string big(100000, 'e');
  ASSERT_TRUE(writeFile(tool.dir() / "big", big, 0644).ok());
  tool.writePlan("stderr-file big\npcm full 4\nstderr-file big\nstdout end\nstderr end");
  StartOptions options;
  options.pipeStdout = true;
  options.pipeStderr = true;
  auto child = startOk(fake(), {}, options);
  ASSERT_TRUE(child);
  std::string err;
  std::thread reader([&] { err = drainStderr(*child); });
  std::string out = drainStdout(*child);
  reader.join();
  EXPECT_TRUE(child->wait().ok());

  std::string pcm;
  for (int i = 0; i < 4 * 8000; ++i) pcm += std::string("\x00\x80", 2);
  EXPECT_TRUE(out == pcm + "end\n") << "stdout holds " << out.size() << " bytes";
  EXPECT_TRUE(err == big + big + "end\n") << "stderr holds " << err.size() << " bytes";
}

// The encoded stream's pipe: descriptor 3 of the child, read beside the other
// two outputs, bytes exact (no text-mode translation of \n or \x1a), and a
// child that was given none finds no descriptor 3 to write to.
TEST(ChildProcess, TheExtraPipeIsTheChildsDescriptorThreeAndNothingElseIs) {
  FakeTool tool;
  std::string binary;
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  std::string big;
  while (big.size() < 200000) big += binary;
  ASSERT_TRUE(writeFile(tool.dir() / "big", big, 0644).ok());
  tool.writePlan("stdout out\nstderr err\nfd3-file big\nfd3-raw \\r\\n\nstdout end");
  StartOptions options;
  options.pipeStdout = true;
  options.pipeStderr = true;
  options.pipeExtra = true;
  auto child = startOk(fake(), {}, options);
  ASSERT_TRUE(child);
  std::string extra, err;
  std::thread extraReader([&] {
    char buf[4096];
    while (std::size_t n = child->readExtra(buf, sizeof buf)) extra.append(buf, n);
  });
  std::thread errReader([&] { err = drainStderr(*child); });
  EXPECT_EQ(drainStdout(*child), "out\nend\n");
  extraReader.join();
  errReader.join();
  EXPECT_TRUE(child->wait().ok());
  EXPECT_EQ(err, "err\n");
  EXPECT_TRUE(extra == big + "\r\n") << "the extra pipe held " << extra.size() << " bytes";

  tool.writePlan("fd3-raw lost\nexit 0");
  auto without = startOk(fake(), {});
  ASSERT_TRUE(without);
  char c;
  EXPECT_EQ(without->readExtra(&c, 1), 0u);
  EXPECT_EQ(without->wait().text(), "exit status 96") << "the child had a descriptor 3";
}

TEST(ChildProcess, MergedOutputKeepsTheOrderOfWrites) {
  FakeTool tool;
  tool.writePlan("stdout one\nstderr two\nstdout three\nstderr-raw four");
  StartOptions options;
  options.mergeOutput = true;
  auto child = startOk(fake(), {}, options);
  ASSERT_TRUE(child);
  char c;
  EXPECT_EQ(child->readStderr(&c, 1), 0u) << "standard error shares the stdout pipe";
  EXPECT_EQ(drainStdout(*child), "one\ntwo\nthree\nfour");
  EXPECT_TRUE(child->wait().ok());
}

TEST(ChildProcess, StandardInputIsEmptyAndUnreadOutputsAreDiscarded) {
  FakeTool tool;
  ASSERT_TRUE(writeFile(tool.dir() / "big", std::string(200000, 'x'), 0644).ok());

  tool.writePlan("read-stdin");
  StartOptions options;
  options.pipeStdout = true;
  auto reader = startOk(fake(), {}, options);
  ASSERT_TRUE(reader);
  EXPECT_EQ(drainStdout(*reader), "0\n");
  EXPECT_TRUE(reader->wait().ok());

  // Far more than a pipe holds: the child only ends if nothing needs reading.
  tool.writePlan("pcm full 10\nstderr-file big\nstdout done");
  auto quiet = startOk(fake(), {});
  ASSERT_TRUE(quiet);
  char c;
  EXPECT_EQ(quiet->readStdout(&c, 1), 0u);
  EXPECT_EQ(quiet->readStderr(&c, 1), 0u);
  EXPECT_TRUE(quiet->wait().ok());
}

TEST(ChildProcess, ExitCodesBecomeResults) {
  FakeTool tool;
  struct Case {
    std::string plan;
    bool failed;
    std::string text;
  };
  const Case cases[] = {
      {"stdout bye", false, ""},
      {"exit 0", false, ""},
      {"exit 3", true, "exit status 3"},
      {"exit 255", true, "exit status 255"},
  };
  for (const auto& c : cases) {
    tool.writePlan(c.plan);
    auto child = startOk(fake(), {});
    ASSERT_TRUE(child);
    Error first = child->wait();
    EXPECT_EQ(first.failed(), c.failed) << c.plan;
    EXPECT_EQ(first.text(), c.text) << c.plan;
    Error again = child->wait();
    EXPECT_EQ(again.failed(), c.failed) << c.plan << ", second wait";
    EXPECT_EQ(again.text(), c.text) << c.plan << ", second wait";
  }
}

TEST(ChildProcess, KillEndsABlockedChildWhileAnotherThreadWaits) {
  FakeTool tool;
  tool.writePlan("stdout ready\nwait");
  StartOptions options;
  options.pipeStdout = true;
  auto child = startOk(fake(), {}, options);
  ASSERT_TRUE(child);
  std::string got;
  char buf[16];
  while (got.size() < 6)
    if (std::size_t n = child->readStdout(buf, sizeof buf))
      got.append(buf, n);
    else
      break;
  ASSERT_EQ(got, "ready\n");

  Error result;
  std::thread waiter([&] { result = child->wait(); });
  child->kill();
  waiter.join();
  EXPECT_TRUE(result.failed());
#ifndef _WIN32
  EXPECT_EQ(result.text(), "signal: killed");
#endif
  EXPECT_EQ(drainStdout(*child), "") << "the pipe ends with the child";
  EXPECT_EQ(child->wait().text(), result.text());
}

TEST(ChildProcess, KillAfterTheChildWasReapedChangesNothing) {
  FakeTool tool;
  tool.writePlan("exit 0");
  auto child = startOk(fake(), {});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait().ok());
  child->kill();
  child->kill();
  EXPECT_TRUE(child->wait().ok());
}

TEST(ChildProcess, AProgramThatCannotStartIsAnErrorNamingIt) {
  FakeTool tool;
  std::string suffix = executableSuffix();
  ASSERT_TRUE(writeFile(tool.dir() / ("notes" + suffix), "just text\n", 0755).ok());
  const std::string programs[] = {
      pathToUtf8(tool.dir() / ("no-such-tool" + suffix)),
      "lumivane-no-such-tool" + suffix,
      pathToUtf8(tool.dir() / ("notes" + suffix)),
  };
  for (const auto& program : programs) {
    Error error;
    StartOptions options;
    options.pipeStdout = true;
    options.pipeStderr = true;
    auto child = ChildProcess::start(program, {"-version"}, options, &error);
    EXPECT_FALSE(child) << program;
    EXPECT_TRUE(error.failed()) << program;
    EXPECT_THAT(error.text(), StartsWith("start " + program + ": "));
    EXPECT_GT(error.text().size(), ("start " + program + ": ").size()) << "a reason follows";
  }
}

TEST(ChildProcess, ABareNameIsFoundOnTheSearchPath) {
  FakeTool tool;
  auto copy = tool.installAs("ffmpeg");
  // Only this copy follows this plan, so a recorded line proves it was the
  // one that ran.
  FakeTool::writePlanFor(copy, "record");
  tool.prependToPath();
  auto child = startOk(std::string("ffmpeg") + executableSuffix(), {"-version"});
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->wait().ok());
  EXPECT_EQ(tool.recordedArgs(), Lists({{"-version"}}));
}

// A bare name is looked for in absolute folders of the search path only:
// never in the current folder, whether PATH names it (an empty or relative
// entry) or not, which is how Windows itself would search.
TEST(ChildProcess, ABareNameIsNeverTakenFromTheCurrentFolder) {
  namespace fs = std::filesystem;
  FakeTool tool;
  tool.installAs("lumivane-planted");
  tool.writePlan("record");
  const fs::path old = fs::current_path();
  const std::string oldPath = getEnv("PATH");
  const std::string sep = executableSuffix()[0] ? ";" : ":";
  struct Case {
    std::string searchPath;
    fs::path cwd;
  };
  const Case cases[] = {
      {oldPath, tool.dir()},
      {sep + oldPath, tool.dir()},
      {"." + sep + oldPath, tool.dir()},
      {pathToUtf8(tool.dir().filename()) + sep + oldPath, tool.dir().parent_path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.searchPath.substr(0, 60));
    fs::current_path(c.cwd);
    setEnv("PATH", c.searchPath);
    Error error;
    auto child = ChildProcess::start(std::string("lumivane-planted") + executableSuffix(), {},
                                     StartOptions{}, &error);
    fs::current_path(old);
    setEnv("PATH", oldPath);
    EXPECT_FALSE(child);
    EXPECT_TRUE(error.failed());
    if (child) child->wait();
  }
  EXPECT_EQ(tool.recordedArgs(), Lists{});
}

// Lets two threads go on together. Hand-made: std::barrier of the mingw
// build (atomic waits without a futex) can lose a wake-up and hang.
class Rendezvous {
 public:
  void arriveAndWait() {
    std::unique_lock<std::mutex> lock(mu_);
    unsigned generation = generation_;
    if (++arrived_ == 2) {
      arrived_ = 0;
      ++generation_;
      cv_.notify_all();
      return;
    }
    cv_.wait(lock, [&] { return generation_ != generation; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  unsigned arrived_ = 0;
  unsigned generation_ = 0;
};

// Two children started at the same moment: if the second inherited the first
// one's pipe, the first one's reader would see the end only once the second
// has gone too.
TEST(ChildProcess, PipeEndsOfOneChildNeverReachAnotherStartedAtTheSameTime) {
  FakeTool tool;
  auto quick = tool.installAs("quick");
  auto lingering = tool.installAs("lingering");
  FakeTool::writePlanFor(quick, "stdout done");
  FakeTool::writePlanFor(lingering, "wait");

  constexpr int kRounds = 20;
  Rendezvous together;
  std::mutex mu;
  std::vector<std::shared_ptr<ChildProcess>> others;  // guarded by mu

  std::thread starter([&] {
    StartOptions options;
    options.pipeStdout = true;
    options.pipeStderr = true;
    for (int i = 0; i < kRounds; ++i) {
      together.arriveAndWait();
      auto c = startOk(pathToUtf8(lingering), {}, options);
      std::lock_guard<std::mutex> lock(mu);
      if (c) others.push_back(c);
    }
  });

  // A leaked end blocks a reader for good, so a hang is the failure.
  bool finished = false;
  std::condition_variable cv;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mu);
    if (cv.wait_for(lock, testing_support::scaled(60s), [&] { return finished; })) return;
    for (auto& c : others) c->kill();
    std::fprintf(stderr, "FAILED: a reader never saw the end of its pipe\n");
    std::_Exit(1);
  });

  StartOptions options;
  options.pipeStdout = true;
  for (int i = 0; i < kRounds; ++i) {
    together.arriveAndWait();
    auto child = startOk(pathToUtf8(quick), {}, options);
    if (!child) continue;
    EXPECT_EQ(drainStdout(*child), "done\n");
    EXPECT_TRUE(child->wait().ok());
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    finished = true;
  }
  cv.notify_all();
  watchdog.join();
  starter.join();

  std::lock_guard<std::mutex> lock(mu);
  for (auto& c : others) c->kill();
  EXPECT_EQ(others.size(), static_cast<std::size_t>(kRounds));
  for (auto& c : others) EXPECT_TRUE(c->wait().failed());
}

TEST(RunCollect, GathersBothOutputsInOrderAndTheExitResult) {
  FakeTool tool;
  tool.writePlan("stdout first\nstderr second\npcm silence 5\nstderr-raw last\nexit 2");
  Collected c = runCollect(fake(), {"-list_devices", "true"});
  EXPECT_TRUE(c.startError.ok()) << c.startError.text();
  EXPECT_EQ(c.exitError.text(), "exit status 2");
  EXPECT_EQ(c.output, "first\nsecond\n" + std::string(5 * 8000 * 2, '\0') + "last");
}

TEST(RunCollect, AToolThatHangsOrFloodsIsEndedAtItsBound) {
  struct Case {
    const char* plan;
    CollectLimits limits;
    std::string kept;  // what it printed first
    std::size_t size;  // and how much in all
    const char* why;
  } cases[] = {
      {"stdout before\nwait",
       {.timeout = testing_support::scaled(300ms)},
       "before\n",
       7,
       "did not finish within"},
      {"stdout-raw 0123456789\npcm full 100",
       {.maxOutput = 1000},
       "0123456789",
       1000,
       "wrote more than 1000 bytes of output; ended"},
  };
  for (const Case& k : cases) {
    FakeTool tool;
    tool.writePlan(k.plan);
    Collected c = runCollect(fake(), {"-list_devices", "true"}, k.limits);
    EXPECT_TRUE(c.startError.ok()) << c.startError.text();
    EXPECT_THAT(c.exitError.text(), HasSubstr(k.why)) << k.plan;
    EXPECT_EQ(c.output.substr(0, k.kept.size()), k.kept) << k.plan;
    EXPECT_EQ(c.output.size(), k.size) << k.plan;
  }
}

TEST(RunCollect, AStartFailureLeavesTheOutputEmpty) {
  FakeTool tool;
  std::string missing = pathToUtf8(tool.dir() / "reg-missing");
  Collected c = runCollect(missing, {"query"});
  EXPECT_TRUE(c.startError.failed());
  EXPECT_THAT(c.startError.text(), HasSubstr(missing));
  EXPECT_EQ(c.output, "");
}

#ifndef _WIN32
// True while `pid` is a child of this process, running or a zombie not yet
// collected.
bool isOurChild(int pid) {
  std::string stat;
  try {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    // The process went away between the open and the read (ESRCH).
    return false;
  }
  auto close = stat.rfind(')');
  if (close == std::string::npos) return false;
  char state = 0;
  int ppid = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return false;
  return ppid == static_cast<int>(::getpid());
}

TEST(ChildProcess, AChildNobodyWaitsForIsStillCollected) {
  FakeTool tool;
  for (const char* plan : {"exit 0", "sleep 100"}) {
    tool.writePlan(plan);
    StartOptions options;
    options.pipeStdout = true;
    auto child = startOk(fake(), {}, options);
    ASSERT_TRUE(child);
    int pid = child->pid();
    if (std::string(plan) == "exit 0") drainStdout(*child);  // it has ended, or nearly
    child.reset();
    EXPECT_TRUE(eventually([&] { return !isOurChild(pid); })) << plan;
  }
}
#endif

// Unhidden only for the agent's own restart, a windowed program: so it is
// tried with one.
TEST(StartDetached, RunsTheProgramAndForgetsIt) {
  for (bool hidden : {true, false}) {
    FakeTool tool;
    tool.writePlan("record\npid pid.txt");
    const std::string program = hidden ? fake() : pathToUtf8(FakeTool::windowedProgram());
    Error e = startDetached(program, {"--background", "--after-update"}, hidden);
    ASSERT_TRUE(e.ok()) << e.text();
    std::string pidText;
    ASSERT_TRUE(eventually([&] {
      pidText = testing_support::slurp(tool.dir() / "pid.txt");
      return !pidText.empty() && pidText.back() == '\n';
    }));
    EXPECT_EQ(tool.recordedArgs(), Lists({{"--background", "--after-update"}}));
#ifndef _WIN32
    int pid = std::stoi(pidText);
    EXPECT_TRUE(eventually([&] { return !isOurChild(pid); }))
        << "the detached child is never collected";
#endif
  }
}

TEST(StartDetached, AProgramThatCannotStartIsAnError) {
  FakeTool tool;
  std::string missing = pathToUtf8(tool.dir() / "gone");
  Error e = startDetached(missing, {}, false);
  EXPECT_TRUE(e.failed());
  EXPECT_THAT(e.text(), HasSubstr(missing));
}

}  // namespace
}  // namespace encoder::platform
