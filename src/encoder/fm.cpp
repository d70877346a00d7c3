#include "encoder/fm.h"

#include <charconv>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/printf.h"
#include "encoder/capture.h"
#include "encoder/log.h"
#include "encoder/tools.h"

namespace encoder {

namespace {

constexpr double kLowestMHz = 87.0;
constexpr double kHighestMHz = 108.1;

// Plain decimal notation only: an optional sign, digits with an optional
// fraction, an optional exponent. from_chars alone would also take "nan",
// which passes every range comparison, and "inf".
bool isDecimal(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t from = i;
    while (i < s.size() && ascii::isDigit(s[i])) ++i;
    return i - from;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// The station frequency in MHz as the user typed it, or nothing when it is not
// a number on the FM band.
std::optional<double> stationMHz(std::string_view text) {
  text = ascii::trim(text);
  if (!isDecimal(text)) return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);  // from_chars takes no plus sign
  double mhz = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mhz);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (mhz < kLowestMHz || mhz > kHighestMHz) return std::nullopt;
  return mhz;
}

std::vector<std::string> captureArguments(const std::string& device) {
  std::vector<std::string> args = soundInputArguments(device);
  args.insert(args.end(), {"-ac", "1", "-ar", "8000"});
  for (std::string& arg : meterOutputArguments()) args.push_back(std::move(arg));
  return args;
}

std::vector<std::string> receiverArguments(double mhz) {
  return {"-f", formatText("%.1fM", mhz), "-M", "wbfm", "-s", "200000", "-r", "8000", "-"};
}

}  // namespace

void setFM(const std::function<void(FMStatus&)>& change) {
  MutexLock hold(mu);
  change(status.FM);
}

Error fmOnce(const std::string& source, const std::string& device, const std::string& freq,
             Signal& wake, const MeterTiming& meterTiming) {
  std::string program;
  std::vector<std::string> args;
  if (source == "device") {
    if (device.empty())
      return Error::failure("choose the sound card input the radio is plugged into");
    program = ffmpegPath();
    args = captureArguments(device);
  } else if (source == "rtlsdr") {
    std::optional<double> mhz = stationMHz(freq);
    if (!mhz) return Error::failure("enter the station's FM frequency, like 99.3");
    program = rtlFmPath();
    if (program.empty())
      return Error::failure(
          "the SDR stick's program (rtl_fm) isn't installed. See the setup notes on this page");
    args = receiverArguments(*mhz);
  } else {
    return {};
  }

  CaptureOptions options;  // standard error goes to the null device
  options.meter = meterTiming;
  options.report = [](bool silent, double level) REQUIRES(mu) {
    // The meter holds mu while it reports.
    status.FM.LevelDB = level;
    status.FM.Silent = silent;
  };
  Error startError;
  auto capture = Capture::start(program, args, options, &startError);
  if (!capture) return Error::failure(formatText("couldn't start the FM monitor: %v", startError));

  logf("FM monitor listening (%s)", source);
  setFM([](FMStatus& fm) {
    fm.On = true;
    fm.Error.clear();
  });

  // A wake-up sent while no session ran is still pending and ends this one at
  // once: the loop then starts afresh with the settings of that moment.
  if (waitAny({&wake, &capture->done()}) == 0) {
    capture->stop();
  } else {
    (void)capture->end();  // the meter's last report lands before the session ends
  }
  setFM([](FMStatus& fm) { fm.On = false; });
  return {};
}

void runFM(Signal& wake, const FMTiming& timing, Signal* stop) {
  for (;;) {
    std::string source, device, freq;
    bool paired;
    {
      MutexLock hold(mu);
      source = cfg.FMSource;
      device = cfg.FMDevice;
      freq = cfg.FMFreq;
      paired = !cfg.Token.empty();
    }
    if (!paired || source.empty() || source == "none") {
      setFM([](FMStatus& fm) { fm = FMStatus{}; });
      if (!pause(stop, nullptr, timing.idle)) return;
      continue;
    }

    // The pauses leave `wake` pending: it ends the next session at once.
    if (Error sessionError = fmOnce(source, device, freq, wake, timing.meter)) {
      setFM([&sessionError](FMStatus& fm) {
        fm.On = false;
        fm.Error = sessionError.text();
      });
      logf("FM monitor: %v", sessionError);
    }
    if (!pause(stop, nullptr, timing.afterSession)) return;
  }
}

}  // namespace encoder
