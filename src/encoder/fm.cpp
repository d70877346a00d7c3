#include "encoder/fm.h"

#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/printf.h"
#include "encoder/log.h"
#include "encoder/tools.h"
#include "platform/process.h"

namespace encoder {

namespace {

constexpr double kLowestMHz = 87.0;
constexpr double kHighestMHz = 108.1;

// What a session shares with its meter thread, which may outlive fmOnce: the
// meter ends by itself once the killed child's pipe closes.
struct FMSession {
  std::shared_ptr<platform::ChildProcess> child;
  Signal done;
};

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Plain decimal notation only: an optional sign, digits with an optional
// fraction, an optional exponent. from_chars alone would also take "nan",
// which passes every range comparison, and "inf".
bool isDecimal(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t from = i;
    while (i < s.size() && isDigit(s[i])) ++i;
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
  text = trim(text);
  if (!isDecimal(text)) return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);  // from_chars takes no plus sign
  double mhz = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mhz);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (mhz < kLowestMHz || mhz > kHighestMHz) return std::nullopt;
  return mhz;
}

std::vector<std::string> captureArguments(const std::string& device) {
  return {"-hide_banner",
          "-loglevel",
          "error",
          "-nostdin",
          "-f",
          "dshow",
          "-audio_buffer_size",
          "50",
          "-i",
          "audio=" + device,
          "-ac",
          "1",
          "-ar",
          "8000",
          "-f",
          "s16le",
          "-acodec",
          "pcm_s16le",
          "pipe:1"};
}

std::vector<std::string> receiverArguments(double mhz) {
  return {"-f", formatText("%.1fM", mhz), "-M", "wbfm", "-s", "200000", "-r", "8000", "-"};
}

// The pauses between passes are plain sleeps; only a test's stop ends one.
// Returns false when stop was received.
bool pause(std::chrono::milliseconds d, Signal* stop) {
  if (!stop) {
    std::this_thread::sleep_for(d);
    return true;
  }
  return !waitFor(*stop, d);
}

}  // namespace

void setFM(const std::function<void(FMStatus&)>& change) {
  std::lock_guard<std::mutex> hold(mu);
  change(status.FM);
}

Error fmOnce(const std::string& source, const std::string& device, const std::string& freq,
             const MeterTiming& meterTiming) {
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

  platform::StartOptions options;
  options.pipeStdout = true;  // standard error goes to the null device
  Error startError;
  auto child = platform::ChildProcess::start(program, args, options, &startError);
  if (!child) return Error::failure(formatText("couldn't start the FM monitor: %v", startError));

  logf("FM monitor listening (%s)", source);
  setFM([](FMStatus& fm) {
    fm.On = true;
    fm.Error.clear();
  });

  auto endSession = [&child] {
    child->kill();
    (void)child->wait();
    setFM([](FMStatus& fm) { fm.On = false; });
  };

  auto session = std::make_shared<FMSession>();
  session->child = child;
  try {
    std::thread([session, meterTiming] {
      BatchedReader pcm(
          [&session](char* buf, std::size_t n) { return session->child->readStdout(buf, n); },
          meterTiming.gather);
      meter(
          std::ref(pcm),
          [](bool silent, double level) {
            // The meter holds mu while it reports.
            status.FM.LevelDB = level;
            status.FM.Silent = silent;
          },
          meterTiming);
      session->done.send();
    }).detach();
  } catch (const std::system_error& e) {
    endSession();
    return Error::failure(formatText("couldn't start the FM monitor: %s", e.what()));
  }

  // A wake-up sent while no session ran is still pending and ends this one at
  // once: the loop then starts afresh with the settings of that moment.
  waitAny({&fmKick, &session->done});
  endSession();
  return {};
}

void runFM(const FMTiming& timing, Signal* stop) {
  for (;;) {
    std::string source, device, freq;
    bool paired;
    {
      std::lock_guard<std::mutex> hold(mu);
      source = cfg.FMSource;
      device = cfg.FMDevice;
      freq = cfg.FMFreq;
      paired = !cfg.Token.empty();
    }
    if (!paired || source.empty() || source == "none") {
      setFM([](FMStatus& fm) { fm = FMStatus{}; });
      if (!pause(timing.idle, stop)) return;
      continue;
    }

    if (Error e = fmOnce(source, device, freq, timing.meter)) {
      setFM([&e](FMStatus& fm) {
        fm.On = false;
        fm.Error = e.text();
      });
      logf("FM monitor: %v", e);
    }
    if (!pause(timing.afterSession, stop)) return;
  }
}

}  // namespace encoder
