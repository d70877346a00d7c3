#include "encoder/session_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encoder/stream.h"

namespace encoder {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

long long seconds(milliseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Every row of the table, with the production timing.
TEST(SessionRules, OneRowPerWayASessionEnds) {
  const StreamTiming t;
  const Clock::time_point now = Clock::now();
  struct Case {
    const char* what;
    SessionOutcome outcome;
    milliseconds backoff;
    std::vector<Clock::duration> hungAgo;  // immediate restarts after hangs, this long ago
    milliseconds wait;
    bool probe, watch;
    milliseconds backoffAfter;
    std::size_t hungAfter;
  };
  using E = SessionEnd;
  const bool probe = true, watch = true, no = false;
  // clang-format off
  const Case cases[] = {
      // what                                                how it ended                    back-off hangs before       wait probe  watch  back-off hangs
      {"unreachable: doubled, the port may end the wait",     {E::serverUnreachable, no, {}},    2s, {},                 4s, probe, no,    4s,      0},
      {"unreachable at the cap",                              {E::serverUnreachable, no, {}},   64s, {},                64s, probe, no,   64s,      0},
      {"32 s is below the cap and doubles",                   {E::serverUnreachable, no, {}},   32s, {},                64s, probe, no,   64s,      0},
      {"refused (password, mount in use): the port answers",  {E::serverRefused, no, {}},        8s, {},                16s, no,    no,   16s,      0},
      {"took the source, hung up at once (kicked, a proxy)",  {E::failed, true, 1400ms},         4s, {},                 8s, no,    no,    8s,      0},
      {"live just under a minute",                            {E::failed, true, 59s},           16s, {},                32s, no,    no,   32s,      0},
      {"ffmpeg ran long but the server never took it",        {E::failed, no, 600s},             2s, {},                 4s, no,    no,    4s,      0},
      {"live exactly a minute: settled",                      {E::failed, true, 60s},           64s, {},                 2s, probe, no,    2s,      0},
      {"live six minutes, then the server went away",         {E::failed, true, 360s},          64s, {},                 2s, probe, no,    2s,      0},
      {"a settings change after six good minutes resets",     {E::settingsChanged, true, 360s}, 64s, {},                 0s, no,    no,    2s,      0},
      {"a settings change after a short session",             {E::settingsChanged, true, 30s},  16s, {},                 0s, no,    no,   16s,      0},
      {"a settings change before going live",                 {E::settingsChanged, no, {}},      8s, {},                 0s, no,    no,    8s,      0},
      {"the first hang: at once",                             {E::encoderHung, true, 20s},       8s, {},                 0s, no,    no,    8s,      1},
      {"the third hang within a minute: at once",             {E::encoderHung, no, {}},          8s, {50s, 10s},         0s, no,    no,    8s,      3},
      {"the fourth within a minute: the back-off",            {E::encoderHung, no, {}},          8s, {50s, 30s, 10s},   16s, no,    no,   16s,      3},
      {"three hangs, one over a minute ago: at once",         {E::encoderHung, no, {}},          8s, {61s, 30s, 10s},    0s, no,    no,    8s,      3},
      {"a hang after six good minutes resets",                {E::encoderHung, true, 360s},     32s, {},                 0s, no,    no,    2s,      1},
      {"the input missing: watched for",                      {E::inputMissing, no, {}},         4s, {},                 8s, no,    watch, 8s,      0},
      {"the input unplugged after six good minutes",          {E::inputMissing, true, 360s},    64s, {},                 2s, no,    watch, 2s,      0},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RetryState before{c.backoff, {}};
    for (auto ago : c.hungAgo) before.hungRestarts.push_back(now - ago);
    const NextStep step = nextStep(c.outcome, before, now, t);
    EXPECT_EQ(step.wait, c.wait);
    EXPECT_EQ(step.probe, c.probe);
    EXPECT_EQ(step.watchInput, c.watch);
    EXPECT_EQ(step.state.backoff, c.backoffAfter);
    EXPECT_EQ(step.state.hungRestarts.size(), c.hungAfter);
  }
}

// Sessions that keep failing, each fed the state the last one left.
TEST(SessionRules, RunsOfFailuresAndHangs) {
  const StreamTiming t;
  Clock::time_point now = Clock::now();
  RetryState state = firstRetryState(t);
  std::vector<long long> waits;
  // A server that takes the source and drops it at once: the storm it made
  // when a short live session left the back-off alone.
  for (int i = 0; i < 6; ++i) {
    NextStep step = nextStep({SessionEnd::failed, true, 1300ms}, state, now, t);
    waits.push_back(seconds(step.wait));
    state = step.state;
  }
  EXPECT_EQ(waits, (std::vector<long long>{4, 8, 16, 32, 64, 64}));

  // Hangs every ten seconds: three at once, then the back-off, and at once
  // again when the first of those has dropped out of the minute.
  state = firstRetryState(t);
  waits.clear();
  for (int i = 0; i < 5; ++i) {
    NextStep step = nextStep({SessionEnd::encoderHung, false, {}}, state, now, t);
    waits.push_back(seconds(step.wait));
    state = step.state;
    now += 10s + step.wait;
  }
  EXPECT_EQ(waits, (std::vector<long long>{0, 0, 0, 4, 8}));
  // 62 s after the first immediate restart.
  EXPECT_EQ(nextStep({SessionEnd::encoderHung, false, {}}, state, now, t).wait, 0s);
}

}  // namespace
}  // namespace encoder
