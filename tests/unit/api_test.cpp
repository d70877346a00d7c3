/*
 * Checks how the encoder talks to the Lumivane web service: the client code runs against a fake
 * HTTP service, and the tests read back the requests it received. They set the shared globals cfg
 * and status, run call(), heartbeat() or pair(), then compare the recorded requests, the returned
 * Error and the state left behind. The globals outlive a single test, so the fixture resets them
 * before the next one. They are guarded by mu, which the tests hold only in short blocks and
 * release before calling into the client.
 */
#include "encoder/api.h"

#include <gtest/gtest.h>

#include "encoder/config.h"
#include "platform/os.h"
#include "support/deadlines.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

namespace encoder {
namespace {

using namespace std::chrono_literals;
using testing_support::Failure;
using testing_support::FakeService;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.listening());
    // The directory is switched before load(), so settings come from the empty temporary directory
    // and not from the user's own. The URL and token are written after load(), which would
    // otherwise replace them.
    testing_support::useConfigDir(tmp.path());
    load();
    forgetLinkFailuresForTesting();
    MutexLock hold(mu);
    cfg.ServerURL = service.url();
    cfg.Token = "";
    status = Status{};
    setClientTimeoutForTesting(
        std::chrono::duration_cast<std::chrono::milliseconds>(kServiceTimeout));
  }
  // Takes mu itself, so call it only where the test does not hold the lock.
  void setToken(const std::string& t) {
    MutexLock hold(mu);
    cfg.Token = t;
  }
  std::string lastError() {
    MutexLock hold(mu);
    return status.LastError;
  }
  // Members are destroyed in reverse order, so the service goes away before the directory does.
  testing_support::TempDir tmp;
  FakeService service;
};

TEST_F(ServiceTest, HeadersOnEveryRequestAndAuthorizationOnlyWithAToken) {
  EXPECT_TRUE(
      call("GET", "/api/encoder/ping", nullptr, nullptr).failed());  // 404 from the stand-in
  setToken("tok-1");
  // The keys are given as b, a and must leave as a, b: the body's order comes from the encoding,
  // not from how the object was written.
  json::Object body{{"b", 1}, {"a", "x"}};
  (void)call("POST", "/api/encoder/now-playing", &body, nullptr);

  auto sent = service.requests();
  // Exactly two: the ping that was answered with 404 is recorded too, and it was not tried again.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].headers.get("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].headers.get("User-Agent"), "Lumivane-Encoder/" LUMIVANE_VERSION);
  EXPECT_FALSE(sent[0].headers.has("Authorization"));
  EXPECT_EQ(sent[0].body, "");
  EXPECT_EQ(sent[1].headers.get("Authorization"), "Bearer tok-1");
  EXPECT_EQ(sent[1].body, R"({"a":"x","b":1})") << "keys in byte order";
}

// One reply from the service and the result call() must make of it. withTarget says whether call()
// gets a table to decode into, and a null text leaves the wording of the error unchecked.
struct ReplyCase {
  const char* name;
  Failure failure;
  bool withTarget;
  bool ok;
  const char* text;
};

class ReplyTable : public ServiceTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyTable, TurnsRepliesIntoResults) {
  const ReplyCase& c = GetParam();
  service.setFailure("/api/encoder/config", c.failure);
  setToken("tok-demo");
  Stream s;
  auto table = fields(s);
  // Without a table the reply body is not required to decode. The same empty 200 therefore fails
  // in EmptyOkWithTarget and succeeds in EmptyOkWithoutTarget.
  Error e = call("GET", "/api/encoder/config", nullptr, c.withTarget ? &table : nullptr);
  EXPECT_EQ(e.ok(), c.ok) << e.text();
  // Whatever the service answered is an answer, in whatever words.
  EXPECT_FALSE(e.is(Error::Kind::unreachable)) << e.text();
  if (c.text) {
    EXPECT_EQ(e.text(), c.text);
  }
}

// A refusal's own text is passed on unchanged, even when it is empty; only a reply that carries no
// error text gets "Lumivane answered" and its status. So 403 with "" gives an error whose text is
// empty, and success has to be read from ok() or failed(), not from the text.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyTable,
    ::testing::Values(
        ReplyCase{"RefusalWithText",
                  {.status = 401, .error = "pairing revoked"},
                  true,
                  false,
                  "pairing revoked"},
        ReplyCase{"RefusalWithEmptyText", {.status = 403, .error = ""}, true, false, ""},
        ReplyCase{"RefusalInTheWordsOfAnUnreachableService",
                  {.status = 503, .error = "can't reach Lumivane (database down)"},
                  true,
                  false,
                  "can't reach Lumivane (database down)"},
        ReplyCase{"ServerErrorWithHtml",
                  {.status = 500, .html = true},
                  true,
                  false,
                  "Lumivane answered 500"},
        ReplyCase{"RefusalWithoutText", {.status = 404}, false, false, "Lumivane answered 404"},
        ReplyCase{"EmptyOkWithTarget", {.emptyOk = true}, true, false, nullptr},
        ReplyCase{"EmptyOkWithoutTarget", {.emptyOk = true}, false, true, ""},
        ReplyCase{"NormalReply", {}, true, true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceTest, ConfigReplyFillsTheStreamAndAMissingEnabledIsFalse) {
  setToken("tok-demo");
  Stream s;
  // The table refers to the fields of s, so decoding through it fills s directly and s has to
  // outlive it.
  auto table = fields(s);
  ASSERT_TRUE(call("GET", "/api/encoder/config", nullptr, &table).ok());
  EXPECT_EQ(s.Station, "Demo FM");
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.Port, 8000);
  EXPECT_EQ(s.Mount, "/live");
  EXPECT_EQ(s.Password, "hackme");
  EXPECT_EQ(s.Bitrate, 128);

  // The same record decoded from a reply that lacks "enabled".
  Stream fresh;
  auto freshTable = fields(fresh);
  // Members missing from the reply are not a decoding error; the fields they would fill stay as
  // they were in the new Stream.
  ASSERT_EQ(json::decode(R"({"station":"X","port":8001})", freshTable, json::Extent::firstValue),
            json::Decoded::ok);
  EXPECT_FALSE(fresh.Enabled);
}

TEST_F(ServiceTest, UnreachableBadAndSlashEndedBaseURLs) {
  {
    // The block ends the lock before call() runs, here and at the other changes of cfg.
    MutexLock hold(mu);
    cfg.ServerURL = "http://127.0.0.1:1";
  }
  Error e = call("GET", "/api/encoder/config", nullptr, nullptr);
  ASSERT_TRUE(e.failed());
  EXPECT_TRUE(e.is(Error::Kind::unreachable));
  // rfind with position 0 can only match at the start, so this is a test for the prefix.
  EXPECT_EQ(e.text().rfind("can't reach Lumivane (", 0), 0u) << e.text();
  EXPECT_EQ(e.text().back(), ')');
  // The bare wording is 23 characters long; anything longer means that a cause stands between the
  // parentheses.
  EXPECT_GT(e.text().size(), std::string("can't reach Lumivane ()").size());

  // No URL at all, no scheme, no host, a scheme other than HTTP, and an IPv6 bracket left open. An
  // unusable address is reported as the same kind of error as a refused connection, so callers
  // need only one check.
  for (const char* bad : {"", "not a url", "http://", "ftp://127.0.0.1", "http://[::1"}) {
    {
      MutexLock hold(mu);
      cfg.ServerURL = bad;
    }
    EXPECT_TRUE(call("GET", "/api/encoder/config", nullptr, nullptr).is(Error::Kind::unreachable))
        << bad;
  }

  {
    MutexLock hold(mu);
    // Base and path are joined as they are: a base ending in "/" followed by "/api/encoder/config"
    // gives the double slash expected below.
    cfg.ServerURL = service.url() + "/";
  }
  (void)call("GET", "/api/encoder/config", nullptr, nullptr);
  auto sent = service.requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().path, "//api/encoder/config");
}

TEST_F(ServiceTest, ARequestPastTheOverallLimitFailsAsUnreachable) {
  // The answer is held back for 3000 ms, ten times the limit, so the limit must strike first.
  // SetUp puts the normal limit back for the next test.
  setClientTimeoutForTesting(300ms);
  service.setFailure("/api/encoder/heartbeat", Failure{.status = 200, .delay = 3000ms});
  setToken("tok-demo");
  Error e = call("POST", "/api/encoder/heartbeat", nullptr, nullptr);
  ASSERT_TRUE(e.failed());
  EXPECT_TRUE(e.is(Error::Kind::unreachable));
  EXPECT_EQ(e.text().rfind("can't reach Lumivane (", 0), 0u) << e.text();
}

// Builds the expected body by hand, with the keys in byte order. fm and level go in as raw JSON,
// while device and meta are put between quotes without escaping, so pass only text that needs
// none.
std::string heartbeatBody(const char* device, const char* fm, const char* level, const char* meta,
                          bool silent) {
  return std::string(R"({"device":")") + device + R"(","fm":)" + fm + R"(,"level_db":)" + level +
         R"(,"meta_source":")" + meta + R"(","os":")" + platform::osName() + R"(","silent":)" +
         (silent ? "true" : "false") + R"(,"version":")" LUMIVANE_VERSION R"("})";
}

// Sends three heartbeats and changes the state between them without clearing it, so that old
// values are still there when they should no longer count. The bodies are compared together at the
// end.
TEST_F(ServiceTest, HeartbeatBodiesFollowTheLiveState) {
  setToken("tok-demo");
  {
    MutexLock hold(mu);
    cfg.Device = "Line 1 (USB)";
    status.Streaming = true;
    status.Silent = true;
    status.LevelDB = -63.2;
    // With FM.On false this flag must go out as false, while the level of -20 is sent as it
    // stands. Once the monitor is on, in the third body, the same flag goes out as true.
    status.FM.Silent = true;  // stale: the monitor is off
    status.FM.LevelDB = -20;
  }
  heartbeat();
  {
    MutexLock hold(mu);
    // LevelDB keeps its -63.2, yet the second body must say -90 and silent, because both follow
    // Streaming first.
    status.Streaming = false;  // the stream stopped; its last values stay
    cfg.MetaSource = "file";
  }
  heartbeat();
  {
    MutexLock hold(mu);
    status.Silent = false;  // a stale reading says sound; nothing goes out
    // The source name is matched by case: "file" is reported as "Now-playing file", but "FILE" as
    // "Off".
    cfg.MetaSource = "FILE";
    cfg.FMSource = "rtlsdr";
    status.FM.On = true;
    status.FM.LevelDB = -71.5;
  }
  heartbeat();

  auto sent = service.requestsTo("/api/encoder/heartbeat");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(
      sent[0].body,
      heartbeatBody("Line 1 (USB)", R"({"level_db":-20,"on":false,"silent":false,"source":"none"})",
                    "-63.2", "Automation (web call)", true));
  // Off the air the service hears what goes out: the meter's floor, silent.
  EXPECT_EQ(
      sent[1].body,
      heartbeatBody("Line 1 (USB)", R"({"level_db":-20,"on":false,"silent":false,"source":"none"})",
                    "-90", "Now-playing file", true));
  EXPECT_EQ(sent[2].body,
            heartbeatBody("Line 1 (USB)",
                          R"({"level_db":-71.5,"on":true,"silent":true,"source":"rtlsdr"})", "-90",
                          "Off", true));
  EXPECT_EQ(lastError(), "");
}

TEST_F(ServiceTest, HeartbeatWithoutTokenSendsNothingAndAFailureBecomesTheLastError) {
  // An unpaired encoder is a normal state, so the heartbeat is skipped and no error is recorded.
  heartbeat();
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(lastError(), "");

  setToken("revoked");
  heartbeat();
  EXPECT_EQ(lastError(), "this computer is not paired");
}

// Each kind of call's failure, recorded as the user's error, passes only when
// that kind of call works again; the others' successes leave it.
TEST_F(ServiceTest, AServiceErrorLeavesOnlyWhenItsOwnKindOfCallSucceeds) {
  // Method and path together tell one kind of call from another.
  struct Kind {
    const char* method;
    const char* path;
  } kinds[] = {{"GET", "/api/encoder/config"},
               {"POST", "/api/encoder/heartbeat"},
               {"POST", "/api/encoder/now-playing"},
               {"POST", "/api/encoder/ad-break"},
               {"POST", "/api/encoder/pair"}};
  setToken("tok-demo");
  // The code has to stay valid through the whole loop, since pairing is made to succeed in every
  // round.
  service.acceptPairing("123456", "tok-demo");
  json::Object pairing{{"code", "123456"}};
  const auto succeed = [&](const Kind& k) {
    return call(k.method, k.path,
                std::string_view(k.path) == "/api/encoder/pair" ? &pairing : nullptr, nullptr);
  };
  const auto linkError = [] {
    MutexLock hold(mu);
    return activity.LinkError;
  };
  for (const Kind& failing : kinds) {
    SCOPED_TRACE(failing.path);
    // Forgets what the round before recorded, so the only failure that counts is the one made
    // below.
    forgetLinkFailuresForTesting();
    service.setFailure(failing.path, {.status = 503, .error = "maintenance"});
    Error e = call(failing.method, failing.path, nullptr, nullptr);
    ASSERT_TRUE(e.failed());
    // The method and path are recorded with the error; they are how a later success is matched to
    // it.
    setCallError(failing.method, failing.path, e);
    service.setFailure(failing.path, {});
    for (const Kind& other : kinds) {
      // Comparing addresses works because both loops refer to the elements of the one array.
      if (&other == &failing) continue;
      ASSERT_TRUE(succeed(other).ok()) << other.path;
      EXPECT_EQ(lastError(), "maintenance") << "after " << other.path;
      EXPECT_EQ(linkError(), "maintenance") << "after " << other.path;
    }
    ASSERT_TRUE(succeed(failing).ok());
    EXPECT_EQ(lastError(), "");
    EXPECT_EQ(linkError(), "");
  }

  // Another part's error, even worded as the link's, is not the link's to clear.
  service.setFailure("/api/encoder/config", {.status = 503, .error = "maintenance"});
  (void)call("GET", "/api/encoder/config", nullptr, nullptr);
  // Set through setError() and not setCallError(), so the error belongs to no call. The config
  // call that succeeds next must leave it alone although the words are equal, which rules out
  // matching by text.
  setError("maintenance");
  service.setFailure("/api/encoder/config", {});
  ASSERT_TRUE(call("GET", "/api/encoder/config", nullptr, nullptr).ok());
  EXPECT_EQ(lastError(), "maintenance");
  EXPECT_EQ(linkError(), "");
}

TEST_F(ServiceTest, HeartbeatLoopSendsAtOnceAndThenEveryInterval) {
  setToken("tok-demo");
  Signal stop;
  std::thread loop([&] { heartbeatLoop(20ms, &stop); });
  // The result is kept and checked only after the loop has been stopped and joined; a thread still
  // joinable when it is destroyed would end the program.
  bool three = service.waitForRequests("/api/encoder/heartbeat", 3, testing_support::scaled(10s));
  stop.send();
  loop.join();
  EXPECT_TRUE(three);
}

TEST_F(ServiceTest, PairingStoresTokenAndNameAndSavesThem) {
  service.acceptPairing("123456", "tok-new");
  ASSERT_TRUE(pair("123456", "Studio PC").ok());
  auto sent = service.requestsTo("/api/encoder/pair");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, std::string(R"({"code":"123456","name":"Studio PC","os":")") +
                              platform::osName() + R"(","version":")" LUMIVANE_VERSION R"("})");
  EXPECT_FALSE(sent[0].headers.has("Authorization"));
  {
    MutexLock hold(mu);
    EXPECT_EQ(cfg.Token, "tok-new");
    EXPECT_EQ(cfg.Name, "Studio PC");
  }
  // Fills cfg again from the saved settings, so the next two checks prove what pair() wrote to
  // disk and not what it left in memory.
  load();  // what a restart would find
  EXPECT_EQ(cfg.Token, "tok-new");
  EXPECT_EQ(cfg.Name, "Studio PC");

  // Re-pairing sends the token held so far and replaces it.
  {
    MutexLock hold(mu);
    // Set again after load(), so that the second pairing reaches this service whatever load() put
    // there.
    cfg.ServerURL = service.url();
  }
  service.acceptPairing("654321", "tok-newer");
  Stream kept;  // the earlier station's, kept for a restart
  kept.Host = "icecast.example.org";
  ASSERT_TRUE(keepStream(kept).ok());
  ASSERT_TRUE(pair("654321", "Studio PC").ok());
  EXPECT_FALSE(keptStream().has_value()) << "the new pairing's station may be another";
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "Lumivane Encoder" / "stream.json"));
  EXPECT_EQ(service.requestsTo("/api/encoder/pair").back().headers.get("Authorization"),
            "Bearer tok-new");
  MutexLock hold(mu);
  EXPECT_EQ(cfg.Token, "tok-newer");
}

TEST_F(ServiceTest, ARefusedCodeChangesNothing) {
  setToken("tok-old");
  {
    MutexLock hold(mu);
    cfg.Name = "Old";
  }
  Stream kept;
  kept.Host = "icecast.example.org";
  ASSERT_TRUE(keepStream(kept).ok());
  Error e = pair("000000", "New");
  EXPECT_EQ(e.text(), "invalid or expired pairing code");
  // value_or turns a missing stream into an empty host, which fails the comparison instead of
  // reading an empty optional.
  EXPECT_EQ(keptStream().value_or(Stream{}).Host, "icecast.example.org");
  // A refused pairing leaves the kept stream in place, so the test has to drop it itself.
  forgetKeptStream();
  MutexLock hold(mu);
  EXPECT_EQ(cfg.Token, "tok-old");
  EXPECT_EQ(cfg.Name, "Old");
  // setToken() and the name above changed memory only, so a settings file here could only come
  // from pair() saving after a refusal.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "Lumivane Encoder" / "settings.json"));
}

TEST_F(ServiceTest, APairingReplyWithoutTokenStoresAnEmptyOne) {
  setToken("tok-old");
  service.setFailure("/api/encoder/pair", Failure{.emptyOk = true});
  // An empty 200 does not decode; a reply object without "token" does.
  EXPECT_TRUE(pair("123456", "X").failed());
  service.setFailure("/api/encoder/pair", Failure{.status = 200});  // answers 200 with {}
  EXPECT_TRUE(pair("123456", "X").ok());
  MutexLock hold(mu);
  // The old token is replaced, not kept. An empty token means unpaired: heartbeat() then sends
  // nothing.
  EXPECT_EQ(cfg.Token, "");
}

}  // namespace
}  // namespace encoder
