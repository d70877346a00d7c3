#include "encoder/meta.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "base/paths.h"
#include "base/unicode.h"
#include "base/url.h"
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

}  // namespace

void publish(std::string artist, std::string title, std::string kind) {
  artist = std::string(unicode::trimSpace(artist));
  title = std::string(unicode::trimSpace(title));
  if (title.empty()) return;

  const std::string key = artist + std::string(1, '\0') + title;
  const std::string display = displayText(artist, title);
  bool repeated;
  std::string adWords;
  std::int64_t adSeconds;
  Stream stream;
  {
    std::lock_guard<std::mutex> hold(mu);
    repeated = key == lastTrack;
    lastTrack = key;
    adWords = cfg.AdWords;
    adSeconds = cfg.AdSeconds;
    stream = curStream;
    status.NowPlaying = display;
  }
  if (repeated) return;

  if (kind.empty()) kind = isAd(artist, title, adWords) ? "ad" : "song";
  if (kind == "song") {
    std::lock_guard<std::mutex> hold(mu);
    lastSong = {artist, title};
  }
  logf("now playing: %s (%s)", display, kind);

  json::Object notice{{"artist", artist}, {"kind", kind}, {"title", title}};
  if (Error noticeError = call("POST", "/api/encoder/now-playing", &notice, nullptr))
    setError(noticeError.text());
  if (kind == "ad") sendAdBreak(adSeconds);
  if (stream.Host.empty() || kind != "song") return;
  (void)updateIcecast(stream, artist, title);
}

void sendTitleToMount(const Stream& stream) {
  // Icecast answers "Source does not exist" for a moment after it took the source.
  constexpr int kTries = 10;
  constexpr auto kBetweenTries = std::chrono::milliseconds(100);
  std::pair<std::string, std::string> song;
  {
    std::lock_guard<std::mutex> hold(mu);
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
      std::lock_guard<std::mutex> hold(mu);
      format = cfg.MetaFormat;
    }
    std::tie(artist, title) = split(song, format);
  }
  std::thread(publish, std::move(artist), std::move(title), form.get("type")).detach();
  res.status = 200;
  res.body = "ok";
}

void adBreakHandler(const http::Request& req, http::Response& res) {
  std::int64_t seconds = parseSeconds(req.form().get("seconds"));
  if (seconds <= 0) {
    std::lock_guard<std::mutex> hold(mu);
    seconds = cfg.AdSeconds;
  }
  std::thread(sendAdBreak, seconds).detach();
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
      std::lock_guard<std::mutex> hold(mu);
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
    auto text = platform::readFile(pathFromUtf8(file));
    if (!text) continue;
    std::string content;
    for (char c : *text)
      if (c != '\r') content += c;
    auto [artist, title] = split(content.substr(0, content.find('\n')), format);
    std::thread(publish, std::move(artist), std::move(title), std::string()).detach();
  }
}

}  // namespace encoder
