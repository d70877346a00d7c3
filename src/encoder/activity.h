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
#include "encoder/config.h"

namespace encoder {

// How many titles the history keeps, and how much of the log the page sees.
inline constexpr std::size_t kRecentTitles = 10;
// And how many of the stream's events (on and off the air, dead air).
inline constexpr std::size_t kRecentEvents = 20;
inline constexpr std::size_t kLogTailLines = 100;
inline constexpr std::size_t kLogTailBytes = 64 * 1024;

// The level stream. Each GET /api/events waits for the next block's level
// (ten a second while a stream runs) and answers with that one event; the
// browser asks again at once. So the page's meter follows the input within
// about a block, and the meter reads its pipe that often only while a page
// watches (a request within `watchedFor`). At most `waiters` requests wait at
// a time, each holding a handler thread; any beyond them is answered at once
// and told to ask again after `busyRetry`.
struct EventsTiming {
  std::chrono::milliseconds wait{1000};  // the longest wait for a level
  std::chrono::milliseconds watchedFor{3000};
  std::chrono::milliseconds busyRetry{1000};
  int waiters = 2;
};

struct TitleEntry {
  Time At;
  std::string Text;
  bool Ad = false;
  bool Event = false;  // not a title: one of the stream's events
};
void encode(json::Writer& w, const TitleEntry& t);

// Called by the title publisher for every new title it takes on, and for
// every ad break it announces, with its start and length. A length beyond a
// day is taken as a day: the automation's number is not checked upstream.
void noteTitle(Time at, std::string text, bool ad);
void noteAdBreak(Time start, std::int64_t seconds);

// Newest first, at most kRecentTitles.
std::vector<TitleEntry> recentTitles();

// Called by the stream supervisor for what the operator looks back on: going
// on and off the air, dead air beginning and ending. Must not be called
// while holding mu.
void noteEvent(Time at, std::string text) EXCLUDES(mu);
// Newest first, at most kRecentEvents; their kind is "event".
std::vector<TitleEntry> recentEvents();

// How a length of time reads on the page and in the log: "12 s",
// "4 min 12 s", "2 h 5 min".
std::string spokenDuration(std::chrono::system_clock::duration d);
// The local time of day, "03:12:40".
std::string clockTime(const Time& t);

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
  Time OffAirSince;  // see StreamActivity; zero while on the air
  bool Connecting = false;
  Time SilentSince;    // set only while a stream runs
  std::string System;  // "windows" or "linux": what the page advises when the agent is gone
  std::vector<TitleEntry> Titles;
  std::vector<TitleEntry> Events;
  Time AdBreakEnd;
  bool FfmpegFound = false;
  std::string FfmpegHelp;        // what to do when it was not found
  std::vector<std::string> Log;  // the last lines of encoder.log, oldest first
};
void encode(json::Writer& w, const ActivityView& v);

// Builds the view. Takes mu itself for the copy of the live state, so the
// caller must not hold it; looks for ffmpeg and reads the log outside it.
ActivityView currentActivity() EXCLUDES(mu);

// What the page says when ffmpeg cannot be found: the platform's remedy.
std::string ffmpegHelp();

void activityHandler(const http::Request& req, http::Response& res);
// One Server-Sent Event with the next level and the reconnection delay (see
// EventsTiming); the connection is never held beyond one wait.
void eventsHandler(const http::Request& req, http::Response& res);
void serveEvents(const http::Request& req, http::Response& res, const EventsTiming& timing);

// The stream's meter hands each block's level here while liveLevelWatched().
void publishLiveLevel(double levelDb);
bool liveLevelWatched(std::chrono::milliseconds watchedFor = EventsTiming{}.watchedFor);
// How many events requests wait now.
int eventsWaiting();
// Forgets the last level and who watched (tests use it between cases).
void clearLiveLevel();

}  // namespace encoder
