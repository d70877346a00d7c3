// Now-playing: publish() makes one title report take effect (status, log,
// service notices, the Icecast mount's title); the automation's /np and
// /adbreak calls and the now-playing file watcher feed it. Every report runs
// publish() on a thread of its own; mu is held only to copy and store.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "base/http.h"
#include "base/wake.h"

namespace encoder {

void publish(std::string artist, std::string title, std::string kind);

struct Stream;
// Gives a mount that has just gone live the last song title published (ads
// never reach the mount); nothing when there has been none. Blocks for the
// request, retrying while Icecast has not finished setting the mount up.
void sendTitleToMount(const Stream& stream);

// "artist - title" (or "title - artist" when format says so) into
// {artist, title}, untrimmed; without " - " the whole line is the title.
std::pair<std::string, std::string> split(std::string_view line, std::string_view format);

// Route handlers; both always answer "ok" at once.
void nowPlayingHandler(const http::Request& req, http::Response& res);
void adBreakHandler(const http::Request& req, http::Response& res);

// The "seconds" value of /adbreak: base-10 with an optional sign, clamped to
// 64 bits; anything unreadable is 0.
std::int64_t parseSeconds(std::string_view text);

inline constexpr auto kFilePollInterval = std::chrono::seconds(2);

// Polls the now-playing file while the title source is "file". Never returns
// in production; tests pass a short interval and stop it with `stop`.
void watchFile(std::chrono::milliseconds interval = kFilePollInterval, Signal* stop = nullptr);

}  // namespace encoder
