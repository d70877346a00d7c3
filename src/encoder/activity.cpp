#include "encoder/activity.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/http_client.h"
#include "base/http_server.h"
#include "base/mutex.h"
#include "base/paths.h"
#include "encoder/config.h"
#include "encoder/log.h"
#include "encoder/recorder.h"
#include "encoder/tools.h"
#include "encoder/web.h"
#include "platform/files.h"
#include "platform/os.h"

namespace encoder {

namespace {

// Guards the history, its bookkeeping and the ad break end; never held with
// mu. Taken after fileMu when both are held.
Mutex historyMu;
std::deque<TitleEntry> history GUARDED_BY(historyMu);  // newest first
Time breakEnd GUARDED_BY(historyMu);
std::uint64_t changes GUARDED_BY(historyMu) = 0;  // counts the changes to history
std::uint64_t saved GUARDED_BY(historyMu) = 0;    // the count the file holds
bool writerStop GUARDED_BY(historyMu) = false;
CondVar historyChanged;

// One writer at a time: the worker, or a flush.
Mutex fileMu;
std::filesystem::path historyFile GUARDED_BY(fileMu);  // empty: no file (tests, before start-up)
bool writeFailing GUARDED_BY(fileMu) = false;          // the last write failed: logged once
std::uint64_t writes GUARDED_BY(fileMu) = 0;
std::thread writer;  // touched only by openHistory and closeHistory

// A history bigger than this is not ours: 200 entries of at most a few
// kilobytes each.
constexpr std::size_t kMaxHistoryFile = 4 * 1024 * 1024;
// The time an ad's title and the break it starts are noted apart, at most.
constexpr auto kSameBreak = std::chrono::seconds(2);

const char* kindName(const TitleEntry& t) { return t.Event ? "event" : t.Ad ? "ad" : "song"; }

void remember(TitleEntry entry) REQUIRES(historyMu) {
  history.push_front(std::move(entry));
  if (history.size() > kHistoryEntries) history.pop_back();
  ++changes;
  historyChanged.notify_all();
}

// One line per entry, oldest first: {"at":<ms since 1970>,"kind":"song","text":"..."}.
std::string historyText(const std::vector<TitleEntry>& newestFirst) {
  std::string text;
  for (auto it = newestFirst.rbegin(); it != newestFirst.rend(); ++it) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(it->At.at.time_since_epoch());
    json::Writer w;
    w.beginObject();
    w.key("at").integer(it->At.set ? ms.count() : 0);
    w.key("kind").string(kindName(*it));
    w.key("text").string(it->Text);
    w.endObject();
    text += w.str();
    text += '\n';
  }
  return text;
}

// Newest first; nullopt when any line is not an entry: a damaged file is
// not trusted in part.
std::optional<std::vector<TitleEntry>> parseHistory(std::string_view text) {
  std::vector<TitleEntry> entries;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // cut short
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    std::int64_t ms = -1;
    std::string kind, body;
    if (json::decode(line, {{"at", &ms}, {"kind", &kind}, {"text", &body}}, json::Extent::whole) !=
            json::Decoded::ok ||
        ms < 0 || (kind != "song" && kind != "ad" && kind != "event"))
      return std::nullopt;
    TitleEntry t;
    t.At = Time{std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)), ms != 0};
    t.Text = std::move(body);
    t.Ad = kind == "ad";
    t.Event = kind == "event";
    entries.push_back(std::move(t));
  }
  std::reverse(entries.begin(), entries.end());
  if (entries.size() > kHistoryEntries) entries.resize(kHistoryEntries);
  return entries;
}

void writeHistory() EXCLUDES(historyMu) {
  MutexLock file(fileMu);
  std::vector<TitleEntry> copy;
  std::uint64_t seq;
  {
    MutexLock hold(historyMu);
    if (historyFile.empty() || changes == saved) return;
    copy.assign(history.begin(), history.end());
    seq = changes;
  }
  std::filesystem::path tmp = historyFile;
  tmp += ".tmp";
  Error e = platform::writeFile(tmp, historyText(copy), 0600);
  if (!e) e = platform::renameReplace(tmp, historyFile);
  ++writes;
  if (e) {
    // Tried again at the next change; said once per run of failures.
    if (!writeFailing) logf("error: the history was not saved: %s", e.text());
    writeFailing = true;
    return;
  }
  writeFailing = false;
  MutexLock hold(historyMu);
  saved = seq;
}

void historyWorker(HistoryTiming timing) {
  for (;;) {
    {
      MutexLock hold(historyMu);
      historyChanged.wait(hold,
                          []() REQUIRES(historyMu) { return writerStop || changes != saved; });
      if (writerStop) return;
    }
    writeHistory();
    // The pause after a write is what bounds a flood to one write per gap.
    MutexLock hold(historyMu);
    if (historyChanged.wait_for(hold, timing.gap, []() REQUIRES(historyMu) { return writerStop; }))
      return;
  }
}

// The held level streams.
http::EventChannel& levelStreams() {
  // Never destroyed: a meter may still publish while the process exits.
  static http::EventChannel* channel = new http::EventChannel(kLevelStreams);
  return *channel;
}

// The last block's level, for a stream that starts between two blocks; taken
// after mu, never before it.
struct LastBlock {
  Mutex m;
  std::optional<double> levelDb GUARDED_BY(m);
  std::chrono::steady_clock::time_point at GUARDED_BY(m);
};
LastBlock lastBlock;
// A block's level older than this has been replaced by the reports.
constexpr auto kBlockFresh = std::chrono::seconds(1);

// The last listener count and the stream it was counted for.
Mutex listenersMu;
std::string listenersFor GUARDED_BY(listenersMu);
std::int64_t listeners GUARDED_BY(listenersMu) = -1;

std::string streamAddress(const Stream& s) {
  if (s.Host.empty()) return "";
  const std::string host = s.Host.find(':') != std::string::npos ? "[" + s.Host + "]" : s.Host;
  const std::string mount = !s.Mount.empty() && s.Mount.front() == '/' ? s.Mount : "/" + s.Mount;
  return host + ":" + std::to_string(s.Port) + mount;
}

// The path of a listen URL ("http://host:8000/live" gives "/live").
std::string_view urlPath(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  const std::size_t slash = url.find('/', scheme + 3);
  return slash == std::string_view::npos ? std::string_view{} : url.substr(slash);
}

}  // namespace

std::optional<std::int64_t> listenersOf(std::string_view statusJSON, std::string_view mount) {
  const std::string want =
      !mount.empty() && mount.front() == '/' ? std::string(mount) : "/" + std::string(mount);
  // Each source is an object with its listen URL and count, in an array or
  // alone: every object of the page is tried, and the one of the mount wins.
  for (std::size_t at = statusJSON.find('{'); at != std::string_view::npos;
       at = statusJSON.find('{', at + 1)) {
    std::string url;
    std::int64_t count = -1;
    if (json::decode(statusJSON.substr(at), {{"listenurl", &url}, {"listeners", &count}},
                     json::Extent::firstValue) != json::Decoded::ok)
      continue;
    if (count >= 0 && !url.empty() && urlPath(url) == want) return count;
  }
  return std::nullopt;
}

HistoryTiming& agentHistoryTiming() {
  static HistoryTiming timing;
  return timing;
}

ListenerTiming& agentListenerTiming() {
  static ListenerTiming timing;
  return timing;
}

void listenerLoop(const ListenerTiming& timing) {
  const http::Client client(timing.timeout);
  for (;;) {
    std::string address, url, mount;
    {
      MutexLock hold(mu);
      if (status.Streaming && !curStream.Host.empty()) {
        address = streamAddress(curStream);
        url = "http://" + address.substr(0, address.find('/')) + "/status-json.xsl";
        mount = curStream.Mount;
      }
    }
    std::int64_t count = -1;
    if (!url.empty()) {
      http::ClientRequest req;
      req.url = url;
      req.maxBody = 256 * 1024;
      http::ClientReply reply;
      if (!client.send(req, reply) && reply.status == 200 && !reply.bodyCut)
        count = listenersOf(reply.body, mount).value_or(-1);
    }
    {
      MutexLock hold(listenersMu);
      listenersFor = count >= 0 ? address : "";
      listeners = count;
    }
    std::this_thread::sleep_for(url.empty() ? timing.idle : timing.every);
  }
}

std::string levelEvent(double levelDb) {
  json::Writer w;
  w.beginObject();
  w.key("streaming").boolean(status.Streaming);
  // A block's level while a stream runs; else the last report's.
  w.key("levelDb").number(status.Streaming ? levelDb : status.LevelDB);
  w.key("silent").boolean(status.Silent);
  w.endObject();
  return "retry: " + std::to_string(kLevelRetry.count()) + "\ndata: " + w.str() + "\n\n";
}

void publishLiveLevel(double levelDb) {
  std::string event;
  {
    MutexLock hold(mu);
    event = levelEvent(levelDb);
    MutexLock block(lastBlock.m);
    lastBlock.levelDb = levelDb;
    lastBlock.at = std::chrono::steady_clock::now();
  }
  levelStreams().publish(std::move(event));
}

bool liveLevelWatched() { return levelStreams().held() > 0; }

std::size_t levelStreamsHeld() { return levelStreams().held(); }

void clearLiveLevel() {
  MutexLock hold(lastBlock.m);
  lastBlock.levelDb.reset();
}

void encode(json::Writer& w, const TitleEntry& t) {
  w.beginObject();
  w.key("at").time(t.At);
  w.key("text").string(t.Text);
  w.key("kind").string(kindName(t));
  w.endObject();
}

void noteTitle(Time at, std::string text, bool ad) {
  recordTitle(ad ? "Ad: " + text : text);
  MutexLock hold(historyMu);
  remember({at, std::move(text), ad});
}

void noteAdBreak(Time start, std::int64_t seconds) {
  constexpr std::int64_t kDay = 24 * 60 * 60;
  const std::int64_t length = std::clamp<std::int64_t>(seconds, 0, kDay);
  Time end{start.at + std::chrono::seconds(length), true};
  recordTitle("Ad break (" + spokenDuration(std::chrono::seconds(length)) + ")");
  MutexLock hold(historyMu);
  breakEnd = end;
  const bool afterAdTitle = !history.empty() && history.front().Ad &&
                            start.at - history.front().At.at < kSameBreak &&
                            history.front().At.at - start.at < kSameBreak;
  if (!afterAdTitle)
    remember({start, "Ad break (" + spokenDuration(std::chrono::seconds(length)) + ")", true});
}

namespace {

std::vector<TitleEntry> newest(bool events, std::size_t most) REQUIRES(historyMu) {
  std::vector<TitleEntry> found;
  for (const TitleEntry& t : history) {
    if (found.size() == most) break;
    if (t.Event == events) found.push_back(t);
  }
  return found;
}

}  // namespace

std::vector<TitleEntry> recentTitles() {
  MutexLock hold(historyMu);
  return newest(false, kRecentTitles);
}

void noteEvent(Time at, std::string text) {
  MutexLock hold(historyMu);
  remember({at, std::move(text), false, true});
}

std::vector<TitleEntry> recentEvents() {
  MutexLock hold(historyMu);
  return newest(true, kRecentEvents);
}

std::vector<TitleEntry> historyEntries() {
  MutexLock hold(historyMu);
  return {history.begin(), history.end()};
}

void openHistory(const std::filesystem::path& file, HistoryTiming timing) {
  // Opened again, the old file gets what it still lacks and its worker ends.
  if (writer.joinable()) closeHistory();
  std::optional<std::vector<TitleEntry>> loaded;
  // One far too big is not read into memory at all.
  std::error_code sizeError;
  const std::uintmax_t size = std::filesystem::file_size(file, sizeError);
  const bool exists = !sizeError;
  std::optional<std::string> text;
  if (exists && size <= kMaxHistoryFile) text = platform::readFile(file);
  if (text && text->size() <= kMaxHistoryFile) loaded = parseHistory(*text);
  if (exists && !loaded) logf("history: %s is damaged; starting a new one", pathToUtf8(file));
  {
    MutexLock hold(fileMu);
    historyFile = file;
  }
  {
    MutexLock hold(historyMu);
    const bool notedBefore = !history.empty();
    if (loaded) {
      for (TitleEntry& t : *loaded) {
        if (history.size() >= kHistoryEntries) break;
        history.push_back(std::move(t));
      }
    }
    // The file holds what was read; what was noted before is still to write.
    saved = notedBefore ? changes - 1 : changes;
    writerStop = false;
  }
  writer = std::thread(historyWorker, timing);
}

void flushHistory() { writeHistory(); }

void closeHistory() {
  {
    MutexLock hold(historyMu);
    writerStop = true;
  }
  historyChanged.notify_all();
  if (writer.joinable()) writer.join();
  writeHistory();
  MutexLock hold(fileMu);
  historyFile.clear();
}

std::uint64_t historyWrites() {
  MutexLock hold(fileMu);
  return writes;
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
  history.clear();
  breakEnd = Time{};
  ++changes;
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
  w.key("slowPath").string(v.SlowPath);
  w.key("system").string(v.System);
  w.key("streamAddress").string(v.StreamAddress);
  w.key("streamFormat").string(v.StreamFormat);
  w.key("input").string(v.Input);
  if (v.Listeners >= 0)
    w.key("listeners").integer(v.Listeners);
  else
    w.key("listeners").null();
  w.key("titles").beginArray();
  for (const TitleEntry& t : v.Titles) encode(w, t);
  w.endArray();
  w.key("events").beginArray();
  for (const TitleEntry& t : v.Events) encode(w, t);
  w.endArray();
  w.key("history").beginArray();
  for (const TitleEntry& t : v.History) encode(w, t);
  w.endArray();
  w.key("adBreakEnd").time(v.AdBreakEnd);
  w.key("ffmpegFound").boolean(v.FfmpegFound);
  w.key("ffmpegHelp").string(v.FfmpegHelp);
  w.key("log").beginArray();
  for (const std::string& line : v.Log) w.string(line);
  w.endArray();
  w.key("recording");
  encode(w, v.Recording);
  w.endObject();
}

void encode(json::Writer& w, const RecordingView& r) {
  w.beginObject();
  w.key("on").boolean(r.On);
  w.key("folder").string(r.Folder);
  w.key("path").string(r.Path);
  w.key("days").integer(r.Days);
  w.key("active").boolean(r.Active);
  w.key("bytes").unsignedInteger(r.Bytes);
  w.key("heldHours").integer(r.HeldHours);
  w.key("paused").string(r.Paused);
  w.key("error").string(r.Error);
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
  bool streaming = false;
  Config recordCfg;
  {
    MutexLock hold(mu);
    if (status.Streaming) v.OnAirSince = activity.LiveSince;
    v.Reconnects = activity.Reconnects;
    v.BytesRelayed =
        activity.LiveBytesRelayed ? activity.LiveBytesRelayed() : activity.BytesRelayed;
    v.NextRetry = activity.NextRetry;
    v.Attempt = activity.Attempt;
    v.LinkError = activity.LinkError;
    v.LinkErrorAt = activity.LinkErrorAt;
    v.OffAirSince = status.Streaming && activity.LiveSince.set ? Time{} : activity.OffAirSince;
    v.Connecting = activity.Connecting;
    if (status.Streaming) v.SilentSince = activity.SilentSince;
    if (status.Streaming) v.SlowPath = activity.SlowPath;
    v.StreamAddress = streamAddress(curStream);
    // As the stream session encodes it: resampled to 44.1 kHz, two channels.
    if (!v.StreamAddress.empty() && curStream.Bitrate > 0)
      v.StreamFormat = "MP3 " + std::to_string(curStream.Bitrate) + " kbps 44.1 kHz stereo";
    v.Input = cfg.Device;
    streaming = status.Streaming;
    recordCfg.Record = cfg.Record;
    recordCfg.RecordFolder = cfg.RecordFolder;
    recordCfg.RecordDays = cfg.RecordDays;
  }
  v.Recording.On = recordCfg.Record;
  v.Recording.Folder = recordCfg.RecordFolder;
  v.Recording.Days = recordCfg.RecordDays;
  // The music folder is the platform's answer (a file read on Linux): out of mu.
  const std::filesystem::path folder = recordingFolder(recordCfg);
  v.Recording.Path = pathToUtf8(folder);
  // A recorder's figures hold for its folder only: one started before the
  // folder was changed says nothing of the new one.
  if (std::optional<RecordingState> r = shownRecording(); r && r->Folder == v.Recording.Path) {
    v.Recording.Active = r->Active;
    v.Recording.Bytes = r->Bytes;
    v.Recording.HeldHours = r->HeldHours;
    v.Recording.Paused = r->Active ? r->Paused : "";
    v.Recording.Error = r->Error;
  }
  {
    MutexLock hold(listenersMu);
    // A count belongs to the stream it was asked for.
    if (streaming && !listenersFor.empty() && listenersFor == v.StreamAddress)
      v.Listeners = listeners;
  }
  // The suffix tells the two kinds of computer apart, as in ffmpegHelp.
  v.System = std::string_view(platform::executableSuffix()).empty() ? "linux" : "windows";
  {
    MutexLock hold(historyMu);
    v.Titles = newest(false, kRecentTitles);
    v.Events = newest(true, kRecentEvents);
    v.History.assign(history.begin(), history.end());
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

void eventsHandler(const http::Request&, http::Response& res) {
  res.hold = levelStreams().reserve();
  {
    MutexLock hold(mu);
    double levelDb = status.LevelDB;
    {
      MutexLock block(lastBlock.m);
      if (lastBlock.levelDb && std::chrono::steady_clock::now() - lastBlock.at < kBlockFresh)
        levelDb = *lastBlock.levelDb;
    }
    res.body = levelEvent(levelDb);
  }
  res.status = 200;
  res.headers.set("Content-Type", "text/event-stream");
  res.headers.set("Cache-Control", "no-store");
  res.headers.set("X-Content-Type-Options", "nosniff");
  // Every place taken: this one has its level and goes, and the browser
  // comes back after the event's retry delay.
  if (!res.hold) res.headers.set("Connection", "close");
}

}  // namespace encoder
