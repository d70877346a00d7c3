/*
 * Tests the control page's routes by handing hand-built requests to the handler from routes() and
 * checking the reply together with what it changed: the shared cfg, status and activity under mu,
 * the wake-up signals, and the files in a temporary config folder. A fake service stands in for
 * the remote side and a fake tool for the device listing. The level stream is the exception to
 * direct calls: LevelStream runs a real server behind the guard and reads its events over a
 * socket.
 */
#include "encoder/web.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "base/http_server.h"
#include "base/paths.h"
#include "encoder/activity.h"
#include "encoder/api.h"
#include "encoder/guard.h"
#include "encoder/startup.h"
#include "platform/files.h"
#include "platform/os.h"
#include "support/deadlines.h"
#include "support/eventually.h"
#include "support/fake_service.h"
#include "support/fake_tool.h"
#include "support/temp_dir.h"

namespace encoder {
namespace {

// Gives each test its own config folder, fake service and handler. The settings, the status and
// the signals are globals that outlive a test, which is why SetUp puts them back to a known state.
class WebTest : public ::testing::Test {
 protected:
  // The config folder is switched before load(), so the settings come from this test's empty
  // folder. Clearing the two signals drops wake-ups an earlier test may have left pending, which
  // would otherwise be taken for the work of the next request.
  void SetUp() override {
    testing_support::useConfigDir(tmp.path());
    load();
    MutexLock hold(mu);
    cfg.ServerURL = service.url();
    status = Status{};
    kick.clear();
    fmKick.clear();
  }
  // Calls the handler directly, without a socket or the guard. The target is split at the first
  // question mark and the path is passed on undecoded, so a target given here should hold no
  // escapes in its path. No headers are set; a test that needs one builds its own request.
  http::Response send(const std::string& method, const std::string& target,
                      const std::string& body = "") {
    http::Request req;
    req.method = method;
    req.target = target;
    auto q = target.find('?');
    req.path = target.substr(0, q);
    req.rawQuery = q == std::string::npos ? "" : target.substr(q + 1);
    req.host = "127.0.0.1:8767";
    req.body = body;
    http::Response res;
    handler(req, res);
    return res;
  }
  // Returns a copy made under the lock, so a test can compare settings from before and after a
  // request without holding mu while the handler runs.
  Config settings() {
    MutexLock hold(mu);
    return cfg;
  }

  // Declared first and therefore destroyed last, so the folder outlives the service and the
  // handler.
  testing_support::TempDir tmp;
  testing_support::FakeService service;
  http::Handler handler = routes();
};

TEST_F(WebTest, RouteTable) {
  auto page = send("GET", "/?x=1");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body, std::string(controlPage()));
  // The page may not be framed, sniffed, cached or leak where it was opened.
  const std::pair<const char*, std::string> pageHeaders[] = {
      {"Content-Type", "text/html; charset=utf-8"},
      {"Content-Security-Policy", pagePolicy(controlPage())},
      {"X-Frame-Options", "DENY"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
  };
  // The count is compared as well as the values, so a header added to the page without a row here
  // fails the test.
  EXPECT_EQ(page.headers.all().size(), std::size(pageHeaders));
  for (const auto& [name, value] : pageHeaders) EXPECT_EQ(page.headers.get(name), value) << name;
  for (const char* api : {"/api/state", "/api/devices"}) {
    auto r = send("GET", api);
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-store") << api;
    EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff") << api;
  }

  // Routes match the exact path: a trailing slash, another letter case or a bare prefix is not
  // found.
  for (const char* missing : {"/index.html", "/api", "/api/state/", "/NP"}) {
    auto r = send("GET", missing);
    EXPECT_EQ(r.status, 404) << missing;
    EXPECT_EQ(r.body, "404 page not found\n");
  }
  // A known path with the wrong method answers 405 and names the methods it takes; HEAD is listed
  // wherever GET is.
  auto notAllowed = send("POST", "/");
  EXPECT_EQ(notAllowed.status, 405);
  EXPECT_EQ(notAllowed.headers.get("Allow"), "GET, HEAD");
  EXPECT_EQ(send("POST", "/api/state").headers.get("Allow"), "GET, HEAD");
  auto getOfPost = send("GET", "/api/settings");
  EXPECT_EQ(getOfPost.status, 405);
  EXPECT_EQ(getOfPost.headers.get("Allow"), "POST");
  EXPECT_EQ(getOfPost.body, "Method Not Allowed\n");
  // A path that cleaning would change is redirected to its clean form, and the query goes along
  // unchanged.
  auto unclean = send("GET", "/api//state?a=1");
  EXPECT_EQ(unclean.status, 301);
  EXPECT_EQ(unclean.headers.get("Location"), "/api/state?a=1");
  EXPECT_EQ(send("HEAD", "/").status, 200);
}

TEST(PagePolicy, AllowsExactlyThePagesOwnScriptsAndNoFraming) {
  // Digests of "alert(1)" and "\n  go();\n" (openssl dgst -sha256 -binary | base64).
  const std::string page =
      "<style>p{}</style><script>alert(1)</script><p style=\"x\"></p><script>\n  go();\n</script>";
  // A digest covers the exact text between the script tags, so the second one includes the line
  // breaks and the indentation. The digests follow the order of the blocks in the page.
  std::string policy = pagePolicy(page);
  EXPECT_EQ(policy,
            "default-src 'none'; script-src 'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI=' "
            "'sha256-bMJjpehY8EHYTEPyRlK8345NPB2b9eh4N0kqsRPiDq4='; style-src 'unsafe-inline'; "
            "img-src data:; connect-src 'self'; base-uri 'none'; form-action 'none'; "
            "frame-ancestors 'none'");
  // Without any script the directive has to say 'none', as there is no digest to list.
  EXPECT_NE(pagePolicy("<p>no script</p>").find("script-src 'none';"), std::string::npos);
  // The real page keeps one digest per script block it has.
  std::string_view real = controlPage();
  std::size_t blocks = 0;
  // Counts the plain opening tags; stepping one past each hit keeps the search from finding the
  // same tag again.
  for (auto at = real.find("<script>"); at != std::string_view::npos;
       at = real.find("<script>", at + 1))
    ++blocks;
  std::string realPolicy = pagePolicy(real);
  std::size_t digests = 0;
  for (auto at = realPolicy.find("'sha256-"); at != std::string::npos;
       at = realPolicy.find("'sha256-", at + 1))
    ++digests;
  // Without this, a page with no script at all would pass the comparison below as zero equal to
  // zero.
  EXPECT_GE(blocks, 1u);
  EXPECT_EQ(digests, blocks);
}

TEST_F(WebTest, FailWritesOneErrorKeyEscaped) {
  http::Response res;
  fail(res, Error::failure("<b> & co"));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(res.body, "{\"error\":\"\\u003cb\\u003e \\u0026 co\"}\n");
}

TEST_F(WebTest, StateShowsSettingsAtTopLevelAndNeverTheToken) {
  {
    // The lock lasts for this block only, so the request below runs with mu free.
    MutexLock hold(mu);
    cfg.Token = "secret-token";
    cfg.Name = "Studio";
  }
  auto res = send("GET", "/api/state");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(res.body.find("secret-token"), std::string::npos);
  // Searching backwards from position 0 can match only at the very start, so this is a starts-with
  // check. It fixes the order of the first members and shows the token blank although one is set.
  EXPECT_EQ(res.body.rfind(
                "{\"serverUrl\":\"" + service.url() + "\",\"token\":\"\",\"name\":\"Studio\",", 0),
            0u)
      << res.body;
  // The reply tells that a token exists through "paired" alone. A time that was never set is
  // written as the first day of year 1.
  EXPECT_NE(res.body.find("\"fmFreq\":\"\",\"paired\":true,\"status\":{\"streaming\":false,"
                          "\"since\":\"0001-01-01T00:00:00Z\""),
            std::string::npos)
      << res.body;
  EXPECT_NE(res.body.find("\"version\":\"" LUMIVANE_VERSION "\",\"startup\":"), std::string::npos);
  EXPECT_EQ(res.body.back(), '\n');

  // The station's stream settings, kept for a restart, go with the pairing.
  Stream kept;
  kept.Host = "icecast.example.org";
  // Kept in memory and in stream.json; the checks after unpairing look at both places.
  ASSERT_TRUE(keepStream(kept).ok());
  send("POST", "/api/unpair");
  EXPECT_NE(send("GET", "/api/state").body.find("\"paired\":false"), std::string::npos);
  EXPECT_FALSE(keptStream().has_value());
  EXPECT_FALSE(std::filesystem::exists(appDir() / "stream.json"));
}

TEST_F(WebTest, TheStateOfAFreshAgentByteForByte) {
  // The start-up state belongs to the machine the test runs on, so it is read here rather than
  // assumed.
  std::string startup = startupEnabled() ? "true" : "false";
  // The whole body is compared, which fixes the member order and the defaults: a renamed, added or
  // moved member fails here. The server URL is the one SetUp put in place of the default.
  EXPECT_EQ(send("GET", "/api/state").body,
            "{\"serverUrl\":\"" + service.url() +
                "\",\"token\":\"\",\"name\":\"\",\"device\":\"\",\"metaSource\":\"http\","
                "\"metaFile\":\"\",\"metaFormat\":\"artist - title\","
                "\"adWords\":\"commercial, spot break, ad break\",\"adSeconds\":120,"
                "\"silenceDb\":-50,\"fmSource\":\"none\",\"fmDevice\":\"\",\"fmFreq\":\"\","
                "\"paired\":false,\"status\":{\"streaming\":false,"
                "\"since\":\"0001-01-01T00:00:00Z\",\"levelDb\":0,\"silent\":false,"
                "\"nowPlaying\":\"\",\"lastError\":\"\",\"errorAt\":\"0001-01-01T00:00:00Z\","
                "\"station\":\"\",\"bitrate\":0,\"fm\":{\"on\":false,\"levelDb\":0,"
                "\"silent\":false,\"error\":\"\"}},\"version\":\"" LUMIVANE_VERSION
                "\",\"startup\":" +
                startup + "}\n");

  // Paired and streaming: the level in its shortest form, the token blank.
  {
    MutexLock hold(mu);
    cfg.Token = "tok";
    status.Streaming = true;
    status.LevelDB = -23.4;
    status.Station = "Demo <FM>";
    status.Bitrate = 128;
  }
  std::string body = send("GET", "/api/state").body;
  // The token stays blank when paired too, so the page can't read it back.
  EXPECT_NE(body.find("\"token\":\"\","), std::string::npos);
  EXPECT_NE(
      body.find("\"paired\":true,\"status\":{\"streaming\":true,\"since\":\"0001-01-01T00:00:00Z\","
                "\"levelDb\":-23.4,"),
      std::string::npos)
      << body;
  EXPECT_NE(body.find("\"station\":\"Demo \\u003cFM\\u003e\",\"bitrate\":128,"), std::string::npos);
}

// Goes through the three ways a member can arrive: left out, sent with a new value, and sent
// empty. The settings start with values other than the defaults, so a member wrongly reset would
// show.
TEST_F(WebTest, AMemberLeftOutKeepsItsValueSoAnEmptyBodyChangesNothing) {
  {
    MutexLock hold(mu);
    cfg.Device = "Mic";
    cfg.MetaFile = "/np.txt";
    cfg.FMFreq = "99.3";
    cfg.AdSeconds = 90;
    cfg.SilenceDB = -45;
    cfg.Token = "tok";
    cfg.Name = "Studio";
  }
  const Config before = settings();
  auto res = send("POST", "/api/settings", "{}");
  EXPECT_EQ(res.body, "{\"ok\":true}\n");
  EXPECT_EQ(settings(), before);
  // Nothing changed, so neither the stream nor the FM side is woken.
  EXPECT_FALSE(kick.tryConsume());
  EXPECT_FALSE(fmKick.tryConsume());

  // One member sent: that one changes, the others stay.
  res = send("POST", "/api/settings", R"({"metaFormat":"title - artist"})");
  EXPECT_EQ(res.body, "{\"ok\":true}\n");
  Config want = before;
  want.MetaFormat = "title - artist";
  EXPECT_EQ(settings(), want);
  // The text format can change without waking either side.
  EXPECT_FALSE(kick.tryConsume());
  EXPECT_FALSE(fmKick.tryConsume());

  // An empty text sent is taken: leaving out and emptying differ.
  res = send("POST", "/api/settings", R"({"device":""})");
  EXPECT_EQ(res.body, "{\"ok\":true}\n");
  EXPECT_EQ(settings().Device, "");
  // The input went from "Mic" to empty, which is a change of device and so wakes the stream.
  EXPECT_TRUE(kick.tryConsume());
}

TEST_F(WebTest, TheFormSetsEveryMemberButTheIdentity) {
  {
    MutexLock hold(mu);
    cfg.Token = "tok";
    cfg.Name = "Studio";
  }
  // Taken before the edits below, so it already holds the identity the save must leave alone: the
  // server URL, the token and the name.
  Config want = settings();
  want.Device = "Line 2";
  want.MetaSource = "file";
  want.MetaFile = "/np.txt";
  want.MetaFormat = "title - artist";
  want.AdWords = "spot";
  want.AdSeconds = 30;
  want.SilenceDB = -60;
  want.FMSource = "rtlsdr";
  want.FMDevice = "Radio";
  want.FMFreq = "99.3";
  // Differs from want in the three identity members alone. The request carries these, and the
  // final comparison with want shows that they were ignored while the rest was taken.
  Config sent = want;
  sent.ServerURL = "http://127.0.0.1:9";
  sent.Token = "stolen";
  sent.Name = "Other";
  auto res = send("POST", "/api/settings", json::toJSON(sent));
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(settings(), want);
}

// One request and what it should lead to. The body is a fragment starting with a comma, appended
// to a common set of members. The two signal flags say which wake-ups must be pending afterwards,
// and the two numbers are the values stored after the request, also when it was refused.
struct SettingsCase {
  // Becomes part of the test's name, so it has to be unique and made of letters and digits.
  const char* name;
  const char* body;
  bool ok;
  bool kick;
  bool fmKick;
  std::int64_t adSeconds;
  std::int64_t silenceDb;
  const char* wrongField = "";  // named in the refusal
};

// Joins the fixture with the parameter, so SetUp runs afresh for each row and no row sees the
// settings of another.
class SettingsTable : public WebTest, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(SettingsTable, AppliesAndWakesOnlyWhatChanged) {
  const SettingsCase& c = GetParam();
  // Start from what a typical saved form holds.
  const std::string base =
      R"("device":"Mic","metaSource":"http","metaFormat":"artist - title","adWords":"ad",)"
      R"("fmSource":"device","fmDevice":"Radio","fmFreq":"99.3")";
  ASSERT_EQ(
      send("POST", "/api/settings", "{" + base + R"(,"adSeconds":120,"silenceDb":-50})").status,
      200);
  // The first save changes the device from the default and so leaves a wake-up behind; it must not
  // count as the row's own.
  kick.clear();
  fmKick.clear();
  Config before = settings();

  auto res = send("POST", "/api/settings", std::string("{") + base + c.body + "}");
  Config after = settings();
  if (!c.ok) {
    EXPECT_EQ(res.status, 400);
    // The refusal names the member by the field's own spelling, so "DEVICE":7 is reported as
    // "device".
    EXPECT_EQ(res.body, std::string("{\"error\":\"bad settings: \\\"") + c.wrongField +
                            "\\\" has the wrong type\"}\n");
    // A refusal applies nothing, not even the good members before the bad one:
    // NumberForTextRefused sends adSeconds 30 ahead of a numeric fmFreq, and 120 stays.
    EXPECT_EQ(after, before);
  } else {
    EXPECT_EQ(res.status, 200) << res.body;
  }
  // Checked for refused rows too, where both must be empty.
  EXPECT_EQ(kick.tryConsume(), c.kick);
  EXPECT_EQ(fmKick.tryConsume(), c.fmKick);
  EXPECT_EQ(after.AdSeconds, c.adSeconds);
  EXPECT_EQ(after.SilenceDB, c.silenceDb);
  EXPECT_EQ(after.ServerURL, service.url());
}

// A number of the right type but outside its useful range is not an error; it leaves the old
// value. So adSeconds 0 or -5 keeps 120 while 30 is taken, and silenceDb 0 or 12 keeps -50 while
// -60 is taken. A wrong type refuses the request, even for an identity member whose value would be
// ignored. Unknown keys may hold anything, null and nested values included.
INSTANTIATE_TEST_SUITE_P(
    Bodies, SettingsTable,
    ::testing::Values(
        SettingsCase{"NothingChanged", "", true, false, false, 120, -50},
        SettingsCase{"OnlyFormat", R"(,"metaFormat":"title - artist")", true, false, false, 120,
                     -50},
        SettingsCase{"OnlyFrequency", R"(,"fmFreq":"101.1")", true, false, true, 120, -50},
        SettingsCase{"NewInput", R"(,"device":"Line 2")", true, true, false, 120, -50},
        SettingsCase{"AdSecondsZeroKept", R"(,"adSeconds":0)", true, false, false, 120, -50},
        SettingsCase{"AdSecondsNegativeKept", R"(,"adSeconds":-5)", true, false, false, 120, -50},
        SettingsCase{"AdSecondsTaken", R"(,"adSeconds":30)", true, false, false, 30, -50},
        SettingsCase{"SilenceZeroKept", R"(,"silenceDb":0)", true, false, false, 120, -50},
        SettingsCase{"SilencePositiveKept", R"(,"silenceDb":12)", true, false, false, 120, -50},
        SettingsCase{"SilenceTaken", R"(,"silenceDb":-60)", true, false, false, 120, -60},
        SettingsCase{"FractionRefused", R"(,"adSeconds":30.5,"device":"X")", false, false, false,
                     120, -50, "adSeconds"},
        SettingsCase{"QuotedNumberRefused", R"(,"silenceDb":"-40")", false, false, false, 120, -50,
                     "silenceDb"},
        SettingsCase{"NullRefused", R"(,"device":null)", false, false, false, 120, -50, "device"},
        SettingsCase{"NumberForTextRefused", R"(,"adSeconds":30,"fmFreq":101.1)", false, false,
                     false, 120, -50, "fmFreq"},
        SettingsCase{"BooleanRefused", R"(,"metaFile":true)", false, false, false, 120, -50,
                     "metaFile"},
        SettingsCase{"ObjectRefused", R"(,"adWords":{"a":1})", false, false, false, 120, -50,
                     "adWords"},
        SettingsCase{"ArrayRefused", R"(,"silenceDb":[-40])", false, false, false, 120, -50,
                     "silenceDb"},
        SettingsCase{"AnyCaseKeyNamedAsTheField", R"(,"DEVICE":7)", false, false, false, 120, -50,
                     "device"},
        SettingsCase{"WrongTypeOfAnIdentityMemberRefused", R"(,"token":5)", false, false, false,
                     120, -50, "token"},
        SettingsCase{"UnknownKeysIgnored", R"(,"colour":null,"x":[1,{"y":2}],"fmFreq":"88.0")",
                     true, false, true, 120, -50},
        SettingsCase{"IdentityIgnored",
                     R"(,"token":"stolen","serverUrl":"http://evil","name":"Other")", true, false,
                     false, 120, -50}),
    [](const auto& info) { return std::string(info.param.name); });

// The recording's settings: taken when sent, kept when left out, refused by
// name when out of bounds (the file untouched), and never in the state reply.
TEST_F(WebTest, RecordingSettingsAreCheckedAndStayOutOfTheState) {
  const std::string folder = pathToUtf8(tmp.path() / "rec");
  // 3650 is the highest number of days allowed, so this also checks the upper bound from the
  // inside.
  ASSERT_EQ(send("POST", "/api/settings",
                 R"({"record":true,"recordDays":3650,"recordFolder":)" + json::toJSON(folder) + "}")
                .status,
            200);
  // Sends none of the recording members, and the three checks below show that they survive a save
  // from a form that doesn't know them.
  ASSERT_EQ(send("POST", "/api/settings", R"({"device":"Mic"})").status, 200);
  Config now = settings();
  EXPECT_TRUE(now.Record);
  EXPECT_EQ(now.RecordDays, 3650);
  EXPECT_EQ(now.RecordFolder, folder);
  const std::string stored = *platform::readFile(appDir() / "settings.json");
  // The rows sit just outside both bounds, 0 and 3651, and then try wrong types and a relative
  // folder. The row with 3651 also sends a new device, which must not be taken either.
  struct {
    const char* body;
    const char* error;
  } refused[] = {
      {R"({"recordDays":0})", "bad settings: \"recordDays\" must be from 1 to 3650"},
      {R"({"recordDays":3651,"device":"Other"})",
       "bad settings: \"recordDays\" must be from 1 to 3650"},
      {R"({"recordDays":-1})", "bad settings: \"recordDays\" must be from 1 to 3650"},
      {R"({"recordDays":4.5})", "bad settings: \"recordDays\" has the wrong type"},
      {R"({"record":"yes"})", "bad settings: \"record\" has the wrong type"},
      {R"({"recordFolder":"relative/rec"})", "bad settings: \"recordFolder\" must be a full path"},
  };
  for (const auto& r : refused) {
    auto res = send("POST", "/api/settings", r.body);
    EXPECT_EQ(res.status, 400) << r.body;
    EXPECT_EQ(res.body, "{\"error\":" + json::toJSON(std::string(r.error)) + "}\n") << r.body;
  }
  // Compared once after the loop: a change made by one of the refused requests would still be
  // there.
  EXPECT_EQ(settings(), now);
  EXPECT_EQ(*platform::readFile(appDir() / "settings.json"), stored);
  const std::string state = send("GET", "/api/state").body;
  // The search text has no closing quote, so it finds record, recordDays and recordFolder alike.
  EXPECT_EQ(state.find("\"record"), std::string::npos) << state;
  // An empty folder is accepted although a relative one is refused. The days were left out and
  // stay at 3650.
  ASSERT_EQ(send("POST", "/api/settings", R"({"record":false,"recordFolder":""})").status, 200);
  EXPECT_FALSE(settings().Record);
  EXPECT_EQ(settings().RecordDays, 3650);
}

TEST_F(WebTest, SettingsRefusesWhatIsNotOneWholeObjectAndLeavesTheFileAlone) {
  ASSERT_EQ(send("POST", "/api/settings", R"({"device":"Mic","metaFile":"/np.txt"})").status, 200);
  kick.clear();
  // The settings in memory and the file on disk are both recorded, since a refused request must
  // leave the two as they were.
  const Config before = settings();
  const std::string stored = *platform::readFile(appDir() / "settings.json");
  // Several rows start with a complete object followed by something else, so a reader that stopped
  // after the first value would wrongly accept them. The last row gives its length: the object is
  // 18 characters, and the 19th is a NUL that must count as trailing text.
  const std::string bodies[] = {
      "",
      "not json",
      "[1]",
      "\"device\"",
      "null",
      R"({"device":"Other"} trailing)",
      R"({"device":"Other"}{"device":"Again"})",
      R"({"device":"Other"},)",
      R"({"device":"Other")",
      "\xEF\xBB\xBF{\"device\":\"Other\"}",  // a byte-order mark
      "{\"device\":\"Oth\xFFer\"}",          // not UTF-8
      "{\"device\":\"\xC0\xAF\"}",           // an overlong form
      "{\"device\":\"\xED\xA0\x80\"}",       // an encoded surrogate
      R"({"device":"\ud800"})",              // an unpaired surrogate escape
      "{\"device\":\"a\nb\"}",               // a raw control character
      R"({"adSeconds":1e999})",              // beyond any number
      std::string("{\"device\":\"Other\"}\0", 19),
  };
  for (const std::string& body : bodies) {
    auto res = send("POST", "/api/settings", body);
    EXPECT_EQ(res.status, 400) << body;
    // Text that can't be read as one object gets the bare message, without a field name, unlike a
    // member of the wrong type.
    EXPECT_EQ(res.body, "{\"error\":\"bad settings\"}\n") << body;
    EXPECT_EQ(settings(), before) << body;
    EXPECT_EQ(*platform::readFile(appDir() / "settings.json"), stored) << body;
  }
  EXPECT_FALSE(kick.tryConsume());
  // White space around the object is no fault; valid UTF-8 is taken as sent.
  auto res = send("POST", "/api/settings", " \r\n\t{\"device\":\"Mik\xC3\xA9\"}\n ");
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(settings().Device, "Mik\xC3\xA9");
}

// Sends far more unknown members than any form would, to show that they are skipped and the known
// settings stay.
TEST_F(WebTest, SettingsWithManyUnknownKeysChangeNothingElse) {
  ASSERT_EQ(send("POST", "/api/settings", R"({"device":"Mic"})").status, 200);
  const Config before = settings();
  std::string body = "{";
  for (int i = 0; i < 16000; ++i)
    body += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Closes the object after the loop's last comma. A null is refused for a known text member but
  // ignored here, because the key is unknown.
  body += "\"last\":null}";
  auto res = send("POST", "/api/settings", body);
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(settings(), before);
}

// The settings must be written before they are put in place in memory and before a signal is sent.
// Otherwise the running agent would use values that a restart loses.
TEST_F(WebTest, ASaveThatFailsChangesNothingInMemoryEither) {
  ASSERT_EQ(send("POST", "/api/settings", R"({"device":"Old Mic","metaSource":"http"})").status,
            200);
  kick.clear();
  fmKick.clear();
  const Config before = settings();
  const std::string stored = *platform::readFile(appDir() / "settings.json");
  // The temporary file's name taken by a folder: the write fails, as on a full disk.
  std::filesystem::create_directories(appDir() / "settings.json.tmp");
  // The new device would wake the stream if the save went through, so the empty signal below is a
  // real check.
  auto res = send("POST", "/api/settings", R"({"device":"New Mic","fmSource":"device"})");
  EXPECT_EQ(res.status, 400);
  EXPECT_NE(res.body.find("\"error\""), std::string::npos);
  // Memory and file still agree on the old settings.
  EXPECT_EQ(settings(), before);
  EXPECT_EQ(*platform::readFile(appDir() / "settings.json"), stored);
  EXPECT_FALSE(kick.tryConsume());
  EXPECT_FALSE(fmKick.tryConsume());
}

// Plays two browser tabs that loaded the same settings. The ETag of the state reply is the
// revision, and a save can send it back in If-Match: it is taken if the settings still have that
// revision and refused with 409 if they changed in between.
TEST_F(WebTest, ASaveBasedOnSettingsChangedSinceIsRefusedWithTheSettingsAsTheyAre) {
  const std::string form = R"({"device":"Studio Mic","metaSource":"http","fmSource":"none"})";
  ASSERT_EQ(send("POST", "/api/settings", form).status, 200);
  const std::string tag = send("GET", "/api/state").headers.get("ETag");
  ASSERT_FALSE(tag.empty());
  // The same settings, the same revision; the pairing token is not part of it.
  {
    MutexLock hold(mu);
    cfg.Token = "tok";
  }
  // Pairing alone must not make an open form out of date.
  EXPECT_EQ(send("GET", "/api/state").headers.get("ETag"), tag);

  // send() sets no headers, so this builds the request itself in order to carry If-Match.
  auto withTag = [&](const std::string& ifMatch, const std::string& body) {
    http::Request req;
    req.method = "POST";
    req.target = req.path = "/api/settings";
    req.host = "127.0.0.1:8767";
    req.headers.set("If-Match", ifMatch);
    req.body = body;
    http::Response res;
    handler(req, res);
    return res;
  };
  // Based on the current revision: taken, and the revision moves on.
  auto taken = withTag(tag, R"({"device":"Line 2","metaSource":"http","fmSource":"none"})");
  EXPECT_EQ(taken.status, 200);
  const std::string next = send("GET", "/api/state").headers.get("ETag");
  EXPECT_NE(next, tag);

  // A second tab still on the first revision: refused, nothing changed, and
  // told what the settings are now and their revision.
  kick.clear();
  const std::string stored = *platform::readFile(appDir() / "settings.json");
  // Uses the old tag. Taking it would empty the device and overwrite what the other tab has just
  // saved.
  auto refused = withTag(tag, R"({"device":"","metaSource":"none","fmSource":"none"})");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(settings().Device, "Line 2");
  EXPECT_EQ(settings().MetaSource, "http");
  EXPECT_EQ(*platform::readFile(appDir() / "settings.json"), stored);
  EXPECT_FALSE(kick.tryConsume());
  // The token starts as "unset" so that the empty text checked below must have come from the
  // reply, not from a member that was missing.
  std::string device, gotTag, token = "unset";
  std::vector<json::Field> inner{{"device", &device}, {"token", &token}};
  std::vector<json::Field> outer{{"tag", &gotTag}};
  // Reads the tag alone; the settings object next to it is decoded separately below.
  ASSERT_EQ(json::decode(refused.body, outer, json::Extent::firstValue), json::Decoded::ok);
  EXPECT_EQ(gotTag, next);
  auto at = refused.body.find("\"settings\":");
  ASSERT_NE(at, std::string::npos);
  // Skips the 11 characters of "settings": with its quotes and colon, so decoding starts at the
  // inner object. The rest of the outer object follows it, which is why the decoder is told to
  // stop after the first value.
  ASSERT_EQ(json::decode(refused.body.substr(at + 11), inner, json::Extent::firstValue),
            json::Decoded::ok);
  EXPECT_EQ(device, "Line 2");
  EXPECT_EQ(token, "");  // the token never leaves the agent

  // Without If-Match, as automation and scripts save: taken as sent.
  EXPECT_EQ(send("POST", "/api/settings", form).status, 200);
  EXPECT_EQ(settings().Device, "Studio Mic");
}

TEST_F(WebTest, PairingTrimsTheCodeFillsTheNameAndWakesTheStream) {
  service.acceptPairing("123456", "tok-new");
  // The key is in capitals, the code has blanks and a line break around it, and the name is empty.
  // The service must receive the bare code and this computer's host name.
  auto res = send("POST", "/api/pair", R"({"CODE":"  123456 \n","name":""})");
  EXPECT_EQ(res.body, "{\"ok\":true}\n");
  auto sent = service.requestsTo("/api/encoder/pair");
  // Asserted, because the next lines read the first element.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find("\"code\":\"123456\""), std::string::npos) << sent[0].body;
  EXPECT_NE(sent[0].body.find("\"name\":\"" + platform::hostName() + "\""), std::string::npos);
  EXPECT_TRUE(kick.tryConsume());
  // The heartbeat may arrive after the reply to the pairing request, so the test waits for it, up
  // to a limit.
  EXPECT_TRUE(service.waitForRequests("/api/encoder/heartbeat", 1,
                                      testing_support::scaled(std::chrono::seconds(10))))
      << "one heartbeat at once";
  EXPECT_EQ(settings().Token, "tok-new");

  // A body that is not JSON still asks the service, which refuses.
  auto refused = send("POST", "/api/pair", "garbage");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "{\"error\":\"invalid or expired pairing code\"}\n");
  // The count went from one to two, so the service did the refusing and not the route itself.
  EXPECT_EQ(service.requestsTo("/api/encoder/pair").size(), 2u);
  // A failed pairing must not wake the stream. The wake-up of the first pairing was consumed
  // above, so one found here would be new.
  EXPECT_FALSE(kick.tryConsume());
}

TEST_F(WebTest, DisconnectClearsOnlyTheTokenAndTwiceIsFine) {
  {
    MutexLock hold(mu);
    cfg.Token = "tok";
    cfg.Name = "Studio";
    status.Station = "Demo FM";
  }
  // The body is not looked at, so text that isn't JSON does no harm.
  EXPECT_EQ(send("POST", "/api/unpair", "ignored").body, "{\"ok\":true}\n");
  EXPECT_EQ(send("POST", "/api/unpair").body, "{\"ok\":true}\n");
  Config c = settings();
  EXPECT_EQ(c.Token, "");
  EXPECT_EQ(c.Name, "Studio");
  EXPECT_TRUE(kick.tryConsume());
  // Reads the settings back from disk, so the next check is about the saved file and not about
  // memory.
  load();
  EXPECT_EQ(cfg.Token, "") << "saved";
  MutexLock hold(mu);
  // Unpairing leaves the status alone; the station name is still there.
  EXPECT_EQ(status.Station, "Demo FM");
}

TEST_F(WebTest, StartupSwitchTakesOnlyOnTrueOrFalseAndOtherwiseChangesNothing) {
  ASSERT_EQ(send("POST", "/api/startup", R"({"on":true})").body, "{\"ok\":true}\n");
  const bool on = startupEnabled();
  ASSERT_TRUE(on) << "a refusal must be seen not to switch it off";
  // Most rows carry "on":false in some broken form, so one wrongly accepted would switch start-up
  // off and be noticed. Unlike the settings route, this one also refuses an extra key, as in the
  // row with "also".
  for (const char* body : {"", "garbage", "{}", R"({"on":"yes"})", R"({"on":1})", R"({"on":null})",
                           R"({"on":false} x)", R"([{"on":false}])", R"({"on":false,"also":1})",
                           "{\"on\":false,\"x\":\"\xFF\"}"}) {
    auto res = send("POST", "/api/startup", body);
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_NE(res.body.find("\"error\":\"bad start-up setting"), std::string::npos) << res.body;
    EXPECT_EQ(startupEnabled(), on) << body;
  }
  // Also leaves the machine with start-up switched off after the test.
  EXPECT_EQ(send("POST", "/api/startup", R"({"on":false})").body, "{\"ok\":true}\n");
  EXPECT_NE(send("GET", "/api/state").body.find("\"startup\":false"), std::string::npos);
  // The key in any letter case, as the request's field has no name of its own.
  EXPECT_EQ(send("POST", "/api/startup", R"( {"On":false} )").body, "{\"ok\":true}\n");
}

TEST_F(WebTest, DevicesListsInputsOrSaysThereAreNone) {
  // The listing program is ffmpeg for DirectShow, pactl (then arecord) for
  // the sound server.
  const bool directShow = platform::soundSystem() == platform::SoundSystem::directShow;
  testing_support::FakeTool tool;
  for (const char* name : {"ffmpeg", "pactl", "arecord"}) tool.installAs(name);
  tool.prependToPath();
  // The DirectShow plan lists the devices on stderr and exits with 1, so the route has to read the
  // names in spite of the failing exit code. The other plan gives JSON on stdout, where the
  // description is the name shown.
  tool.writePlan(directShow ? "stderr [dshow @ 1] \"Mic <1>\" (audio)\nstderr [dshow @ 1] "
                              "\"Line\" (audio)\nexit 1\n"
                            : "stdout [{\"name\":\"mic\",\"description\":\"Mic <1>\"},"
                              "{\"name\":\"line\",\"description\":\"Line\"}]\n");
  auto res = send("GET", "/api/devices");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "[\"Mic \\u003c1\\u003e\",\"Line\"]\n");

  // The exit code is 1 as before on DirectShow, so there it is the missing device lines that make
  // the route report an error.
  tool.writePlan(directShow ? "stderr nothing here\nexit 1\n" : "exit 1\n");
  auto none = send("GET", "/api/devices");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, "{\"error\":\"no sound inputs found\"}\n");
}

// The request succeeds in every state, and "retrying" tells whether it had an effect. Only a
// stream that is waiting for its next attempt is woken.
TEST_F(WebTest, RetryCutsOnlyTheWaitBeforeTheNextAttempt) {
  struct {
    const char* name;
    bool waiting, connecting, streaming;
    bool woken;
  } cases[] = {
      {"waiting out the back-off", true, false, false, true},
      {"an attempt under way", false, true, false, false},
      {"on the air", false, false, true, false},
      {"idle: no input or not paired", false, false, false, false},
  };
  for (const auto& c : cases) {
    {
      MutexLock hold(mu);
      activity = StreamActivity{};
      // A set NextRetry is what marks the waiting state; in the other rows it keeps its default.
      if (c.waiting) activity.NextRetry = Time::now();
      activity.Connecting = c.connecting;
      status.Streaming = c.streaming;
    }
    kick.clear();
    // SetUp doesn't clear this signal, so a wake-up left by the row before has to be dropped here.
    retryNow.clear();
    auto res = send("POST", "/api/retry", "{}");
    EXPECT_EQ(res.status, 200) << c.name;
    EXPECT_EQ(res.body,
              std::string("{\"ok\":true,\"retrying\":") + (c.woken ? "true" : "false") + "}\n")
        << c.name;
    EXPECT_EQ(retryNow.tryConsume(), c.woken) << c.name;
    EXPECT_FALSE(kick.tryConsume()) << c.name << ": a retry never ends a running session";
    MutexLock hold(mu);
    EXPECT_EQ(activity.Attempt, 0) << "the back-off and its count are the supervisor's";
  }
  EXPECT_EQ(send("GET", "/api/retry").status, 405);
  MutexLock hold(mu);
  // SetUp resets the status but not the activity, so the last row's state is cleared for the tests
  // that follow.
  activity = StreamActivity{};
  status = Status{};
}

// The level stream as the browser meets it: the route behind the guard, on a
// real server, its events written as the meter publishes them.
class LevelStream {
 public:
  LevelStream() {
    // Port 0 lets the system pick a free one. Listening starts before the thread does, so a client
    // can connect as soon as the constructor returns. The check is an EXPECT because the fatal
    // kind can't be used in a constructor.
    Error e = listener_.listen("127.0.0.1", 0);
    EXPECT_TRUE(e.ok()) << e.text();
    thread_ = std::thread([this] {
      http::ServeOptions options;
      options.admit = admitHead;
      (void)http::serve(listener_, guard(routes()), options);
    });
  }
  ~LevelStream() {
    // Closing the listener is what makes serve() return. Joining first would wait for a server
    // that has no reason to end.
    listener_.close();
    thread_.join();
  }

  // Sends a GET of /api/events with `extra` header lines.
  void ask(const std::string& extra = "") {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), listener_.port()});
    // Each line in extra has to bring its own line end, because the final one here is the blank
    // line that closes the head. The Host line keeps the agent's usual port, whatever port the
    // listener was given.
    const std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:8767\r\n" + extra + "\r\n";
    boost::asio::write(socket_, boost::asio::buffer(req));
  }

  // The text up to and including the next `end`; "" when the connection ends
  // first or nothing comes in time.
  std::string next(const std::string& end = "\n\n") {
    bool done = false;
    boost::system::error_code result;
    std::size_t n = 0;
    // The read is asynchronous so that it can be given a time limit through run_for; the blocking
    // form has none. The callback writes to the locals above by reference, so this function must
    // not return while the read is pending.
    boost::asio::async_read_until(socket_, buf_, end,
                                  [&](boost::system::error_code ec, std::size_t got) {
                                    result = ec;
                                    n = got;
                                    done = true;
                                  });
    // A context that ran out of work in an earlier call stays stopped, and without the restart the
    // second read would never run.
    ctx_.restart();
    ctx_.run_for(testing_support::kResultWait);
    if (!done) {
      // Cancelling only queues the callback. Running the context until it has been called keeps it
      // from writing to locals that are gone.
      socket_.cancel();
      ctx_.restart();
      ctx_.run();
      return "";
    }
    if (result) return "";
    // One read can bring in more than one event. Only the n bytes up to the end mark are taken and
    // consumed, and the rest stays in the buffer for the next call.
    std::string text(boost::asio::buffers_begin(buf_.data()),
                     boost::asio::buffers_begin(buf_.data()) + n);
    buf_.consume(n);
    return text;
  }

 private:
  http::Listener listener_;
  std::thread thread_;
  // Declared before the socket, which is built from it and must be destroyed before it.
  boost::asio::io_context ctx_;
  boost::asio::ip::tcp::socket socket_{ctx_};
  boost::asio::streambuf buf_;
};

TEST_F(WebTest, TheLevelStreamCarriesStreamingLevelAndSilenceAsTheMeterPublishes) {
  {
    MutexLock hold(mu);
    status.Streaming = true;
    status.LevelDB = -23.4;
    status.Silent = false;
  }
  // With no live level left from earlier, the first event takes its level from the status, -23.4.
  clearLiveLevel();
  LevelStream stream;
  stream.ask();
  // Reads the head up to its blank line, so the next call begins at the first event.
  const std::string head = stream.next("\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
  EXPECT_EQ(stream.next(),
            "retry: 1000\ndata: {\"streaming\":true,\"levelDb\":-23.4,\"silent\":false}\n\n");
  // The level is published only once the stream is known to be watching, so the event can't be
  // missed by coming too early.
  ASSERT_TRUE(testing_support::eventually([] { return liveLevelWatched(); }));

  // The live level now replaces the one in the status, which still says -23.4.
  publishLiveLevel(-6.5);
  EXPECT_EQ(stream.next(),
            "retry: 1000\ndata: {\"streaming\":true,\"levelDb\":-6.5,\"silent\":false}\n\n");
  {
    MutexLock hold(mu);
    // Changing the status sends no event by itself; the silence shows up in the event for the next
    // published level.
    status.Silent = true;  // the meter's report made between two blocks
  }
  publishLiveLevel(-90);
  EXPECT_EQ(stream.next(),
            "retry: 1000\ndata: {\"streaming\":true,\"levelDb\":-90,\"silent\":true}\n\n");
  MutexLock hold(mu);
  status = Status{};
}

TEST_F(WebTest, TheLevelStreamIsGuardedAsEveryRoute) {
  // What a foreign web site's page sends when it opens the stream.
  LevelStream stream;
  // The same request as in the test above but for these two headers, so they are what the guard
  // refuses.
  stream.ask("Origin: http://evil.example\r\nSec-Fetch-Site: cross-site\r\n");
  const std::string head = stream.next("\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << head;
  // The body is one line and not an event, so it is read up to the line break.
  EXPECT_EQ(stream.next("\n"), "forbidden\n");
  EXPECT_FALSE(liveLevelWatched()) << "a refused stream holds no place";
}

}  // namespace
}  // namespace encoder
