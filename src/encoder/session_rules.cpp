#include "encoder/session_rules.h"

#include <algorithm>

#include "encoder/stream.h"

namespace encoder {

namespace {

using std::chrono::milliseconds;

milliseconds doubled(milliseconds backoff, const StreamTiming& t) {
  // The test comes before the doubling, so 32 s still doubles to 64 s.
  return backoff < t.backoffCap ? backoff * 2 : backoff;
}

}  // namespace

RetryState firstRetryState(const StreamTiming& timing) { return {timing.firstBackoff, {}}; }

NextStep nextStep(const SessionOutcome& o, const RetryState& state,
                  std::chrono::steady_clock::time_point now, const StreamTiming& t) {
  NextStep step;
  step.state = state;
  std::vector<std::chrono::steady_clock::time_point>& hung = step.state.hungRestarts;
  std::erase_if(hung, [&](auto at) { return now - at >= t.hungWindow; });
  // A station that was on the air a good while owes nothing to the failures
  // before: its back-off starts afresh.
  const bool settled = o.wentLive && o.liveFor >= t.liveLong;
  const milliseconds kept = settled ? t.firstBackoff : state.backoff;
  const auto failure = [&] {
    step.state.backoff = doubled(state.backoff, t);
    step.wait = step.state.backoff;
  };

  switch (o.end) {
    case SessionEnd::settingsChanged:
      step.state.backoff = kept;
      return step;
    case SessionEnd::inputMissing:
      // Waiting for a card to come back costs no attempts, so the back-off
      // only holds when the input is listed and still cannot be opened.
      step.state.backoff = settled ? t.firstBackoff : doubled(state.backoff, t);
      step.wait = step.state.backoff;
      step.watchInput = true;
      return step;
    case SessionEnd::encoderHung:
      if (hung.size() < static_cast<std::size_t>(t.hungRestarts)) {
        hung.push_back(now);
        step.state.backoff = kept;
        return step;
      }
      failure();
      return step;
    default:
      break;
  }
  if (settled) {
    // One quick look a minute at most: a server that comes back (a restart)
    // is streamed to at once, and one that drops the next session within a
    // minute is no longer probed.
    step.state.backoff = t.firstBackoff;
    step.wait = t.firstBackoff;
    step.probe = true;
    return step;
  }
  failure();
  // A refused connection says nothing answers there: once something does,
  // waiting longer helps nobody. A server that answered (and refused, or
  // took the source and dropped it) would answer the probe at once.
  step.probe = o.end == SessionEnd::serverUnreachable;
  return step;
}

}  // namespace encoder
