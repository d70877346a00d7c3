// What happened lately, for the operator's page: the history of titles, ad
// breaks and the agent's events, kept across restarts in a small file of the
// application folder; the running ad break; the Icecast listener count; and
// the two endpoints built on them and on the live state, GET /api/activity
// and the level stream GET /api/events.
// Every function is safe from any thread; the history has a lock of its own,
// never held together with mu, and its file is written by a worker of its
// own, at most once per HistoryTiming::gap.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "base/json.h"
#include "base/time.h"
#include "encoder/config.h"

namespace encoder {

// How many entries the history keeps, titles and events together; of them,
// the reply's "titles" and "events" carry the newest few of each kind.
inline constexpr std::size_t kHistoryEntries = 200;
inline constexpr std::size_t kRecentTitles = 10;
inline constexpr std::size_t kRecentEvents = 20;
inline constexpr std::size_t kLogTailLines = 100;
inline constexpr std::size_t kLogTailBytes = 64 * 1024;

// The level stream. GET /api/events is a held text/event-stream: it starts
// with the live state's level, and the stream's meter then writes the level
// of every block (ten a second while a stream runs) onto it, so the page's
// meter follows the input within about a block. The meter reads its pipe
// that often only while a stream is held. At most kLevelStreams are held at
// a time; one more is answered with the level alone and closed. Each event
// tells the browser to come back after kLevelRetry when its stream ends.
inline constexpr std::size_t kLevelStreams = 4;
inline constexpr std::chrono::milliseconds kLevelRetry{1000};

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
// A break reported on its own (not right after an ad's title, which already
// stands for it) enters the history as an ad entry of its own.
void noteTitle(Time at, std::string text, bool ad);
void noteAdBreak(Time start, std::int64_t seconds);

// Newest first, at most kRecentTitles.
std::vector<TitleEntry> recentTitles();

// What the operator looks back on besides the titles: going on and off the
// air, dead air beginning and ending, the agent's starts and stops, settings
// saved, pairing and unpairing. Must not be called while holding mu.
void noteEvent(Time at, std::string text) EXCLUDES(mu);
// Newest first, at most kRecentEvents; their kind is "event".
std::vector<TitleEntry> recentEvents();
// Every entry kept, newest first, at most kHistoryEntries.
std::vector<TitleEntry> historyEntries();

// The history's file. A change is written within `gap` by the worker, the
// file whole through a temporary one and a rename, so that a flood of titles
// costs one write per gap and a crash leaves the old file or the new one.
struct HistoryTiming {
  std::chrono::milliseconds gap{5000};
};
// The agent's own, which its test build shortens before start-up.
HistoryTiming& agentHistoryTiming();
// Reads the file's entries in behind those already noted (a missing or
// damaged file counts as empty and is logged, never a failure), then starts
// the worker that keeps the file up to date. Called once at start-up.
void openHistory(const std::filesystem::path& file, HistoryTiming timing = agentHistoryTiming());
// Writes what is not written yet, now (an orderly stop).
void flushHistory();
// Writes what is pending and ends the worker; the history stays in memory.
void closeHistory();
// How many times the file has been written since the process began.
std::uint64_t historyWrites();

// How a length of time reads on the page and in the log: "12 s",
// "4 min 12 s", "2 h 5 min".
std::string spokenDuration(std::chrono::system_clock::duration d);
// The local time of day, "03:12:40".
std::string clockTime(const Time& t);

// Empties the history (tests use it between cases).
void clearActivityHistory();

// What the engineer looks for: how many listen to the stream's mount, as
// the Icecast server's public status page (/status-json.xsl) tells it. The
// worker asks at most once per `every`, only while a stream runs; off the
// air it only looks, once per `idle`, whether one runs.
struct ListenerTiming {
  std::chrono::milliseconds every{30000};
  std::chrono::milliseconds timeout{5000};
  std::chrono::milliseconds idle{1000};
};
ListenerTiming& agentListenerTiming();
// The listener count of `mount` ("/live") in a status page; nullopt when
// the page does not list the mount or is not what is expected.
std::optional<std::int64_t> listenersOf(std::string_view statusJSON, std::string_view mount);
// Runs forever: asks the stream's server for its status page while on the
// air, and forgets the count when that fails or the stream ends.
void listenerLoop(const ListenerTiming& timing = agentListenerTiming()) EXCLUDES(mu);

// The recording as the page shows it: its settings (the state reply leaves
// them out), the folder they come to, and what the recorder last reported.
struct RecordingView {
  bool On = false;
  std::string Folder;  // as set; empty for the default
  std::string Path;    // the folder the files go to
  std::int64_t Days = 0;
  bool Active = false;  // a stream is being recorded
  std::uint64_t Bytes = 0;
  std::int64_t HeldHours = 0;
  std::string Paused;
  std::string Error;
};
void encode(json::Writer& w, const RecordingView& r);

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
  Time SilentSince;      // set only while a stream runs
  std::string SlowPath;  // see StreamActivity; empty off the air
  std::string System;    // "windows" or "linux": what the page advises when the agent is gone
  // The stream as the service handed it out ("icecast.example:8000/live",
  // "MP3 128 kbps 44.1 kHz stereo"), empty before the first fetch; never
  // the password. The chosen input. Listeners: -1 when unknown.
  std::string StreamAddress;
  std::string StreamFormat;
  std::string Input;
  std::int64_t Listeners = -1;
  std::vector<TitleEntry> Titles;
  std::vector<TitleEntry> Events;
  std::vector<TitleEntry> History;  // titles and events together, newest first
  Time AdBreakEnd;
  bool FfmpegFound = false;
  std::string FfmpegHelp;        // what to do when it was not found
  std::vector<std::string> Log;  // the last lines of encoder.log, oldest first
  RecordingView Recording;
};
void encode(json::Writer& w, const ActivityView& v);

// Builds the view. Takes mu itself for the copy of the live state, so the
// caller must not hold it; looks for ffmpeg and reads the log outside it.
ActivityView currentActivity() EXCLUDES(mu);

// What the page says when ffmpeg cannot be found: the platform's remedy.
std::string ffmpegHelp();

void activityHandler(const http::Request& req, http::Response& res);
// The level stream's reply: the current level as one Server-Sent Event, held
// for the next ones while a place is free (see kLevelStreams).
void eventsHandler(const http::Request& req, http::Response& res);

// The stream's meter hands each block's level here while liveLevelWatched():
// it becomes an event on every held level stream, written by the server's
// I/O thread. Takes mu for the live state that goes with the level.
void publishLiveLevel(double levelDb) EXCLUDES(mu);
// Whether a level stream is held now.
bool liveLevelWatched();
// The event the level stream carries for `levelDb` and the live state:
// {"streaming":…,"levelDb":…,"silent":…}, framed with its retry delay.
std::string levelEvent(double levelDb) REQUIRES(mu);
// How many level streams are held now.
std::size_t levelStreamsHeld();
// Forgets the last level (tests use it between cases).
void clearLiveLevel();

}  // namespace encoder
