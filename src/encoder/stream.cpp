#include "encoder/stream.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/ascii.h"
#include "base/url.h"
#include "encoder/activity.h"
#include "encoder/api.h"
#include "encoder/capture.h"
#include "encoder/log.h"
#include "encoder/meta.h"
#include "encoder/recorder.h"
#include "encoder/session_rules.h"
#include "encoder/tools.h"

namespace encoder {

namespace {

using Clock = std::chrono::steady_clock;

// The meter's branch mixes down before it resamples, so that its resampler
// has one channel to work on instead of two.
constexpr const char* kFilterGraph =
    "[0:a]aresample=44100,asplit=2[o][m];[m]pan=mono|c0=0.5*c0+0.5*c1,aresample=8000[l]";

// A config request that got no answer, or met a fault of the service's own:
// the settings handed out before still hold. Any other failure is the
// service's no.
bool serviceAway(const Error& e) {
  return e.is(Error::Kind::unreachable) || e.is(Error::Kind::serverFault);
}

// ffmpeg's words for an input it cannot find or open, as the user reads them;
// the supervisor then watches for the input instead of retrying.
constexpr const char* kInputMissing =
    "the sound card isn't available. Choose it again on this page.";

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
}

}  // namespace

std::vector<std::string> streamArguments(const std::string& device, const Stream& s) {
  std::vector<std::string> args = soundInputArguments(device);
  // The MP3 goes to the pipe on descriptor 3, which only the agent reads: the
  // agent itself speaks to the stream server (see gateway.h).
  args.insert(args.end(),
              {"-filter_complex", kFilterGraph, "-map", "[o]", "-c:a", "libmp3lame", "-b:a",
               std::to_string(s.Bitrate) + "k", "-ac", "2", "-f", "mp3", "pipe:3", "-map", "[l]"});
  for (std::string& arg : meterOutputArguments()) args.push_back(std::move(arg));
  return args;
}

SourceTarget sourceTarget(const Stream& s) {
  return {.host = s.Host,
          .port = s.Port,
          .mount = s.Mount,
          .user = s.User,
          .password = s.Password,
          .station = s.Station,
          .bitrate = static_cast<int>(s.Bitrate)};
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
    return kInputMissing;
  return std::string(line);
}

namespace {

constexpr const char* kEncoderHung =
    "stream stopped: the audio engine stopped sending sound; starting it again";
constexpr const char* kNothingFromInput =
    "stream stopped: the audio engine got nothing from the sound input; starting it again";
constexpr const char* kServerStalled =
    "stream stopped: the stream server stopped taking the stream";
constexpr const char* kServerGone = "stream stopped: the stream server closed the connection";
constexpr const char* kServerSilent =
    "stream stopped: the stream server took the connection but did not answer";

}  // namespace

std::string connectionError(GatewayEnd end, const std::string& text) {
  switch (end) {
    case GatewayEnd::serverUnreachable: {
      // "host:port: Connection refused": only the failure is worded, so that
      // a port or a host name with "401" in it is not taken for a refusal.
      const std::size_t colon = text.find(": ");
      const std::string failure = colon == std::string::npos ? text : text.substr(colon + 2);
      const std::string words = friendly(failure);
      return "stream stopped: " + (words == failure ? text : words);
    }
    case GatewayEnd::serverRefused:
      return "stream stopped: " + friendly(text);
    case GatewayEnd::serverSilent:
      return kServerSilent;
    case GatewayEnd::serverStalled:
      return kServerStalled;
    default:
      return kServerGone;
  }
}

namespace {

// The row of the supervisor's table for a connection that ended.
SessionEnd connectionOutcome(GatewayEnd end) {
  switch (end) {
    case GatewayEnd::serverUnreachable:
      return SessionEnd::serverUnreachable;
    case GatewayEnd::serverRefused:
      return SessionEnd::serverRefused;
    default:
      return SessionEnd::failed;
  }
}

// The session's end once ffmpeg has gone or the gateway's watchdog fired:
// the error, and the row of the supervisor's table it falls in.
Error exitError(const CaptureEnd& end, const Gateway& g, const Stream& s, SessionEnd* row) {
  *row = SessionEnd::failed;
  if (g.end() == GatewayEnd::encoderQuiet) {
    *row = SessionEnd::encoderHung;
    return Error::failure(kEncoderHung);
  }
  if (!end.lastLine.empty()) {
    const std::string words = friendly(end.lastLine);
    if (words == kInputMissing) *row = SessionEnd::inputMissing;
    return Error::failure(hideCredentials("stream stopped: " + words, s));
  }
  if (end.exitError.failed())
    return Error::failure(hideCredentials("stream stopped: " + end.exitError.text(), s));
  return {};
}

// The next attempt's time, for the page; the page's "Retry now" cuts that
// wait short, and a press from before does not.
void setNextRetry(std::chrono::milliseconds wait) {
  retryNow.clear();
  MutexLock hold(mu);
  activity.Connecting = false;
  activity.NextRetry = Time::now();
  activity.NextRetry.at += std::chrono::duration_cast<std::chrono::system_clock::duration>(wait);
}

void goneLive(const Stream& stream, SessionRecord& r) {
  {
    MutexLock hold(mu);
    status.Streaming = true;
    status.Since = Time::now();
    // The reason the station was off the air stands until it is back on
    // (cleared at the start of each attempt, it left the page without one
    // while an input that delivers nothing was tried again). A service
    // call's error passes only when that call works again.
    if (status.ErrorCall.empty()) status.LastError.clear();
    activity.LiveSince = status.Since;
    activity.OffAirSince = {};
    activity.Connecting = false;
    if (r.everLive) ++activity.Reconnects;
    activity.Attempt = 0;
  }
  r.everLive = true;
  r.wentLive = true;
  logf("on the air: the stream server took the stream");
  noteEvent(Time::now(), "On the air");
  try {
    std::thread([stream] { sendTitleToMount(stream); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the mount waits for the next title.
  }
}

// One session's gateway and ffmpeg, from their start to the outcome the
// supervisor is told. Lives on the supervisor's thread.
class Session {
 public:
  Session(const Stream& stream, const StreamTiming& timing, SessionRecord& r)
      : stream_(stream), timing_(timing), r_(r) {}

  // Starts ffmpeg metering into status and encoding into its private pipe,
  // and the gateway that sends what it encodes to the server. A failure
  // means no session ran.
  Error open(const std::string& device) {
    const SourceTarget target = sourceTarget(stream_);
    if (Error e = checkTarget(target)) return e;

    CaptureOptions options;
    options.keepErrorLines = true;
    options.encodedOutput = true;
    options.meter = timing_.meter;
    // The meter's thread may outlive the session: it holds its own share of
    // the signal that tells the session dead air began or ended.
    options.report = [after = options.meter.silenceAfter, changed = silence_](
                         bool silent, double level) REQUIRES(mu) {
      // The meter holds mu while it reports. Dead air began with the quiet
      // run that the meter has now heard for `after`.
      status.LevelDB = level;
      status.Silent = silent;
      if (!silent && activity.SilentSince.set) {
        activity.SilentSince = {};
        changed->send();
      } else if (silent && !activity.SilentSince.set) {
        activity.SilentSince = Time::now();
        activity.SilentSince.at -=
            std::chrono::duration_cast<std::chrono::system_clock::duration>(after);
        changed->send();
      }
    };
    options.eachBlock = publishLiveLevel;
    if (!options.meter.live) options.meter.live = [] { return liveLevelWatched(); };
    Error startError;
    capture_ = Capture::start(ffmpegPath(), streamArguments(device, stream_), options, &startError);
    if (!capture_)
      return Error::failure("couldn't start the audio engine (ffmpeg): " + startError.text());
    openedAt_ = Clock::now();
    recordKick.clear();
    startRecorder();
    Error gatewayError;
    // Every byte ffmpeg encodes is recorded as it is read, whether or not the
    // server takes it.
    gateway_ = Gateway::start(
        target,
        [capture = capture_, tap = tap_](char* buf, std::size_t n) {
          const std::size_t got = capture->readEncoded(buf, n);
          if (got > 0) {
            std::shared_ptr<Recorder> recorder;
            {
              MutexLock hold(tap->mu);
              recorder = tap->recorder;
            }
            if (recorder) recorder->write(buf, got);
          }
          return got;
        },
        timing_.gateway, &gatewayError);
    if (!gateway_) {
      capture_->stop();
      stopRecorder();
      return gatewayError;
    }

    logf("streaming %s to %s:%d%s at %d kbps", device, stream_.Host, stream_.Port, stream_.Mount,
         stream_.Bitrate);
    {
      MutexLock hold(mu);
      activity.BytesRelayed = 0;
      activity.LiveBytesRelayed = [g = std::weak_ptr<Gateway>(gateway_)] {
        auto live = g.lock();
        return live ? live->bytesRelayed() : std::uint64_t{0};
      };
      activity.SilentSince = {};
    }
    nextCheck_ = Clock::now() + timing_.recheck;
    return {};
  }

  // Waits for the next event, or the moment a watchdog or the re-check is
  // due, and returns its waitAny() index, -1 for the moment. Nothing else
  // wakes the session: the byte count is read when asked, dead air is
  // signalled by the meter.
  int wait(Signal& wake) {
    const auto pcmDue = std::max(liveAt_, capture_->lastOutput()) + timing_.pcmQuiet;
    return waitAny({&wake, &capture_->done(), &gateway_->live(), &gateway_->ended(), silence_.get(),
                    &recordKick, &gateway_->lost(), &gateway_->attempting(), &retryNow,
                    &gateway_->paceChanged()},
                   std::min(nextCheck_, pcmDue + std::chrono::milliseconds(1)));
  }

  // An event: `wake`, ffmpeg's exit, going live, the gateway's end, a change
  // of dead air, new recording settings, a lost server connection, a new
  // attempt, the page's retry, the path's pace (the order of wait()). The
  // outcome when it ended the session.
  std::optional<Error> onEvent(int got) {
    // Off the air the moment the stream ends, before the clean-up that
    // follows (ffmpeg's last words, its exit) takes its time.
    if (got == 0 || got == 1 || got == 3) offAir();
    switch (got) {
      case 0:
        capture_->stop();
        r_.settingsChanged = true;
        return finish({});
      case 1: {
        CaptureEnd end = capture_->end();
        gateway_->close();
        return finish(exitError(end, *gateway_, stream_, &row_));
      }
      case 2:
        liveAt_ = Clock::now();
        liveNow_ = true;
        awaitingAttempt_ = false;
        goneLive(stream_, r_);
        return std::nullopt;
      case 3: {
        // The encoder's output ended: its exit says why, once it has gone.
        // Any other end is the server's or a watchdog's, and ffmpeg, which
        // only writes into its pipe, would never notice it.
        if (gateway_->end() != GatewayEnd::closed ||
            !waitFor(capture_->done(), timing_.ffmpegGrace))
          capture_->stop();
        return finish(exitError(capture_->end(), *gateway_, stream_, &row_));
      }
      case 4:
        noteSilence(false);
        return std::nullopt;
      case 5:
        // New recording settings: the hour's file ends here and the next
        // begins at the next frame header; the stream is not touched.
        stopRecorder();
        startRecorder();
        return std::nullopt;
      case 6:
        return onLost();
      case 7:
        if (awaitingAttempt_) {
          MutexLock hold(mu);
          activity.NextRetry = {};
          activity.Connecting = true;
          ++activity.Attempt;
        }
        return std::nullopt;
      case 8:
        if (awaitingAttempt_) gateway_->reconnect(std::chrono::milliseconds(0), false);
        return std::nullopt;
      case 9:
        notePace(gateway_->slowPath());
        return std::nullopt;
      default:
        return std::nullopt;
    }
  }

  // A watchdog or the re-check is due. The outcome when either ended the
  // session.
  std::optional<Error> onTick() {
    // Before going live too: an input that opens but never delivers (a
    // wedged driver, a device held elsewhere) leaves ffmpeg waiting for ever.
    const auto now = Clock::now();
    if (now - std::max(liveAt_, capture_->lastOutput()) > timing_.pcmQuiet) {
      offAir();
      capture_->stop();
      row_ = SessionEnd::encoderHung;
      // Whether the input ever gave the engine anything, not whether the
      // server took the stream: the server may be away meanwhile.
      const bool gotSound = capture_->lastOutput() > openedAt_;
      return finish(Error::failure(gotSound ? kEncoderHung : kNothingFromInput));
    }
    if (now < nextCheck_) return std::nullopt;
    return recheck();
  }

 private:
  // The server connection ended, the session goes on: off the air, the
  // reason said, and the gateway told when to try again, by the table.
  std::optional<Error> onLost() {
    offAir();
    {
      MutexLock hold(mu);
      activity.SlowPath.clear();
    }
    const auto now = Clock::now();
    const GatewayEnd how = gateway_->connectionEnd();
    const std::string why = connectionError(how, gateway_->connectionEndText());
    const bool wasLive = liveNow_;
    liveNow_ = false;
    const auto liveFor = wasLive ? now - liveAt_ : Clock::duration{};
    if (wasLive) {
      {
        MutexLock hold(mu);
        activity.LiveSince = {};
        activity.OffAirSince = Time::now();
      }
      noteEvent(Time::now(), "Off the air: " + why);
    }
    setError(why);
    const NextStep step =
        nextStep({connectionOutcome(how), wasLive, liveFor}, r_.retry, now, timing_);
    r_.retry = step.state;
    // A refusal may come from settings the service has changed since (a new
    // password, another mount): asked again now rather than at the re-check.
    if (how == GatewayEnd::serverRefused) {
      if (std::optional<Error> end = recheck()) return end;
    }
    setNextRetry(step.wait);
    awaitingAttempt_ = true;
    gateway_->reconnect(step.wait, step.probe);
    return std::nullopt;
  }

  // Asks the service for the stream settings again; a change the session
  // cannot follow (password, bitrate, mount, streaming off) ends it, and so
  // does a refusal, which also takes back the kept settings. A service that
  // is away changes nothing: the next re-check asks again.
  std::optional<Error> recheck() {
    // Ticks do not pile up: the next one is a full period later.
    nextCheck_ = std::max(nextCheck_, Clock::now()) + timing_.recheck;
    if (nextCheck_ < Clock::now()) nextCheck_ = Clock::now() + timing_.recheck;
    Stream fresh;
    auto table = fields(fresh);
    if (Error e = call("GET", "/api/encoder/config", nullptr, &table)) {
      if (serviceAway(e)) return std::nullopt;
      forgetKeptStream();
      offAir();
      capture_->stop();
      return finish(e.prefixed("stream stopped"));
    }
    if (Error keepError = keepStream(fresh))
      logf("error: the stream settings were not kept for a restart: %s", keepError.text());
    bool changed = fresh.Password != stream_.Password || fresh.Bitrate != stream_.Bitrate ||
                   fresh.Mount != stream_.Mount || !fresh.Enabled;
    if (!changed) return std::nullopt;
    logf("stream settings changed, reconnecting");
    offAir();
    capture_->stop();
    r_.settingsChanged = true;
    return finish({});
  }

  // A path too slow for the stream is a warning, logged once each way; the
  // stream goes on.
  void notePace(const std::string& slow) {
    {
      MutexLock hold(mu);
      if (activity.SlowPath == slow) return;
      activity.SlowPath = slow;
    }
    if (!slow.empty())
      logf("warning: %s", slow);
    else
      logf("the connection to the stream server keeps pace again");
  }

  // The session's final count, and nothing more to ask its gateway.
  void noteBytes() {
    MutexLock hold(mu);
    activity.BytesRelayed = gateway_->bytesRelayed();
    activity.LiveBytesRelayed = nullptr;
  }

  void offAir() {
    MutexLock hold(mu);
    status.Streaming = false;
  }

  // The recorder for the settings of now (one that takes nothing when
  // recording is off). Finding the default folder may read a file: not under mu.
  void startRecorder() {
    Config c;
    {
      MutexLock hold(mu);
      c = cfg;
    }
    auto recorder = Recorder::start({c.Record, recordingFolder(c), c.RecordDays});
    MutexLock hold(tap_->mu);
    tap_->recorder = std::move(recorder);
  }

  // Writes out and syncs what the recorder holds; later bytes are not recorded.
  void stopRecorder() {
    std::shared_ptr<Recorder> recorder;
    {
      MutexLock hold(tap_->mu);
      recorder = std::move(tap_->recorder);
    }
    if (recorder) recorder->close();
  }

  // Logs and records where dead air begins and ends; the meter's report only
  // marks it, as it runs under mu. At the session's end (`ending`) a running
  // silence ends with it.
  void noteSilence(bool ending) {
    Time since;
    {
      MutexLock hold(mu);
      since = activity.SilentSince;
      if (ending) activity.SilentSince = {};
    }
    if (since.set && !silentFrom_.set && !ending) {
      silentFrom_ = since;
      logf("silence: nothing above the silence level since %s", clockTime(since));
      noteEvent(since, "Silence began");
    } else if (silentFrom_.set && (!since.set || ending || since != silentFrom_)) {
      const Time end = Time::now();
      const std::string lasted = spokenDuration(end.at - silentFrom_.at);
      logf("silence ended after %s%s", lasted, ending ? " (the stream stopped)" : "");
      noteEvent(end, "Silence ended after " + lasted);
      silentFrom_ = {};
    }
  }

  // The end's bookkeeping: the gateway closed, how it ended, the bytes it
  // relayed and how long the stream was live. Returns `e`.
  Error finish(Error e) {
    noteSilence(true);
    {
      MutexLock hold(mu);
      activity.SlowPath.clear();
    }
    gateway_->close();
    stopRecorder();
    r_.end = r_.settingsChanged ? SessionEnd::settingsChanged : row_;
    noteBytes();
    r_.liveAtEnd = liveNow_;
    if (liveNow_) r_.liveFor = Clock::now() - liveAt_;
    if (r_.wentLive)
      logf("relayed %s bytes to the stream server", std::to_string(gateway_->bytesRelayed()));
    return e;
  }

  const Stream& stream_;
  const StreamTiming& timing_;
  SessionRecord& r_;
  std::shared_ptr<Gateway> gateway_;
  std::shared_ptr<Capture> capture_;
  std::shared_ptr<Signal> silence_ = std::make_shared<Signal>();
  // The recorder the pipe reader hands the stream to; shared with it, as it
  // may outlive the session.
  struct Tap {
    Mutex mu;
    std::shared_ptr<Recorder> recorder GUARDED_BY(mu);
  };
  std::shared_ptr<Tap> tap_ = std::make_shared<Tap>();
  Clock::time_point openedAt_{};
  Clock::time_point liveAt_{};
  bool liveNow_ = false;          // the present connection is live
  bool awaitingAttempt_ = false;  // a connection was lost; the next attempt not begun
  SessionEnd row_ = SessionEnd::failed;
  Clock::time_point nextCheck_{};
  Time silentFrom_;  // the dead air logged as begun, not yet as ended
};

}  // namespace

Error runOnce(const std::string& device, Signal& wake, const Stream& stream,
              const StreamTiming& timing, SessionRecord* record) {
  SessionRecord scratch;
  SessionRecord& r = record ? *record : scratch;
  r.wentLive = false;
  r.liveAtEnd = false;
  r.liveFor = {};
  r.settingsChanged = false;
  r.end = SessionEnd::failed;
  if (r.retry.backoff.count() == 0) r.retry = firstRetryState(timing);

  Session session(stream, timing, r);
  if (Error e = session.open(device)) return e;
  for (;;) {
    const int got = session.wait(wake);
    // Only a tick (-1) gets the watchdog and the re-check: an event that
    // does not end the session (going live) is followed by the next wait.
    std::optional<Error> end = got >= 0 ? session.onEvent(got) : session.onTick();
    if (end) return *end;
  }
}

namespace {

enum class Waited { stopped, woken, timedOut };

// A wait of the supervisor's, which `wake` and the page's retry cut short and
// `stop` ends.
Waited waitOrRetry(Signal* stop, Signal& wake, Clock::time_point until) {
  int got = stop ? waitAny({stop, &wake, &retryNow}, until) : waitAny({&wake, &retryNow}, until);
  if (got < 0) return Waited::timedOut;
  return stop && got == 0 ? Waited::stopped : Waited::woken;
}

// The same, false when `stop` came.
bool pauseOrRetry(Signal* stop, Signal& wake, Clock::time_point until) {
  return waitOrRetry(stop, wake, until) != Waited::stopped;
}

// The wait after a server that could not be reached, or after a long time on
// the air: cut short as soon as the server's port answers, so that a station
// is back on the air within moments of its server. Returns false when `stop`
// came.
bool waitForServer(Signal* stop, Signal& wake, std::chrono::milliseconds wait, const Stream& s,
                   const StreamTiming& timing) {
  const auto deadline = Clock::now() + wait;
  for (;;) {
    auto until = std::min(deadline, Clock::now() + timing.gateway.portCheck);
    const Waited got = waitOrRetry(stop, wake, until);
    if (got != Waited::timedOut) return got == Waited::woken;
    if (Clock::now() >= deadline) return true;
    if (serverAnswers(s.Host, s.Port, timing.gateway.portCheck)) return true;
  }
}

// The wait after a session whose input was missing: the device list is looked
// at every inputPoll, and the next session starts as soon as the input is
// listed after having been missing, however long that takes. An input listed
// all along (there, but ffmpeg cannot open it) waits out `wait` instead, so
// that it is not retried in a loop. Returns false when `stop` came.
bool waitForInput(Signal* stop, Signal& wake, std::chrono::milliseconds wait,
                  const std::string& device, const StreamTiming& timing) {
  const auto deadline = Clock::now() + wait;
  bool missing = false;
  for (;;) {
    if (!soundInputListed(device)) {
      if (!missing) setError("the sound input \"" + device + "\" is not connected; waiting for it");
      missing = true;
    } else if (missing || Clock::now() >= deadline) {
      return true;
    }
    auto until = Clock::now() + timing.inputPoll;
    if (!missing) until = std::min(deadline, until);
    int got = stop ? waitAny({stop, &wake}, until) : waitAny({&wake}, until);
    if (got >= 0) return !(stop && got == 0);
  }
}

}  // namespace

StreamTiming& agentStreamTiming() {
  static StreamTiming timing;
  return timing;
}

void runAudio(Signal& wake, const StreamTiming& timing, Signal* stop) {
  SessionRecord record;
  record.retry = firstRetryState(timing);
  auto wait = [&](std::chrono::milliseconds d) {
    setNextRetry(d);
    return pauseOrRetry(stop, wake, Clock::now() + d);
  };
  for (;;) {
    std::string device;
    bool paired;
    {
      MutexLock hold(mu);
      device = cfg.Device;
      paired = !cfg.Token.empty();
      activity.NextRetry = {};
      if (!activity.OffAirSince.set) activity.OffAirSince = Time::now();
      activity.Connecting = paired && !device.empty();
    }
    if (!paired || device.empty()) {
      if (!pause(stop, &wake, timing.idle)) return;
      continue;
    }

    Stream fetched;
    auto table = fields(fetched);
    if (Error fetchError = call("GET", "/api/encoder/config", nullptr, &table)) {
      setCallError("GET", "/api/encoder/config", fetchError);
      std::optional<Stream> kept;
      // The station stays on the air while the service is away, also after a
      // restart: the settings it handed out last still hold. A service that
      // answers no (a revoked pairing, a suspended account) has taken them
      // back.
      if (serviceAway(fetchError)) {
        kept = keptStream();
      } else {
        forgetKeptStream();
      }
      if (!kept) {
        if (!wait(timing.fetchFailed)) return;
        continue;
      }
      fetched = *kept;
    } else if (Error keepError = keepStream(fetched)) {
      logf("error: the stream settings were not kept for a restart: %s", keepError.text());
    }
    {
      MutexLock hold(mu);
      curStream = fetched;
      status.Station = fetched.Station;
      status.Bitrate = fetched.Bitrate;
    }
    if (!fetched.Enabled) {
      setError("Streaming is turned off in Lumivane.");
      if (!wait(timing.disabled)) return;
      continue;
    }

    {
      MutexLock hold(mu);
      ++activity.Attempt;
    }
    Error sessionError = runOnce(device, wake, fetched, timing, &record);
    {
      MutexLock hold(mu);
      status.Streaming = false;
      activity.LiveSince = {};
      if (record.liveAtEnd) activity.OffAirSince = Time::now();
    }
    if (sessionError) setError(sessionError.text());
    if (record.liveAtEnd)
      noteEvent(Time::now(), sessionError ? "Off the air: " + sessionError.text() : "Off the air");
    // What follows is session_rules.h's table.
    const NextStep step = nextStep({record.end, record.liveAtEnd, record.liveFor}, record.retry,
                                   Clock::now(), timing);
    record.retry = step.state;
    if (step.wait.count() == 0 && !step.watchInput) {
      if (stop && stop->tryConsume()) return;
      continue;
    }
    bool goOn;
    if (step.watchInput) {
      {
        // No time can be told: the next attempt waits for the input.
        MutexLock hold(mu);
        activity.Connecting = false;
        activity.NextRetry = {};
      }
      goOn = waitForInput(stop, wake, step.wait, device, timing);
    } else {
      setNextRetry(step.wait);
      goOn = step.probe ? waitForServer(stop, wake, step.wait, fetched, timing)
                        : pauseOrRetry(stop, wake, Clock::now() + step.wait);
    }
    if (!goOn) return;
  }
}

}  // namespace encoder
