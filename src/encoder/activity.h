// What happened lately, for the operator's page: the last titles with their
// kind, the running ad break, and the two endpoints built on them and on the
// live state, GET /api/activity and the level stream GET /api/events.
// Every function is safe from any thread; the title history has a lock of its
// own, never held together with mu.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/http.h"
#include "base/json.h"
#include "base/time.h"

namespace encoder {

// How many titles the history keeps, and how much of the log the page sees.
inline constexpr std::size_t kRecentTitles = 10;
inline constexpr std::size_t kLogTailLines = 100;
inline constexpr std::size_t kLogTailBytes = 64 * 1024;

// After each level event the browser asks again this much later, which gives
// the page's meter about twelve levels a second without holding a connection.
inline constexpr std::chrono::milliseconds kEventsRetry{80};

struct TitleEntry {
  Time At;
  std::string Text;
  bool Ad = false;
};
void encode(json::Writer& w, const TitleEntry& t);

// Called by the title publisher for every new title it takes on, and for
// every ad break it announces, with its start and length. A length beyond a
// day is taken as a day: the automation's number is not checked upstream.
void noteTitle(Time at, std::string text, bool ad);
void noteAdBreak(Time start, std::int64_t seconds);

// Newest first, at most kRecentTitles.
std::vector<TitleEntry> recentTitles();

// Empties the history (tests use it between cases).
void clearActivityHistory();

// The reply of GET /api/activity.
struct ActivityView {
  Time OnAirSince;  // set only while a stream runs that Icecast has taken
  std::int64_t Reconnects = 0;
  std::uint64_t BytesRelayed = 0;
  Time NextRetry;
  std::int64_t Attempt = 0;
  std::string LinkError;
  Time LinkErrorAt;
  std::vector<TitleEntry> Titles;
  Time AdBreakEnd;
  bool FfmpegFound = false;
  std::string FfmpegHelp;        // what to do when it was not found
  std::vector<std::string> Log;  // the last lines of encoder.log, oldest first
};
void encode(json::Writer& w, const ActivityView& v);

// Builds the view. Takes mu itself for the copy of the live state, so the
// caller must not hold it; looks for ffmpeg and reads the log outside it.
ActivityView currentActivity();

// What the page says when ffmpeg cannot be found: the platform's remedy.
std::string ffmpegHelp();

void activityHandler(const http::Request& req, http::Response& res);
// One Server-Sent Event with the level now and the reconnection delay: the
// reply ends at once, so an open page costs a short request now and then,
// never a connection held open.
void eventsHandler(const http::Request& req, http::Response& res);

}  // namespace encoder
