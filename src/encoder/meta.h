// Now-playing: publish() makes one title report take effect (status, log,
// service notices, the Icecast mount's title); the automation's /np and
// /adbreak calls and the now-playing file watcher feed it. publish() records
// a report at once on the caller's thread and leaves the network to two
// workers, one for the service's notices and one for the mount's title, so
// no caller waits, the mount never waits for the service, and no flood of
// reports multiplies threads, connections or memory; mu is held only to copy
// and store.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/http.h"
#include "base/wake.h"

namespace encoder {

// Titles that are not valid UTF-8 are read as Windows-1252; the artist, the
// title and the kind are each cut to kMaxTitleBytes. Returns once the report
// is recorded; two workers send it. The service gets every notice, titles
// and ad breaks, in the order they came: at most kNoticeQueueMax wait, and
// beyond that the oldest is dropped (the log says how many once one gets
// through). A notice the service did not answer keeps its place and is sent
// again after kNoticeRetryFirst and then at doubling intervals up to
// kNoticeRetryMax; the log says once that notices wait and once that they
// flow again. The Icecast mount gets only the newest song, on its own
// worker, so it never waits for the service.
void publish(std::string artist, std::string title, std::string kind);

inline constexpr auto kNoticeRetryFirst = std::chrono::seconds(5);
inline constexpr auto kNoticeRetryMax = std::chrono::seconds(60);
inline constexpr std::size_t kNoticeQueueMax = 1000;
inline constexpr std::size_t kMaxTitleBytes = 1024;

// Tests only. Shortens the retry intervals; waits until the workers have
// nothing in hand (notices held for a retry do not count) or `timeout`
// passes; tells how many notices wait; and drops whatever is unsent, waiting
// for the sends in progress to end.
void setNoticeRetryForTesting(std::chrono::milliseconds first, std::chrono::milliseconds max);
bool publisherIdleForTesting(std::chrono::milliseconds timeout);
std::size_t noticesWaitingForTesting();
void resetPublisherForTesting();

struct Stream;
// Gives a mount that has just gone live the last song title published (ads
// never reach the mount); nothing when there has been none. Blocks for the
// request, retrying while Icecast has not finished setting the mount up.
void sendTitleToMount(const Stream& stream);

// "artist - title" (or "title - artist" when format says so) into
// {artist, title}, untrimmed; without " - " the whole line is the title.
std::pair<std::string, std::string> split(std::string_view line, std::string_view format);

// Route handlers; both always answer "ok" at once, never waiting for the
// network, so the server may run them on its lane for quick requests.
void nowPlayingHandler(const http::Request& req, http::Response& res);
void adBreakHandler(const http::Request& req, http::Response& res);
// The automation's calls, by path: /np and /adbreak.
bool isAutomationCall(const http::Request& head);

// The "seconds" value of /adbreak: base-10 with an optional sign, clamped to
// 64 bits; anything unreadable is 0.
std::int64_t parseSeconds(std::string_view text);

inline constexpr auto kFilePollInterval = std::chrono::seconds(2);
// Only the first line is used; a file longer than this is not read further.
inline constexpr std::size_t kMetaFileMaxBytes = 64 * 1024;

// Polls the now-playing file while the title source is "file", publishing its
// first line, control characters dropped and cut to kMaxTitleBytes (the log
// says once per file that a line was cut), whenever the file is newer than
// the version last read; another file chosen is read at once. A file that is
// missing or cannot be read is an error in the status until it can be read.
// Never returns in production; tests pass a short interval and stop it with
// `stop`.
void watchFile(std::chrono::milliseconds interval = kFilePollInterval, Signal* stop = nullptr);

}  // namespace encoder
