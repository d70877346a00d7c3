/*
 * Exercises the self-updater from reading a build number and an offer, through download, digest
 * and signature checks, to the swap of executables and the hourly loop that starts a check. Most
 * tests run checkUpdate against a local FakeService, with a short text file in place of the
 * executable and UpdateOptions hooks that record log lines, starts and exits. An accepted offer
 * goes to a ".new" file, the current build moves to ".old", the new file takes its place, and only
 * then come the start and the exit. The expected lines say "24 -> 25", so the program under test
 * must itself be build 24.
 */
#include "encoder/update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/paths.h"
#include "encoder/log.h"
#include "platform/files.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/sha256.h"
#include "support/deadlines.h"
#include "support/eventually.h"
#include "support/fake_service.h"
#include "support/fake_tool.h"
#include "support/temp_dir.h"

namespace encoder {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::StartsWith;
using testing_support::Failure;
using testing_support::FakeService;
using testing_support::FakeTool;
using testing_support::slurp;
using testing_support::TempDir;
using testing_support::UpdateOffer;
using Args = std::vector<std::string>;
namespace fs = std::filesystem;

// The contents matter only for telling the files apart. kNewDigest is the SHA-256 of kNewBuild
// including its newline, so the two must change together, or the swaps expected below end in a
// checksum mismatch.
const std::string kOldBuild = "old build 24\n";
const std::string kNewBuild = "new build 25\n";
const std::string kNewDigest = "8d7869429c1f5a30d4d5948bae115bbb36cc177c7796f24863d6cb9c6a14b715";

// Only a to z change and digits stay as they are, so an upper-cased hex digest still stands for
// the same bytes.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

// Appending with += adds text to the last path element, where / would add a child: "x.exe" becomes
// "x.exe.new". The path comes by value, so the caller's own stays unchanged.
fs::path withSuffix(fs::path p, const char* suffix) {
  p += suffix;
  return p;
}

bool isWindows() { return std::string_view(platform::osName()) == "windows"; }

// The update request as the service sees it. Windows builds ask exactly as
// they always have; other systems name themselves so they are never handed the
// Windows executable.
std::string expectedOfferTarget() {
  return isWindows() ? "/api/apps/update?app=encoder" : "/api/apps/update?app=encoder&os=linux";
}

using testing_support::eventually;

// The text after the last dot has to be decimal digits from end to end and fit 64 signed bits;
// anything else gives 0. That 0 has a meaning further on: updateLoop returns at once for such a
// version.
TEST(BuildNumber, IsTheNumberAfterTheLastDot) {
  struct Case {
    const char* version;
    std::int64_t build;
  };
  // Leading zeros are read as decimal, so "024" is 24. "1.24.rc1" gives 0 rather than 24 because
  // no earlier part is tried when the last one fails.
  const Case cases[] = {
      {"1.0.24", 24},
      {"1.0.024", 24},
      {"24", 24},  // no dot: the whole text
      {"2.1.9223372036854775807", INT64_MAX},
      {"1.0.dev", 0},
      {"1.0.", 0},
      {"", 0},
      {"1.0.24x", 0},
      {"1.0.24 ", 0},
      {"1.0. 24", 0},
      {"1.0.+24", 0},
      {"1.0.9223372036854775808", 0},  // does not fit
      {"1.24.rc1", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(buildNumber(c.version), c.build) << '"' << c.version << '"';
  EXPECT_EQ(buildNumber(), LUMIVANE_BUILD_NUMBER) << "this build is " LUMIVANE_VERSION;
}

// A member of the wrong type loses only its own value and the others are kept, while a body that
// is not one complete JSON object loses all three. The version has to be written as a plain
// integer: 25.0 and 2.5e1 both equal 25 and still read as 0.
TEST(DecodeOffer, FollowsTheReadingRulesForEachMember) {
  const std::string digest(64, 'a');
  struct Case {
    const char* name;
    std::string body;
    std::int64_t version;
    std::string sha256;
    std::string url;
  };
  // In the cut-off case the version and digest were already complete before the text broke off,
  // yet they come back empty as well, so half an offer can never be acted on.
  const Case cases[] = {
      {"complete", R"({"version":25,"sha256":"abc","url":"/dl/x"})", 25, "abc", "/dl/x"},
      {"keys in other letter cases", R"({"VERSION":25,"Sha256":"abc","URL":"/dl/x"})", 25, "abc",
       "/dl/x"},
      {"other members are ignored",
       R"({"notes":"fixes","version":25,"size":123,"sha256":"abc","extra":{"url":"/no"},"url":"/dl/x"})",
       25, "abc", "/dl/x"},
      {"a quoted version", R"({"version":"25","sha256":"abc","url":"/dl/x"})", 0, "abc", "/dl/x"},
      {"a fractional version", R"({"version":25.5,"sha256":"abc","url":"/dl/x"})", 0, "abc",
       "/dl/x"},
      {"a version with a fraction part", R"({"version":25.0,"sha256":"abc","url":"/dl/x"})", 0,
       "abc", "/dl/x"},
      {"a version with an exponent", R"({"version":2.5e1,"sha256":"abc","url":"/dl/x"})", 0, "abc",
       "/dl/x"},
      {"a numeric digest", R"({"version":25,"sha256":12,"url":"/dl/x"})", 25, "", "/dl/x"},
      {"a url that is an array", R"({"version":25,"sha256":"abc","url":["/dl/x"]})", 25, "abc", ""},
      {"null members", R"({"version":null,"sha256":null,"url":"/dl/x"})", 0, "", "/dl/x"},
      {"missing members", R"({"url":"/dl/x"})", 0, "", "/dl/x"},
      {"what follows the first value is not read",
       R"({"version":25,"sha256":"abc","url":"/dl/x"} and then {"version":99})", 25, "abc",
       "/dl/x"},
      {"cut off inside the object", R"({"version":25,"sha256":"abc","url":"/dl)", 0, "", ""},
      {"not JSON", "<html>update</html>", 0, "", ""},
      {"an array", R"([{"version":25,"sha256":"abc","url":"/dl/x"}])", 0, "", ""},
      {"empty", "", 0, "", ""},
  };
  // The trace adds the case's name to each failure below it; without it a failed line in a table
  // would not tell which row it came from.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateInfo got = decodeOffer(c.body);
    EXPECT_EQ(got.Version, c.version);
    EXPECT_EQ(got.SHA256, c.sha256);
    EXPECT_EQ(got.URL, c.url);
  }
}

// Trailing slashes are dropped, however many, but a path in the base is kept: "/lumivane/" still
// leads to "/lumivane/api/apps/update".
TEST(OfferURL, HasOneSlashBeforeTheEndpointHoweverTheBaseEnds) {
  const std::string query = expectedOfferTarget();
  EXPECT_EQ(offerURL("https://api.example.com"), "https://api.example.com" + query);
  EXPECT_EQ(offerURL("https://api.example.com/"), "https://api.example.com" + query);
  EXPECT_EQ(offerURL("https://api.example.com///"), "https://api.example.com" + query);
  EXPECT_EQ(offerURL("https://example.com/lumivane/"), "https://example.com/lumivane" + query);
}

// One call of the start hook, kept so that a test can compare the program, its switches and the
// hidden flag after checkUpdate has returned.
struct StartCall {
  std::string program;
  Args args;
  bool hidden;
};

// A check against the service stand-in, with an installation of the agent in
// a folder of its own (named beyond ASCII, as user folders may be) and every
// effect on the process recorded instead of carried out.
class CheckUpdateTest : public ::testing::Test {
 protected:
  // The folder has to exist before the file can be written into it. A failed ASSERT here keeps the
  // test body from running. The download is registered for every test of the fixture, so most
  // tests only have to add an offer.
  void SetUp() override {
    ASSERT_TRUE(service.listening());
    fs::create_directories(exe.parent_path());
    ASSERT_TRUE(platform::writeFile(exe, kOldBuild, 0755).ok());
    service.setDownload("/dl/new", kNewBuild);
  }

  // The lambdas refer to the fixture, so the options must not outlive it. startResult is read when
  // the hook runs, so a test may set it before or after this call. The exit hook only counts,
  // which means checkUpdate returns and the test goes on. Hooks not set here, such as rename and
  // signature, keep their defaults until a test replaces them.
  UpdateOptions options() {
    UpdateOptions o;
    o.executable = [this] { return exe; };
    o.log = [this](const std::string& text) { lines.push_back(text); };
    o.start = [this](const std::string& program, const Args& args, bool hidden) {
      starts.push_back({program, args, hidden});
      return startResult;
    };
    o.exit = [this] { ++exits; };
    return o;
  }

  // The fourth field is a body to send word for word, which other tests use for malformed or
  // padded offers; nullopt leaves the reply to be made from the three values.
  void offer(std::int64_t version, std::string sha256, std::string url = "/dl/new") {
    service.setUpdate({version, std::move(sha256), std::move(url), std::nullopt});
  }

  // The executables as they were, nothing downloaded, nothing said.
  void expectNothingDone() {
    // Lines, starts and exits add up over a test, so one that has already seen an expected line
    // must clear it before calling this.
    EXPECT_EQ(slurp(exe), kOldBuild);
    EXPECT_FALSE(fs::exists(fresh()));
    EXPECT_FALSE(fs::exists(previous()));
    EXPECT_THAT(lines, IsEmpty());
    EXPECT_TRUE(starts.empty());
    EXPECT_EQ(exits, 0);
    EXPECT_THAT(service.requestsTo("/dl/new"), IsEmpty());
  }

  // Both names lie beside the executable, so the swap consists of renames within one folder.
  fs::path fresh() const { return withSuffix(exe, ".new"); }
  fs::path previous() const { return withSuffix(exe, ".old"); }

  TempDir tmp;
  FakeService service;
  // Declared after tmp because members are initialised in the order of declaration and this one is
  // built from tmp.
  const fs::path exe = tmp / "B\u00fcro \u30b9\u30bf\u30b8\u30aa" /
                       ("lumivane-encoder" + std::string(platform::executableSuffix()));
  std::vector<std::string> lines;
  std::vector<StartCall> starts;
  // A default Error means success, so the start hook reports a started program unless a test
  // stores a failure here.
  Error startResult;
  int exits = 0;
};

// To be taken up, an offer needs status 200, a build above 24, a digest of 64 characters and a
// path that begins with a slash. Each row breaks one of these or cannot be decoded, and the
// updater then stops without a line in the log.
TEST_F(CheckUpdateTest, OffersThatFailAnAcceptanceTestAreLeftAloneSilently) {
  struct Case {
    const char* name;
    UpdateOffer offer;
  };
  // One character either side of the required 64, to pin the length from both directions.
  const std::string hex63(63, 'a'), hex65(65, 'a');
  // Status 203 is also a success, and its body is a good offer, so that row shows that 200 alone
  // counts and not the whole 2xx range.
  const Case cases[] = {
      {"the same build", {24, kNewDigest, "/dl/new"}},
      {"an older build", {23, kNewDigest, "/dl/new"}},
      {"a negative build", {-1, kNewDigest, "/dl/new"}},
      {"a digest of 63 digits", {25, hex63, "/dl/new"}},
      {"a digest of 65 digits", {25, hex65, "/dl/new"}},
      {"no digest", {25, "", "/dl/new"}},
      {"a full address for the download", {25, kNewDigest, service.url() + "/dl/new"}},
      {"a relative download path", {25, kNewDigest, "dl/new"}},
      {"no download path", {25, kNewDigest, ""}},
      {"a quoted build number",
       {0, "", "", R"({"version":"25","sha256":")" + kNewDigest + R"(","url":"/dl/new"})"}},
      {"not JSON", {0, "", "", "<html>no updates today</html>"}},
      {"a good offer with another success status", {25, kNewDigest, "/dl/new", std::nullopt, 203}},
      {"a good offer with an error status", {25, kNewDigest, "/dl/new", std::nullopt, 500}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count of one request below is per case, so earlier ones have to go. That count also
    // shows that the silence comes from turning the offer down and not from never asking.
    service.clearRequests();
    service.setUpdate(c.offer);
    checkUpdate(service.url(), options());
    EXPECT_EQ(service.requestsTo("/api/apps/update").size(), 1u);
    expectNothingDone();
  }
}

TEST_F(CheckUpdateTest, ANewerBuildIsSwappedInAndStartedWithTheUpdateSwitches) {
  // An update before this one left its ".old" behind.
  ASSERT_TRUE(platform::writeFile(previous(), "older build 23\n", 0755).ok());
  // The two rounds differ in the digest's letter case. The first starts with the foreign ".old"
  // written above and the second with the one the first round left, so both have to replace an
  // existing file.
  for (const std::string& digest : {kNewDigest, upper(kNewDigest)}) {
    SCOPED_TRACE(digest);
    offer(25, digest);
    checkUpdate(service.url(), options());

    EXPECT_EQ(slurp(exe), kNewBuild);
    EXPECT_EQ(slurp(previous()), kOldBuild);
    EXPECT_FALSE(fs::exists(fresh()));
    EXPECT_THAT(lines, ElementsAre("update: 24 -> 25, restarting"));
    ASSERT_EQ(starts.size(), 1u);
    // The start hook takes the program as UTF-8 text and not as a path. The folder name beyond
    // ASCII would show a conversion through some other encoding.
    EXPECT_EQ(starts[0].program, pathToUtf8(exe));
    EXPECT_EQ(starts[0].args, Args({"--background", "--after-update"}));
    EXPECT_FALSE(starts[0].hidden) << "the new build is started like any program, not hidden";
    EXPECT_EQ(exits, 1);

    // Back to the old build for the second round.
    ASSERT_TRUE(platform::writeFile(exe, kOldBuild, 0755).ok());
    // All three records are appended to or counted up, so the second round's "exactly one" checks
    // hold only from an empty start.
    lines.clear();
    starts.clear();
    exits = 0;
  }
}

// The order matters as well as the count: the offer is asked for first and the download second,
// each with a plain GET.
TEST_F(CheckUpdateTest, RequestsCarryNoHeadersOfTheAgentAndJoinTheBaseWithOneSlash) {
  offer(25, kNewDigest);
  checkUpdate(service.url() + "///", options());
  auto sent = service.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "GET");
  // The recorded path includes the query string, whereas requestsTo is given the path without it.
  EXPECT_EQ(sent[0].path, expectedOfferTarget());
  EXPECT_EQ(sent[1].method, "GET");
  EXPECT_EQ(sent[1].path, "/dl/new");
  for (const auto& r : sent) {
    SCOPED_TRACE(r.path);
    EXPECT_FALSE(r.headers.has("Authorization"));
    EXPECT_FALSE(r.headers.has("User-Agent"));
    EXPECT_FALSE(r.headers.has("Content-Type"));
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(exits, 1);
}

// One byte past the limit costs the offer its closing brace, so it no longer decodes and is
// dropped without a word, just like any other broken body.
TEST_F(CheckUpdateTest, OnlyTheFirst64KiBOfTheOfferAreRead) {
  // A complete offer padded to a given length with a member nobody reads.
  auto padded = [](std::size_t length) {
    // The filler makes up whatever head and tail leave of the length. The subtraction is unsigned,
    // so a length shorter than the two together would wrap round to a huge count.
    std::string head =
        R"({"version":25,"sha256":")" + kNewDigest + R"(","url":"/dl/new","notes":")";
    std::string tail = "\"}";
    return head + std::string(length - head.size() - tail.size(), 'x') + tail;
  };
  // The oversized offer goes first because expectNothingDone needs the untouched old build; the
  // offer that fits replaces it.
  service.setUpdate({0, "", "", padded(65537)});
  checkUpdate(service.url(), options());
  expectNothingDone();

  service.setUpdate({0, "", "", padded(65536)});
  checkUpdate(service.url(), options());
  EXPECT_EQ(slurp(exe), kNewBuild) << "an offer of exactly 65,536 bytes is whole";
  EXPECT_EQ(exits, 1);
}

TEST_F(CheckUpdateTest, AnUnreachableServiceIsLeftAloneSilently) {
  // The inner scope ends the second service again, which leaves an address that was valid a moment
  // ago and where nobody answers now.
  std::string gone;
  {
    FakeService closed;
    gone = closed.url();
  }
  checkUpdate(gone, options());
  expectNothingDone();
}

// The service itself runs on this computer, so being local is not what gets refused. What counts
// is that the redirect leads to a local address other than the server that was named.
TEST_F(CheckUpdateTest, ARedirectOffThePublicInternetIsRefusedAndSaid) {
  // What the redirect would reach: another server on this computer.
  FakeService elsewhere;
  ASSERT_TRUE(elsewhere.listening());
  const std::string port = std::to_string(elsewhere.port());
  const struct {
    std::string location;
    std::string shown;  // host:port in the line
  } cases[] = {
      {elsewhere.url() + "/api/apps/update?app=encoder", "127.0.0.1:" + port},
      {"http://127.0.0.1:8767/np?title=Pirate", "127.0.0.1:8767"},
      {"http://localhost:" + port + "/", "localhost:" + port},
      {"http://[::1]:" + port + "/", "[::1]:" + port},
      {"http://127.1:" + port + "/", "127.1:" + port},
      {"http://0x7f000001:" + port + "/", "0x7f000001:" + port},
      {"http://10.0.0.1/", "10.0.0.1:80"},
      {"http://169.254.169.254/latest/meta-data", "169.254.169.254:80"},
      {"http://[fe80::1]/", "[fe80::1]:80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    lines.clear();
    // This replaces the redirect of the row before, since the endpoint holds one failure at a
    // time.
    service.setFailure("/api/apps/update", Failure{.status = 302, .location = c.location});
    checkUpdate(service.url(), options());
    EXPECT_THAT(lines, ElementsAre("update: redirect to " + c.shown +
                                   " refused: an address of this computer or its network"));
    // The refusal line has been checked, and expectNothingDone wants an empty log.
    lines.clear();
    expectNothingDone();
  }
  // No request arrived at the other server, so the refusal comes before the redirect is followed
  // and not after its reply.
  EXPECT_THAT(elsewhere.requests(), IsEmpty());

  // The download redirected there: refused too, nothing swapped.
  service.setFailure("/api/apps/update", Failure{});
  // The empty Failure has just lifted the redirect from the endpoint, so this offer gets through
  // and the download becomes the step under test.
  offer(25, kNewDigest, "/dl/moved");
  service.setFailure("/dl/moved", Failure{.status = 307, .location = elsewhere.url() + "/dl/new"});
  // The other server holds the right bytes for the offered digest. If the redirect were followed,
  // the digest check would pass and the build would be swapped, so only the refusal can keep the
  // old one.
  elsewhere.setDownload("/dl/new", kNewBuild);
  checkUpdate(service.url(), options());
  EXPECT_THAT(lines, ElementsAre("update: redirect to 127.0.0.1:" + port +
                                 " refused: an address of this computer or its network"));
  lines.clear();
  expectNothingDone();
  EXPECT_THAT(elsewhere.requests(), IsEmpty());
}

// Both steps are redirected here, the offer by a full address and the download by a bare path.
// Each ends at the same host and port that was asked, which is what allows it on a local address.
TEST_F(CheckUpdateTest, ARedirectWithinTheNamedServerIsFollowed) {
  // The download table serves any bytes, so it can also hand out the offer at its new place. The
  // way is then /moved/offer, /dl/moved and at last /dl/new.
  service.setDownload("/moved/offer",
                      R"({"version":25,"sha256":")" + kNewDigest + R"(","url":"/dl/moved"})");
  service.setFailure("/api/apps/update",
                     Failure{.status = 301, .location = service.url() + "/moved/offer"});
  service.setFailure("/dl/moved", Failure{.status = 302, .location = "/dl/new"});
  checkUpdate(service.url(), options());
  EXPECT_THAT(lines, ElementsAre("update: 24 -> 25, restarting"));
  EXPECT_EQ(slurp(exe), kNewBuild);
  EXPECT_EQ(exits, 1);
}

TEST_F(CheckUpdateTest, TheAgentsOwnPortIsNeverAsked) {
  // Three ways to write this computer with the same port; a trailing slash makes no difference.
  // Unlike a poor offer, a base URL that points at the agent itself is reported.
  for (const char* base :
       {"http://127.0.0.1:8767", "http://localhost:8767/", "http://[::1]:8767"}) {
    SCOPED_TRACE(base);
    lines.clear();
    checkUpdate(base, options());
    EXPECT_THAT(lines, ElementsAre("update: refused to ask this agent's own port for an update"));
  }
  lines.clear();
  expectNothingDone();
  EXPECT_THAT(service.requests(), IsEmpty());
}

TEST(UpdateRedirectCheck, StaysOnThePublicInternetAndNeverStepsDownFromHttps) {
  // The target is the same for every address because the rows differ only in scheme, host and
  // port.
  const auto at = [](bool secure, std::string host, std::uint16_t port) {
    http::UrlParts p;
    p.secure = secure;
    p.host = std::move(host);
    p.port = port;
    p.target = "/";
    return p;
  };
  // The rows on port 9000 mark the edge of the local exception: 9000 to 9000 is followed, 9000 to
  // 9001 is refused although the host is the same.
  const struct {
    const char* name;
    http::UrlParts from, to;
    const char* refusal;  // "" when followed
  } cases[] = {
      {"public to public", at(true, "lumivane.example", 443), at(true, "cdn.example", 443), ""},
      {"http to https", at(false, "lumivane.example", 80), at(true, "lumivane.example", 443), ""},
      {"https to http", at(true, "lumivane.example", 443), at(false, "lumivane.example", 80),
       "redirect from https to http refused"},
      {"https to http on this computer", at(true, "lumivane.example", 443),
       at(false, "127.0.0.1", 8767), "redirect from https to http refused"},
      {"public to loopback", at(true, "lumivane.example", 443), at(true, "127.0.0.1", 443),
       "redirect to 127.0.0.1:443 refused: an address of this computer or its network"},
      {"public to a private network", at(false, "lumivane.example", 80),
       at(false, "192.168.1.1", 80),
       "redirect to 192.168.1.1:80 refused: an address of this computer or its network"},
      {"within a server on this computer", at(false, "127.0.0.1", 9000),
       at(false, "127.0.0.1", 9000), ""},
      {"to another port of this computer", at(false, "127.0.0.1", 9000),
       at(false, "127.0.0.1", 9001),
       "redirect to 127.0.0.1:9001 refused: an address of this computer or its network"},
      {"within the agent's own port", at(false, "127.0.0.1", 8767), at(false, "127.0.0.1", 8767),
       "redirect to 127.0.0.1:8767 refused: an address of this computer or its network"},
  };
  // A successful Error has an empty text, so one comparison covers both the followed and the
  // refused redirects.
  for (const auto& c : cases)
    EXPECT_EQ(updateRedirectCheck(c.from, c.to).text(), c.refusal) << c.name;
}

// An empty path means the program does not know where its own file is, so there is nothing to
// replace. The offer is a good one, which leaves the path as the only reason to stop.
TEST_F(CheckUpdateTest, WithoutTheExecutablePathNothingIsDownloaded) {
  offer(25, kNewDigest);
  UpdateOptions o = options();
  o.executable = [] { return fs::path(); };
  checkUpdate(service.url(), o);
  expectNothingDone();
}

// A failure at this stage comes after the offer was accepted, so unlike an unacceptable offer it
// is reported, in exactly one line.
TEST_F(CheckUpdateTest, AFailedDownloadIsReportedAndItsFileRemoved) {
  struct Case {
    const char* name;
    std::string digest;
    std::string url;
    std::string line;
  };
  // The second digest is the right one with its first digit 8 turned into 9, so one wrong digit is
  // enough. The 64 letters z have the required length and therefore pass as an offer; they fail
  // only against the finished download.
  const Case cases[] = {
      {"wrong digest", std::string(64, 'f'), "/dl/new", "update: checksum mismatch"},
      {"digest of something else", upper(kNewDigest).replace(0, 1, "9"), "/dl/new",
       "update: checksum mismatch"},
      {"64 characters that are no digest", std::string(64, 'z'), "/dl/new",
       "update: checksum mismatch"},
      {"nothing there", kNewDigest, "/dl/missing", "update: download: 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    offer(25, c.digest, c.url);
    checkUpdate(service.url(), options());
    EXPECT_THAT(lines, ElementsAre(c.line));
    EXPECT_EQ(slurp(exe), kOldBuild);
    EXPECT_FALSE(fs::exists(fresh()));
    // With no ".old" there, the current build was never moved: the digest is checked before the
    // first rename.
    EXPECT_FALSE(fs::exists(previous()));
    EXPECT_TRUE(starts.empty());
    EXPECT_EQ(exits, 0);
  }
}

// Signatures as the platform reports them. Certificates, keys and names are
// stand-ins: only their equality matters.
using platform::Signature;
using SigState = Signature::State;

// The detail code is filled in only for an untrusted chain, because the refusal text for that
// state quotes it.
Signature signedBy(SigState state, std::string certificate, std::string key, std::string subject) {
  Signature s;
  s.state = state;
  s.certificate = std::move(certificate);
  s.publicKey = std::move(key);
  // Copied rather than moved because the next line still needs the name.
  s.subject = subject;
  s.subjectText = "CN=" + subject;
  if (state == SigState::untrustedChain) s.detail = "0x800B0109";
  return s;
}

// Leaves certificate, key and name empty, so such a signature gives a state and a reason but
// nobody to compare with.
Signature withState(SigState state, std::string detail) {
  Signature s;
  s.state = state;
  s.detail = std::move(detail);
  return s;
}

// The running program signed with a self-signed certificate ("own"), one with
// a certificate a certificate authority issued ("issued"), and what a
// download may carry against each.
TEST(SignatureRefusal, TakesOnlyTheSamePublishersSignatureWhenTheProgramIsSigned) {
  // A default Signature stands for a file that carries none at all.
  const Signature none;
  const Signature selfOwn = signedBy(SigState::untrustedChain, "cert-own", "key-own", "Lumivane");
  const Signature issued = signedBy(SigState::trusted, "cert-2026", "key-2026", "Lumivane");
  const std::string keeping = "; keeping 1.0.24";
  const std::string notOurs = "the download is not signed by this program's publisher";
  struct Case {
    const char* name;
    Signature own;
    Signature download;
    std::string refusal;  // empty: the download may replace the program
  };
  // An unsigned program accepts anything. A signed one first needs a signer of its own to compare
  // with. A download that is unreadable or does not verify is refused whatever certificate it
  // names. After that the same certificate is enough even when its chain is not trusted, and a
  // trusted chain also passes with the same key. The same name counts only if both signatures are
  // trusted, since anyone can put a name on a self-signed certificate.
  const Case cases[] = {
      // An unsigned program keeps the digest check alone, whatever comes.
      {"unsigned program, unsigned download", none, none, ""},
      {"unsigned program, broken signature", none, withState(SigState::invalid, "0x80096010"), ""},
      {"unsigned program, another publisher", none, signedBy(SigState::trusted, "c", "k", "Other"),
       ""},

      // Self-signed: only the very certificate stands for the publisher.
      {"self-signed, the same certificate", selfOwn, selfOwn, ""},
      {"self-signed, another key under the same name", selfOwn,
       signedBy(SigState::untrustedChain, "cert-forged", "key-forged", "Lumivane"),
       notOurs +
           ": its certificate is not one Windows trusts (0x800B0109) and not this "
           "program's own" +
           keeping},
      {"self-signed, a trusted certificate that only shares the name", selfOwn,
       signedBy(SigState::trusted, "cert-ca", "key-ca", "Lumivane"),
       notOurs + ": it is signed by \"CN=Lumivane\"" + keeping},
      {"self-signed, a trusted certificate for the same key", selfOwn,
       signedBy(SigState::trusted, "cert-ca", "key-own", "Lumivane Ltd"), ""},
      {"self-signed, no signature", selfOwn, none, notOurs + ": it carries no signature" + keeping},

      // Issued by an authority Windows trusts: the name or the key.
      {"issued, the same certificate", issued, issued, ""},
      {"issued, renewed with a new key under the same name", issued,
       signedBy(SigState::trusted, "cert-2027", "key-2027", "Lumivane"), ""},
      {"issued, the same key under a new name", issued,
       signedBy(SigState::trusted, "cert-2027", "key-2026", "Lumivane Radio"), ""},
      {"issued, another publisher", issued, signedBy(SigState::trusted, "c", "k", "Other"),
       notOurs + ": it is signed by \"CN=Other\"" + keeping},
      {"issued, an untrusted certificate under the same name", issued,
       signedBy(SigState::untrustedChain, "cert-forged", "key-forged", "Lumivane"),
       notOurs +
           ": its certificate is not one Windows trusts (0x800B0109) and not this "
           "program's own" +
           keeping},
      {"issued, the same certificate no longer trusted", issued,
       [&] {
         // Only the state differs from the program's own signature, so the equal certificate has
         // to carry the decision without help from the chain.
         Signature s = issued;
         s.state = SigState::untrustedChain;
         return s;
       }(),
       ""},
      {"issued, a file changed after signing", issued, withState(SigState::invalid, "0x80096010"),
       "the download's signature does not verify (0x80096010)" + keeping},
      {"issued, a broken signature that still names the signer", issued,
       [&] {
         // The certificate equals the program's own here too, but the signature does not match the
         // file's contents, so the equality counts for nothing.
         Signature s = issued;
         s.state = SigState::invalid;
         s.detail = "0x80096010";
         return s;
       }(),
       "the download's signature does not verify (0x80096010)" + keeping},
      {"issued, no signature", issued, none, notOurs + ": it carries no signature" + keeping},
      {"issued, a download that cannot be read", issued,
       withState(SigState::unreadable, "Access denied"),
       "the download's signature cannot be checked (Access denied)" + keeping},

      // When the program cannot tell its own publisher, nothing replaces it.
      {"own file unreadable", withState(SigState::unreadable, "Sharing violation"), issued,
       "this program's own signature cannot be checked (Sharing violation)" + keeping},
      {"own signature without a signer", withState(SigState::invalid, "0x80096019"), issued,
       "this program's own signature names no signer (0x80096019)" + keeping},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The version takes no part in the decision; it only appears at the end of a refusal, after
    // "keeping".
    EXPECT_EQ(signatureRefusal(c.own, c.download, "1.0.24"), c.refusal);
  }
}

// Shows that checkUpdate asks for signatures at all and acts on the answer: a matching digest
// alone does not replace a signed program.
TEST_F(CheckUpdateTest, ASignedProgramKeepsItselfWhenTheDownloadIsNotItsPublishers) {
  const Signature own = signedBy(SigState::untrustedChain, "cert-own", "key-own", "Lumivane");
  Signature download;  // the digest matches, but nobody signed it
  std::vector<fs::path> examined;
  UpdateOptions o = options();
  // Everything is captured by reference, so assigning to download later changes what the same
  // options report in the second check.
  o.signature = [&](const fs::path& file) {
    examined.push_back(file);
    return file == exe ? own : download;
  };
  offer(25, kNewDigest);
  checkUpdate(service.url(), o);
  EXPECT_THAT(lines, ElementsAre("update: the download is not signed by this program's "
                                 "publisher: it carries no signature; keeping " LUMIVANE_VERSION));
  // Each file is examined once, in either order. The download is examined under its ".new" name,
  // which means before anything has been renamed.
  EXPECT_THAT(examined, testing::UnorderedElementsAre(exe, fresh()));
  EXPECT_EQ(slurp(exe), kOldBuild);
  EXPECT_FALSE(fs::exists(fresh())) << "the refused download is removed";
  EXPECT_FALSE(fs::exists(previous()));
  EXPECT_TRUE(starts.empty());
  EXPECT_EQ(exits, 0);

  // Signed with the program's own certificate, the same file goes in.
  lines.clear();
  // The refused file is gone, so the second check downloads it again. Only the signature differs
  // between the two runs.
  download = own;
  checkUpdate(service.url(), o);
  EXPECT_THAT(lines, ElementsAre("update: 24 -> 25, restarting"));
  EXPECT_EQ(slurp(exe), kNewBuild);
  EXPECT_EQ(exits, 1);
}

// The body has 20 bytes and the cap is 10, so the digest is taken over the first 10 and cannot
// match the one offered for all 20. A download that is too long therefore ends as a checksum
// mismatch and has no message of its own.
TEST_F(CheckUpdateTest, ADownloadBeyondTheCapIsCutAndFailsItsDigest) {
  const std::string whole = "01234567890123456789";
  service.setDownload("/dl/new", whole);
  offer(25, "4e76ad8354461437c04ef9b9b242540b6406d782ff2c3fb28afdab5b423f88fe");  // of all 20
  UpdateOptions o = options();
  o.maxDownload = 10;
  checkUpdate(service.url(), o);
  EXPECT_THAT(lines, ElementsAre("update: checksum mismatch"));
  EXPECT_EQ(slurp(exe), kOldBuild);
  EXPECT_FALSE(fs::exists(fresh()));
}

TEST_F(CheckUpdateTest, ADownloadThatCannotBeWrittenIsReported) {
  ASSERT_TRUE(fs::create_directory(fresh()));  // no file can be made under that name
  offer(25, kNewDigest);
  checkUpdate(service.url(), options());
  // The reason is worded by the system and varies, so only the prefix and the presence of some
  // text after it are checked.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("update: "));
  EXPECT_GT(lines[0].size(), std::string("update: ").size());
  EXPECT_EQ(slurp(exe), kOldBuild);
  EXPECT_TRUE(starts.empty());
}

// A failed rename is treated differently from a failed download. The ".new" file has already
// passed its checks and is kept, while the running build stays where it was and nothing is
// started.
TEST_F(CheckUpdateTest, WhenTheBuildCannotStepAsideTheDownloadStays) {
  // A folder that is not empty can be neither removed nor replaced by a file.
  fs::create_directories(previous() / "in use");
  offer(25, kNewDigest);
  checkUpdate(service.url(), options());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("update: "));
  EXPECT_EQ(slurp(exe), kOldBuild);
  EXPECT_EQ(slurp(fresh()), kNewBuild);
  EXPECT_TRUE(fs::is_directory(previous()));
  EXPECT_TRUE(starts.empty());
  EXPECT_EQ(exits, 0);
}

// With the old build already moved aside, a failure at the second rename would leave no program
// under the usual name. The updater therefore renames ".old" back, and the log still gives the
// failure that stopped the swap.
TEST_F(CheckUpdateTest, WhenTheNewBuildCannotTakeItsPlaceTheOldOneIsPutBack) {
  int renames = 0;
  UpdateOptions o = options();
  o.rename = [&](const fs::path& from, const fs::path& to) {
    ++renames;
    // Refusing by source name stops only the step that puts the new build in place; the other two
    // renames really happen, so the files can be checked afterwards.
    if (from == fresh()) return Error::failure("rename refused");
    return platform::renameReplace(from, to);
  };
  offer(25, kNewDigest);
  checkUpdate(service.url(), o);
  EXPECT_THAT(lines, ElementsAre("update: rename refused"));
  EXPECT_EQ(renames, 3) << "aside, into place, back";
  EXPECT_EQ(slurp(exe), kOldBuild);
  EXPECT_FALSE(fs::exists(previous()));
  EXPECT_TRUE(starts.empty());
  EXPECT_EQ(exits, 0);
}

// Rename 1 works, rename 2 fails, and rename 3, the attempt to put the old build back, fails as
// well. Only the second failure is reported, as that is the one which caused the trouble.
TEST_F(CheckUpdateTest, AFailedPutBackIsNotReportedOverTheFirstFailure) {
  int renames = 0;
  UpdateOptions o = options();
  o.rename = [&](const fs::path& from, const fs::path& to) {
    if (++renames == 1) return platform::renameReplace(from, to);
    return Error::failure("rename " + std::to_string(renames) + " refused");
  };
  offer(25, kNewDigest);
  checkUpdate(service.url(), o);
  EXPECT_THAT(lines, ElementsAre("update: rename 2 refused"));
  // Nothing is left under the program's own name in this case, and the old build survives only as
  // ".old".
  EXPECT_FALSE(fs::exists(exe));
  EXPECT_EQ(slurp(previous()), kOldBuild);
  EXPECT_TRUE(starts.empty());
}

// By the time of the start the swap is complete, and it is not undone when the start fails. The
// exit is skipped, because otherwise no build at all would be running.
TEST_F(CheckUpdateTest, ANewBuildThatWillNotStartStaysInPlaceForTheNextStart) {
  startResult = Error::failure("start lumivane-encoder: access denied");
  offer(25, kNewDigest);
  checkUpdate(service.url(), options());
  // The "restarting" line is written before the start is tried, so it stands in the log even when
  // the second line reports that the start failed.
  EXPECT_THAT(lines, ElementsAre("update: 24 -> 25, restarting",
                                 "update: restart: start lumivane-encoder: access denied"));
  EXPECT_EQ(slurp(exe), kNewBuild);
  EXPECT_EQ(slurp(previous()), kOldBuild);
  EXPECT_EQ(exits, 0) << "the old build keeps running";
}

TEST_F(CheckUpdateTest, ReportLinesGoToStandardErrorWithTheLogsDateStamp) {
  offer(25, kNewDigest, "/dl/missing");
  UpdateOptions o = options();
  // Without a log hook the updater falls back to its own output, which the capture below picks up.
  o.log = nullptr;
  testing::internal::CaptureStderr();
  checkUpdate(service.url(), o);
  std::string err = testing::internal::GetCapturedStderr();
  auto got = testing_support::splitLines(err);
  ASSERT_EQ(got.size(), 1u) << err;
  if (!got[0].empty() && got[0].back() == '\r') got[0].pop_back();  // a Windows text stream
  // Guards both substr calls: the stamp takes the first 20 characters, and substr throws when its
  // start lies beyond the end of the text.
  ASSERT_GT(got[0].size(), 20u) << got[0];
  EXPECT_TRUE(testing_support::isLogStamp(got[0].substr(0, 20))) << got[0];
  EXPECT_EQ(got[0].substr(20), "update: download: 404 Not Found");
}

// Calls fetchUpdate directly with a full address and a target file, so the offer, the signature
// and the renames stay out of these tests.
class FetchUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.listening()); }
  TempDir tmp;
  FakeService service;
  const fs::path dest = tmp / "lumivane-encoder.new";
};

TEST_F(FetchUpdateTest, AMatchingDigestInAnyLetterCaseIsAccepted) {
  const std::string million(1000000, 'a');
  const std::string millionDigest =
      "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  struct Case {
    const char* name;
    std::string body;
    std::string digest;
  };
  // The million bytes make the digest run over many pieces of input, and the empty body makes sure
  // that no input at all still gives a proper digest.
  const Case cases[] = {
      {"lower case", kNewBuild, kNewDigest},
      {"upper case", kNewBuild, upper(kNewDigest)},
      {"mixed case", kNewBuild, upper(kNewDigest.substr(0, 32)) + kNewDigest.substr(32)},
      {"a body of many blocks", million, millionDigest},
      {"an empty body", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  // The file already there has 2,000,000 bytes, twice the longest body. If it were overwritten
  // without being emptied, its tail would remain and the comparison would fail.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whatever was there before is emptied first.
    ASSERT_TRUE(platform::writeFile(dest, std::string(2000000, 'x'), 0600).ok());
    service.setDownload("/dl/f", c.body);
    Error e = fetchUpdate(service.url() + "/dl/f", dest, c.digest);
    EXPECT_TRUE(e.ok()) << e.text();
    // Compared inside EXPECT_TRUE so that a failure prints the size and not a million characters.
    EXPECT_TRUE(slurp(dest) == c.body) << "file of " << slurp(dest).size() << " bytes";
    if (!isWindows()) {
      // The file existed with mode 0600, so ending at 0755 shows that the mode is set on an
      // existing file too and not only when one is created. A downloaded build without the execute
      // bits could not be started.
      EXPECT_EQ(fs::status(dest).permissions() & fs::perms::all,
                fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                    fs::perms::others_read | fs::perms::others_exec);
    }
  }
}

// fetchUpdate only reports the mismatch. Removing the file is up to checkUpdate, whose own tests
// expect it to be gone.
TEST_F(FetchUpdateTest, AMismatchLeavesTheFileForTheCallerToRemove) {
  service.setDownload("/dl/f", kNewBuild);
  // An empty digest and one of 63 digits give the same answer as a wrong one: no length is special
  // here, and an empty digest does not mean "skip the check".
  for (const std::string& digest : {std::string(64, '0'), std::string(), kNewDigest.substr(1)}) {
    SCOPED_TRACE(digest);
    Error e = fetchUpdate(service.url() + "/dl/f", dest, digest);
    EXPECT_EQ(e.text(), "checksum mismatch");
    EXPECT_TRUE(e.failed());
    EXPECT_EQ(slurp(dest), kNewBuild);
  }
}

// The status is judged before the target file is opened, so a refusal leaves no file behind. Even
// 203 is turned down, as it is for the offer.
TEST_F(FetchUpdateTest, OnlyStatus200IsADownload) {
  struct Case {
    Failure failure;
    std::string text;
  };
  const Case cases[] = {
      {Failure{404}, "download: 404 Not Found"},
      {Failure{500, std::string("try later")}, "download: 500 Internal Server Error"},
      {Failure{503, std::nullopt, true}, "download: 503 Service Unavailable"},
      {Failure{203}, "download: 203 Non-Authoritative Information"},
      {Failure{302}, "download: 302 Found"},        // a redirect that leads nowhere
      {Failure{0, std::nullopt, false, true}, ""},  // 200 with an empty body: a download
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::error_code ec;
    // The file of an earlier row would spoil the check that nothing was written. The error code
    // keeps remove from throwing.
    fs::remove(dest, ec);
    service.setFailure("/dl/f", c.failure);
    // The digest of an empty body, which the last row needs to succeed; the other rows fail before
    // any digest is compared.
    Error e = fetchUpdate(service.url() + "/dl/f", dest,
                          "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    if (c.text.empty()) {
      EXPECT_TRUE(e.ok()) << e.text();
      EXPECT_TRUE(fs::exists(dest));
    } else {
      EXPECT_EQ(e.text(), c.text);
      EXPECT_FALSE(fs::exists(dest)) << "nothing is written for a refusal";
    }
  }
}

// Reaching the cap is not an error in itself: with the digest of the shortened body the download
// succeeds. It is the digest in the offer that exposes a cut file.
TEST_F(FetchUpdateTest, TheCapCutsWhatIsWrittenAndHashed) {
  service.setDownload("/dl/f", "01234567890123456789");
  UpdateOptions o;
  o.maxDownload = 10;
  // The digest of the first ten bytes: exactly those were written and hashed.
  Error e = fetchUpdate(service.url() + "/dl/f", dest,
                        "84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882", o);
  EXPECT_TRUE(e.ok()) << e.text();
  EXPECT_EQ(slurp(dest), "0123456789");
}

// The wording comes from the HTTP client, so the test asks only for some text. The target file is
// not created until there is a reply.
TEST_F(FetchUpdateTest, NoReplyGivesTheClientsFailure) {
  std::string gone;
  {
    FakeService closed;
    gone = closed.url();
  }
  Error e = fetchUpdate(gone + "/dl/f", dest, kNewDigest);
  EXPECT_TRUE(e.failed());
  EXPECT_FALSE(e.text().empty());
  EXPECT_FALSE(fs::exists(dest));
}

// Ends a started child on every way out of a test, so that no copy keeps
// running and (on Windows) holding its folder.
struct EndOnExit {
  std::shared_ptr<platform::ChildProcess> child;
  // Declare it after the temporary folder it runs from. Locals are destroyed in reverse order, so
  // the child has ended before the folder is deleted.
  ~EndOnExit() {
    // The pointer is empty when the start failed, and then there is nothing to end.
    if (!child) return;
    // Killing only asks for the end; the wait makes sure the process is gone and has let go of its
    // file.
    child->kill();
    (void)child->wait();
  }
};

// The whole way with the real effects but the exit: the running executable
// steps aside while it runs (Windows refuses to delete or overwrite it), and
// the downloaded file is a program that really starts.
TEST(UpdateRestart, ARunningBuildIsReplacedAndTheNewOneStarted) {
  FakeService service;
  ASSERT_TRUE(service.listening());
  FakeTool tool;
  TempDir app;
  const fs::path exe = app / ("lumivane-encoder" + std::string(platform::executableSuffix()));
  tool.installAt(exe);
  // The tool prints one line and then stays alive, so reading "running" further down proves that
  // the image is in use before the update begins.
  FakeTool::writePlanFor(exe, "stdout running\nwait");

  Error error;
  platform::StartOptions pipe;
  pipe.pipeStdout = true;
  EndOnExit old{platform::ChildProcess::start(pathToUtf8(exe), {}, pipe, &error)};
  ASSERT_TRUE(old.child) << error.text();
  char buf[16];
  std::size_t n = old.child->readStdout(buf, sizeof buf);
  ASSERT_THAT(std::string(buf, n), StartsWith("running"));
  // Tried only on Windows, where the removal has to fail. Elsewhere a running program's file can
  // be deleted, and the test would lose its own executable.
  if (isWindows()) {
    std::error_code ec;
    ASSERT_FALSE(fs::remove(exe, ec)) << "a running image must be held by its process";
  }

  // Data after the end of an executable does not keep it from running, and
  // tells the two builds apart. The new build is a windowed program, as the
  // agent is: it is started unhidden.
  const std::string oldBytes = slurp(exe);
  const std::string newBytes = slurp(FakeTool::windowedProgram()) + "\nbuild 25\n";
  service.setDownload("/dl/new", newBytes);
  // Worked out at run time because the tool's bytes depend on the build.
  service.setUpdate({25, *platform::sha256Hex(newBytes), "/dl/new", std::nullopt});
  tool.writePlan("record");  // followed by the started build, not the running one

  std::vector<std::string> lines;
  int exits = 0;
  // The start and rename hooks keep their defaults, so both really happen. Only the exit is
  // replaced, as a real one would end the test program.
  UpdateOptions o;
  o.executable = [&] { return exe; };
  o.log = [&](const std::string& text) { lines.push_back(text); };
  o.exit = [&] { ++exits; };
  checkUpdate(service.url(), o);

  EXPECT_THAT(lines, ElementsAre("update: 24 -> 25, restarting"));
  EXPECT_EQ(exits, 1);
  // Compared as a truth value to keep the bytes of an executable out of the failure message.
  EXPECT_TRUE(slurp(exe) == newBytes);
  EXPECT_TRUE(slurp(withSuffix(exe, ".old")) == oldBytes);
  // The new build runs in its own time and may not have recorded its switches when checkUpdate
  // returns, so the test waits for them before it compares.
  EXPECT_TRUE(eventually([&] { return !tool.recordedArgs().empty(); }));
  EXPECT_EQ(tool.recordedArgs(), std::vector<Args>({{"--background", "--after-update"}}));
}

// The loop's clock: a scripted hour for each tick, then the stop signal.
struct ScriptedHours {
  // The signal belongs to the test and has to outlive the clock, which keeps only a pointer to it.
  std::vector<int> hours;
  Signal* stop;
  std::atomic<int> reads{0};

  // Past the end of the script it sends the stop and answers 2, an hour without a check, so the
  // last look adds no request.
  int operator()() {
    int i = reads++;
    if (i < static_cast<int>(hours.size())) return hours[i];
    stop->send();
    return 2;
  }
};

// The script has seven hours, two of them 3. The clock is read eight times, the last read being
// the one that sends the stop, and exactly two checks follow.
TEST(UpdateLoop, ChecksAtTheTicksThatFallInHourThree) {
  FakeService service;
  ASSERT_TRUE(service.listening());
  Signal stop;
  ScriptedHours clock{{2, 3, 4, 3, 23, 0, 13}, &stop};
  int urlReads = 0;
  UpdateOptions o;
  o.timing.firstPause = 1ms;
  o.timing.tick = 1ms;
  // Wrapped in a lambda because the options would otherwise need a copy of the clock, and its
  // atomic counter cannot be copied.
  o.localHour = [&] { return clock(); };
  // The service has been given no offer, so both checks end without a line; any text that turns up
  // is a failure.
  o.log = [](const std::string& text) { ADD_FAILURE() << "nothing to report: " << text; };
  updateLoop(
      [&] {
        ++urlReads;
        return service.url();
      },
      o, &stop);
  EXPECT_EQ(clock.reads.load(), 8) << "one look at the clock per tick";
  // Two reads against eight ticks: the base URL is fetched only when a check is due, so a changed
  // setting takes effect at the next check.
  EXPECT_EQ(urlReads, 2) << "the base URL is read at each check";
  EXPECT_EQ(service.requestsTo("/api/apps/update").size(), 2u);
}

// The stop is sent before the loop begins, so it has to cut the first pause short. The pause is an
// hour long, so a loop that slept it out would hang the test. The clock would answer 3, yet it is
// never read.
TEST(UpdateLoop, NothingHappensBeforeTheFirstPauseHasPassed) {
  Signal stop;
  stop.send();
  std::atomic<int> reads{0};
  UpdateOptions o;
  o.timing.firstPause = 1h;
  o.localHour = [&] {
    ++reads;
    return 3;
  };
  updateLoop([] { return std::string("http://127.0.0.1:9"); }, o, &stop);
  EXPECT_EQ(reads.load(), 0);
}

// It stays 3 o'clock throughout, so a loop that looked again straight after a check would ask
// repeatedly within that hour. One read and one request show that it waits out a whole tick first.
TEST(UpdateLoop, ACheckIsFollowedByAFullTick) {
  FakeService service;
  ASSERT_TRUE(service.listening());
  Signal stop;
  std::atomic<int> reads{0};
  UpdateOptions o;
  o.timing.firstPause = 1ms;
  o.timing.tick = 1h;
  o.localHour = [&] {
    ++reads;
    return 3;
  };
  std::thread loop([&] { updateLoop([&] { return service.url(); }, o, &stop); });
  // An EXPECT and not an ASSERT, since leaving here would destroy a thread that was never joined,
  // and that ends the whole test program.
  EXPECT_TRUE(service.waitForRequests("/api/apps/update", 1, testing_support::kResultWait));
  stop.send();
  // After the join the loop can no longer touch the counter, the signal or the service, so the
  // counts below are final.
  loop.join();
  EXPECT_EQ(reads.load(), 1);
  EXPECT_EQ(service.requestsTo("/api/apps/update").size(), 1u);
}

// Where updating cannot work, the loop returns at once and never looks at
// the clock; a folder it cannot write is said once in the log.
TEST(UpdateLoop, ReturnsAtOnceWhereItCouldNeverUpdate) {
  testing_support::TempDir tmp;
  // Where the package manager put it; a missing folder stands in for a
  // read-only one, which root could still write.
  const fs::path packaged = tmp.path() / "usr-bin" / "lumivane-encoder";
  struct Case {
    const char* name;
    std::string version;
    fs::path executable;  // empty: the test program's own
    std::string logLine;  // empty: nothing said
  };
  // The third row uses the program's real version, so the version cannot be what stops the loop
  // and only the folder is left as the reason. Rows with build 0 say nothing in the log.
  const Case cases[] = {
      {"a build number of 0: text after the last dot", "1.0.dev", {}, ""},
      {"a build number of 0: nothing after the last dot", "1.0.", {}, ""},
      {"a folder it cannot write", kVersion, packaged,
       "self-update is off: " + pathToUtf8(packaged.parent_path()) +
           " is not writable; the package manager updates this program\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path logFile = tmp.path() / "encoder.log";
    openLog(logFile);
    Signal stop;
    std::atomic<int> reads{0};
    UpdateOptions o;
    o.version = c.version;
    // A loop that went on would read the clock at once and then wait.
    o.timing.firstPause = 1ms;
    o.timing.tick = 1h;
    // Without this the hook keeps its default, the test program's own path, so the first two rows
    // depend on the version alone.
    if (!c.executable.empty()) o.executable = [&] { return c.executable; };
    o.localHour = [&] {
      ++reads;
      return 3;
    };
    // Run on a thread of its own so that a loop which does not return shows up as a timeout
    // instead of blocking the test.
    auto done = std::async(std::launch::async, [&] {
      updateLoop([] { return std::string("http://127.0.0.1:9"); }, o, &stop);
    });
    // If the time runs out, the stop has to be sent before waiting: the tick is an hour, and the
    // future would otherwise hold the test until the loop ended by itself.
    if (done.wait_for(testing_support::scaled(10s)) != std::future_status::ready) {
      stop.send();
      done.wait();
      ADD_FAILURE() << "the loop waited instead of returning";
    }
    // Closed before the file is read back and removed.
    closeLog();
    EXPECT_EQ(reads.load(), 0);
    const std::string log = testing_support::slurp(logFile);
    if (c.logLine.empty()) {
      EXPECT_EQ(log.find("self-update is off"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
      // The first and the last occurrence are at the same position, so the line stands there
      // exactly once.
      EXPECT_EQ(log.find(c.logLine), log.rfind(c.logLine)) << "said once";
    }
    // Every row uses the same file name, and text left by one row could decide the searches of the
    // next.
    std::error_code ignored;
    fs::remove(logFile, ignored);
  }
}

}  // namespace
}  // namespace encoder
