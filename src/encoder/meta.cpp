#include "encoder/meta.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/mutex.h"
#include "base/paths.h"
#include "base/unicode.h"
#include "base/url.h"
#include "encoder/activity.h"
#include "encoder/api.h"
#include "encoder/config.h"
#include "encoder/log.h"
#include "platform/files.h"

namespace encoder {

namespace {

// The display text loses spaces and hyphens at both ends, so an empty artist
// leaves just the title.
std::string displayText(const std::string& artist, const std::string& title) {
  std::string text = artist + " - " + title;
  std::size_t start = text.find_first_not_of(" -");
  if (start == std::string::npos) return {};
  std::size_t end = text.find_last_not_of(" -");
  return text.substr(start, end - start + 1);
}

bool isAd(const std::string& artist, const std::string& title, const std::string& adWords) {
  const std::string haystack = unicode::toLower(title + " " + artist);
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = adWords.find(',', start);
    std::string word = unicode::toLower(
        unicode::trimSpace(std::string_view(adWords).substr(start, comma - start)));
    if (!word.empty() && haystack.find(word) != std::string::npos) return true;
    if (comma == std::string::npos) return false;
    start = comma + 1;
  }
}

// The last song published, artist and title, for a mount that comes back.
std::pair<std::string, std::string> lastSong;  // guarded by mu

bool updateIcecast(const Stream& s, const std::string& artist, const std::string& title) {
  std::string song = artist.empty() ? title : artist + " - " + title;
  http::ClientRequest req;
  // Without charset=UTF-8 Icecast takes the title for Latin-1.
  req.url = "http://" + s.Host + ":" + std::to_string(s.Port) +
            "/admin/metadata?mount=" + url::escapeQuery(s.Mount) +
            "&mode=updinfo&song=" + url::escapeQuery(song) + "&charset=UTF-8";
  req.basicAuth = std::make_pair(s.User, s.Password);
  req.maxBody = 0;  // the answer is not looked at
  http::ClientReply reply;
  return client().send(req, reply).ok() && reply.status == 200;
}

// One notice for the service: a title, or an ad break's start.
struct Notice {
  bool adBreak = false;
  std::string artist, title, kind;  // a title's
  std::int64_t seconds = 0;         // a break's
};

// The newest song for the mount, with the stream settings of its time.
struct MountTitle {
  std::string artist, title;
  Stream stream;
};

// Work for the two publisher workers: the service's notices, every one in
// the order they came, and the mount's title, only the newest, so the mount
// never waits for the service. Its own lock, never held while sending or
// logging and never taken under mu.
struct Outbox {
  Mutex mu;
  CondVar changed;
  std::deque<Notice> notices GUARDED_BY(mu);  // oldest first; not the one being sent
  std::size_t dropped GUARDED_BY(mu) = 0;     // since the log last said so
  // The service did not answer the notice at the front; it is sent again at
  // retryAt, and the log has said once that notices wait.
  bool held GUARDED_BY(mu) = false;
  std::chrono::steady_clock::time_point retryAt GUARDED_BY(mu);
  std::chrono::milliseconds retryFirst GUARDED_BY(mu) = kNoticeRetryFirst;
  std::chrono::milliseconds retryMax GUARDED_BY(mu) = kNoticeRetryMax;
  std::chrono::milliseconds backoff GUARDED_BY(mu) = kNoticeRetryFirst;
  bool sending GUARDED_BY(mu) = false;

  std::optional<MountTitle> mountNext GUARDED_BY(mu);
  bool mountSending GUARDED_BY(mu) = false;

  bool serviceStarted GUARDED_BY(mu) = false;
  bool mountStarted GUARDED_BY(mu) = false;
  // A reset makes the sends in progress forget their outcome.
  std::uint64_t generation GUARDED_BY(mu) = 0;
};

// Never destroyed: the workers are detached and may still run at exit.
Outbox& outbox() {
  static Outbox* box = new Outbox;
  return *box;
}

const char* noticePath(const Notice& n) {
  return n.adBreak ? "/api/encoder/ad-break" : "/api/encoder/now-playing";
}

Error sendNotice(const Notice& n) {
  json::Object body =
      n.adBreak ? json::Object{{"seconds", n.seconds}}
                : json::Object{{"artist", n.artist}, {"kind", n.kind}, {"title", n.title}};
  return call("POST", noticePath(n), &body, nullptr);
}

void serviceWork() {
  Outbox& box = outbox();
  MutexLock hold(box.mu);
  for (;;) {
    if (box.held)
      box.changed.wait_until(hold, box.retryAt, [&]() REQUIRES(box.mu) { return !box.held; });
    else
      box.changed.wait(hold, [&]() REQUIRES(box.mu) { return !box.notices.empty(); });
    if (box.notices.empty()) continue;
    if (box.held && std::chrono::steady_clock::now() < box.retryAt) continue;
    Notice notice = std::move(box.notices.front());
    box.notices.pop_front();
    box.sending = true;
    const std::uint64_t generation = box.generation;
    hold.unlock();

    const Error sent = sendNotice(notice);

    hold.lock();
    // Still "sending" until what the answer means is recorded (the error,
    // the log lines): whoever waits for the publisher to be idle then sees it.
    auto done = [&]() REQUIRES(box.mu) {
      box.sending = false;
      box.changed.notify_all();
    };
    if (box.generation != generation) {
      done();
      continue;
    }
    // call() marks every failure to get an answer so; a refusal by the
    // service itself is an answer, and the notice is not sent again.
    if (sent.is(Error::Kind::unreachable)) {
      // It keeps its place: what came after it waits behind it.
      const std::string path = noticePath(notice);
      box.notices.push_front(std::move(notice));
      box.retryAt = std::chrono::steady_clock::now() + box.backoff;
      box.backoff = std::min(box.backoff * 2, box.retryMax);
      if (!box.held) {
        box.held = true;
        hold.unlock();
        setCallError("POST", path, sent);
        logf("notices to Lumivane wait until it answers; they go out in order then");
        hold.lock();
      }
      done();
      continue;
    }
    box.backoff = box.retryFirst;
    const bool wasHeld = std::exchange(box.held, false);
    const std::size_t dropped = sent.ok() ? std::exchange(box.dropped, 0) : 0;
    const std::size_t waiting = box.notices.size();
    hold.unlock();
    if (wasHeld) logf("notices reach Lumivane again; %d more waiting", waiting);
    if (dropped > 0)
      logf("%d notices to Lumivane were dropped, the oldest first: more than %d were waiting",
           dropped, kNoticeQueueMax);
    // A refused break notice is of no further use; a refused title is the
    // user's to know about.
    if (sent.failed() && !notice.adBreak) setCallError("POST", noticePath(notice), sent);
    hold.lock();
    done();
  }
}

void mountWork() {
  Outbox& box = outbox();
  MutexLock hold(box.mu);
  for (;;) {
    box.changed.wait(hold, [&]() REQUIRES(box.mu) { return box.mountNext.has_value(); });
    MountTitle next = std::move(*box.mountNext);
    box.mountNext.reset();
    box.mountSending = true;
    hold.unlock();
    // A failure is not retried: the next song replaces it anyway.
    updateIcecast(next.stream, next.artist, next.title);
    hold.lock();
    box.mountSending = false;
    box.changed.notify_all();
  }
}

// Hands work to the workers, starting them with the first report.
template <typename F>
void post(F&& change) {
  Outbox& box = outbox();
  MutexLock hold(box.mu);
  change(box);
  // Out of threads is a passing state: the work stays queued and the next
  // report tries again.
  try {
    if (!box.serviceStarted) {
      std::thread(serviceWork).detach();
      box.serviceStarted = true;
    }
    if (!box.mountStarted) {
      std::thread(mountWork).detach();
      box.mountStarted = true;
    }
  } catch (const std::system_error&) {
  }
  box.changed.notify_all();
}

void queueNotice(Outbox& box, Notice notice) REQUIRES(box.mu) {
  if (box.notices.size() >= kNoticeQueueMax) {
    box.notices.pop_front();
    ++box.dropped;
  }
  box.notices.push_back(std::move(notice));
}

// The length of `text` without a UTF-8 sequence cut short at its end, as a
// read that stops at a size limit leaves one.
std::size_t withoutCutCharacter(std::string_view text) {
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const std::size_t at = text.size() - back;
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) break;
    if (byte >= 0xC0) {
      const unicode::Decoded d = unicode::decodeOne(text, at);
      return !d.valid && d.length == back ? at : text.size();
    }
  }
  return text.size();
}

// `text` cut to at most `max` bytes without splitting a character.
std::string bounded(std::string text, std::size_t max) {
  if (text.size() <= max) return text;
  text.resize(max);
  text.resize(withoutCutCharacter(text));
  return text;
}

}  // namespace

void publish(std::string artist, std::string title, std::string kind) {
  // Decoded before trimming: a Windows-1252 0xA0 is a no-break space. Cut
  // to a bound, so that the notices waiting for the service stay bounded
  // in memory too.
  const auto clean = [](std::string_view text) {
    std::string decoded(unicode::trimSpace(unicode::utf8OrWindows1252(text)));
    return std::string(unicode::trimSpace(bounded(std::move(decoded), kMaxTitleBytes)));
  };
  artist = clean(artist);
  title = clean(title);
  if (title.empty()) return;

  const std::string key = artist + std::string(1, '\0') + title;
  const std::string display = displayText(artist, title);
  bool repeated;
  std::string adWords;
  std::int64_t adSeconds;
  Stream stream;
  {
    MutexLock hold(mu);
    repeated = key == lastTrack;
    lastTrack = key;
    adWords = cfg.AdWords;
    adSeconds = cfg.AdSeconds;
    stream = curStream;
    status.NowPlaying = display;
  }
  if (repeated) return;

  if (kind.empty())
    kind = isAd(artist, title, adWords) ? "ad" : "song";
  else
    kind = bounded(unicode::utf8OrWindows1252(kind), kMaxTitleBytes);
  if (kind == "song") {
    MutexLock hold(mu);
    lastSong = {artist, title};
  }
  logf("now playing: %s (%s)", display, kind);
  noteTitle(Time::now(), display, kind == "ad");

  const bool ad = kind == "ad";
  // The break starts when it is reported, however long its notice waits.
  if (ad) noteAdBreak(Time::now(), adSeconds);
  const bool song = kind == "song";
  // post() runs the change holding box.mu; clang cannot name a lambda's own
  // parameter in its lock rule, so the change is not checked.
  post([&](Outbox& box) NO_THREAD_SAFETY_ANALYSIS {
    if (song && !stream.Host.empty()) box.mountNext = MountTitle{artist, title, std::move(stream)};
    queueNotice(
        box,
        Notice{.artist = std::move(artist), .title = std::move(title), .kind = std::move(kind)});
    // An ad's break notice goes right after its title, as in the report.
    if (ad) queueNotice(box, Notice{.adBreak = true, .seconds = adSeconds});
  });
}

void setNoticeRetryForTesting(std::chrono::milliseconds first, std::chrono::milliseconds max) {
  Outbox& box = outbox();
  MutexLock hold(box.mu);
  box.retryFirst = box.backoff = first;
  box.retryMax = max;
}

bool publisherIdleForTesting(std::chrono::milliseconds timeout) {
  Outbox& box = outbox();
  MutexLock hold(box.mu);
  return box.changed.wait_for(hold, timeout, [&]() REQUIRES(box.mu) {
    return (box.notices.empty() || box.held) && !box.sending && !box.mountNext && !box.mountSending;
  });
}

std::size_t noticesWaitingForTesting() {
  Outbox& box = outbox();
  MutexLock hold(box.mu);
  return box.notices.size();
}

void resetPublisherForTesting() {
  Outbox& box = outbox();
  MutexLock hold(box.mu);
  box.notices.clear();
  box.dropped = 0;
  box.held = false;
  box.mountNext.reset();
  box.backoff = box.retryFirst;
  ++box.generation;
  box.changed.notify_all();
  box.changed.wait(hold, [&]() REQUIRES(box.mu) { return !box.sending && !box.mountSending; });
}

void sendTitleToMount(const Stream& stream) {
  // Icecast answers "Source does not exist" for a moment after it took the source.
  constexpr int kTries = 10;
  constexpr auto kBetweenTries = std::chrono::milliseconds(100);
  std::pair<std::string, std::string> song;
  {
    MutexLock hold(mu);
    song = lastSong;
  }
  if (song.second.empty()) return;
  for (int i = 0; i < kTries; ++i) {
    if (updateIcecast(stream, song.first, song.second)) return;
    std::this_thread::sleep_for(kBetweenTries);
  }
}

std::pair<std::string, std::string> split(std::string_view line, std::string_view format) {
  if (line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
  line = unicode::trimSpace(line);
  std::size_t at = line.find(" - ");
  if (at == std::string_view::npos) return {"", std::string(line)};
  std::string left(line.substr(0, at)), right(line.substr(at + 3));
  if (format == "title - artist") return {right, left};
  return {left, right};
}

std::int64_t parseSeconds(std::string_view text) {
  if (text.empty()) return 0;
  std::string_view digits = text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  for (char c : digits)
    if (!ascii::isDigit(c)) return 0;
  std::int64_t value = 0;
  auto r = std::from_chars(text.data() + (text.front() == '+' ? 1 : 0), text.data() + text.size(),
                           value);
  if (r.ec == std::errc::result_out_of_range)
    return negative ? std::numeric_limits<std::int64_t>::min()
                    : std::numeric_limits<std::int64_t>::max();
  return value;
}

void nowPlayingHandler(const http::Request& req, http::Response& res) {
  http::Form form = req.form();
  std::string artist = form.get("artist");
  std::string title = form.get("title");
  std::string song = form.get("song");
  if (title.empty() && !song.empty()) {
    std::string format;
    {
      MutexLock hold(mu);
      format = cfg.MetaFormat;
    }
    std::tie(artist, title) = split(song, format);
  }
  publish(std::move(artist), std::move(title), form.get("type"));
  res.status = 200;
  res.body = "ok";
}

void adBreakHandler(const http::Request& req, http::Response& res) {
  std::int64_t seconds = parseSeconds(req.form().get("seconds"));
  if (seconds <= 0) {
    MutexLock hold(mu);
    seconds = cfg.AdSeconds;
  }
  noteAdBreak(Time::now(), seconds);
  post([&](Outbox& box) NO_THREAD_SAFETY_ANALYSIS {  // see publish
    queueNotice(box, Notice{.adBreak = true, .seconds = seconds});
  });
  res.status = 200;
  res.body = "ok";
}

bool isAutomationCall(const http::Request& head) {
  return head.path == "/np" || head.path == "/adbreak";
}

namespace {

// The first line of the file's text as a title line: control characters
// (C0, DEL, and C1 written as UTF-8) dropped, since a NUL-filled or binary
// file must not become a title; then cut to kMaxTitleBytes without
// splitting a character. Tells whether the cut took anything.
std::pair<std::string, bool> titleLine(std::string_view text) {
  std::string line;
  for (std::size_t i = 0; i < text.size() && text[i] != '\n'; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) continue;
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    line += static_cast<char>(c);
  }
  const bool cut = line.size() > kMaxTitleBytes;
  return {bounded(std::move(line), kMaxTitleBytes), cut};
}

}  // namespace

void watchFile(std::chrono::milliseconds interval, Signal* stop) {
  std::chrono::system_clock::time_point acted{};  // earlier than any file's time
  bool actedOnce = false;
  std::string watched;     // the file the mark belongs to
  std::string shownError;  // the status error this watcher put up, if any
  bool cutNoted = false;   // the log has said that this file's line was cut
  // The error stays on the page while the file cannot be had and goes once
  // it can, unless something else has put up its own error since.
  const auto showError = [&](std::string message) {
    if (message == shownError) return;
    shownError = std::move(message);
    setError(shownError);
  };
  const auto clearError = [&] {
    if (shownError.empty()) return;
    {
      MutexLock hold(mu);
      if (status.LastError == shownError && status.ErrorCall.empty()) status.LastError.clear();
    }
    shownError.clear();
  };
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    if (!pause(stop, nullptr, next)) return;
    // A fixed rate: a late poll makes the next tick late, nothing is made up.
    next = std::max(next + interval, std::chrono::steady_clock::now());

    std::string source, file, format;
    {
      MutexLock hold(mu);
      source = cfg.MetaSource;
      file = cfg.MetaFile;
      format = cfg.MetaFormat;
    }
    if (source != "file" || file.empty()) {
      clearError();
      continue;
    }
    // Another file has its own times: its current line is read at once,
    // however old it is beside the last one's.
    if (file != watched) {
      watched = file;
      actedOnce = false;
      cutNoted = false;
      clearError();
    }
    const std::string unreadable = "the now-playing file " + file + " is missing or can't be read";
    auto info = platform::fileInfo(pathFromUtf8(file));
    if (!info) {
      showError(unreadable);
      actedOnce = false;  // read as soon as it is back, whatever its time
      continue;
    }
    if (actedOnce && info->modified <= acted) continue;
    // Only a plain file is read, and only its start: a device, a FIFO or a
    // generated file (/proc/self/environ) named here by mistake or malice
    // would otherwise hang the watcher, exhaust memory or leak the
    // environment to the page, the service and the stream.
    auto read = platform::readRegularFilePrefix(pathFromUtf8(file), kMetaFileMaxBytes);
    if (read.outcome == platform::FilePrefix::Outcome::notRegular) {
      acted = info->modified;
      actedOnce = true;
      showError("the now-playing file " + file + " is not a regular file");
      continue;
    }
    // Not marked as read: tried again at each poll until it can be read.
    if (read.outcome != platform::FilePrefix::Outcome::read) {
      showError(unreadable);
      continue;
    }
    acted = info->modified;
    actedOnce = true;
    clearError();
    // The line's encoding, if not UTF-16, is judged by publish on the line
    // alone: the cut may split a character of a Windows-1252 line, never
    // one of UTF-8.
    const std::string text = unicode::decodeByteOrderMark(read.data);
    auto [line, cut] = titleLine(text);
    if (cut && !cutNoted) {
      logf("the now-playing file %s has a first line longer than %d bytes; only its start is used",
           file, static_cast<std::int64_t>(kMaxTitleBytes));
    }
    cutNoted = cutNoted || cut;
    auto [artist, title] = split(line, format);
    publish(std::move(artist), std::move(title), std::string());
  }
}

}  // namespace encoder
