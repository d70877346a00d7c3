#include "encoder/meta.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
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

void sendAdBreak(std::int64_t seconds) {
  json::Object body{{"seconds", seconds}};
  (void)call("POST", "/api/encoder/ad-break", &body, nullptr);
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

struct Report {
  std::string artist, title, kind;
  Stream stream;  // as it was when the title came
};

// Work for the publisher worker. Its own lock, never held while sending and
// never taken under mu.
struct Outbox {
  Mutex mu;
  CondVar changed;
  std::optional<Report> next GUARDED_BY(mu);           // the newest title not yet sent
  std::optional<std::int64_t> adBreak GUARDED_BY(mu);  // seconds of the break notice not yet sent
  // Its notice found no service; sent again at retryAt.
  std::optional<Report> undelivered GUARDED_BY(mu);
  std::chrono::steady_clock::time_point retryAt GUARDED_BY(mu);
  std::chrono::milliseconds retryFirst GUARDED_BY(mu) = kNoticeRetryFirst;
  std::chrono::milliseconds retryMax GUARDED_BY(mu) = kNoticeRetryMax;
  std::chrono::milliseconds backoff GUARDED_BY(mu) = kNoticeRetryFirst;
  bool busy GUARDED_BY(mu) = false;
  bool started GUARDED_BY(mu) = false;
  // A reset makes the send in progress forget its outcome.
  std::uint64_t generation GUARDED_BY(mu) = 0;
};

// Never destroyed: the worker is detached and may still run at exit.
Outbox& outbox() {
  static Outbox* box = new Outbox;
  return *box;
}

// call() marks every failure to get an answer (refused connection, time-out)
// so; a refusal by the service itself is an answer and is not retried.
bool unreachable(const Error& e) { return e.is(Error::Kind::unreachable); }

void sendTitle(Outbox& box, const Report& r, bool again, std::uint64_t generation) {
  json::Object notice{{"artist", r.artist}, {"kind", r.kind}, {"title", r.title}};
  Error noticeError = call("POST", "/api/encoder/now-playing", &notice, nullptr);
  if (noticeError) setError(noticeError.text());
  {
    MutexLock hold(box.mu);
    if (box.generation == generation) {
      if (!noticeError) {
        box.backoff = box.retryFirst;
      } else if (unreachable(noticeError) && !box.next) {
        box.undelivered = r;
        box.retryAt = std::chrono::steady_clock::now() + box.backoff;
        box.backoff = std::min(box.backoff * 2, box.retryMax);
      }
    }
  }
  // Icecast had its update the first time; only the service is asked again.
  if (!again && r.kind == "song" && !r.stream.Host.empty())
    updateIcecast(r.stream, r.artist, r.title);
}

void work() {
  Outbox& box = outbox();
  MutexLock hold(box.mu);
  for (;;) {
    const auto retryDue = [&]() REQUIRES(box.mu) {
      return box.undelivered && std::chrono::steady_clock::now() >= box.retryAt;
    };
    if (box.undelivered)
      box.changed.wait_until(hold, box.retryAt,
                             [&]() REQUIRES(box.mu) { return box.next || box.adBreak; });
    else
      box.changed.wait(
          hold, [&]() REQUIRES(box.mu) { return box.next || box.adBreak || box.undelivered; });
    std::optional<Report> title;
    bool again = false;
    if (box.next) {
      title = std::move(box.next);
      box.next.reset();
      box.undelivered.reset();  // superseded
    } else if (retryDue()) {
      title = std::move(box.undelivered);
      box.undelivered.reset();
      again = true;
    }
    // An ad's break notice goes right after its title, as in the report.
    std::optional<std::int64_t> adBreak = box.adBreak;
    box.adBreak.reset();
    if (!title && !adBreak) continue;
    box.busy = true;
    const std::uint64_t generation = box.generation;
    hold.unlock();
    if (title) sendTitle(box, *title, again, generation);
    if (adBreak) sendAdBreak(*adBreak);
    hold.lock();
    box.busy = false;
    box.changed.notify_all();
  }
}

// Hands work to the worker, starting it with the first report.
template <typename F>
void post(F&& change) {
  Outbox& box = outbox();
  MutexLock hold(box.mu);
  change(box);
  if (!box.started) {
    // Out of threads is a passing state: the work stays queued and the next
    // report tries again.
    try {
      std::thread(work).detach();
      box.started = true;
    } catch (const std::system_error&) {
    }
  }
  box.changed.notify_all();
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

}  // namespace

void publish(std::string artist, std::string title, std::string kind) {
  // Decoded before trimming: a Windows-1252 0xA0 is a no-break space.
  artist = std::string(unicode::trimSpace(unicode::utf8OrWindows1252(artist)));
  title = std::string(unicode::trimSpace(unicode::utf8OrWindows1252(title)));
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
    kind = unicode::utf8OrWindows1252(kind);
  if (kind == "song") {
    MutexLock hold(mu);
    lastSong = {artist, title};
  }
  logf("now playing: %s (%s)", display, kind);
  noteTitle(Time::now(), display, kind == "ad");

  const bool ad = kind == "ad";
  // The break starts when it is reported, however long its notice waits.
  if (ad) noteAdBreak(Time::now(), adSeconds);
  // post() runs the change holding box.mu; clang cannot name a lambda's own
  // parameter in its lock rule, so the change is not checked.
  post([&](Outbox& box) NO_THREAD_SAFETY_ANALYSIS {
    box.next = Report{std::move(artist), std::move(title), std::move(kind), std::move(stream)};
    if (ad) box.adBreak = adSeconds;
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
  return box.changed.wait_for(
      hold, timeout, [&]() REQUIRES(box.mu) { return !box.next && !box.adBreak && !box.busy; });
}

void resetPublisherForTesting() {
  Outbox& box = outbox();
  MutexLock hold(box.mu);
  box.next.reset();
  box.adBreak.reset();
  box.undelivered.reset();
  box.backoff = box.retryFirst;
  ++box.generation;
  box.changed.wait(hold, [&]() REQUIRES(box.mu) { return !box.busy; });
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
  post([&](Outbox& box) NO_THREAD_SAFETY_ANALYSIS { box.adBreak = seconds; });  // see publish
  res.status = 200;
  res.body = "ok";
}

void watchFile(std::chrono::milliseconds interval, Signal* stop) {
  std::chrono::system_clock::time_point acted{};  // earlier than any file's time
  bool actedOnce = false;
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
    if (source != "file" || file.empty()) continue;
    auto info = platform::fileInfo(pathFromUtf8(file));
    if (!info) continue;
    if (actedOnce && info->modified <= acted) continue;
    acted = info->modified;
    actedOnce = true;
    // Only a plain file is read, and only its start: a device, a FIFO or a
    // generated file (/proc/self/environ) named here by mistake or malice
    // would otherwise hang the watcher, exhaust memory or leak the
    // environment to the page, the service and the stream.
    auto read = platform::readRegularFilePrefix(pathFromUtf8(file), kMetaFileMaxBytes);
    if (read.outcome == platform::FilePrefix::Outcome::notRegular) {
      setError("the now-playing file " + file + " is not a regular file");
      continue;
    }
    if (read.outcome != platform::FilePrefix::Outcome::read) continue;
    // The line's encoding, if not UTF-16, is judged by publish on the line
    // alone: the cut at the size limit may split a character further on.
    const std::string text = unicode::decodeByteOrderMark(read.data);
    std::string content;
    for (char c : text)
      if (c != '\r') content += c;
    std::string line = content.substr(0, content.find('\n'));
    if (line.size() == content.size() && read.data.size() == kMetaFileMaxBytes)
      line.resize(withoutCutCharacter(line));
    auto [artist, title] = split(line, format);
    publish(std::move(artist), std::move(title), std::string());
  }
}

}  // namespace encoder
