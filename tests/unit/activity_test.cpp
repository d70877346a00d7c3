/*
 * Checks what the program remembers and reports of its activity: titles, events and ad breaks,
 * their history file, the activity reply, the end of the log and the level stream. A test notes
 * entries through the note functions or sets status, activity, curStream and cfg under mu, then
 * reads the result through currentActivity, the history functions or a request given straight to a
 * handler. That state is shared by the whole process, so the fixture resets it around each test
 * and keeps the files in a temporary folder.
 */
#include "encoder/activity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/paths.h"
#include "encoder/config.h"
#include "encoder/log.h"
#include "encoder/web.h"
#include "platform/files.h"
#include "platform/os.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace encoder {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Seconds since the system clock's epoch, with the flag that marks the time as set. A plain Time{}
// leaves it unset and is written as 0001-01-01T00:00:00Z, which the tests below use where a fixed
// text is wanted.
Time at(std::int64_t seconds) {
  return Time{std::chrono::system_clock::time_point(std::chrono::seconds(seconds)), true};
}

// One level stream request, as the route gets it.
http::Response askForEvents() {
  http::Request req;
  req.method = "GET";
  req.target = req.path = "/api/events";
  http::Response res;
  eventsHandler(req, res);
  return res;
}

class ActivityTest : public ::testing::Test {
 protected:
  // Clearing the live level makes the level stream fall back on the report's level, which the idle
  // cases below expect. curStream and cfg are reset in TearDown instead, so a test that changes
  // them relies on that to leave nothing to the next.
  void SetUp() override {
    clearActivityHistory();
    clearLiveLevel();
    MutexLock hold(mu);
    status = Status{};
    activity = StreamActivity{};
  }
  // The history and the log are closed here because tmp is destroyed after TearDown, and Windows
  // does not remove a file that is still open without sharing its deletion.
  void TearDown() override {
    closeHistory();
    closeLog();
    clearActivityHistory();
    MutexLock hold(mu);
    curStream = Stream{};
    cfg = Config{};
  }
  // Calls the routes directly, with no socket or server in between. The target and the path are
  // the same because these requests carry no query.
  http::Response get(const std::string& method, const std::string& path) {
    http::Request req;
    req.method = method;
    req.target = req.path = path;
    req.host = "127.0.0.1:8767";
    http::Response res;
    handler(req, res);
    return res;
  }
  void writeLog(const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // openLog sees the file. Binary mode keeps line feeds as one byte on Windows too, which the
    // byte bounds of the log tail cases count on.
    std::ofstream(tmp / "encoder.log", std::ios::binary) << text;
    openLog(tmp / "encoder.log");
  }

  testing_support::TempDir tmp;
  http::Handler handler = routes();
};

TEST_F(ActivityTest, KeepsTheLastTenTitlesNewestFirstWithTheirKind) {
  // Titles 4, 8 and 12 are ads. Of the twelve, 12 down to 3 remain, so the newest is an ad and the
  // one behind it, 11, is a song.
  for (int i = 1; i <= 12; ++i) noteTitle(at(i), "Title " + std::to_string(i), i % 4 == 0);
  std::vector<TitleEntry> kept = recentTitles();
  ASSERT_EQ(kept.size(), kRecentTitles);
  EXPECT_EQ(kept.front().Text, "Title 12");
  EXPECT_TRUE(kept.front().Ad);
  EXPECT_EQ(kept.back().Text, "Title 3");
  EXPECT_FALSE(kept[1].Ad);
  EXPECT_EQ(json::toJSON(TitleEntry{Time{}, "<Ad> & more", true}),
            R"({"at":"0001-01-01T00:00:00Z","text":"\u003cAd\u003e \u0026 more","kind":"ad"})");
}

TEST_F(ActivityTest, EventsAreKeptApartFromTitlesNewestFirstAndBounded) {
  noteTitle(at(1), "Song", false);
  // Three more than fit, so events 1 to 3 drop out and 4 is the oldest left.
  for (std::size_t i = 1; i <= kRecentEvents + 3; ++i)
    noteEvent(at(10 + i), "Event " + std::to_string(i));
  std::vector<TitleEntry> events = recentEvents();
  ASSERT_EQ(events.size(), kRecentEvents);
  EXPECT_EQ(events.front().Text, "Event " + std::to_string(kRecentEvents + 3));
  EXPECT_EQ(events.back().Text, "Event 4");
  EXPECT_EQ(recentTitles().size(), 1u) << "events never push titles out";
  EXPECT_EQ(json::toJSON(events.front()).find("\"kind\":\"event\"") != std::string::npos, true);
}

TEST_F(ActivityTest, DurationsAndTimesOfDayAsTheOperatorReadsThem) {
  // At most two units are given: 252 s is 4 * 60 + 12, while 7500 s is 2 h and 300 s, or 5 min.
  // From an hour on the seconds are dropped, and a negative length reads as zero.
  const std::pair<std::chrono::seconds, const char*> cases[] = {
      {0s, "0 s"},          {59s, "59 s"},          {60s, "1 min 0 s"},
      {252s, "4 min 12 s"}, {3599s, "59 min 59 s"}, {3600s, "1 h 0 min"},
      {7500s, "2 h 5 min"}, {-5s, "0 s"},
  };
  for (auto [d, want] : cases) EXPECT_EQ(spokenDuration(d), want) << d.count();
  const Time t = Time::now();
  // The first 11 characters of a log stamp are the date and a space; the eight that follow are the
  // time of day.
  EXPECT_EQ(clockTime(t), logStamp(t.at).substr(11));
  EXPECT_EQ(clockTime(t).size(), 8u);
}

TEST_F(ActivityTest, OffAirSinceAndSilenceAsTheSupervisorRecordsThem) {
  {
    MutexLock hold(mu);
    activity.OffAirSince = at(100);
    activity.Connecting = true;
    activity.SilentSince = at(200);
  }
  // The off-air time and the connecting flag show without a stream, while the silence stays hidden
  // until status.Streaming is set. The recorded time itself is kept, as the second look shows.
  ActivityView off = currentActivity();
  EXPECT_EQ(off.OffAirSince, at(100));
  EXPECT_TRUE(off.Connecting);
  EXPECT_FALSE(off.SilentSince.set) << "no dead air without a stream";
  {
    MutexLock hold(mu);
    status.Streaming = true;
  }
  EXPECT_EQ(currentActivity().SilentSince, at(200));
}

TEST_F(ActivityTest, AnAdBreakEndsItsLengthAfterItsStartAndAtMostADayLater) {
  // 1000 + 120 gives 1120. Zero and negative lengths end at the start, and INT64_MAX is cut to
  // 86400 s before it can overflow the sum.
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {120, 1120}, {0, 1000}, {-5, 1000}, {INT64_MAX, 1000 + 86400}};
  for (auto [seconds, end] : cases) {
    noteAdBreak(at(1000), seconds);
    EXPECT_EQ(currentActivity().AdBreakEnd, at(end)) << seconds;
  }
}

TEST_F(ActivityTest, OnAirOnlyWhileStreamingAndTheRestAsTheStreamReportsIt) {
  {
    MutexLock hold(mu);
    // Filled by position: on air since, reconnects, bytes relayed, next retry, attempt, link error
    // and its time. A member put in between would shift the values behind it.
    activity =
        StreamActivity{at(500), 3, 4096, at(900), 2, "can't reach Lumivane (refused)", at(800)};
  }
  ActivityView off = currentActivity();
  EXPECT_FALSE(off.OnAirSince.set) << "a stream that ended is not on the air";
  EXPECT_EQ(off.NextRetry, at(900));
  EXPECT_EQ(off.Attempt, 2);
  EXPECT_EQ(off.Reconnects, 3);
  EXPECT_EQ(off.LinkError, "can't reach Lumivane (refused)");
  EXPECT_EQ(off.LinkErrorAt, at(800));
  {
    MutexLock hold(mu);
    status.Streaming = true;
  }
  EXPECT_EQ(currentActivity().OnAirSince, at(500));
}

// What a restart sees: the history as it was, texts, kinds and times.
std::vector<std::string> described(const std::vector<TitleEntry>& entries) {
  std::vector<std::string> out;
  for (const TitleEntry& t : entries) out.push_back(json::toJSON(t));
  return out;
}

// Each entry ends in a line feed, so this counts entries; a file that cannot be read counts as 0.
std::size_t linesIn(const std::filesystem::path& file) {
  std::string text = platform::readFile(file).value_or("");
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A gap longer than any test runs. After its first write the worker stays quiet, so that later
// writes happen just where a test flushes or closes, and their number can be checked.
constexpr HistoryTiming kSlowWrites{.gap = std::chrono::minutes(10)};

TEST_F(ActivityTest, TheHistorySurvivesARestartAsItWas) {
  const auto file = tmp / "history.jsonl";
  // Five entries are written and the memory cleared as a restart would do. An entry noted before
  // the file is opened again must be joined with the five read from it: it stays in front, and the
  // closing write holds all six. The title with quotes, a dash outside ASCII and a line feed
  // checks that an entry still takes one line.
  openHistory(file, kSlowWrites);
  const Time now = Time::now();
  noteTitle(now, "Queen — Under \"Pressure\"\n", false);
  noteTitle(now, "Jingle <ad>", true);
  noteEvent(now, "Off the air: can't reach the stream server");
  noteAdBreak(at(5000), 90);
  noteEvent(Time{}, "unset time");
  const std::vector<std::string> before = described(historyEntries());
  ASSERT_EQ(before.size(), 5u);
  closeHistory();

  clearActivityHistory();  // the process ends
  noteEvent(at(9000), "started");
  openHistory(file, kSlowWrites);
  std::vector<std::string> after = described(historyEntries());
  ASSERT_EQ(after.size(), 6u);
  EXPECT_EQ(after.front(), json::toJSON(TitleEntry{at(9000), "started", false, true}))
      << "what was noted at start stays newest";
  after.erase(after.begin());
  // Times keep their milliseconds; the file's times are whole milliseconds.
  for (std::string& a : after) a = a.substr(a.find("\"text\""));
  std::vector<std::string> want = before;
  for (std::string& b : want) b = b.substr(b.find("\"text\""));
  EXPECT_EQ(after, want);
  // The song, the jingle and the ad break. The break starts at 5000 s, far from the jingle's time,
  // so it has an entry of its own.
  EXPECT_EQ(recentTitles().size(), 3u) << "titles and the ad break come back as titles";
  closeHistory();
  EXPECT_EQ(linesIn(file), 6u) << "what was noted before the file was read is written";
}

TEST_F(ActivityTest, TheHistoryKeepsTheLastTwoHundredInMemoryAndOnDisk) {
  const auto file = tmp / "history.jsonl";
  openHistory(file, kSlowWrites);
  // 250 titles for 200 places, so 250 down to 51 stay. The second half writes E1 to E300, oldest
  // first as in the file, and expects E300 down to E101 back.
  for (std::size_t i = 1; i <= kHistoryEntries + 50; ++i)
    noteTitle(at(static_cast<std::int64_t>(i)), "Title " + std::to_string(i), false);
  std::vector<TitleEntry> kept = historyEntries();
  ASSERT_EQ(kept.size(), kHistoryEntries);
  EXPECT_EQ(kept.front().Text, "Title 250");
  EXPECT_EQ(kept.back().Text, "Title 51");
  EXPECT_EQ(recentTitles().size(), kRecentTitles) << "the reply's titles stay few";
  closeHistory();
  EXPECT_EQ(linesIn(file), kHistoryEntries);

  // A longer file (an older build, an edit) is read up to the bound: its newest.
  std::string longer;
  for (int i = 1; i <= 300; ++i)
    longer += "{\"at\":" + std::to_string(i * 1000) + ",\"kind\":\"event\",\"text\":\"E" +
              std::to_string(i) + "\"}\n";
  // writeFile returns an error that is true on failure, hence ASSERT_FALSE for a write that
  // worked.
  ASSERT_FALSE(platform::writeFile(file, longer, 0600));
  clearActivityHistory();
  openHistory(file, kSlowWrites);
  kept = historyEntries();
  ASSERT_EQ(kept.size(), kHistoryEntries);
  EXPECT_EQ(kept.front().Text, "E300");
  EXPECT_EQ(kept.back().Text, "E101");
}

TEST_F(ActivityTest, ADamagedHistoryIsIgnoredAndReplacedAtTheNextChange) {
  // A good line in front of a bad one shows that the whole file is given up: the entry "Kept" must
  // not come back.
  const std::string good = "{\"at\":1000,\"kind\":\"song\",\"text\":\"Kept\"}\n";
  std::string bigButWellFormed;
  // 200 lines of 25 KiB come to about 5 MB. The count of lines is within the bound and each one is
  // well formed, so size alone makes this file count as damaged.
  for (int i = 0; i < 200; ++i)
    bigButWellFormed +=
        "{\"at\":1000,\"kind\":\"song\",\"text\":\"" + std::string(25 * 1024, 'x') + "\"}\n";
  // A last line without its line feed counts as cut short even when its JSON is whole. Whoever
  // changes the writer must therefore end the final entry with one too.
  const std::pair<const char*, std::string> cases[] = {
      {"not JSON",
       "\x7f"
       "ELF\x01\x02 garbage"},
      {"the last line cut short", good + "{\"at\":2000,\"kind\":\"so"},
      {"no final newline", good + "{\"at\":2000,\"kind\":\"song\",\"text\":\"x\"}"},
      {"an unknown kind", good + "{\"at\":2000,\"kind\":\"tune\",\"text\":\"x\"}\n"},
      {"a time of another type", "{\"at\":\"yesterday\",\"kind\":\"song\",\"text\":\"x\"}\n"},
      {"a negative time", "{\"at\":-5,\"kind\":\"song\",\"text\":\"x\"}\n"},
      {"an array", "[1,2,3]\n"},
      {"an empty line", good + "\n"},
      {"far too big, though well formed", bigButWellFormed},
  };
  const auto file = tmp / "history.jsonl";
  // The log has to be open before the first case, since the damage messages are counted in it at
  // the end.
  writeLog("");
  for (const auto& [name, text] : cases) {
    // Entries in memory are merged with those of the file on opening, so the one noted in the case
    // before would otherwise turn up in this one.
    clearActivityHistory();
    ASSERT_FALSE(platform::writeFile(file, text, 0600));
    openHistory(file, kSlowWrites);
    EXPECT_TRUE(historyEntries().empty()) << name;
    noteEvent(at(3000), "started");
    closeHistory();
    // Only the new entry is left in the file. Its time is in milliseconds: 3000 s is written as
    // 3000000.
    EXPECT_EQ(platform::readFile(file).value_or(""),
              "{\"at\":3000000,\"kind\":\"event\",\"text\":\"started\"}\n")
        << name;
  }

  // Neither a missing file nor an empty one is damage.
  for (bool exists : {false, true}) {
    std::filesystem::remove(file);
    if (exists) {
      ASSERT_FALSE(platform::writeFile(file, "", 0600));
    }
    clearActivityHistory();
    openHistory(file, kSlowWrites);
    EXPECT_TRUE(historyEntries().empty());
    closeHistory();
  }
  // One message for each damaged case. The two rounds with a missing and an empty file come before
  // the count, so a message from either would make it too high.
  std::size_t told = 0;
  for (const std::string& line : logTail(100, 64 * 1024))
    if (line.find("history.jsonl is damaged; starting a new one") != std::string::npos) ++told;
  EXPECT_EQ(told, std::size(cases)) << "each damaged file is logged, a missing or empty one not";
}

TEST_F(ActivityTest, AFloodOfTitlesCostsOneWritePerGap) {
  const auto file = tmp / "history.jsonl";
  openHistory(file, kSlowWrites);
  // Taken as a base, because the checks below are about the writes added from here on and not
  // about the counter's value.
  const std::uint64_t start = historyWrites();
  EXPECT_EQ(linesIn(file), 0u) << "nothing to write yet";
  noteTitle(at(1), "First", false);
  ASSERT_TRUE(testing_support::eventually([&] { return historyWrites() == start + 1; }));
  EXPECT_EQ(linesIn(file), 1u) << "the first change is written at once";
  for (int i = 0; i < 500; ++i) noteTitle(at(2 + i), "Flood " + std::to_string(i), false);
  // The worker waits out its gap (ten minutes here): the flood is still
  // unwritten, and a stop writes it in one go.
  EXPECT_EQ(historyWrites(), start + 1);
  // The flush writes the 500 waiting titles at once, cut to the newest 200. The second flush and
  // the close find nothing changed, so the count stays at start + 2.
  flushHistory();
  EXPECT_EQ(historyWrites(), start + 2);
  EXPECT_EQ(linesIn(file), kHistoryEntries);
  flushHistory();
  closeHistory();
  EXPECT_EQ(historyWrites(), start + 2) << "nothing new, nothing written";

  // With a short gap the worker itself catches up after the flood.
  openHistory(file, HistoryTiming{.gap = std::chrono::milliseconds(20)});
  for (int i = 0; i < 50; ++i) noteEvent(at(1000 + i), "Later " + std::to_string(i));
  ASSERT_TRUE(testing_support::eventually(
      [&] { return platform::readFile(file).value_or("").find("Later 49") != std::string::npos; }));
}

TEST_F(ActivityTest, AnAdBreakOnItsOwnIsInTheHistoryAndAnAdTitleStandsForItsBreak) {
  // The break that starts with the ad title at 100 adds no entry, or the same ad would be listed
  // twice. The one at 500 has no title and gets one made from its length, 120 s as "2 min 0 s".
  noteTitle(at(100), "Commercial", true);
  noteAdBreak(at(100), 30);   // the ad's own break
  noteAdBreak(at(500), 120);  // reported alone, through /adbreak
  EXPECT_THAT(described(historyEntries()),
              ElementsAre(json::toJSON(TitleEntry{at(500), "Ad break (2 min 0 s)", true}),
                          json::toJSON(TitleEntry{at(100), "Commercial", true})));
}

TEST_F(ActivityTest, TheStreamAsTheEngineerReadsItWithoutItsPassword) {
  EXPECT_EQ(currentActivity().StreamAddress, "") << "before the first fetch";
  {
    MutexLock hold(mu);
    curStream = Stream{.Station = "Demo FM",
                       .Enabled = true,
                       .Host = "icecast.example",
                       .Port = 8000,
                       .Mount = "live",
                       .User = "source",
                       .Password = "hunter2",
                       .Bitrate = 128};
    cfg.Device = "Studio tone";
  }
  ActivityView v = currentActivity();
  EXPECT_EQ(v.StreamAddress, "icecast.example:8000/live");
  EXPECT_EQ(v.StreamFormat, "MP3 128 kbps 44.1 kHz stereo");
  EXPECT_EQ(v.Input, "Studio tone");
  EXPECT_EQ(v.Listeners, -1) << "not asked yet";
  // The whole reply is searched for the password, so that it is caught in whatever member it might
  // appear. The unknown count, -1 in the view, must be null here, or a page could show it as a
  // number.
  std::string reply = get("GET", "/api/activity").body;
  EXPECT_EQ(reply.find("hunter2"), std::string::npos);
  EXPECT_NE(reply.find("\"listeners\":null"), std::string::npos);
  {
    MutexLock hold(mu);
    // An IPv6 address needs brackets, or its colons would run into the port. The mount has its
    // slash this time and the address must still hold just one.
    curStream.Host = "::1";
    curStream.Mount = "/live";
  }
  EXPECT_EQ(currentActivity().StreamAddress, "[::1]:8000/live");
}

TEST_F(ActivityTest, TheListenersOfTheMountFromTheServersStatusPage) {
  // The pages differ in the order of count and address, and in having one source or a list. In the
  // second, a nested object follows the first source's members, so a search that stops at the
  // first closing brace would split that source wrongly.
  const std::string one =
      R"({"icestats":{"admin":"a","source":{"listeners":3,"listenurl":"http://h:8000/live"}}})";
  const std::string two =
      R"({"icestats":{"source":[{"listenurl":"http://h:8000/other","listeners":9,)"
      R"("audio_info":{"bitrate":"128"}},{"genre":"x","listeners":4,"listenurl":"http://h:8000/live"}]}})";
  struct Case {
    const char* name;
    std::string page, mount;
    std::optional<std::int64_t> want;
  } const cases[] = {
      {"one source", one, "/live", 3},
      {"a mount named without its slash", one, "live", 3},
      {"the mount among others", two, "/live", 4},
      {"the other mount", two, "/other", 9},
      {"a mount not listed", two, "/night", std::nullopt},
      {"a prefix is not the mount", one, "/li", std::nullopt},
      {"no sources", R"({"icestats":{"admin":"a"}})", "/live", std::nullopt},
      {"not JSON", "<html>404</html>", "/live", std::nullopt},
      {"a count of another type", R"({"listeners":"3","listenurl":"http://h/live"})", "/live",
       std::nullopt},
      {"empty", "", "/live", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(listenersOf(c.page, c.mount), c.want) << c.name;
}

TEST_F(ActivityTest, TheReplyHasEveryMemberInOrder) {
  writeLog("one\n");
  noteTitle(Time{}, "Song", false);
  noteEvent(Time{}, "On the air");
  // The executable suffix is empty on Linux and not on Windows, which tells the expected name
  // without a build switch.
  const std::string system =
      std::string(platform::executableSuffix()).empty() ? "linux" : "windows";
  auto res = get("GET", "/api/activity");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
  const std::string never = "\"0001-01-01T00:00:00Z\"";
  // Whether ffmpeg is found depends on the machine, so this value and the remedy come from
  // currentActivity; the check is then on their place in the reply. The folder and the days are
  // taken from the settings for the same reason.
  std::string found = currentActivity().FfmpegFound ? "true" : "false";
  std::string help = currentActivity().FfmpegHelp;
  Config settings;
  {
    MutexLock hold(mu);
    settings = cfg;
  }
  // Compared as one string, so a member that is added, renamed or moved fails here. Titles and
  // events are listed apart, and the history holds both with the newest first.
  EXPECT_EQ(res.body,
            "{\"onAirSince\":" + never + ",\"reconnects\":0,\"bytesRelayed\":0,\"nextRetry\":" +
                never + ",\"attempt\":0,\"linkError\":\"\",\"linkErrorAt\":" + never +
                ",\"offAirSince\":" + never + ",\"connecting\":false,\"silentSince\":" + never +
                ",\"slowPath\":\"\",\"system\":\"" + system +
                "\",\"streamAddress\":\"\",\"streamFormat\":\"\",\"input\":\"\","
                "\"listeners\":null,\"titles\":[{\"at\":" +
                never + ",\"text\":\"Song\",\"kind\":\"song\"}],\"events\":[{\"at\":" + never +
                ",\"text\":\"On the air\",\"kind\":\"event\"}],\"history\":[{\"at\":" + never +
                ",\"text\":\"On the air\",\"kind\":\"event\"},{\"at\":" + never +
                ",\"text\":\"Song\",\"kind\":\"song\"}],\"adBreakEnd\":" + never +
                ",\"ffmpegFound\":" + found + ",\"ffmpegHelp\":" + json::toJSON(help) +
                ",\"log\":[\"one\"],\"recording\":{\"on\":false,\"folder\":\"\",\"path\":" +
                json::toJSON(pathToUtf8(recordingFolder(settings))) +
                ",\"days\":" + std::to_string(settings.RecordDays) +
                ",\"active\":false,\"bytes\":0,\"heldHours\":0,\"paused\":\"\",\"error\":\"\"}}\n");
  EXPECT_EQ(get("POST", "/api/activity").status, 405);
  EXPECT_EQ(get("HEAD", "/api/activity").status, 200);
}

TEST_F(ActivityTest, TheFfmpegRemedyNamesWhatToDo) {
  EXPECT_THAT(ffmpegHelp(), StartsWith("The audio engine, ffmpeg, was not found. "));
  // The remedy has to name the file with the suffix of the system it runs on.
  EXPECT_NE(ffmpegHelp().find(std::string("ffmpeg") + platform::executableSuffix()),
            std::string::npos);
}

TEST_F(ActivityTest, TheLogTailTakesWholeLinesFromTheEnd) {
  EXPECT_TRUE(logTail(100, 1024).empty()) << "no log open";
  struct Case {
    const char* name;
    std::string text;
    std::size_t lines, bytes;
    std::vector<std::string> want;
  };
  // In the byte bound case the last 13 bytes are "second" and "third" with their line feeds, 7 +
  // 6. The bound falls exactly on the start of a line, and that line must be kept. A last line
  // without a line feed is left out, as its writer may not have finished it.
  const Case cases[] = {
      {"fewer lines than asked", "a\nb\n", 5, 1024, {"a", "b"}},
      {"the last ones only", "a\nb\nc\nd\n", 2, 1024, {"c", "d"}},
      {"a line cut by the byte bound is left out",
       "first line\nsecond\nthird\n",
       10,
       13,
       {"second", "third"}},
      {"a line still being written is left out", "done\nhalf", 10, 1024, {"done"}},
      {"an empty log", "", 10, 1024, {}},
  };
  for (const Case& c : cases) {
    writeLog(c.text);
    EXPECT_EQ(logTail(c.lines, c.bytes), c.want) << c.name;
    closeLog();
  }
  std::string big;
  // The last hundred lines, 4900 to 4999, take 10 bytes each, so 1000 bytes hold them and here the
  // bound on lines decides.
  for (int i = 0; i < 5000; ++i) big += "line " + std::to_string(i) + "\n";
  writeLog(big);
  std::vector<std::string> tail = logTail(kLogTailLines, kLogTailBytes);
  ASSERT_EQ(tail.size(), kLogTailLines);
  EXPECT_EQ(tail.back(), "line 4999");
  EXPECT_EQ(tail.front(), "line 4900");
}

TEST_F(ActivityTest, TheLogTailSeesLinesAsTheyAreWritten) {
  writeLog("");
  logLine("streaming started");
  std::vector<std::string> tail = logTail(10, 1024);
  ASSERT_EQ(tail.size(), 1u);
  // Only the end is compared, because the log puts a time stamp in front.
  EXPECT_THAT(tail[0], ::testing::EndsWith(" streaming started"));
}

TEST_F(ActivityTest, TheLevelStreamStartsWithTheLiveLevelAndIsHeld) {
  // No stream: the report's level, and the stream is held for the next.
  EXPECT_FALSE(liveLevelWatched());
  auto idle = askForEvents();
  EXPECT_EQ(idle.status, 200);
  EXPECT_EQ(idle.headers.get("Content-Type"), "text/event-stream");
  EXPECT_EQ(idle.headers.get("Cache-Control"), "no-store");
  EXPECT_FALSE(idle.headers.has("Connection"));
  EXPECT_EQ(idle.body,
            "retry: 1000\ndata: {\"streaming\":false,\"levelDb\":0,\"silent\":false}\n\n");
  ASSERT_TRUE(idle.hold);
  EXPECT_TRUE(liveLevelWatched()) << "a held stream turns the block levels on";
  EXPECT_EQ(levelStreamsHeld(), 1u);
  // Dropping the hold is what frees the place, as happens when a connection's response goes away.
  // The watched flag must follow, since it tells whether block levels are wanted at all.
  idle.hold.reset();
  EXPECT_FALSE(liveLevelWatched()) << "the connection's end gives its place back";

  {
    MutexLock hold(mu);
    status.Streaming = true;
    status.LevelDB = -23.4;  // the last once-a-second report
    status.Silent = true;
  }
  EXPECT_EQ(askForEvents().body,
            "retry: 1000\ndata: {\"streaming\":true,\"levelDb\":-23.4,\"silent\":true}\n\n")
      << "no block yet: the report's level";
  // From here a block's level of -6.5 takes the place of the report's -23.4, while the silent flag
  // still comes from the report.
  publishLiveLevel(-6.5);
  EXPECT_EQ(askForEvents().body,
            "retry: 1000\ndata: {\"streaming\":true,\"levelDb\":-6.5,\"silent\":true}\n\n")
      << "a stream that starts between blocks: the last block's level";
  {
    // levelEvent is called with mu held, as it reads status. With streaming off the same call must
    // ignore the -1.25 it is given and return to the report's -23.4.
    MutexLock hold(mu);
    EXPECT_EQ(levelEvent(-1.25),
              "retry: 1000\ndata: {\"streaming\":true,\"levelDb\":-1.25,\"silent\":true}\n\n");
    status.Streaming = false;
    EXPECT_EQ(levelEvent(-1.25),
              "retry: 1000\ndata: {\"streaming\":false,\"levelDb\":-23.4,\"silent\":true}\n\n")
        << "without a stream a block's level is not the live one";
  }

  EXPECT_EQ(get("POST", "/api/events").headers.get("Allow"), "GET, HEAD");
}

TEST_F(ActivityTest, BeyondTheHeldStreamsOneMoreGetsTheLevelAndIsClosed) {
  // Keeps the responses alive, because a place is held only as long as its response. The request
  // beyond the bound still gets the level once, but has no hold and is told to close.
  std::vector<http::Response> held;
  for (std::size_t i = 0; i < kLevelStreams; ++i) {
    held.push_back(askForEvents());
    EXPECT_TRUE(held.back().hold) << i;
  }
  EXPECT_EQ(levelStreamsHeld(), kLevelStreams);
  http::Response more = askForEvents();
  EXPECT_FALSE(more.hold);
  EXPECT_EQ(more.headers.get("Connection"), "close");
  EXPECT_EQ(more.body,
            "retry: 1000\ndata: {\"streaming\":false,\"levelDb\":0,\"silent\":false}\n\n");
  // Destroys one response and with it its hold, which makes room for exactly one more.
  held.pop_back();
  EXPECT_TRUE(askForEvents().hold) << "a place given back is taken again";
}

}  // namespace
}  // namespace encoder
