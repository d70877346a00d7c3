/*
 * Runs a table of requests through the guard and checks which ones reach the route behind it. Each
 * row becomes an http::Request that is judged twice: by the handler guard() wraps around a small
 * route, and by admitHead(), which sees the same request without a handler. The two verdicts must
 * agree with the row and, on refusal, with each other in status, body and headers. A separate test
 * builds its request from the agent's own page address and listen constants instead of literals,
 * so the two tests cover the rules and the configuration respectively. No socket is opened; the
 * requests are filled in by hand.
 */
#include "encoder/guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encoder/version.h"

namespace encoder {
namespace {

// One request and its expected verdict. The rows below fill it by position, so a new field belongs
// at the end with a default, or every row has to change.
struct GuardCase {
  const char* name;
  const char* method;
  // Goes into both req.host and the Host header. An empty string means that no Host header is
  // added at all.
  const char* host;
  // Headers besides Host, added in the order given. An entry with an empty value is still added,
  // so an empty Origin and a missing Origin are two different rows.
  std::vector<std::pair<const char*, const char*>> headers;
  const char* path;
  bool passes;
  // Rows that leave this out are sent by the agent's own user, so their verdict rests on the
  // method, path and headers alone.
  http::PeerUser peer = http::PeerUser::own;
};

class GuardTable : public ::testing::TestWithParam<GuardCase> {};

// Takes one row through both entry points. For PostWithForeignOrigin, passes is false: the route
// must stay unreached, both responses must match, and the answer must be the 403. For LoopbackGet
// the route runs and its body comes back.
TEST_P(GuardTable, DecidesBeforeAnyRoute) {
  const GuardCase& c = GetParam();
  http::Request req;
  req.method = c.method;
  req.host = c.host;
  req.path = c.path;
  // The same text as the path, so no row here has a query string.
  req.target = c.path;
  req.peerUser = c.peer;
  if (*c.host) req.headers.add("Host", c.host);
  for (auto [k, v] : c.headers) req.headers.add(k, v);

  // Kept apart from the response body, because a route that ran and had its answer replaced
  // afterwards would still have had its effects. The lambda captures it by reference, which holds
  // because h is called within this scope.
  bool reached = false;
  http::Handler h = guard([&](const http::Request&, http::Response& res) {
    reached = true;
    res.body = "route";
  });
  http::Response res;
  h(req, res);
  EXPECT_EQ(reached, c.passes);

  // The server asks the same question of the head alone, before any body.
  http::Response refusal;
  // A fresh response is used, so nothing the handler wrote into res can make the comparison below
  // succeed by accident.
  EXPECT_EQ(admitHead(req, refusal), c.passes);
  if (!c.passes) {
    EXPECT_EQ(refusal.status, res.status);
    EXPECT_EQ(refusal.body, res.body);
    // The whole header list is compared, so a header added to the refusal in only one of the two
    // places fails here.
    EXPECT_EQ(refusal.headers.all(), res.headers.all());
  }
  if (c.passes) {
    EXPECT_EQ(res.body, "route");
  } else {
    // Every refused row expects this same answer, whether the host, the origin, the fetch metadata
    // or the peer was the reason.
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.body, "forbidden\n");
    EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.headers.get("X-Content-Type-Options"), "nosniff");
  }
}

// An origin that matches neither loopback spelling used in the rows.
const char* kSite = "https://evil.example";

// Many rows differ from a neighbour in one property, which pins the rule that decides. A
// cross-site navigation to a document passes at "/", fails at "/np", fails at "/" when the
// destination is an iframe, and fails at "/" as a POST. For a peer that isn't the own user, "/np"
// and "/adbreak" pass while "/np/x" fails, so the path is matched whole and not as a prefix. The
// port 8767 is written out here and must agree with the one the guard accepts. The lambda at the
// end turns each name into the test's name, so names must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
    Requests, GuardTable,
    ::testing::Values(
        GuardCase{"LoopbackGet", "GET", "127.0.0.1:8767", {}, "/", true},
        GuardCase{"LocalhostPostWithOwnOrigin",
                  "POST",
                  "localhost:8767",
                  {{"Origin", "http://localhost:8767"}},
                  "/api/pair",
                  true},
        GuardCase{"PostWithLoopbackOrigin",
                  "POST",
                  "localhost:8767",
                  {{"Origin", "http://127.0.0.1:8767"}},
                  "/api/pair",
                  true},
        GuardCase{"PostWithoutOriginFromAutomation", "POST", "127.0.0.1:8767", {}, "/np", true},
        GuardCase{"PostWithEmptyOrigin", "POST", "127.0.0.1:8767", {{"Origin", ""}}, "/np", true},
        GuardCase{"GetWithForeignOrigin",
                  "GET",
                  "127.0.0.1:8767",
                  {{"Origin", kSite}},
                  "/api/state",
                  true},
        GuardCase{"PostWithForeignOrigin",
                  "POST",
                  "127.0.0.1:8767",
                  {{"Origin", kSite}},
                  "/api/unpair",
                  false},
        GuardCase{
            "PutWithForeignOrigin", "PUT", "127.0.0.1:8767", {{"Origin", kSite}}, "/np", false},
        GuardCase{"OriginWithOtherPort",
                  "POST",
                  "127.0.0.1:8767",
                  {{"Origin", "http://127.0.0.1:8768"}},
                  "/np",
                  false},
        GuardCase{"HostWithoutPort", "GET", "127.0.0.1", {}, "/", false},
        GuardCase{"HostInCapitals", "GET", "LOCALHOST:8767", {}, "/", false},
        GuardCase{"OtherLoopbackName", "GET", "[::1]:8767", {}, "/", false},
        GuardCase{"RebindingName", "GET", "attacker.example:8767", {}, "/", false},
        GuardCase{"EmptyHost", "GET", "", {}, "/", false},
        GuardCase{"HostWithOtherPort", "GET", "127.0.0.1:80", {}, "/", false},
        // What a browser marks as coming from the page itself, or typed by the user.
        GuardCase{"SameOriginFetch",
                  "POST",
                  "127.0.0.1:8767",
                  {{"Origin", "http://127.0.0.1:8767"}, {"Sec-Fetch-Site", "same-origin"}},
                  "/api/settings",
                  true},
        GuardCase{
            "AddressTypedByUser", "GET", "127.0.0.1:8767", {{"Sec-Fetch-Site", "none"}}, "/", true},
        // Another site making the browser call the agent.
        GuardCase{"ForeignImageOnNowPlaying",
                  "GET",
                  "127.0.0.1:8767",
                  {{"Sec-Fetch-Site", "cross-site"},
                   {"Sec-Fetch-Mode", "no-cors"},
                   {"Sec-Fetch-Dest", "image"}},
                  "/np",
                  false},
        GuardCase{"SameSiteOtherPortOnAdBreak",
                  "GET",
                  "127.0.0.1:8767",
                  {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "no-cors"}},
                  "/adbreak",
                  false},
        GuardCase{"ForeignFetchOfState",
                  "GET",
                  "127.0.0.1:8767",
                  {{"Sec-Fetch-Site", "cross-site"},
                   {"Sec-Fetch-Mode", "cors"},
                   {"Sec-Fetch-Dest", "empty"}},
                  "/api/state",
                  false},
        GuardCase{"LinkToControlPage",
                  "GET",
                  "127.0.0.1:8767",
                  {{"Sec-Fetch-Site", "cross-site"},
                   {"Sec-Fetch-Mode", "navigate"},
                   {"Sec-Fetch-Dest", "document"}},
                  "/",
                  true},
        GuardCase{"LinkToNowPlayingIsRefused",
                  "GET",
                  "127.0.0.1:8767",
                  {{"Sec-Fetch-Site", "cross-site"},
                   {"Sec-Fetch-Mode", "navigate"},
                   {"Sec-Fetch-Dest", "document"}},
                  "/np",
                  false},
        GuardCase{"ControlPageInForeignFrame",
                  "GET",
                  "127.0.0.1:8767",
                  {{"Sec-Fetch-Site", "cross-site"},
                   {"Sec-Fetch-Mode", "navigate"},
                   {"Sec-Fetch-Dest", "iframe"}},
                  "/",
                  false},
        GuardCase{"ForeignFormPostNavigation",
                  "POST",
                  "127.0.0.1:8767",
                  {{"Sec-Fetch-Site", "cross-site"},
                   {"Sec-Fetch-Mode", "navigate"},
                   {"Sec-Fetch-Dest", "document"}},
                  "/",
                  false},
        // A web page's GET of the automation's calls carries its Origin even
        // where the browser sends no Fetch metadata; a playout program sends
        // none.
        GuardCase{"ForeignOriginGetOnNowPlaying",
                  "GET",
                  "127.0.0.1:8767",
                  {{"Origin", kSite}},
                  "/np",
                  false},
        GuardCase{"ForeignOriginGetOnAdBreak",
                  "GET",
                  "127.0.0.1:8767",
                  {{"Origin", kSite}},
                  "/adbreak",
                  false},
        GuardCase{"OpaqueOriginHeadOnNowPlaying",
                  "HEAD",
                  "127.0.0.1:8767",
                  {{"Origin", "null"}},
                  "/np",
                  false},
        GuardCase{"OwnOriginGetOnNowPlaying",
                  "GET",
                  "127.0.0.1:8767",
                  {{"Origin", "http://localhost:8767"}},
                  "/np",
                  true},
        GuardCase{"PlayoutGetOnAdBreak", "GET", "127.0.0.1:8767", {}, "/adbreak", true},
        // Who sent it: the control interface is its own user's; the
        // automation's two calls are every local user's.
        GuardCase{"OtherUserReadsState",
                  "GET",
                  "127.0.0.1:8767",
                  {},
                  "/api/state",
                  false,
                  http::PeerUser::other},
        GuardCase{"OtherUserChangesSettings",
                  "POST",
                  "127.0.0.1:8767",
                  {{"Origin", "http://127.0.0.1:8767"}},
                  "/api/settings",
                  false,
                  http::PeerUser::other},
        GuardCase{
            "OtherUserGetsPage", "GET", "127.0.0.1:8767", {}, "/", false, http::PeerUser::other},
        GuardCase{"UnknownPeerUnpairs",
                  "POST",
                  "127.0.0.1:8767",
                  {},
                  "/api/unpair",
                  false,
                  http::PeerUser::unknown},
        GuardCase{"UnknownPeerAtLongerPath",
                  "GET",
                  "127.0.0.1:8767",
                  {},
                  "/np/x",
                  false,
                  http::PeerUser::unknown},
        // Where the system cannot be asked, the server leaves the peer
        // unchecked and the Host and Origin checks decide alone.
        GuardCase{"UncheckedPeerReadsState",
                  "GET",
                  "127.0.0.1:8767",
                  {},
                  "/api/state",
                  true,
                  http::PeerUser::unchecked},
        GuardCase{
            "OtherUserSetsTitle", "GET", "127.0.0.1:8767", {}, "/np", true, http::PeerUser::other},
        GuardCase{"UnknownPeerStartsAdBreak",
                  "POST",
                  "127.0.0.1:8767",
                  {},
                  "/adbreak",
                  true,
                  http::PeerUser::unknown},
        GuardCase{"OtherUserStillNeedsTheHost",
                  "GET",
                  "attacker.example:8767",
                  {},
                  "/np",
                  false,
                  http::PeerUser::other},
        GuardCase{"OtherUserWithForeignOriginOnNowPlaying",
                  "GET",
                  "127.0.0.1:8767",
                  {{"Origin", kSite}},
                  "/np",
                  false,
                  http::PeerUser::other}),
    [](const auto& info) { return std::string(info.param.name); });

// The page the agent opens in the browser is addressed by the listen address
// and port; its own requests must pass, whatever those constants say.
TEST(Guard, AdmitsThePageTheAgentOpens) {
  const std::string page = kPageURL;
  const std::string scheme = "http://";
  // An assertion that stops the test, since cutting the scheme off below makes sense only if the
  // page address starts with it.
  ASSERT_EQ(page.substr(0, scheme.size()), scheme);
  http::Request req;
  req.method = "POST";
  req.path = req.target = "/api/settings";
  req.host = page.substr(scheme.size());
  req.peerUser = http::PeerUser::own;
  req.headers.add("Host", req.host);
  // The page address serves as the Origin unchanged, which works only while it is a bare scheme,
  // host and port, as browsers send it.
  req.headers.add("Origin", page);
  req.headers.add("Sec-Fetch-Site", "same-origin");
  // A POST to a settings path from the own user, with the headers a browser would attach to the
  // page's own fetch.
  EXPECT_TRUE(admitted(req));
  // Ties the page address to the listen constants, so changing the address or port in one place
  // but not the other is noticed here.
  EXPECT_EQ(req.host, std::string(kListenAddress) + ":" + std::to_string(kListenPort));
}

}  // namespace
}  // namespace encoder
