// Linked only into lumivane-encoder-nightly, the agent's test build: before
// start-up it takes the self-update's pauses and clock, the silence time, how
// long a stream must stay live to count as settled and the recording's hour
// from the environment, so that an e2e suite sees a nightly update, the
// silence alarm, a settled stream or a recording split into hour files within
// seconds. Unset variables keep the agent's own values.
//
//   LUMIVANE_UPDATE_PAUSE_MS  the pause after start
//   LUMIVANE_UPDATE_TICK_MS   the pause after each check
//   LUMIVANE_UPDATE_HOUR      the hour the local clock reads, 0 to 23
//   LUMIVANE_SILENCE_MS       how long a quiet input lasts before it is silence
//   LUMIVANE_LIVE_LONG_MS     how long a session must be live before the
//                             supervisor's back-off starts from the first again
//   LUMIVANE_LISTENERS_MS     the pause between two asks for the listener count
//   LUMIVANE_HISTORY_MS       the pause between two writes of the history
//   LUMIVANE_RECORD_HOUR_MS   the length of a recording's hour: the recorder's
//                             clock runs that much faster from its start
//   LUMIVANE_RECORD_FLUSH_MS  how often what is recorded reaches the file
//   LUMIVANE_RECORD_RECHECK_MS how often a low disk or a folder that could
//                             not be written is looked at again
#include <charconv>
#include <chrono>
#include <optional>
#include <string>

#include "encoder/activity.h"
#include "encoder/recorder.h"
#include "encoder/stream.h"
#include "encoder/update.h"
#include "platform/files.h"

namespace {

std::optional<long long> number(const char* name) {
  const std::string s = encoder::platform::getEnv(name);
  if (s.empty()) return std::nullopt;
  long long n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || n < 0) return std::nullopt;
  return n;
}

// Runs before wmain or main, so before the agent starts its update loop.
[[maybe_unused]] const bool scheduled = [] {
  encoder::UpdateOptions& o = encoder::agentUpdateOptions();
  if (auto ms = number("LUMIVANE_UPDATE_PAUSE_MS"))
    o.timing.firstPause = std::chrono::milliseconds(*ms);
  if (auto ms = number("LUMIVANE_UPDATE_TICK_MS")) o.timing.tick = std::chrono::milliseconds(*ms);
  if (auto hour = number("LUMIVANE_UPDATE_HOUR"); hour && *hour < 24)
    o.localHour = [h = static_cast<int>(*hour)] { return h; };
  if (auto ms = number("LUMIVANE_SILENCE_MS"))
    encoder::agentStreamTiming().meter.silenceAfter = std::chrono::milliseconds(*ms);
  if (auto ms = number("LUMIVANE_LIVE_LONG_MS"))
    encoder::agentStreamTiming().liveLong = std::chrono::milliseconds(*ms);
  if (auto ms = number("LUMIVANE_LISTENERS_MS"))
    encoder::agentListenerTiming().every = std::chrono::milliseconds(*ms);
  if (auto ms = number("LUMIVANE_HISTORY_MS"))
    encoder::agentHistoryTiming().gap = std::chrono::milliseconds(*ms);
  // None may be 0: an hour of 0 is taken as the agent's own, and the worker
  // would wake without pause for a flush or a recheck of 0.
  if (auto ms = number("LUMIVANE_RECORD_HOUR_MS"); ms && *ms > 0)
    encoder::agentRecorderTiming().hour = std::chrono::milliseconds(*ms);
  if (auto ms = number("LUMIVANE_RECORD_FLUSH_MS"); ms && *ms > 0)
    encoder::agentRecorderTiming().flush = std::chrono::milliseconds(*ms);
  if (auto ms = number("LUMIVANE_RECORD_RECHECK_MS"); ms && *ms > 0)
    encoder::agentRecorderTiming().recheck = std::chrono::milliseconds(*ms);
  return true;
}();

}  // namespace
