// The off-air FM monitor: a second capture chain, a radio on a sound input or
// an SDR stick, whose only job is the meter's report in status.FM. runFM and
// fmOnce run on the monitor's own thread; setFM may be called from any thread
// that does not hold mu.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/wake.h"
#include "encoder/config.h"
#include "encoder/meter.h"

namespace encoder {

// Every wait of the monitor. Production uses these values; tests pass shorter
// ones.
struct FMTiming {
  std::chrono::milliseconds idle = std::chrono::seconds(5);           // monitor off or unpaired
  std::chrono::milliseconds afterSession = std::chrono::seconds(10);  // after every session
  MeterTiming meter;
};

// Applies `change` to status.FM while holding mu. The change must neither take
// mu nor block.
void setFM(const std::function<void(FMStatus&)>& change) EXCLUDES(mu);

// One monitoring session with the given copies of cfg.FMSource, cfg.FMDevice
// and cfg.FMFreq: starts the receiver ("device": ffmpeg on the sound input,
// "rtlsdr": rtl_fm), meters its output into status.FM and returns when `wake`
// (fmKick in production) arrives or the receiver ends, with the child killed
// and reaped. A session that ran returns success whatever ended it; a failure
// means none could start. Any other source returns success at once and
// touches nothing.
Error fmOnce(const std::string& source, const std::string& device, const std::string& freq,
             Signal& wake, const MeterTiming& meterTiming = {});

// The monitor loop: idles while unpaired or with no source, otherwise runs a
// session, records its failure and pauses. `wake` ends a session, never a
// pause. Returns only when `stop` comes (the agent's orderly stop, and
// tests), which ends a pause only: a running session ends on `wake` first.
void runFM(Signal& wake, const FMTiming& timing = {}, Signal* stop = nullptr);

}  // namespace encoder
