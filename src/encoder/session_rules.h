// How the stream supervisor goes on after a session ends: one table, from how
// the session ended to the wait before the next one, whether a look at the
// server's port may cut that wait short, whether it watches the device list
// for the input instead, and what becomes of the back-off. Read this first to
// know why the agent retries when it does.
//
//   how the session ended                     next session                      back-off
//   ----------------------------------------  --------------------------------  ---------------
//   settings changed (kick, re-check)         at once                           reset if it was
//                                                                               live >= liveLong
//   the chosen input missing                  as soon as the device list shows  doubled, or reset
//                                             it again (looked at every         if it was live
//                                             inputPoll); listed all along:     >= liveLong
//                                             after the back-off
//   encoder or capture hung (the watchdogs)   at once, hungRestarts per         unchanged (reset if
//                                             hungWindow; beyond: the back-off  live >= liveLong);
//                                                                               beyond: doubled
//   live for liveLong or more (other ends)    after firstBackoff, or once the   reset
//                                             server's port answers
//   server unreachable (refused, timed out)   after the back-off, or once its   doubled
//                                             port answers
//   server refused the source (4xx, password) after the back-off                doubled
//   anything else: went live and ended within after the back-off                doubled
//   liveLong (kicked, dropped, hung up), or
//   never went live
//
// Doubling stops once the back-off reaches backoffCap: from firstBackoff 2 s,
// 4, 8, 16, 32, 64, 64 s. The durations are StreamTiming's (stream.h).
// Pure functions of their arguments; any thread.
#pragma once

#include <chrono>
#include <vector>

namespace encoder {

struct StreamTiming;

// How a session ended, as far as the next session is concerned.
enum class SessionEnd {
  failed,             // none of the below: ffmpeg ended, the server hung up or stalled
  serverUnreachable,  // no connection to the server: refused, timed out, no such host
  serverRefused,      // the server answered but did not take the source
  settingsChanged,    // the wake signal or the re-check ended it
  encoderHung,        // the watchdogs: no sound from the encoder, or from its input
  inputMissing,       // ffmpeg could not find or open the chosen input
};

struct SessionOutcome {
  SessionEnd end = SessionEnd::failed;
  bool wentLive = false;  // the server took the stream
  std::chrono::steady_clock::duration liveFor{};
};

// What the supervisor keeps from one session to the next.
struct RetryState {
  std::chrono::milliseconds backoff{};
  // When the last immediate restarts after a hang happened, within hungWindow.
  std::vector<std::chrono::steady_clock::time_point> hungRestarts;
};

struct NextStep {
  std::chrono::milliseconds wait{};  // before the next session; zero: at once
  bool probe = false;                // a port that answers again ends the wait
  // Watch the device list: start once the input is listed after having been
  // missing; an input listed all along waits out `wait`.
  bool watchInput = false;
  RetryState state;  // the supervisor's state from now on
};

// The supervisor's state before its first session.
RetryState firstRetryState(const StreamTiming& timing);

// The table above, for a session that ended at `now`.
NextStep nextStep(const SessionOutcome& outcome, const RetryState& state,
                  std::chrono::steady_clock::time_point now, const StreamTiming& timing);

}  // namespace encoder
