#include "encoder/stream.h"

#include <mutex>

#include "base/ascii.h"
#include "base/url.h"
#include "encoder/api.h"
#include "encoder/capture.h"
#include "encoder/log.h"
#include "encoder/tools.h"

namespace encoder {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kFilterGraph =
    "[0:a]aresample=44100,asplit=2[o][m];[m]aresample=8000,pan=mono|c0=0.5*c0+0.5*c1[l]";

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
}

}  // namespace

std::string icecastAddress(const Stream& s) {
  return "icecast://" + s.User + ":" + url::escapePathSegment(s.Password) + "@" + s.Host + ":" +
         std::to_string(s.Port) + s.Mount;
}

std::vector<std::string> streamArguments(const std::string& device, const Stream& s) {
  std::vector<std::string> args = soundInputArguments(device);
  args.insert(args.end(), {"-filter_complex",
                           kFilterGraph,
                           "-map",
                           "[o]",
                           "-c:a",
                           "libmp3lame",
                           "-b:a",
                           std::to_string(s.Bitrate) + "k",
                           "-ac",
                           "2",
                           "-content_type",
                           "audio/mpeg",
                           "-ice_name",
                           s.Station,
                           "-ice_public",
                           "0",
                           "-f",
                           "mp3",
                           icecastAddress(s),
                           "-map",
                           "[l]"});
  for (std::string& arg : meterOutputArguments()) args.push_back(std::move(arg));
  return args;
}

std::string hideCredentials(std::string text, const Stream& s) {
  if (s.Password.empty()) return text;
  const std::string hidden = s.User + ":****@";
  replaceAll(text, s.User + ":" + url::escapePathSegment(s.Password) + "@", hidden);
  replaceAll(text, s.User + ":" + s.Password + "@", hidden);
  return text;
}

std::string friendly(std::string_view line) {
  using ascii::contains;
  std::string l = ascii::toLower(line);
  if (contains(l, "401") || contains(l, "unauthorized"))
    return "Lumivane turned the stream away. Check that streaming is on, and pair this computer "
           "again if it keeps happening.";
  if (contains(l, "connection refused") || contains(l, "timed out"))
    return "can't reach the stream server. Check the internet connection.";
  // "I/O error" is how Windows spells EIO, "Input/output error" how Linux does.
  if (contains(l, "could not find audio") || contains(l, "i/o error") ||
      contains(l, "input/output error"))
    return "the sound card isn't available. Choose it again on this page.";
  return std::string(line);
}

Error runOnce(const std::string& device, Signal& wake, const Stream& stream,
              const StreamTiming& timing) {
  CaptureOptions options;
  options.keepErrorLines = true;
  options.meter = timing.meter;
  options.report = [](bool silent, double level) {
    // The meter holds mu while it reports.
    status.LevelDB = level;
    status.Silent = silent;
  };
  Error startError;
  auto capture =
      Capture::start(ffmpegPath(), streamArguments(device, stream), options, &startError);
  if (!capture)
    return Error::failure("couldn't start the audio engine (ffmpeg): " + startError.text());

  logf("streaming %s to %s:%d%s at %d kbps", device, stream.Host, stream.Port, stream.Mount,
       stream.Bitrate);
  {
    std::lock_guard<std::mutex> hold(mu);
    status.Streaming = true;
    status.Since = Time::now();
    activity.LiveSince = status.Since;  // until the gateway reports Icecast's own acceptance
    status.LastError.clear();
  }

  auto nextCheck = Clock::now() + timing.recheck;
  for (;;) {
    int got = waitAny({&wake, &capture->done()}, nextCheck);
    if (got == 0) {
      capture->stop();
      return {};
    }
    if (got == 1) {
      CaptureEnd end = capture->end();
      if (!end.lastLine.empty())
        return Error::failure(hideCredentials("stream stopped: " + friendly(end.lastLine), stream));
      if (end.exitError.failed())
        return Error::failure(hideCredentials("stream stopped: " + end.exitError.text(), stream));
      return {};
    }
    // The re-check: ticks do not pile up, the next one is a full period later.
    nextCheck += timing.recheck;
    if (nextCheck < Clock::now()) nextCheck = Clock::now() + timing.recheck;
    Stream fresh;
    auto table = fields(fresh);
    if (call("GET", "/api/encoder/config", nullptr, &table).failed()) continue;
    bool changed = fresh.Password != stream.Password || fresh.Bitrate != stream.Bitrate ||
                   fresh.Mount != stream.Mount || !fresh.Enabled;
    if (changed) {
      logf("stream settings changed, reconnecting");
      capture->stop();
      return {};
    }
  }
}

std::chrono::milliseconds nextBackoff(std::chrono::milliseconds current, Clock::duration session,
                                      const StreamTiming& timing) {
  if (session > timing.longSession) return timing.firstBackoff;
  if (current < timing.longSession) return current * 2;
  return current;
}

void runAudio(Signal& wake, const StreamTiming& timing, Signal* stop) {
  auto backoff = timing.firstBackoff;
  for (;;) {
    std::string device;
    bool paired;
    {
      std::lock_guard<std::mutex> hold(mu);
      device = cfg.Device;
      paired = !cfg.Token.empty();
    }
    if (!paired || device.empty()) {
      if (!pause(stop, &wake, timing.idle)) return;
      continue;
    }

    Stream fetched;
    auto table = fields(fetched);
    if (Error fetchError = call("GET", "/api/encoder/config", nullptr, &table)) {
      setError(fetchError.text());
      if (!pause(stop, &wake, timing.fetchFailed)) return;
      continue;
    }
    {
      std::lock_guard<std::mutex> hold(mu);
      curStream = fetched;
      status.Station = fetched.Station;
      status.Bitrate = fetched.Bitrate;
    }
    if (!fetched.Enabled) {
      setError("Streaming is turned off in Lumivane.");
      if (!pause(stop, &wake, timing.disabled)) return;
      continue;
    }

    auto started = Clock::now();
    Error sessionError = runOnce(device, wake, fetched, timing);
    {
      std::lock_guard<std::mutex> hold(mu);
      status.Streaming = false;
    }
    if (sessionError) setError(sessionError.text());
    backoff = nextBackoff(backoff, Clock::now() - started, timing);
    if (!pause(stop, &wake, backoff)) return;
  }
}

}  // namespace encoder
