/*
 * Follows a title from its source to everything that hears of it: the status, the log, the service
 * and the stream's mount. Reports enter through publish(), the HTTP handlers or a watched file,
 * and workers then send them to a fake server that records each request. Because sending happens
 * in the background, tests wait for a request count or an idle publisher before they compare. The
 * settings, status, stream and last track are globals guarded by mu, so the fixture resets them
 * for each test. Further tests check the line splitter, the seconds parser and the file reader
 * directly.
 */
#include "encoder/meta.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "base/base64.h"
#include "base/paths.h"
#include "encoder/api.h"
#include "encoder/config.h"
#include "encoder/log.h"
#include "platform/files.h"
#include "support/deadlines.h"
#include "support/eventually.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

namespace encoder {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeService;
using testing_support::scaled;

class MetaTest : public ::testing::Test {
 protected:
  // The address of a service that was there and has gone: nothing answers.
  static std::string unreachableURL() {
    // The return value is built before the local service is destroyed, so the caller gets a usable
    // string for an address where the server has stopped.
    FakeService gone;
    return gone.url();
  }
  static void pointAt(const std::string& url) {
    MutexLock hold(mu);
    cfg.ServerURL = url;
  }
  // The globals outlive a test, so each is put back here. The server address is set after load(),
  // so that the fake service is the one in use whatever was loaded. The same fake server also
  // plays the stream's host, which is why tests tell the two apart by request path.
  void SetUp() override {
    resetPublisherForTesting();
    setNoticeRetryForTesting(20ms, 80ms);
    testing_support::useConfigDir(tmp.path());
    load();
    openLog(tmp.path() / "encoder.log");
    MutexLock hold(mu);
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
  // Runs while the fake service and the temporary directory still exist, since members are
  // destroyed only after TearDown(). The publisher is reset before the log it writes to is closed.
  void TearDown() override {
    resetPublisherForTesting();
    closeLog();
  }
  // The report and everything the worker sends for it.
  void publishAndWait(const std::string& artist, const std::string& title,
                      const std::string& kind) {
    publish(artist, title, kind);
    // A failed ASSERT leaves only this helper; the calling test goes on and its own checks run
    // too.
    ASSERT_TRUE(publisherIdleForTesting(scaled(10s)));
  }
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
    MutexLock hold(mu);
    return status.NowPlaying;
  }
  std::string log() { return testing_support::slurp(tmp.path() / "encoder.log"); }
  // Calls a handler directly, without a server. The target is split at the first '?' and the query
  // stays percent-encoded, as the handler has to decode it. Any path other than /np goes to the
  // ad-break handler.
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

// The title ends in a UTF-8 no-break space, which has to be trimmed like the plain spaces around
// the artist. In the mount's query a slash becomes %2F and a space becomes +, and the user and
// password travel in the Authorization header, not in the address.
TEST_F(MetaTest, ASongReachesStatusLogServiceAndMount) {
  publishAndWait("  AC/DC ", "T.N.T.\xC2\xA0", "");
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

// A report without a title must leave no trace, even with an artist given: the preset status and
// last track have to survive both calls.
TEST_F(MetaTest, NothingWithoutATitle) {
  {
    MutexLock hold(mu);
    status.NowPlaying = "before";
    lastTrack = "kept";
  }
  publishAndWait("  ", "", "");
  publishAndWait("Artist", " \xE3\x80\x80 ", "");  // ideographic space only
  EXPECT_EQ(nowPlaying(), "before");
  EXPECT_TRUE(service.requests().empty());
  // Taken only now because nowPlaying() above locks mu itself.
  MutexLock hold(mu);
  EXPECT_EQ(lastTrack, "kept");
}

// The comparison uses the trimmed artist and title and ignores the kind, so the repeat marked as
// an ad starts no break. Only the latest track is remembered: A, B, A gives three notices, while
// the display is rewritten even for a repeat.
TEST_F(MetaTest, ARepeatOnlyRefreshesTheDisplay) {
  publishAndWait("A", "T", "");
  {
    MutexLock hold(mu);
    status.NowPlaying = "overwritten";
  }
  publishAndWait(" A", "T ", "ad");
  EXPECT_EQ(nowPlaying(), "A - T");
  EXPECT_EQ(bodies("/api/encoder/now-playing").size(), 1u);
  EXPECT_TRUE(bodies("/api/encoder/ad-break").empty());
  publishAndWait("B", "U", "");
  publishAndWait("A", "T", "");  // A, B, A: published again
  EXPECT_EQ(bodies("/api/encoder/now-playing").size(), 3u);
}

// Only the display loses the dashes and spaces at its ends, which it would otherwise show for a
// missing artist. The service and the mount get the title as reported.
TEST_F(MetaTest, DisplayTextAndSongTextWithoutArtist) {
  publishAndWait("", "- Intro -", "");
  EXPECT_EQ(nowPlaying(), "Intro");
  EXPECT_EQ(bodies("/api/encoder/now-playing"),
            std::vector<std::string>{R"({"artist":"","kind":"song","title":"- Intro -"})"});
  EXPECT_EQ(icecastTargets(),
            std::vector<std::string>{
                "/admin/metadata?mount=%2Flive&mode=updinfo&song=-+Intro+-&charset=UTF-8"});
}

// One report and what has to follow from it. The name becomes part of the test's name, so it must
// be unique and made of letters, digits or underscores. An empty kind leaves the choice to the ad
// words.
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

// Only "ad" starts a break and only the exact kind "song" reaches the mount; another kind, such as
// "jingle" or "Song", goes to the service unchanged and does neither. AdWords is set before
// publishing because the words decide the kind of a report that names none.
TEST_P(KindTable, ClassifiesAndActs) {
  const KindCase& c = GetParam();
  if (c.adWords) {
    MutexLock hold(mu);
    cfg.AdWords = c.adWords;
  }
  publishAndWait(c.artist, c.title, c.kind);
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
    MutexLock hold(mu);
    curStream = Stream{};
  }
  publishAndWait("A", "News", "");
  EXPECT_EQ(bodies("/api/encoder/now-playing").size(), 1u);
  EXPECT_TRUE(icecastTargets().empty());
}

// The track counts as the last one although the service refused it, so reporting it again would be
// a repeat. The remembered value is artist, zero byte, title; the length 3 keeps the literal from
// ending at that zero.
TEST_F(MetaTest, AFailedNoticeIsRecordedAndTheRestGoesOn) {
  service.setFailure("/api/encoder/now-playing", {.status = 401, .error = "not paired"});
  publishAndWait("A", "T", "");
  MutexLock hold(mu);
  EXPECT_EQ(status.LastError, "not paired");
  EXPECT_EQ(lastTrack, std::string("A\0T", 3));
}

// Comparing with the last track and replacing it must be one step under the lock. If they were
// separate, two threads could both find the old track and both publish.
TEST_F(MetaTest, TwoIdenticalReportsAtOnceArePublishedOnce) {
  std::vector<std::thread> reports;
  for (int i = 0; i < 8; ++i) reports.emplace_back(publish, "A", "Same", "");
  for (auto& t : reports) t.join();
  ASSERT_TRUE(publisherIdleForTesting(scaled(10s)));
  EXPECT_EQ(bodies("/api/encoder/now-playing").size(), 1u);
}

// The bytes F6 and E9 are not valid UTF-8 here, so the text is taken as the Windows code page and
// converted. That must happen before the repeat check, or the same title sent in UTF-8 would be
// published a second time.
TEST_F(MetaTest, TitlesInTheWindowsCodePageArriveAsUtf8Everywhere) {
  publishAndWait("Mot\xF6rhead", "Caf\xE9\xA0", "");  // 0xA0: a no-break space, trimmed
  EXPECT_EQ(nowPlaying(), "Motörhead - Café");
  EXPECT_NE(log().find(" now playing: Motörhead - Café (song)\n"), std::string::npos);
  EXPECT_EQ(bodies("/api/encoder/now-playing"),
            std::vector<std::string>{R"({"artist":"Motörhead","kind":"song","title":"Café"})"});
  EXPECT_EQ(icecastTargets(), std::vector<std::string>{
                                  "/admin/metadata?mount=%2Flive&mode=updinfo&song=Mot%C3%B6rhead+"
                                  "-+Caf%C3%A9&charset=UTF-8"});
  // The same title in UTF-8 is the same title: a repeat.
  publishAndWait("Motörhead", "Café", "");
  EXPECT_EQ(bodies("/api/encoder/now-playing").size(), 1u);
}

// The notice body of the title T<i> by A.
std::string titleNotice(const std::string& title, const char* kind = "song") {
  return std::string(R"({"artist":"A","kind":")") + kind + R"(","title":")" + title + R"("})";
}

// The service and the mount must not hold each other up, and they treat a backlog differently: the
// service gets each title in order, the mount only what is newest when its turn comes. The handler
// also has to answer "ok" while the first notice is still hanging.
TEST_F(MetaTest, WhileTheServiceHangsEveryTitleWaitsInOrderAndTheMountGetsTheNewest) {
  service.setFailure("/api/encoder/now-playing", {.delay = 60s});
  publish("A", "First", "");
  ASSERT_TRUE(service.waitForRequests("/api/encoder/now-playing", 1, scaled(10s)));
  // The service worker is stuck on the first notice; these wait behind it.
  for (int i = 1; i <= 50; ++i) {
    publish("A", "Title " + std::to_string(i), "");
    if (i == 20) publish("A", "Spot Break 20", "");
  }
  http::Request req;
  req.method = "GET";
  req.path = "/np";
  req.rawQuery = "artist=A&title=Newest";
  http::Response res;
  nowPlayingHandler(req, res);
  EXPECT_EQ(res.body, "ok");
  EXPECT_EQ(nowPlaying(), "A - Newest");
  // The mount does not wait for the service.
  EXPECT_TRUE(testing_support::eventually([&] {
    auto targets = icecastTargets();
    return !targets.empty() && targets.back().find("song=A+-+Newest&") != std::string::npos;
  }));
  EXPECT_EQ(bodies("/api/encoder/now-playing").size(), 1u);
  EXPECT_EQ(noticesWaitingForTesting(), 53u);  // 50 titles, the ad, its break, Newest

  service.setFailure("/api/encoder/now-playing", {});
  // This 53 is counted differently from the one above: First, 50 titles, the ad and Newest. The
  // break is sent to another path, and First was already in hand, not waiting. As First appears
  // once in the wanted list, clearing the delay must not lead to a second send.
  ASSERT_TRUE(service.waitForRequests("/api/encoder/now-playing", 53, scaled(10s)));
  ASSERT_TRUE(publisherIdleForTesting(scaled(10s)));
  std::vector<std::string> want{titleNotice("First")};
  for (int i = 1; i <= 50; ++i) {
    want.push_back(titleNotice("Title " + std::to_string(i)));
    if (i == 20) want.push_back(titleNotice("Spot Break 20", "ad"));
  }
  want.push_back(titleNotice("Newest"));
  EXPECT_EQ(bodies("/api/encoder/now-playing"), want);
  // The break is announced right after its ad's title, before the next title.
  std::vector<std::string> order;
  for (const auto& r : service.requests())
    if (r.path.rfind("/api/encoder/", 0) == 0) order.push_back(r.body);
  // A body that was never sent gives order.size(). The check of the ad-break bodies below makes
  // sure that a missing break can't pass as the position after the ad.
  const auto at = [&](const std::string& body) {
    return std::find(order.begin(), order.end(), body) - order.begin();
  };
  EXPECT_EQ(at(R"({"seconds":120})"), at(titleNotice("Spot Break 20", "ad")) + 1);
  EXPECT_EQ(bodies("/api/encoder/ad-break"), std::vector<std::string>{R"({"seconds":120})"});
  // The mount skipped what the newest replaced, and never got the ad.
  const auto targets = icecastTargets();
  // There were 52 songs: First, 50 titles and Newest. Fewer requests than that prove that some
  // were skipped.
  EXPECT_LT(targets.size(), 52u);
  EXPECT_NE(targets.back().find("song=A+-+Newest&"), std::string::npos);
  for (const auto& t : targets) EXPECT_EQ(t.find("Spot"), std::string::npos) << t;
}

// A slow, a hanging and an unreachable service: every title reaches it in
// the order sent, each once, and the mount has the newest title meanwhile.
struct ServiceTrouble {
  const char* name;
  testing_support::Failure failure;  // on the now-playing path while in trouble
  bool unreachable;                  // the service's address answers nobody
  bool mountWhileInTrouble;          // the newest title reaches the mount before it ends
  bool ends;                         // the trouble ends before the titles are counted
};

class TroubleTable : public MetaTest, public ::testing::WithParamInterface<ServiceTrouble> {};

// The Slow case never ends its trouble: 12 notices at 30 ms each still arrive in time. The other
// two must show the newest title on the mount first, then recover once the address or the delay is
// put right. The '&' after "Song+12" makes the match cover the whole title.
TEST_P(TroubleTable, EveryTitleArrivesInOrderOnce) {
  const ServiceTrouble& c = GetParam();
  const std::string nobody = unreachableURL();
  service.setFailure("/api/encoder/now-playing", c.failure);
  if (c.unreachable) pointAt(nobody);
  constexpr int kTitles = 12;
  std::vector<std::string> want;
  for (int i = 1; i <= kTitles; ++i) {
    publish("A", "Song " + std::to_string(i), "");
    want.push_back(titleNotice("Song " + std::to_string(i)));
  }
  if (c.mountWhileInTrouble) {
    EXPECT_TRUE(testing_support::eventually([&] {
      auto targets = icecastTargets();
      return !targets.empty() && targets.back().find("song=A+-+Song+12&") != std::string::npos;
    }));
    EXPECT_LT(bodies("/api/encoder/now-playing").size(), std::size_t{kTitles});
  }
  if (c.ends) {
    pointAt(service.url());
    service.setFailure("/api/encoder/now-playing", {});
  }
  ASSERT_TRUE(service.waitForRequests("/api/encoder/now-playing", kTitles, scaled(10s)));
  ASSERT_TRUE(publisherIdleForTesting(scaled(10s)));
  EXPECT_EQ(bodies("/api/encoder/now-playing"), want);
  EXPECT_EQ(noticesWaitingForTesting(), 0u);
  const auto targets = icecastTargets();
  ASSERT_FALSE(targets.empty());
  EXPECT_NE(targets.back().find("song=A+-+Song+12&"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Services, TroubleTable,
    ::testing::Values(ServiceTrouble{"Slow", {.delay = 30ms}, false, false, false},
                      ServiceTrouble{"Hanging", {.delay = 60s}, false, true, true},
                      ServiceTrouble{"Unreachable", {}, true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The notice in hand does not count towards the bound. With 7 titles too many, Title 1 to Title 7
// are dropped, so Title 8 follows "In hand" and the total is the bound plus one. The drops are
// gathered into a single log line instead of one for each title.
TEST_F(MetaTest, BeyondTheQueueBoundTheOldestAreDroppedAndTheLogSaysHowMany) {
  service.setFailure("/api/encoder/now-playing", {.delay = 60s});
  publish("A", "In hand", "");
  ASSERT_TRUE(service.waitForRequests("/api/encoder/now-playing", 1, scaled(10s)));
  constexpr std::size_t kExtra = 7;
  for (std::size_t i = 1; i <= kNoticeQueueMax + kExtra; ++i)
    publish("A", "Title " + std::to_string(i), "");
  EXPECT_EQ(noticesWaitingForTesting(), kNoticeQueueMax);
  service.setFailure("/api/encoder/now-playing", {});
  ASSERT_TRUE(
      service.waitForRequests("/api/encoder/now-playing", kNoticeQueueMax + 1, scaled(30s)));
  ASSERT_TRUE(publisherIdleForTesting(scaled(10s)));
  const auto sent = bodies("/api/encoder/now-playing");
  ASSERT_EQ(sent.size(), kNoticeQueueMax + 1);
  EXPECT_EQ(sent[1], titleNotice("Title " + std::to_string(kExtra + 1))) << "the oldest went";
  EXPECT_EQ(sent.back(), titleNotice("Title " + std::to_string(kNoticeQueueMax + kExtra)));
  const std::string text = log();
  const std::string line = "7 notices to Lumivane were dropped";
  const auto first = text.find(line);
  EXPECT_NE(first, std::string::npos) << text.substr(text.size() - 400);
  EXPECT_EQ(text.find("were dropped", first + line.size()), std::string::npos) << "one line";
}

// The server records a request even when its answer comes too late, so four requests are the first
// attempt and three retries. All four must be "Held": a retry may not let "Behind" overtake it.
// The log, in turn, may not repeat itself at each retry.
TEST_F(MetaTest, TheLogSaysOnceThatNoticesWaitAndOnceThatTheyFlowAgain) {
  // The service takes the notices but answers too late: no answer, retried.
  setClientTimeoutForTesting(100ms);
  service.setFailure("/api/encoder/now-playing", {.delay = 60s});
  publish("A", "Held", "");
  publish("A", "Behind", "");
  ASSERT_TRUE(service.waitForRequests("/api/encoder/now-playing", 4, scaled(10s)));
  for (const auto& body : bodies("/api/encoder/now-playing"))
    EXPECT_EQ(body, titleNotice("Held")) << "the first keeps its place";
  service.setFailure("/api/encoder/now-playing", {});
  ASSERT_TRUE(testing_support::eventually([&] {
    return !bodies("/api/encoder/now-playing").empty() &&
           bodies("/api/encoder/now-playing").back() == titleNotice("Behind");
  }));
  ASSERT_TRUE(publisherIdleForTesting(scaled(10s)));
  // SetUp() does not set the client timeout, so the short one is put back here for the tests that
  // follow.
  setClientTimeoutForTesting(
      std::chrono::duration_cast<std::chrono::milliseconds>(kServiceTimeout));
  const std::string text = log();
  const auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("error: can't reach Lumivane"), 1u) << text;
  EXPECT_EQ(count("notices to Lumivane wait until it answers"), 1u) << text;
  EXPECT_EQ(count("notices reach Lumivane again"), 1u) << text;
  MutexLock hold(mu);
  EXPECT_EQ(status.LastError, "") << "the notice that failed went through";
}

// The two bytes of é would take up the last byte of the bound and one beyond it, so the whole
// character goes and the title ends one byte short. The artist and the kind are ASCII and fill the
// bound exactly.
TEST_F(MetaTest, TitlesAreCutToTheirBoundWithoutSplittingACharacter) {
  const std::string longTitle = std::string(kMaxTitleBytes - 1, 'x') + "\xC3\xA9" + "tail";
  publishAndWait(std::string(kMaxTitleBytes + 5, 'a'), longTitle, std::string(5000, 'k'));
  const auto sent = bodies("/api/encoder/now-playing");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], R"({"artist":")" + std::string(kMaxTitleBytes, 'a') + R"(","kind":")" +
                         std::string(kMaxTitleBytes, 'k') + R"(","title":")" +
                         std::string(kMaxTitleBytes - 1, 'x') + R"("})");
}

// publishAndWait() has to return while the service is unreachable, so a publisher waiting for its
// next retry counts as idle. Both titles stay queued, and pointing the settings at a live service
// is enough to send them: no new report is needed.
TEST_F(MetaTest, AnUnreachableServiceGetsTheCurrentTitleOnceItAnswers) {
  const std::string nobody = unreachableURL();
  const auto lastError = [] {
    MutexLock hold(mu);
    return status.LastError;
  };
  pointAt(nobody);
  publishAndWait("A", "Older", "");
  publishAndWait("A", "Current", "");
  EXPECT_EQ(lastError().rfind("can't reach Lumivane (", 0), 0u) << lastError();
  pointAt(service.url());
  ASSERT_TRUE(service.waitForRequests("/api/encoder/now-playing", 2, scaled(10s)));
  EXPECT_EQ(bodies("/api/encoder/now-playing"),
            (std::vector<std::string>{R"({"artist":"A","kind":"song","title":"Older"})",
                                      R"({"artist":"A","kind":"song","title":"Current"})"}));
  // Icecast answered the first time; only the service is asked again.
  EXPECT_EQ(icecastTargets().size(), 2u);
  // Delivered: several retry intervals later they have not been sent again.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(bodies("/api/encoder/now-playing").size(), 2u);

  // A refusal is an answer: it is recorded, not retried.
  service.setFailure("/api/encoder/now-playing", {.status = 401, .error = "not paired"});
  publishAndWait("A", "Refused", "");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(bodies("/api/encoder/now-playing").size(), 3u);
  EXPECT_EQ(lastError(), "not paired");

  // Nor is a refusal that happens to be worded like a failure to reach it.
  service.setFailure("/api/encoder/now-playing",
                     {.status = 503, .error = "can't reach Lumivane (database down)"});
  publishAndWait("A", "Refused in other words", "");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(bodies("/api/encoder/now-playing").size(), 4u);
  // The text equals what a failed connection could produce, so the choice to retry can't be made
  // from the wording of the error.
  EXPECT_EQ(lastError(), "can't reach Lumivane (database down)");
}

// The line is split at the first dash with spaces on both sides, so "A-B" stays whole and "Title -
// Remix" keeps its second dash. The format only decides which half is the artist, and an empty one
// means artist first. Without a separator the whole line is the title; a byte order mark and outer
// white space go first.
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

// The whole text must be an optional sign and digits; a space or a fraction makes it 0 instead of
// a partial number. Values too large for 64 bits stop at the nearest limit.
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

// A title wins over a song, but a song without a title is split and replaces a given artist, as in
// the row with X. The rows share state: an empty format keeps the one set before, and each title
// must differ from the previous one or it would be a repeat.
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
      {"GET", "/np?artist=Mot%F6rhead&title=Ace%20of%20Spades", "", "",
       R"({"artist":"Motörhead","kind":"song","title":"Ace of Spades"})"},
      {"POST", "/np", "artist=Bj%F6rk&title=J%F3ga", "",
       R"({"artist":"Björk","kind":"song","title":"Jóga"})"},
      {"GET", "/np?artist=H&title=I&type=ad", "", "", R"({"artist":"H","kind":"ad","title":"I"})"},
  };
  for (auto c : cases) {
    // Leaves only this row's requests, so index 0 below is its own notice.
    service.clearRequests();
    if (*c.format) {
      MutexLock hold(mu);
      cfg.MetaFormat = c.format;
    }
    auto res = call(c.method, c.target, c.body, *c.body ? "application/x-www-form-urlencoded" : "");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "ok");
    if (c.notice) {
      ASSERT_TRUE(service.waitForRequests("/api/encoder/now-playing", 1, scaled(10s))) << c.target;
      EXPECT_EQ(bodies("/api/encoder/now-playing")[0], c.notice) << c.target;
    } else {
      ASSERT_TRUE(publisherIdleForTesting(scaled(10s)));
      EXPECT_TRUE(bodies("/api/encoder/now-playing").empty()) << c.target;
    }
  }
  // The last report was an ad: its break notice follows the title notice.
  EXPECT_TRUE(service.waitForRequests("/api/encoder/ad-break", 1, scaled(10s)));
}

// Zero, negative and unreadable values fall back to the configured 45 seconds; parseSeconds()
// gives 0 for "abc" and "1.5". Unlike titles, equal breaks in a row are each sent, so the rows can
// repeat the same body.
TEST_F(MetaTest, AdBreakCalls) {
  {
    MutexLock hold(mu);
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
  // The temporary stream closes at the end of the statement, so the bytes are in the file when
  // this returns.
  void writeNowPlaying(const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  }
  // Both settings change under one lock, so the watcher can't see the new file with the old
  // source.
  void useFile(const std::filesystem::path& f, const char* source = "file") {
    MutexLock hold(mu);
    cfg.MetaSource = source;
    cfg.MetaFile = pathToUtf8(f);
  }
  // Rewriting a file sets its time back to now, so each later version needs a larger step than the
  // one before to be newer than what the watcher last acted on. That is why callers pass 5 and
  // then 10, or count up in tens.
  void bump(const std::filesystem::path& f, int seconds) {
    std::filesystem::last_write_time(
        f, std::filesystem::last_write_time(f) + std::chrono::seconds(seconds));
  }
  std::filesystem::path file = tmp / "nowplaying.txt";
};

TEST_F(WatchTest, PublishesTheFirstLineOfEachNewVersion) {
  // The literal is split after the byte order mark because the A of "Artist" would be read as
  // another hex digit.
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

  // A newly chosen file older than the one acted on is read at once: the
  // mark belongs to the file it was taken from.
  auto older = tmp / "older.txt";
  std::ofstream(older, std::ios::binary) << "Old - File\n";
  std::filesystem::last_write_time(older,
                                   std::filesystem::last_write_time(file) - std::chrono::hours(1));
  useFile(older);
  ASSERT_TRUE(service.waitForRequests("/api/encoder/now-playing", 3, scaled(10s)));
  EXPECT_EQ(bodies("/api/encoder/now-playing")[2],
            R"({"artist":"Old","kind":"song","title":"File"})");

  // Another source leaves the file alone.
  useFile(file, "http");
  writeNowPlaying("New - Song\n");
  // The time is far ahead of earlier versions, so the source setting is the only reason for the
  // file to be left alone.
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

// A literal's bytes, zero bytes included.
template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
  // N counts the literal's closing zero byte, which is left out.
  return std::string(literal, N - 1);
}

TEST_F(WatchTest, FilesInUtf16AndTheWindowsCodePage) {
  // The first content is little-endian UTF-16: the units D83D and DE00 form one pair for U+1F600,
  // and the "x" after the line end must not show. The second is the big-endian form. The third has
  // no mark and is not valid UTF-8, so it is read as the Windows code page.
  const struct {
    std::string content;
    const char* notice;
  } cases[] = {
      {bytes("\xFF\xFE"
             "A\0b\0b\0a\0 \0-\0 \0S\0\xF6\0 \0=\0\x3D\xD8\x00\xDE\r\0\n\0x\0"),
       R"({"artist":"Abba","kind":"song","title":"Sö =😀"})"},
      {bytes("\xFE\xFF\0B\0 \0-\0 \0\xE9\0\n"), R"({"artist":"B","kind":"song","title":"é"})"},
      {"Mot\xF6rhead - Ace of Spades\r\n",
       R"({"artist":"Motörhead","kind":"song","title":"Ace of Spades"})"},
      {"\xEF\xBB\xBF"
       "Caf\xC3\xA9 - Ol\xC3\xA9\n",
       R"({"artist":"Café","kind":"song","title":"Olé"})"},
  };
  useFile(file);
  Signal stop;
  std::thread watcher([&] { watchFile(20ms, &stop); });
  int seconds = 0;
  // Requests are not cleared between the versions, so the expected number grows by one each time.
  std::size_t count = 0;
  for (const auto& c : cases) {
    writeNowPlaying(c.content);
    bump(file, seconds += 10);
    ASSERT_TRUE(service.waitForRequests("/api/encoder/now-playing", ++count, scaled(10s)))
        << c.notice;
    EXPECT_EQ(bodies("/api/encoder/now-playing").back(), c.notice);
  }
  stop.send();
  watcher.join();
}

TEST_F(WatchTest, OnlyTheStartOfALongFileIsRead) {
  // The first line is cut at the limit; a character split by the cut does
  // not turn the line into Windows-1252.
  std::string line = "A - \xC3\xA9" + std::string(kMetaFileMaxBytes - 9, 'x') + "\xC3\xA9\xC3\xA9";
  writeNowPlaying(line + "\nrest");
  auto read = platform::readRegularFilePrefix(file, kMetaFileMaxBytes);
  ASSERT_EQ(read.outcome, platform::FilePrefix::Outcome::read);
  EXPECT_TRUE(read.data == line.substr(0, kMetaFileMaxBytes)) << read.data.size();
  useFile(file);
  Signal stop;
  std::thread watcher([&] { watchFile(20ms, &stop); });
  ASSERT_TRUE(service.waitForRequests("/api/encoder/now-playing", 1, scaled(10s)));
  stop.send();
  watcher.join();
  const std::string shown = nowPlaying();
  // The line is then cut to the bound of a title.
  EXPECT_TRUE(shown == "A - é" + std::string(kMaxTitleBytes - 6, 'x'))
      << shown.size() << " bytes ending in " << shown.substr(shown.size() - 8);
}

// Only the control characters themselves go: ESC is dropped but its "[31m" stays as text. The
// encoding decides what byte 85 means, a control character as C2 85 in UTF-8 but an ellipsis in a
// line that falls back to Windows-1252. A no-break space inside the title is kept.
TEST_F(WatchTest, ControlCharactersAreDroppedAndALongLineIsCutOnACharacter) {
  const std::string cutAscii(kMaxTitleBytes - 5, 'x');  // "A - " and a byte to spare
  const struct {
    std::string content;
    const char* notice;  // nullptr: nothing published
  } cases[] = {
      {bytes("Queen\0Evil - Under\0Pressure\n"),
       R"({"artist":"QueenEvil","kind":"song","title":"UnderPressure"})"},
      {std::string(65536, '\0'), nullptr},
      {bytes("\x01\x1b[31mBell\x07 - \tTab\x7f\x1f\r\n"),
       R"({"artist":"[31mBell","kind":"song","title":"Tab"})"},
      {"NEL\xC2\x85 - CSI\xC2\x9B"
       "2J \xC2\xA0\xC2\xA9",
       "{\"artist\":\"NEL\",\"kind\":\"song\",\"title\":\"CSI2J \xC2\xA0©\"}"},
      {"Caf\x85 - Windows\x96"
       "Code Page\n",  // Windows-1252: … and – are text
       R"({"artist":"Caf…","kind":"song","title":"Windows–Code Page"})"},
      {"A - " + cutAscii + "\xC3\xA9" + "tail that goes",
       nullptr},  // checked below: é would end past the bound
  };
  useFile(file);
  Signal stop;
  std::thread watcher([&] { watchFile(20ms, &stop); });
  int seconds = 0;
  std::size_t count = 0;
  for (const auto& c : cases) {
    writeNowPlaying(c.content);
    bump(file, seconds += 10);
    // Versions without a notice are not waited for. The last one is checked through the display
    // after the loop.
    if (c.notice) {
      ASSERT_TRUE(service.waitForRequests("/api/encoder/now-playing", ++count, scaled(10s)))
          << c.notice;
      EXPECT_EQ(bodies("/api/encoder/now-playing").back(), c.notice);
    }
  }
  ASSERT_TRUE(testing_support::eventually([&] { return nowPlaying() == "A - " + cutAscii; }))
      << nowPlaying().size();
  // Another long line: the log has said it once already.
  writeNowPlaying("B - " + std::string(5000, 'y'));
  bump(file, seconds += 10);
  ASSERT_TRUE(testing_support::eventually(
      [&] { return nowPlaying() == "B - " + std::string(kMaxTitleBytes - 4, 'y'); }));
  stop.send();
  watcher.join();
  const std::string logged = log();
  std::size_t notes = 0;
  for (std::size_t at = logged.find("longer than 1024 bytes"); at != std::string::npos;
       at = logged.find("longer than 1024 bytes", at + 1))
    ++notes;
  EXPECT_EQ(notes, 1u) << logged;
  EXPECT_EQ(logged.find(std::string(1, '\0')), std::string::npos);
}

// The watcher may clear only the error it put up itself. When the file returns, its own text goes,
// but an error that another part has set in the meantime stays.
TEST_F(WatchTest, AMissingFileIsAnErrorUntilItIsThere) {
  const std::string want =
      "the now-playing file " + pathToUtf8(file) + " is missing or can't be read";
  const auto lastError = [&] {
    MutexLock hold(mu);
    return status.LastError;
  };
  useFile(file);
  Signal stop;
  std::thread watcher([&] { watchFile(20ms, &stop); });
  EXPECT_TRUE(testing_support::eventually([&] { return lastError() == want; })) << lastError();
  // Put up once, not at every poll.
  std::this_thread::sleep_for(100ms);
  writeNowPlaying("Back - Again\n");
  EXPECT_TRUE(service.waitForRequests("/api/encoder/now-playing", 1, scaled(10s)));
  EXPECT_TRUE(testing_support::eventually([&] { return lastError().empty(); })) << lastError();

  // Gone again, and meanwhile another part reports its own trouble: that
  // one stays when the file is back.
  std::filesystem::remove(file);
  EXPECT_TRUE(testing_support::eventually([&] { return lastError() == want; }));
  setError("the stream's own trouble");
  writeNowPlaying("Back - Again\n");
  EXPECT_TRUE(testing_support::eventually([&] { return nowPlaying() == "Back - Again"; }));
  // The display showed this title before the file went, so the wait above can pass at once. The
  // pause gives the watcher about five polls to find the file again.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(lastError(), "the stream's own trouble");

  // Another title source takes the watcher's error away too. The file goes
  // only once the source has changed: a poll between the two would find it
  // missing and rightly say so once more.
  setError(want);
  useFile(file, "http");
  std::filesystem::remove(file);
  std::this_thread::sleep_for(100ms);
  stop.send();
  watcher.join();
  const std::string logged = log();
  std::size_t notes = 0;
  for (std::size_t at = logged.find(want); at != std::string::npos; at = logged.find(want, at + 1))
    ++notes;
  EXPECT_EQ(notes, 3u) << logged;  // twice by the watcher, once by the test
}

// What the now-playing setting can name that is not a plain file: each gives
// an error in the status, publishes nothing and leaves the watcher running.
std::vector<std::filesystem::path> notPlainFiles(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out{dir};
#ifdef _WIN32
  out.push_back("NUL");
#else
  // Reading this device never comes to an end. The proc entry below has the type of a regular file
  // on Linux although the kernel makes up its content, so the type alone is not enough to refuse
  // it.
  out.push_back("/dev/zero");
  out.push_back("/proc/self/environ");
  const auto fifo = dir / "np.fifo";
  // The FIFO joins the list only if it could be made, as some file systems don't allow one.
  if (::mkfifo(fifo.c_str(), 0600) == 0) out.push_back(fifo);
#endif
  return out;
}

// A reader blocked on opening a FIFO is let go by a writer that comes and goes.
void releaseReaders(const std::filesystem::path& path) {
#ifndef _WIN32
  // With O_NONBLOCK, opening a FIFO for writing fails at once when nobody is reading, so the test
  // itself can't block here. For the other paths the call either fails or opens and closes without
  // writing.
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd >= 0) ::close(fd);
#else
  (void)path;
#endif
}

TEST_F(WatchTest, WhatIsNotAPlainFileIsRefusedWithAClearError) {
  auto dir = tmp / "folder";
  std::filesystem::create_directories(dir);
  for (const auto& path : notPlainFiles(dir)) {
    auto read = platform::readRegularFilePrefix(path, kMetaFileMaxBytes);
    EXPECT_EQ(read.outcome, platform::FilePrefix::Outcome::notRegular) << path;
    EXPECT_TRUE(read.data.empty()) << path;
    // Without file information (Windows' NUL, say) the watcher stops before
    // it opens anything.
    if (!platform::fileInfo(path)) continue;

    const std::string want = "the now-playing file " + pathToUtf8(path) + " is not a regular file";
    useFile(path);
    Signal stop;
    std::thread watcher([&] { watchFile(20ms, &stop); });
    // The results are kept in variables until the thread has been joined, because destroying a
    // std::thread that is still joinable ends the program.
    bool refused = testing_support::eventually([&] {
      MutexLock hold(mu);
      return status.LastError == want;
    });
    // Then a real file: the watcher is still at work.
    writeNowPlaying("After - " + pathToUtf8(path));
    bump(file, 3600);
    useFile(file);
    bool published = service.waitForRequests("/api/encoder/now-playing", 1, scaled(10s));
    // Must come before join(): a watcher blocked on opening the FIFO would never see the stop
    // signal.
    releaseReaders(path);
    stop.send();
    watcher.join();
    EXPECT_TRUE(refused) << path;
    EXPECT_TRUE(published) << path;
    EXPECT_EQ(nowPlaying(), "After - " + pathToUtf8(path));
    EXPECT_EQ(bodies("/api/encoder/now-playing").size(), 1u) << path;
    // One of the paths is this process's environment, whose text must not turn up in the log.
    EXPECT_EQ(log().find("LUMIVANE"), std::string::npos);
    // The next path starts from a clean state, so its count of one notice and its error text can't
    // come from this round.
    service.clearRequests();
    MutexLock hold(mu);
    lastTrack.clear();
    status = Status{};
  }
}

// An empty file counts as read, with no data, and differs from a missing one, which is unreadable.
// A file of exactly the limit comes back whole, and 100000 bytes are cut to 65536 without an
// error.
TEST(ReadRegularFilePrefix, PlainFilesUpToTheLimit) {
  testing_support::TempDir tmp;
  const auto file = tmp.path() / "plain.txt";
  const struct {
    std::size_t size;
    std::size_t limit;
  } cases[] = {{0, 16}, {5, 16}, {16, 16}, {100000, 65536}};
  for (auto c : cases) {
    std::string bytes(c.size, 'a');
    // The pattern repeats every 26 bytes, which divides no power of two, so a block of such a size
    // read twice or skipped would change the text.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    auto read = platform::readRegularFilePrefix(file, c.limit);
    EXPECT_EQ(read.outcome, platform::FilePrefix::Outcome::read) << c.size;
    EXPECT_EQ(read.data, bytes.substr(0, c.limit)) << c.size;
  }
  EXPECT_EQ(platform::readRegularFilePrefix(tmp.path() / "missing", 16).outcome,
            platform::FilePrefix::Outcome::unreadable);
}

}  // namespace
}  // namespace encoder
