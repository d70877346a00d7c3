#include "encoder/meta.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/base64.h"
#include "base/paths.h"
#include "encoder/config.h"
#include "encoder/log.h"
#include "support/deadlines.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

namespace encoder {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeService;
using testing_support::scaled;

class MetaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::useConfigDir(tmp.path());
    load();
    openLog(tmp.path() / "encoder.log");
    std::lock_guard<std::mutex> hold(mu);
    cfg.ServerURL = service.url();
    status = Status{};
    lastTrack.clear();
    curStream = Stream{};
    curStream.Host = "127.0.0.1";
    curStream.Port = service.port();
    curStream.Mount = "/live";
    curStream.User = "source";
    curStream.Password = "hack me";
  }
  void TearDown() override { closeLog(); }
  std::vector<std::string> bodies(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : service.requestsTo(path)) out.push_back(r.body);
    return out;
  }
  std::vector<std::string> icecastTargets() {
    std::vector<std::string> out;
    for (const auto& r : service.requestsTo("/admin/metadata")) out.push_back(r.path);
    return out;
  }
  std::string nowPlaying() {
    std::lock_guard<std::mutex> hold(mu);
    return status.NowPlaying;
  }
  std::string log() { return testing_support::slurp(tmp.path() / "encoder.log"); }
  http::Response call(const std::string& method, const std::string& target,
                      const std::string& body = "", const std::string& type = "") {
    http::Request req;
    req.method = method;
    auto q = target.find('?');
    req.path = target.substr(0, q);
    req.rawQuery = q == std::string::npos ? "" : target.substr(q + 1);
    req.body = body;
    if (!type.empty()) req.headers.set("Content-Type", type);
    http::Response res;
    (req.path == "/np" ? nowPlayingHandler : adBreakHandler)(req, res);
    return res;
  }

  testing_support::TempDir tmp;
  FakeService service;
};

TEST_F(MetaTest, ASongReachesStatusLogServiceAndMount) {
  publish("  AC/DC ", "T.N.T.\xC2\xA0", "");
  EXPECT_EQ(nowPlaying(), "AC/DC - T.N.T.");
  EXPECT_NE(log().find(" now playing: AC/DC - T.N.T. (song)\n"), std::string::npos);
  EXPECT_EQ(bodies("/api/encoder/now-playing"),
            std::vector<std::string>{R"({"artist":"AC/DC","kind":"song","title":"T.N.T."})"});
  EXPECT_TRUE(bodies("/api/encoder/ad-break").empty());
  auto meta = service.requestsTo("/admin/metadata");
  ASSERT_EQ(meta.size(), 1u);
  EXPECT_EQ(meta[0].method, "GET");
  EXPECT_EQ(meta[0].path,
            "/admin/metadata?mount=%2Flive&mode=updinfo&song=AC%2FDC+-+T.N.T.&charset=UTF-8");
  EXPECT_EQ(meta[0].headers.get("Authorization"), "Basic " + base64Encode("source:hack me"));
}

TEST_F(MetaTest, NothingWithoutATitle) {
  {
    std::lock_guard<std::mutex> hold(mu);
    status.NowPlaying = "before";
    lastTrack = "kept";
  }
  publish("  ", "", "");
  publish("Artist", " \xE3\x80\x80 ", "");  // ideographic space only
  EXPECT_EQ(nowPlaying(), "before");
  EXPECT_TRUE(service.requests().empty());
  std::lock_guard<std::mutex> hold(mu);
  EXPECT_EQ(lastTrack, "kept");
}

TEST_F(MetaTest, ARepeatOnlyRefreshesTheDisplay) {
  publish("A", "T", "");
  {
    std::lock_guard<std::mutex> hold(mu);
    status.NowPlaying = "overwritten";
  }
  publish(" A", "T ", "ad");
  EXPECT_EQ(nowPlaying(), "A - T");
  EXPECT_EQ(bodies("/api/encoder/now-playing").size(), 1u);
  EXPECT_TRUE(bodies("/api/encoder/ad-break").empty());
  publish("B", "U", "");
  publish("A", "T", "");  // A, B, A: published again
  EXPECT_EQ(bodies("/api/encoder/now-playing").size(), 3u);
}

TEST_F(MetaTest, DisplayTextAndSongTextWithoutArtist) {
  publish("", "- Intro -", "");
  EXPECT_EQ(nowPlaying(), "Intro");
  EXPECT_EQ(bodies("/api/encoder/now-playing"),
            std::vector<std::string>{R"({"artist":"","kind":"song","title":"- Intro -"})"});
  EXPECT_EQ(icecastTargets(),
            std::vector<std::string>{
                "/admin/metadata?mount=%2Flive&mode=updinfo&song=-+Intro+-&charset=UTF-8"});
}

struct KindCase {
  const char* name;
  const char* artist;
  const char* title;
  const char* kind;
  const char* adWords;  // nullptr: the default words
  const char* sent;     // kind sent to the service
  bool adBreak;
  bool icecast;
};

class KindTable : public MetaTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(KindTable, ClassifiesAndActs) {
  const KindCase& c = GetParam();
  if (c.adWords) {
    std::lock_guard<std::mutex> hold(mu);
    cfg.AdWords = c.adWords;
  }
  publish(c.artist, c.title, c.kind);
  auto notices = bodies("/api/encoder/now-playing");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find(std::string("\"kind\":\"") + c.sent + "\""), std::string::npos)
      << notices[0];
  EXPECT_EQ(bodies("/api/encoder/ad-break"), c.adBreak
                                                 ? std::vector<std::string>{R"({"seconds":120})"}
                                                 : std::vector<std::string>{});
  EXPECT_EQ(icecastTargets().size(), c.icecast ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Reports, KindTable,
    ::testing::Values(
        KindCase{"PlainSong", "Queen", "Bohemian Rhapsody", "", nullptr, "song", false, true},
        KindCase{"AdWordInTitle", "", "Spot Break 3", "", nullptr, "ad", true, false},
        KindCase{"AdWordAcrossTheJoin", "Breakers", "Bad", "", nullptr, "ad", true, false},
        KindCase{"OnlyCommasAndSpaces", "", "Commercial", "", " , ,", "song", false, true},
        KindCase{"UnicodeCase", "", "GROẞE ÜBERRASCHUNG", "", "überraschung", "ad", true, false},
        KindCase{"UnicodeCaseBeyondLatin1", "", "ȘTIRI", "", "știri", "ad", true, false},
        KindCase{"CallerSaysAd", "A", "T", "ad", nullptr, "ad", true, false},
        KindCase{"CallerSaysSong", "", "Commercial", "song", nullptr, "song", false, true},
        KindCase{"OtherKindVerbatim", "", "Station ID", "jingle", nullptr, "jingle", false, false},
        KindCase{"CapitalisedKindIsNotSong", "", "X", "Song", nullptr, "Song", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MetaTest, WithoutStreamSettingsOnlyTheServiceHears) {
  {
    std::lock_guard<std::mutex> hold(mu);
    curStream = Stream{};
  }
  publish("A", "News", "");
  EXPECT_EQ(bodies("/api/encoder/now-playing").size(), 1u);
  EXPECT_TRUE(icecastTargets().empty());
}

TEST_F(MetaTest, AFailedNoticeIsRecordedAndTheRestGoesOn) {
  service.setFailure("/api/encoder/now-playing", {.status = 401, .error = "not paired"});
  publish("A", "T", "");
  std::lock_guard<std::mutex> hold(mu);
  EXPECT_EQ(status.LastError, "not paired");
  EXPECT_EQ(lastTrack, std::string("A\0T", 3));
}

TEST_F(MetaTest, TwoIdenticalReportsAtOnceArePublishedOnce) {
  std::vector<std::thread> reports;
  for (int i = 0; i < 8; ++i) reports.emplace_back(publish, "A", "Same", "");
  for (auto& t : reports) t.join();
  EXPECT_EQ(bodies("/api/encoder/now-playing").size(), 1u);
}

TEST(Split, LinesAndFormats) {
  struct {
    const char* line;
    const char* format;
    const char* artist;
    const char* title;
  } cases[] = {
      {"A - T", "artist - title", "A", "T"},
      {"A - T", "title - artist", "T", "A"},
      {"A - T", "", "A", "T"},
      {"\xEF\xBB\xBF  Artist - Title - Remix \r", "artist - title", "Artist", "Title - Remix"},
      {"Title only", "artist - title", "", "Title only"},
      {"A-B - C", "artist - title", "A-B", "C"},
      {"", "artist - title", "", ""},
  };
  for (auto c : cases) {
    auto [artist, title] = split(c.line, c.format);
    EXPECT_EQ(artist, c.artist) << c.line;
    EXPECT_EQ(title, c.title) << c.line;
  }
}

TEST(ParseSeconds, Base10WithSignAndClamp) {
  struct {
    const char* text;
    std::int64_t want;
  } cases[] = {{"90", 90},
               {"+15", 15},
               {"-5", -5},
               {"0", 0},
               {"abc", 0},
               {"1.5", 0},
               {" 5", 0},
               {"5 ", 0},
               {"", 0},
               {"+", 0},
               {"99999999999999999999", INT64_MAX},
               {"-99999999999999999999", INT64_MIN}};
  for (auto c : cases) EXPECT_EQ(parseSeconds(c.text), c.want) << c.text;
}

TEST_F(MetaTest, NowPlayingCalls) {
  struct {
    const char* method;
    const char* target;
    const char* body;
    const char* format;
    const char* notice;  // nullptr: nothing published
  } cases[] = {
      {"GET", "/np?artist=A&title=T", "", "", R"({"artist":"A","kind":"song","title":"T"})"},
      {"GET", "/np?song=B%20-%20U", "", "artist - title",
       R"({"artist":"B","kind":"song","title":"U"})"},
      {"GET", "/np?song=C%20-%20V", "", "title - artist",
       R"({"artist":"V","kind":"song","title":"C"})"},
      {"GET", "/np?artist=X&song=D%20-%20W", "", "artist - title",
       R"({"artist":"D","kind":"song","title":"W"})"},
      {"GET", "/np?title=T2&song=U2", "", "", R"({"artist":"","kind":"song","title":"T2"})"},
      {"GET", "/np?song=Hello", "", "", R"({"artist":"","kind":"song","title":"Hello"})"},
      {"GET", "/np", "", "", nullptr},
      {"POST", "/np", "artist=E&title=F+G", "", R"({"artist":"E","kind":"song","title":"F G"})"},
      {"PUT", "/np?title=Put", "", "", R"({"artist":"","kind":"song","title":"Put"})"},
      {"GET", "/np?artist=H&title=I&type=ad", "", "", R"({"artist":"H","kind":"ad","title":"I"})"},
  };
  for (auto c : cases) {
    service.clearRequests();
    if (*c.format) {
      std::lock_guard<std::mutex> hold(mu);
      cfg.MetaFormat = c.format;
    }
    auto res = call(c.method, c.target, c.body, *c.body ? "application/x-www-form-urlencoded" : "");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "ok");
    if (c.notice) {
      ASSERT_TRUE(service.waitForRequests("/api/encoder/now-playing", 1, scaled(10s))) << c.target;
      EXPECT_EQ(bodies("/api/encoder/now-playing")[0], c.notice) << c.target;
    } else {
      std::this_thread::sleep_for(50ms);
      EXPECT_TRUE(bodies("/api/encoder/now-playing").empty()) << c.target;
    }
  }
  // The last report was an ad: its break notice follows the title notice.
  EXPECT_TRUE(service.waitForRequests("/api/encoder/ad-break", 1, scaled(10s)));
}

TEST_F(MetaTest, AdBreakCalls) {
  {
    std::lock_guard<std::mutex> hold(mu);
    cfg.AdSeconds = 45;
  }
  struct {
    const char* target;
    const char* body;
  } cases[] = {{"/adbreak", R"({"seconds":45})"},
               {"/adbreak?seconds=90", R"({"seconds":90})"},
               {"/adbreak?seconds=0", R"({"seconds":45})"},
               {"/adbreak?seconds=-5", R"({"seconds":45})"},
               {"/adbreak?seconds=abc", R"({"seconds":45})"},
               {"/adbreak?seconds=1.5", R"({"seconds":45})"}};
  for (auto c : cases) {
    service.clearRequests();
    EXPECT_EQ(call("HEAD", c.target).body, "ok");
    ASSERT_TRUE(service.waitForRequests("/api/encoder/ad-break", 1, scaled(10s))) << c.target;
    EXPECT_EQ(bodies("/api/encoder/ad-break")[0], c.body) << c.target;
  }
  EXPECT_TRUE(bodies("/api/encoder/now-playing").empty()) << "a break is not a title";
  EXPECT_EQ(nowPlaying(), "");
}

class WatchTest : public MetaTest {
 protected:
  void writeNowPlaying(const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  }
  void useFile(const std::filesystem::path& f, const char* source = "file") {
    std::lock_guard<std::mutex> hold(mu);
    cfg.MetaSource = source;
    cfg.MetaFile = pathToUtf8(f);
  }
  void bump(const std::filesystem::path& f, int seconds) {
    std::filesystem::last_write_time(
        f, std::filesystem::last_write_time(f) + std::chrono::seconds(seconds));
  }
  std::filesystem::path file = tmp / "nowplaying.txt";
};

TEST_F(WatchTest, PublishesTheFirstLineOfEachNewVersion) {
  writeNowPlaying(
      "\xEF\xBB\xBF"
      "Artist - Title\r\nnext line\n");
  useFile(file);
  Signal stop;
  std::thread watcher([&] { watchFile(20ms, &stop); });
  ASSERT_TRUE(service.waitForRequests("/api/encoder/now-playing", 1, scaled(10s)));
  EXPECT_EQ(bodies("/api/encoder/now-playing")[0],
            R"({"artist":"Artist","kind":"song","title":"Title"})");

  // Rewritten with the same line: read again, not published again.
  writeNowPlaying("Artist - Title\n");
  bump(file, 5);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(bodies("/api/encoder/now-playing").size(), 1u);

  writeNowPlaying("Title only");
  bump(file, 10);
  ASSERT_TRUE(service.waitForRequests("/api/encoder/now-playing", 2, scaled(10s)));
  EXPECT_EQ(bodies("/api/encoder/now-playing")[1],
            R"({"artist":"","kind":"song","title":"Title only"})");

  // A newly chosen file older than the one acted on waits for its next change.
  auto older = tmp / "older.txt";
  std::ofstream(older, std::ios::binary) << "Old - File\n";
  std::filesystem::last_write_time(older,
                                   std::filesystem::last_write_time(file) - std::chrono::hours(1));
  useFile(older);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(bodies("/api/encoder/now-playing").size(), 2u);
  bump(older, 7200);
  ASSERT_TRUE(service.waitForRequests("/api/encoder/now-playing", 3, scaled(10s)));

  // Another source leaves the file alone.
  useFile(file, "http");
  writeNowPlaying("New - Song\n");
  bump(file, 20000);
  std::this_thread::sleep_for(150ms);
  stop.send();
  watcher.join();
  EXPECT_EQ(bodies("/api/encoder/now-playing").size(), 3u);
}

TEST_F(WatchTest, AnEmptyOrMissingFilePublishesNothing) {
  writeNowPlaying("");
  useFile(file);
  Signal stop;
  std::thread watcher([&] { watchFile(20ms, &stop); });
  std::this_thread::sleep_for(100ms);
  useFile(tmp / "missing.txt");
  std::this_thread::sleep_for(100ms);
  stop.send();
  watcher.join();
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace encoder
