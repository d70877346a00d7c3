#include "encoder/activity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "encoder/config.h"
#include "encoder/log.h"
#include "encoder/web.h"
#include "platform/os.h"
#include "support/temp_dir.h"

namespace encoder {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using namespace std::chrono_literals;

Time at(std::int64_t seconds) {
  return Time{std::chrono::system_clock::time_point(std::chrono::seconds(seconds)), true};
}

// One events request with its waits as given.
http::Response askForEvent(const EventsTiming& timing) {
  http::Request req;
  req.method = "GET";
  req.target = req.path = "/api/events";
  http::Response res;
  serveEvents(req, res, timing);
  return res;
}

class ActivityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clearActivityHistory();
    clearLiveLevel();
    MutexLock hold(mu);
    status = Status{};
    activity = StreamActivity{};
  }
  void TearDown() override {
    closeLog();
    clearActivityHistory();
  }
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
    std::ofstream(tmp / "encoder.log", std::ios::binary) << text;
    openLog(tmp / "encoder.log");
  }

  testing_support::TempDir tmp;
  http::Handler handler = routes();
};

TEST_F(ActivityTest, KeepsTheLastTenTitlesNewestFirstWithTheirKind) {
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
  const std::pair<std::chrono::seconds, const char*> cases[] = {
      {0s, "0 s"},          {59s, "59 s"},          {60s, "1 min 0 s"},
      {252s, "4 min 12 s"}, {3599s, "59 min 59 s"}, {3600s, "1 h 0 min"},
      {7500s, "2 h 5 min"}, {-5s, "0 s"},
  };
  for (auto [d, want] : cases) EXPECT_EQ(spokenDuration(d), want) << d.count();
  const Time t = Time::now();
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

TEST_F(ActivityTest, TheReplyHasEveryMemberInOrder) {
  writeLog("one\n");
  noteTitle(Time{}, "Song", false);
  noteEvent(Time{}, "On the air");
  const std::string system =
      std::string(platform::executableSuffix()).empty() ? "linux" : "windows";
  auto res = get("GET", "/api/activity");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
  const std::string never = "\"0001-01-01T00:00:00Z\"";
  std::string found = currentActivity().FfmpegFound ? "true" : "false";
  std::string help = currentActivity().FfmpegHelp;
  EXPECT_EQ(res.body, "{\"onAirSince\":" + never +
                          ",\"reconnects\":0,\"bytesRelayed\":0,\"nextRetry\":" + never +
                          ",\"attempt\":0,\"linkError\":\"\",\"linkErrorAt\":" + never +
                          ",\"offAirSince\":" + never + ",\"connecting\":false,\"silentSince\":" +
                          never + ",\"system\":\"" + system + "\",\"titles\":[{\"at\":" + never +
                          ",\"text\":\"Song\",\"kind\":\"song\"}],\"events\":[{\"at\":" + never +
                          ",\"text\":\"On the air\",\"kind\":\"event\"}],\"adBreakEnd\":" + never +
                          ",\"ffmpegFound\":" + found + ",\"ffmpegHelp\":" + json::toJSON(help) +
                          ",\"log\":[\"one\"]}\n");
  EXPECT_EQ(get("POST", "/api/activity").status, 405);
  EXPECT_EQ(get("HEAD", "/api/activity").status, 200);
}

TEST_F(ActivityTest, TheFfmpegRemedyNamesWhatToDo) {
  EXPECT_THAT(ffmpegHelp(), StartsWith("The audio engine, ffmpeg, was not found. "));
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
  EXPECT_THAT(tail[0], ::testing::EndsWith(" streaming started"));
}

TEST_F(ActivityTest, AnEventWaitsForTheNextLevelAndAsksForTheNextAtOnce) {
  const EventsTiming quick{.wait = 50ms, .watchedFor = 60s, .busyRetry = 700ms, .waiters = 2};

  // No stream: the wait runs out, and the event says so.
  EXPECT_FALSE(liveLevelWatched(60s));
  auto idle = askForEvent(quick);
  EXPECT_EQ(idle.status, 200);
  EXPECT_EQ(idle.headers.get("Content-Type"), "text/event-stream");
  EXPECT_EQ(idle.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(idle.body, "retry: 0\ndata: {\"streaming\":false,\"levelDb\":0,\"silent\":false}\n\n");
  EXPECT_TRUE(liveLevelWatched(60s)) << "a request marks the level watched";
  EXPECT_FALSE(liveLevelWatched(0ms));

  {
    MutexLock hold(mu);
    status.Streaming = true;
    status.LevelDB = -23.4;  // the last once-a-second report
    status.Silent = true;
  }
  // Nothing new within the wait: the report's level.
  EXPECT_EQ(askForEvent(quick).body,
            "retry: 0\ndata: {\"streaming\":true,\"levelDb\":-23.4,\"silent\":true}\n\n");

  // A block's level that comes during the wait is the answer.
  const EventsTiming patient{.wait = 60s, .watchedFor = 60s, .busyRetry = 700ms, .waiters = 2};
  http::Response waited;
  std::thread asker([&] { waited = askForEvent(patient); });
  for (int i = 0; i < 6000 && eventsWaiting() < 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(eventsWaiting(), 1);
  publishLiveLevel(-6.5);
  asker.join();
  EXPECT_EQ(waited.body,
            "retry: 0\ndata: {\"streaming\":true,\"levelDb\":-6.5,\"silent\":true}\n\n");

  EXPECT_EQ(get("POST", "/api/events").headers.get("Allow"), "GET, HEAD");
}

TEST_F(ActivityTest, BeyondTheWaitersAnEventIsAnsweredAtOnceAndAsksLater) {
  const EventsTiming held{.wait = 60s, .watchedFor = 60s, .busyRetry = 700ms, .waiters = 2};
  std::vector<std::thread> waiting;
  std::vector<http::Response> answers(2);
  for (int i = 0; i < 2; ++i) waiting.emplace_back([&, i] { answers[i] = askForEvent(held); });
  for (int i = 0; i < 6000 && eventsWaiting() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(eventsWaiting(), 2);
  // A third while both wait (a minute, unless a level comes): told at once
  // to come back later.
  http::Response third = askForEvent(held);
  EXPECT_EQ(third.body,
            "retry: 700\ndata: {\"streaming\":false,\"levelDb\":0,\"silent\":false}\n\n");
  publishLiveLevel(-12);
  for (auto& t : waiting) t.join();
  for (auto& a : answers) EXPECT_THAT(a.body, StartsWith("retry: 0\n"));
}

}  // namespace
}  // namespace encoder
