#include "encoder/stream.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/url.h"
#include "encoder/api.h"
#include "encoder/log.h"
#include "encoder/tools.h"
#include "platform/process.h"

namespace encoder {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kErrorLines = 20;
// After ffmpeg has exited, how long the session waits for the rest of its
// error output; the pipe normally reports its end at once.
constexpr auto kLastLinesWait = std::chrono::seconds(1);
constexpr const char* kFilterGraph =
    "[0:a]aresample=44100,asplit=2[o][m];[m]aresample=8000,pan=mono|c0=0.5*c0+0.5*c1[l]";

// What a session shares with its threads, which may outlive runOnce: the
// line reader and the meter end by themselves once the pipes close.
struct Session {
  std::shared_ptr<platform::ChildProcess> child;

  std::mutex linesMu;
  std::vector<std::string> lines;  // guarded by linesMu; the first kErrorLines lines

  std::mutex exitMu;
  std::optional<Error> exitResult;  // guarded by exitMu; filled once
  Signal exited;
  Signal linesDone;  // the line reader reached the end of the pipe

  void offer(std::string line) {
    std::lock_guard<std::mutex> hold(linesMu);
    if (lines.size() < kErrorLines) lines.push_back(std::move(line));
  }
};

void readLines(std::shared_ptr<Session> s) {
  std::string pending;
  char buf[4096];
  for (;;) {
    std::size_t n = s->child->readStderr(buf, sizeof buf);
    if (n == 0) break;
    pending.append(buf, n);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = pending.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      s->offer(std::move(line));
    }
    pending.erase(0, start);
    // A line without an end is kept only up to 64 KiB; reading goes on.
    if (pending.size() > 65536) pending.resize(65536);
  }
  if (!pending.empty()) {
    if (pending.back() == '\r') pending.pop_back();
    s->offer(std::move(pending));
  }
  s->linesDone.send();
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
}

// Waits for kick or the duration; a stop (tests only) ends the wait as well.
// Returns false when stop was received.
bool pause(Signal& kick, std::chrono::milliseconds d, Signal* stop) {
  auto deadline = Clock::now() + d;
  int got = stop ? waitAny({&kick, stop}, deadline) : waitAny({&kick}, deadline);
  return got != 1;
}

}  // namespace

std::string icecastAddress(const Stream& s) {
  return "icecast://" + s.User + ":" + url::escapePathSegment(s.Password) + "@" + s.Host + ":" +
         std::to_string(s.Port) + s.Mount;
}

std::vector<std::string> streamArguments(const std::string& device, const Stream& s) {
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
          "-filter_complex",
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
          "[l]",
          "-f",
          "s16le",
          "-acodec",
          "pcm_s16le",
          "pipe:1"};
}

std::string hideCredentials(std::string text, const Stream& s) {
  if (s.Password.empty()) return text;
  const std::string hidden = s.User + ":****@";
  replaceAll(text, s.User + ":" + url::escapePathSegment(s.Password) + "@", hidden);
  replaceAll(text, s.User + ":" + s.Password + "@", hidden);
  return text;
}

std::string friendly(std::string_view line) {
  std::string l = lowerASCII(line);
  if (contains(l, "401") || contains(l, "unauthorized"))
    return "Lumivane turned the stream away. Check that streaming is on, and pair this computer "
           "again if it keeps happening.";
  if (contains(l, "connection refused") || contains(l, "timed out"))
    return "can't reach the stream server. Check the internet connection.";
  if (contains(l, "could not find audio") || contains(l, "i/o error"))
    return "the sound card isn't available. Choose it again on this page.";
  return std::string(line);
}

Error runOnce(const std::string& device, Signal& kick, const Stream& stream,
              const StreamTiming& timing) {
  platform::StartOptions options;
  options.pipeStdout = true;
  options.pipeStderr = true;
  Error startError;
  auto child = platform::ChildProcess::start(ffmpegPath(), streamArguments(device, stream), options,
                                             &startError);
  if (!child)
    return Error::failure("couldn't start the audio engine (ffmpeg): " + startError.text());

  logf("streaming %s to %s:%d%s at %d kbps", device, stream.Host, stream.Port, stream.Mount,
       stream.Bitrate);
  {
    std::lock_guard<std::mutex> hold(mu);
    status.Streaming = true;
    status.Since = Time::now();
    status.LastError.clear();
  }

  auto session = std::make_shared<Session>();
  session->child = child;
  std::thread([session] { readLines(session); }).detach();
  std::thread([session, meterTiming = timing.meter] {
    BatchedReader pcm(
        [session](char* buf, std::size_t n) { return session->child->readStdout(buf, n); },
        meterTiming.gather);
    meter(
        std::ref(pcm),
        [](bool silent, double level) {
          // The meter holds mu while it reports.
          status.LevelDB = level;
          status.Silent = silent;
        },
        meterTiming);
  }).detach();
  std::thread([session] {
    Error result = session->child->wait();
    {
      std::lock_guard<std::mutex> hold(session->exitMu);
      session->exitResult = result;
    }
    session->exited.send();
  }).detach();

  auto endAfterKill = [&] {
    child->kill();
    waitAny({&session->exited});  // the exit waiter has reaped it
  };

  auto nextCheck = Clock::now() + timing.recheck;
  for (;;) {
    int got = waitAny({&kick, &session->exited}, nextCheck);
    if (got == 0) {
      endAfterKill();
      return {};
    }
    if (got == 1) {
      // The exit can be seen before the reader has queued ffmpeg's last
      // words, which say why it stopped; give them a moment to arrive.
      waitAny({&session->linesDone}, Clock::now() + kLastLinesWait);
      Error exit;
      {
        std::lock_guard<std::mutex> hold(session->exitMu);
        exit = *session->exitResult;
      }
      std::string last;
      {
        std::lock_guard<std::mutex> hold(session->linesMu);
        if (!session->lines.empty()) last = session->lines.back();
      }
      if (!last.empty())
        return Error::failure(hideCredentials("stream stopped: " + friendly(last), stream));
      if (exit.failed())
        return Error::failure(hideCredentials("stream stopped: " + exit.text(), stream));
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
      endAfterKill();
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

void runAudio(Signal& kick, const StreamTiming& timing, Signal* stop) {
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
      if (!pause(kick, timing.idle, stop)) return;
      continue;
    }

    Stream fetched;
    auto table = fields(fetched);
    if (Error e = call("GET", "/api/encoder/config", nullptr, &table)) {
      setError(e.text());
      if (!pause(kick, timing.fetchFailed, stop)) return;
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
      if (!pause(kick, timing.disabled, stop)) return;
      continue;
    }

    auto started = Clock::now();
    Error result = runOnce(device, kick, fetched, timing);
    {
      std::lock_guard<std::mutex> hold(mu);
      status.Streaming = false;
    }
    if (result) setError(result.text());
    backoff = nextBackoff(backoff, Clock::now() - started, timing);
    if (!pause(kick, backoff, stop)) return;
  }
}

}  // namespace encoder
