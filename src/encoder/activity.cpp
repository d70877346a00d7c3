#include "encoder/activity.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/mutex.h"
#include "encoder/config.h"
#include "encoder/log.h"
#include "encoder/tools.h"
#include "encoder/web.h"
#include "platform/os.h"

namespace encoder {

namespace {

// Guards the title history and the ad break end; never held with mu.
Mutex historyMu;
std::deque<TitleEntry> titles GUARDED_BY(historyMu);  // newest first
std::deque<TitleEntry> events GUARDED_BY(historyMu);  // newest first
Time breakEnd GUARDED_BY(historyMu);

// The live level; never held with mu.
struct LiveLevel {
  Mutex m;
  CondVar changed;
  std::uint64_t seq GUARDED_BY(m) = 0;  // counts the levels published
  double levelDb GUARDED_BY(m) = 0;
  std::chrono::steady_clock::time_point watched GUARDED_BY(m){};  // the last events request
  int waiting GUARDED_BY(m) = 0;
};
LiveLevel live;

}  // namespace

void publishLiveLevel(double levelDb) {
  {
    MutexLock hold(live.m);
    live.levelDb = levelDb;
    ++live.seq;
  }
  live.changed.notify_all();
}

bool liveLevelWatched(std::chrono::milliseconds watchedFor) {
  MutexLock hold(live.m);
  return live.watched != std::chrono::steady_clock::time_point{} &&
         std::chrono::steady_clock::now() - live.watched < watchedFor;
}

int eventsWaiting() {
  MutexLock hold(live.m);
  return live.waiting;
}

void clearLiveLevel() {
  MutexLock hold(live.m);
  live.levelDb = 0;
  live.watched = {};
}

void encode(json::Writer& w, const TitleEntry& t) {
  w.beginObject();
  w.key("at").time(t.At);
  w.key("text").string(t.Text);
  w.key("kind").string(t.Event ? "event" : t.Ad ? "ad" : "song");
  w.endObject();
}

void noteTitle(Time at, std::string text, bool ad) {
  MutexLock hold(historyMu);
  titles.push_front({at, std::move(text), ad});
  if (titles.size() > kRecentTitles) titles.pop_back();
}

void noteAdBreak(Time start, std::int64_t seconds) {
  constexpr std::int64_t kDay = 24 * 60 * 60;
  Time end{start.at + std::chrono::seconds(std::clamp<std::int64_t>(seconds, 0, kDay)), true};
  MutexLock hold(historyMu);
  breakEnd = end;
}

std::vector<TitleEntry> recentTitles() {
  MutexLock hold(historyMu);
  return {titles.begin(), titles.end()};
}

void noteEvent(Time at, std::string text) {
  MutexLock hold(historyMu);
  events.push_front({at, std::move(text), false, true});
  if (events.size() > kRecentEvents) events.pop_back();
}

std::vector<TitleEntry> recentEvents() {
  MutexLock hold(historyMu);
  return {events.begin(), events.end()};
}

std::string spokenDuration(std::chrono::system_clock::duration d) {
  const auto s =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count());
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
  return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
}

std::string clockTime(const Time& t) {
  // The log's stamp is "yyyy/mm/dd hh:mm:ss" in local time.
  return logStamp(t.at).substr(11);
}

void clearActivityHistory() {
  MutexLock hold(historyMu);
  titles.clear();
  events.clear();
  breakEnd = Time{};
}

void encode(json::Writer& w, const ActivityView& v) {
  w.beginObject();
  w.key("onAirSince").time(v.OnAirSince);
  w.key("reconnects").integer(v.Reconnects);
  w.key("bytesRelayed").unsignedInteger(v.BytesRelayed);
  w.key("nextRetry").time(v.NextRetry);
  w.key("attempt").integer(v.Attempt);
  w.key("linkError").string(v.LinkError);
  w.key("linkErrorAt").time(v.LinkErrorAt);
  w.key("offAirSince").time(v.OffAirSince);
  w.key("connecting").boolean(v.Connecting);
  w.key("silentSince").time(v.SilentSince);
  w.key("system").string(v.System);
  w.key("titles").beginArray();
  for (const TitleEntry& t : v.Titles) encode(w, t);
  w.endArray();
  w.key("events").beginArray();
  for (const TitleEntry& t : v.Events) encode(w, t);
  w.endArray();
  w.key("adBreakEnd").time(v.AdBreakEnd);
  w.key("ffmpegFound").boolean(v.FfmpegFound);
  w.key("ffmpegHelp").string(v.FfmpegHelp);
  w.key("log").beginArray();
  for (const std::string& line : v.Log) w.string(line);
  w.endArray();
  w.endObject();
}

std::string ffmpegHelp() {
  // The suffix tells the two kinds of computer apart: on Windows the program
  // ships beside the agent, elsewhere it comes from the system's packages.
  if (std::string_view(platform::executableSuffix()).empty())
    return "The audio engine, ffmpeg, was not found. Install the ffmpeg package "
           "(sudo apt install ffmpeg).";
  return "The audio engine, ffmpeg, was not found. Put ffmpeg.exe beside lumivane-encoder.exe.";
}

ActivityView currentActivity() {
  ActivityView v;
  {
    MutexLock hold(mu);
    if (status.Streaming) v.OnAirSince = activity.LiveSince;
    v.Reconnects = activity.Reconnects;
    v.BytesRelayed = activity.BytesRelayed;
    v.NextRetry = activity.NextRetry;
    v.Attempt = activity.Attempt;
    v.LinkError = activity.LinkError;
    v.LinkErrorAt = activity.LinkErrorAt;
    v.OffAirSince = status.Streaming && activity.LiveSince.set ? Time{} : activity.OffAirSince;
    v.Connecting = activity.Connecting;
    if (status.Streaming) v.SilentSince = activity.SilentSince;
  }
  // The suffix tells the two kinds of computer apart, as in ffmpegHelp.
  v.System = std::string_view(platform::executableSuffix()).empty() ? "linux" : "windows";
  {
    MutexLock hold(historyMu);
    v.Titles.assign(titles.begin(), titles.end());
    v.Events.assign(events.begin(), events.end());
    v.AdBreakEnd = breakEnd;
  }
  // Without it in any of the places looked at, the search hands back the
  // bare name for the system to find, which then fails.
  v.FfmpegFound = ffmpegPath() != std::string("ffmpeg") + platform::executableSuffix();
  if (!v.FfmpegFound) v.FfmpegHelp = ffmpegHelp();
  // The log holds no token or password by design, so its tail is shown as is.
  v.Log = logTail(kLogTailLines, kLogTailBytes);
  return v;
}

void activityHandler(const http::Request&, http::Response& res) {
  writeJSON(res, 200, currentActivity());
}

void eventsHandler(const http::Request& req, http::Response& res) {
  serveEvents(req, res, EventsTiming{});
}

void serveEvents(const http::Request&, http::Response& res, const EventsTiming& timing) {
  bool waited = false;
  bool fresh = false;
  double liveDb = 0;
  {
    MutexLock hold(live.m);
    live.watched = std::chrono::steady_clock::now();
    if (live.waiting < timing.waiters) {
      waited = true;
      ++live.waiting;
      const std::uint64_t seen = live.seq;
      fresh = live.changed.wait_for(hold, timing.wait,
                                    [&]() REQUIRES(live.m) { return live.seq != seen; });
      --live.waiting;
      liveDb = live.levelDb;
    }
  }
  json::Writer w;
  {
    MutexLock hold(mu);
    w.beginObject();
    w.key("streaming").boolean(status.Streaming);
    // A block's level while one came; else the last report's (none came: no
    // stream, or too many waiting).
    w.key("levelDb").number(fresh && status.Streaming ? liveDb : status.LevelDB);
    w.key("silent").boolean(status.Silent);
    w.endObject();
  }
  res.status = 200;
  res.headers.set("Content-Type", "text/event-stream");
  res.headers.set("Cache-Control", "no-store");
  res.headers.set("X-Content-Type-Options", "nosniff");
  const auto retry = waited ? std::chrono::milliseconds(0) : timing.busyRetry;
  res.body = "retry: " + std::to_string(retry.count()) + "\ndata: " + w.str() + "\n\n";
}

}  // namespace encoder
