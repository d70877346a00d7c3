#include "encoder/tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/paths.h"
#include "platform/files.h"
#include "platform/os.h"
#include "support/fake_tool.h"
#include "support/temp_dir.h"

namespace encoder {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::FakeTool;
using testing_support::TempDir;

// Decided at run time from the suffix rather than by the preprocessor, so both branches of a test
// compile on each platform.
const bool kWindows = std::string(platform::executableSuffix()) == ".exe";
// Has to stay below kWindows: globals of one file that need run-time initialisation get it in the
// order they are defined.
const char kSep = kWindows ? ';' : ':';

// "%" in a relative path stands for the platform's executable suffix.
std::string suffixed(std::string rel) {
  // The first "%" alone is replaced. "bin1/ffmpeg%" becomes "bin1/ffmpeg.exe" on Windows and
  // "bin1/ffmpeg" where the suffix is empty; a path without the mark comes back as it was.
  if (auto at = rel.find('%'); at != std::string::npos)
    rel.replace(at, 1, platform::executableSuffix());
  return rel;
}

// ---- where the tools are found ----------------------------------------------------

enum class Tool { Ffmpeg, RtlFm };

// Every layout puts the agent in pkg/app, so its sibling folder is
// pkg/Resources; PATH folders are bin1 and bin2.
struct LookupCase {
  const char* name;
  Tool tool;
  std::vector<std::string> files;    // created runnable, relative to the root
  std::vector<std::string> folders;  // created as folders
  std::vector<std::string> path;     // PATH entries, relative to the root
  // An empty string means that the lookup must give an empty result.
  std::string want;                  // relative to the root; "=NAME" for a bare result
};

// GoogleTest finds this overload through the namespace of LookupCase, so it has to stay beside the
// type. Without it a failure would show the raw bytes of the struct.
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

// GoogleTest builds a new fixture object for each case, so each layout starts from a root of its
// own and files of one case cannot satisfy another.
class Lookup : public ::testing::TestWithParam<LookupCase> {
 protected:
  TempDir root;
};

// Builds the layout on disk, calls the lookup for the case's tool and compares the result in one
// of three ways, chosen by the form of `want`: empty, bare name or path under the root.
TEST_P(Lookup, FindsTheToolInItsPlaces) {
  const LookupCase& c = GetParam();
  // The agent's folder exists even in cases that put nothing into it, so those cases show a folder
  // without the tool, not a missing folder.
  fs::create_directories(root / "pkg/app");
  for (const auto& f : c.folders) fs::create_directories(root / suffixed(f));
  for (const auto& f : c.files) {
    fs::path p = root / suffixed(f);
    fs::create_directories(p.parent_path());
    // The files are empty: what the lookup can go by is the name, the place and the mode, not the
    // contents.
    ASSERT_TRUE(platform::writeFile(p, "", 0755).ok()) << f;
  }
  std::string searchPath;
  for (std::size_t i = 0; i < c.path.size(); ++i) {
    // The separator goes between entries, not before the first or after the last, where it would
    // add an empty entry. {"bin1", "bin2"} gives "<root>/bin1:<root>/bin2" outside Windows, and no
    // entries give an empty string.
    if (i) searchPath += kSep;
    // Creates the folder even when no file of the case lies in it, such as bin0, which the search
    // must pass over to reach bin1.
    fs::create_directories(root / c.path[i]);
    searchPath += pathToUtf8(root / c.path[i]);
  }

  fs::path exeDir = root / "pkg/app";
  std::string got =
      c.tool == Tool::Ffmpeg ? findFfmpeg(exeDir, searchPath) : findRtlFm(exeDir, searchPath);

  if (c.want.empty()) {
    EXPECT_EQ(got, "");
  } else if (c.want[0] == '=') {
    // Drops the "=" and compares as text, since the result is no path under the root: "=ffmpeg%"
    // expects "ffmpeg.exe" on Windows and "ffmpeg" elsewhere.
    EXPECT_EQ(got, suffixed(c.want.substr(1)));
  } else {
    // Component-wise: a path that still holds ".." does not compare equal.
    EXPECT_EQ(pathFromUtf8(got), root / suffixed(c.want)) << got;
  }
}

// Most cases plant the tool in a lower-ranked place as well, so that a wrong order gives a wrong
// path instead of passing by luck. The two tools differ: ffmpeg is also sought in Resources and
// falls back to its bare name, while rtl_fm is also sought in rtl-sdr and falls back to an empty
// string. A folder bearing the tool's name is accepted beside the agent but not on PATH. The case
// names become test names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Layouts, Lookup,
    ::testing::Values(
        LookupCase{"FfmpegBesideTheAgentComesFirst",
                   Tool::Ffmpeg,
                   {"pkg/app/ffmpeg%", "pkg/Resources/ffmpeg%", "bin1/ffmpeg%"},
                   {},
                   {"bin1"},
                   "pkg/app/ffmpeg%"},
        LookupCase{"FfmpegInResourcesBesideTheAgentsFolder",
                   Tool::Ffmpeg,
                   {"pkg/Resources/ffmpeg%", "bin1/ffmpeg%"},
                   {},
                   {"bin1"},
                   "pkg/Resources/ffmpeg%"},
        LookupCase{"AnyEntryBesideTheAgentCounts",
                   Tool::Ffmpeg,
                   {"bin1/ffmpeg%"},
                   {"pkg/app/ffmpeg%"},
                   {"bin1"},
                   "pkg/app/ffmpeg%"},
        LookupCase{"FfmpegOnPathInPathOrder",
                   Tool::Ffmpeg,
                   {"bin1/ffmpeg%", "bin2/ffmpeg%"},
                   {},
                   {"bin0", "bin1", "bin2"},
                   "bin1/ffmpeg%"},
        LookupCase{"FolderOnPathIsNoProgram",
                   Tool::Ffmpeg,
                   {"bin2/ffmpeg%"},
                   {"bin1/ffmpeg%"},
                   {"bin1", "bin2"},
                   "bin2/ffmpeg%"},
        LookupCase{"FfmpegNowhereGivesTheBareName", Tool::Ffmpeg, {}, {}, {"bin1"}, "=ffmpeg%"},
        LookupCase{"FfmpegInAnRtlSdrFolderIsNotSearched",
                   Tool::Ffmpeg,
                   {"pkg/app/rtl-sdr/ffmpeg%"},
                   {},
                   {},
                   "=ffmpeg%"},
        LookupCase{"RtlFmBesideTheAgentComesFirst",
                   Tool::RtlFm,
                   {"pkg/app/rtl_fm%", "pkg/app/rtl-sdr/rtl_fm%", "bin1/rtl_fm%"},
                   {},
                   {"bin1"},
                   "pkg/app/rtl_fm%"},
        LookupCase{"RtlFmInItsSubFolder",
                   Tool::RtlFm,
                   {"pkg/app/rtl-sdr/rtl_fm%", "bin1/rtl_fm%"},
                   {},
                   {"bin1"},
                   "pkg/app/rtl-sdr/rtl_fm%"},
        LookupCase{"RtlFmInResourcesIsNotSearched",
                   Tool::RtlFm,
                   {"pkg/Resources/rtl_fm%"},
                   {},
                   {"bin1"},
                   ""},
        LookupCase{
            "RtlFmOnPath", Tool::RtlFm, {"bin2/rtl_fm%"}, {}, {"bin1", "bin2"}, "bin2/rtl_fm%"},
        LookupCase{"RtlFmNowhereIsEmpty", Tool::RtlFm, {}, {}, {"bin1"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Restores PATH and the current folder when a test has changed them.
class ProcessState {
 public:
  // The state is taken here, so the object must exist before the test makes its first change.
  ProcessState() : cwd_(fs::current_path()) {
    // getenv returns null for an unset variable, and a std::string must not be built from null;
    // path_ then stays empty.
    if (const char* p = std::getenv("PATH")) path_ = p;
  }
  // Runs on each way out of the test, including the early return of a failed ASSERT, so later
  // tests in the same process do not inherit the changes.
  ~ProcessState() {
    platform::setEnv("PATH", path_);
    fs::current_path(cwd_);
  }

 private:
  fs::path cwd_;
  std::string path_;
};

// Relative and empty PATH entries must not be resolved against the current folder. A runnable
// rtl_fm waits both in that folder and in its "sub", so any entry that was resolved there would
// yield a path instead of the expected empty string.
TEST(LookupSearchPath, NeverMeansTheCurrentFolder) {
  // rtl_fm, because a bare "ffmpeg" found there would read the same as the
  // fallback name.
  TempDir root;
  // Declared after root and so destroyed before it: the process has left root/cwd by the time root
  // goes away. Windows does not let a folder be removed while it is some process's current one.
  ProcessState restore;
  fs::create_directories(root / "cwd/sub");
  ASSERT_TRUE(platform::writeFile(root / suffixed("cwd/rtl_fm%"), "", 0755).ok());
  ASSERT_TRUE(platform::writeFile(root / suffixed("cwd/sub/rtl_fm%"), "", 0755).ok());
  fs::current_path(root / "cwd");
  // A lone separator stands for two empty entries, one on each side of it; doubled below, it
  // stands for three.
  std::string empty(1, kSep);
  for (std::string searchPath :
       {std::string(), empty, empty + empty, std::string("."), std::string("sub") + kSep + "."}) {
    // root/app is never created, so nothing can be found beside the agent and the result depends
    // on the search path alone.
    EXPECT_EQ(findRtlFm(root / "app", searchPath), "") << searchPath;
  }
}

// An empty agent folder makes the lookup work relative to the current folder. The two checks build
// on each other: Resources is found first, and once cwd holds the tool as well, cwd wins.
TEST(LookupBesideTheAgent, UnknownAgentFolderIsTheCurrentOne) {
  TempDir root;
  // Comes after root for the order of destruction, as the current folder is moved into root below.
  ProcessState restore;
  fs::create_directories(root / "cwd");
  fs::create_directories(root / "Resources");
  ASSERT_TRUE(platform::writeFile(root / suffixed("Resources/ffmpeg%"), "", 0755).ok());
  fs::current_path(root / "cwd");
  // From root/cwd the sibling folder is "../Resources". The result stays relative, and the empty
  // search path rules out a find on PATH.
  EXPECT_EQ(pathFromUtf8(findFfmpeg({}, "")), fs::path("..") / "Resources" / suffixed("ffmpeg%"));

  // Still a path once normalised, so that starting it cannot turn into a
  // search of PATH.
  ASSERT_TRUE(platform::writeFile(root / suffixed("cwd/ffmpeg%"), "", 0755).ok());
  // Paths compare by component, so "./ffmpeg" and "ffmpeg" differ and the leading dot is really
  // demanded. The copy in Resources is still there and must now lose.
  EXPECT_EQ(pathFromUtf8(findFfmpeg({}, "")), fs::path(".") / suffixed("ffmpeg%"));
}

TEST(LookupSearchPath, WantsWhatTheSystemWouldRun) {
  // Windows runs any file of the name; elsewhere it must be executable.
  TempDir root;
  fs::create_directories(root / "bin1");
  fs::create_directories(root / "bin2");
  ASSERT_TRUE(platform::writeFile(root / suffixed("bin1/ffmpeg%"), "", 0644).ok());
  ASSERT_TRUE(platform::writeFile(root / suffixed("bin2/ffmpeg%"), "", 0755).ok());
  std::string searchPath = pathToUtf8(root / "bin1") + kSep + pathToUtf8(root / "bin2");
  // bin1 comes first but its file has mode 0644. Windows takes it all the same; elsewhere the
  // search has to go on to the 0755 file in bin2.
  fs::path want = root / suffixed(kWindows ? "bin1/ffmpeg%" : "bin2/ffmpeg%");
  EXPECT_EQ(pathFromUtf8(findFfmpeg(root / "app", searchPath)), want);
}

TEST(LookupSearchPath, WindowsFoldersMayBeQuoted) {
  if (!kWindows) GTEST_SKIP() << "quotes are part of the name elsewhere";
  TempDir root;
  // The folder's name holds the separator itself. Split without regard to quotes, the entry would
  // fall apart into a path ending in "my" and a stray "tools".
  fs::create_directories(root / "my;tools");
  ASSERT_TRUE(platform::writeFile(root / "my;tools/ffmpeg.exe", "", 0755).ok());
  // Two quoted entries, the first naming a folder that does not exist: the quotes have to be
  // handled per entry, and a miss must not end the search.
  std::string searchPath =
      "\"" + pathToUtf8(root / "none") + "\";\"" + pathToUtf8(root / "my;tools") + "\"";
  EXPECT_EQ(pathFromUtf8(findFfmpeg(root / "app", searchPath)), root / "my;tools/ffmpeg.exe");
}

// The functions without parameters must look at PATH on each call: it changes halfway through, and
// a remembered first answer would fail the second half.
TEST(LookupSearchPath, ThePublicLookupsReadPath) {
  // The test programs' own folder holds neither tool, so PATH decides.
  ProcessState restore;
  FakeTool fake;
  fs::path ffmpeg = fake.installAs("ffmpeg");
  fs::path rtlFm = fake.installAs("rtl_fm");
  platform::setEnv("PATH", pathToUtf8(fake.dir()));
  EXPECT_EQ(pathFromUtf8(ffmpegPath()), ffmpeg);
  EXPECT_EQ(pathFromUtf8(rtlFmPath()), rtlFm);

  TempDir empty;
  platform::setEnv("PATH", pathToUtf8(empty.path()));
  // The same fallbacks as in the layouts above: a bare name for ffmpeg, an empty string for
  // rtl_fm.
  EXPECT_EQ(ffmpegPath(), suffixed("ffmpeg%"));
  EXPECT_EQ(rtlFmPath(), "");
}

// ---- reading the device listing ----------------------------------------------------

// What ffmpeg 5 and later print: a media-type mark after every name.
constexpr const char* kMarkedListing =
    R"listing([dshow @ 000001c8d3a1e5c0] "Integrated Webcam" (video)
[dshow @ 000001c8d3a1e5c0]   Alternative name "@device_pnp_\\?\usb#vid_0c45&pid_6a10&mi_00#6&2c5e4f1d&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\global"
[dshow @ 000001c8d3a1e5c0] "OBS Virtual Camera" (none)
[dshow @ 000001c8d3a1e5c0]   Alternative name "@device_sw_{860BB310-5D01-11D0-BD3B-00A0C911CE86}\{A3FCE0F5-3493-419F-958A-ABA1250EC20B}"
[dshow @ 000001c8d3a1e5c0] "Microphone (Realtek(R) Audio)" (audio)
[dshow @ 000001c8d3a1e5c0]   Alternative name "@device_cm_{33D9A762-90C8-11D0-BD43-00A0C911CE86}\wave_{4A1B7E2C-9D3F-4E8A-B6C1-2F5D8E9A0B3C}"
[dshow @ 000001c8d3a1e5c0] "Capture Card" (audio, video)
[dshow @ 000001c8d3a1e5c0]   Alternative name "@device_pnp_\\?\usb#vid_0fd9&pid_006d&mi_00#7&1b2c3d4e&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\global"
[dshow @ 000001c8d3a1e5c0] "Line 1 (Virtual Audio Cable)" (audio)
[dshow @ 000001c8d3a1e5c0]   Alternative name "@device_cm_{33D9A762-90C8-11D0-BD43-00A0C911CE86}\wave_{7C2E9F41-0B8D-4A6E-9E1F-3D5C7B9A2E10}"
dummy: Immediate exit requested
)listing";

// What older ffmpeg prints: a heading per media type, then one device a line.
constexpr const char* kHeadedListing =
    R"listing([dshow @ 0000021e5a2b9c40] DirectShow video devices (some may be both video and audio devices)
[dshow @ 0000021e5a2b9c40]  "Integrated Webcam"
[dshow @ 0000021e5a2b9c40]     Alternative name "@device_pnp_\\?\usb#vid_0c45&pid_6a10&mi_00#6&2c5e4f1d&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\global"
[dshow @ 0000021e5a2b9c40] DirectShow audio devices
[dshow @ 0000021e5a2b9c40]  "Line In (USB Audio)"
[dshow @ 0000021e5a2b9c40]     Alternative name "@device_cm_{33D9A762-90C8-11D0-BD43-00A0C911CE86}\wave_{0F3B2A61-7C4D-4E9B-8A2F-1D6E5C4B3A29}"
[dshow @ 0000021e5a2b9c40]  "Microphone (High Definition Audio Device)"
[dshow @ 0000021e5a2b9c40]     Alternative name "@device_cm_{33D9A762-90C8-11D0-BD43-00A0C911CE86}\wave_{8B1C4D2E-5F6A-4B7C-9D8E-0A1B2C3D4E5F}"
dummy: Immediate exit requested
)listing";

// Both names contain parentheses, one of them nested, so a parser may not end a name at the first
// "(" but has to look for the mark after the closing quote.
const std::vector<std::string> kMarkedNames = {"Microphone (Realtek(R) Audio)",
                                               "Line 1 (Virtual Audio Cable)"};
// "Integrated Webcam" is missing because it stands above the audio heading.
const std::vector<std::string> kHeadedNames = {"Line In (USB Audio)",
                                               "Microphone (High Definition Audio Device)"};

// Puts a carriage return before each newline, as Windows programs write their lines. Give it text
// with bare newlines: one that already has "\r\n" would end up with "\r\r\n".
std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// 60005 characters: "Line " and 60000 times x.
const std::string kLongName = "Line " + std::string(60000, 'x');
// 1048582 characters: 5 before the filling, 1048576 of it and the closing parenthesis.
const std::string kMegabyteName = "Mic (" + std::string(1 << 20, 'y') + ")";

// Joins the copies with nothing between them, so a piece without a newline makes one huge line:
// 200000 times the 4 characters of an empty headed name come to 800000.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

struct ListingCase {
  const char* name;
  std::string output;
  // The names in the order of the output, with repeats kept: the test compares whole vectors.
  std::vector<std::string> want;
};

// Serves the same end as the overload for LookupCase, and keeps the outputs of a megabyte and more
// out of the test log.
void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.name; }

class Listing : public ::testing::TestWithParam<ListingCase> {};

TEST_P(Listing, YieldsTheAudioInputs) {
  EXPECT_EQ(parseDeviceListing(GetParam().output), GetParam().want);
}

// The cases fix the quirks of both layouts. In "Studio "A" Feed" a headed name ends at the next
// quote, giving "Studio " with its space untrimmed, whereas a marked name is what lies between the
// last two quotes, giving " Feed". A headed name needs "]", white space and a quote; a tab will
// do. Empty names are dropped, which is why 200000 of them yield an empty list, and a name whose
// quote never closes yields nothing.
INSTANTIATE_TEST_SUITE_P(
    Outputs, Listing,
    ::testing::Values(
        // Video, none and combined marks are no audio inputs; alternative
        // names are no devices.
        ListingCase{"MarkedLayout", kMarkedListing, kMarkedNames},
        ListingCase{"MarkedLayoutWithCarriageReturns", crlf(kMarkedListing), kMarkedNames},
        // Only what is below the audio heading counts.
        ListingCase{"HeadedLayout", kHeadedListing, kHeadedNames},
        ListingCase{"HeadedLayoutWithCarriageReturns", crlf(kHeadedListing), kHeadedNames},
        // One marked name anywhere and the headed layout is not read at all.
        ListingCase{"BothLayoutsOnlyMarkedNames",
                    std::string(kHeadedListing) + "[dshow @ 01] \"Stereo Mix\" (audio)\n",
                    {"Stereo Mix"}},
        ListingCase{"MarkedDuplicatesKeptInOrder",
                    "[dshow @ 01] \"USB Mic\" (audio)\n[dshow @ 01] \"Line In\" (audio)\n"
                    "[dshow @ 01] \"USB Mic\" (audio)\n",
                    {"USB Mic", "Line In", "USB Mic"}},
        ListingCase{"HeadedDuplicatesKeptInOrder",
                    "[dshow @ 01] DirectShow audio devices\n[dshow @ 01]  \"USB Mic\"\n"
                    "[dshow @ 01]  \"USB Mic\"\n",
                    {"USB Mic", "USB Mic"}},
        ListingCase{"HeadedInnerQuoteCutsTheName",
                    "[dshow @ 01] DirectShow audio devices\n[dshow @ 01]  \"Studio \"A\" Feed\"\n",
                    {"Studio "}},
        // The mark pattern cannot see past an inner quote: what it finds is
        // the part after the last one, never the whole name.
        ListingCase{"MarkedInnerQuoteGivesOnlyTheTail",
                    "[dshow @ 01] \"Studio \"A\" Feed\" (audio)\n",
                    {" Feed"}},
        ListingCase{"HeadedLinesNeedBracketSpaceQuote",
                    "[dshow @ 01] DirectShow audio devices\n"
                    "[dshow @ 01]\"Tight\"\n"
                    "[dshow @ 01] Could not enumerate audio only devices (or none found).\n"
                    "no bracket  \"Loose\"\n"
                    "[dshow @ 01]\t\"Tabbed\"\n",
                    {"Tabbed"}},
        ListingCase{"HeadedFirstMatchOfALineOnly",
                    "[dshow @ 01] DirectShow audio devices\n[a]  \"One\" [b]  \"Two\"\n",
                    {"One"}},
        ListingCase{"HeadingLineItselfGivesNothing",
                    "[dshow @ 01]  \"Ghost\" DirectShow audio devices\n[dshow @ 01]  \"Real\"\n",
                    {"Real"}},
        // Once past the audio heading, later headings do not stop the walk.
        ListingCase{"LaterHeadingsKeepTheWalkGoing",
                    "[dshow @ 01] DirectShow audio devices\n[dshow @ 01]  \"Mic\"\n"
                    "[dshow @ 01] DirectShow video devices\n[dshow @ 01]  \"Webcam\"\n",
                    {"Mic", "Webcam"}},
        ListingCase{"HeadingAlone", "[dshow @ 01] DirectShow audio devices\n", {}},
        ListingCase{"NamesWithoutHeadingOrMark", "[dshow @ 01]  \"Integrated Webcam\"\n", {}},
        ListingCase{"Empty", "", {}},
        // Names far longer than any device's, and lines that would make a
        // backtracking matcher recurse or rescan: all read in one pass.
        ListingCase{"MarkedLongName", "[dshow @ 01] \"" + kLongName + "\" (audio)\n", {kLongName}},
        ListingCase{"MarkedMegabyteName",
                    "[dshow @ 01] \"" + kMegabyteName + "\" (audio)\n",
                    {kMegabyteName}},
        ListingCase{"HeadedLongName",
                    "[dshow @ 01] DirectShow audio devices\n[dshow @ 01]  \"" + kLongName + "\"\n",
                    {kLongName}},
        ListingCase{"HeadedMegabyteName",
                    "[dshow @ 01] DirectShow audio devices\n[dshow @ 01]  \"" + kMegabyteName +
                        "\"\r\n[dshow @ 01]  \"Mic\"\n",
                    {kMegabyteName, "Mic"}},
        ListingCase{
            "MarkedUnclosedMegabyteName", "[dshow @ 01] \"" + kMegabyteName + " (audio)\n", {}},
        ListingCase{"HeadedManyEmptyNames",
                    "[dshow @ 01] DirectShow audio devices\n" + repeated("] \"\"", 200000) + "\n",
                    {}},
        ListingCase{"MarkedManyEmptyNames", repeated("\"\" (audio)", 200000), {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the listing ffmpeg end to end ----------------------------------------------

const bool kDirectShow = platform::soundSystem() == platform::SoundSystem::directShow;

class ListDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp returns at once and keeps the test body from running, so nothing is
    // installed on other systems.
    if (!kDirectShow) GTEST_SKIP() << "ffmpeg lists the inputs only through DirectShow";
    fake.installAs("ffmpeg");
    fake.prependToPath();
  }
  // A plan has one instruction a line, so longer output goes into listing.txt, which the plan
  // refers to by name. The file is written even when `listing` is empty. A failed ASSERT leaves
  // this helper, not the test that called it.
  void plan(std::string_view text, std::string_view listing = {}) {
    ASSERT_TRUE(platform::writeFile(fake.dir() / "listing.txt", listing, 0644).ok());
    fake.writePlan(text);
  }
  FakeTool fake;
};

TEST_F(ListDevices, RunsFfmpegsListingAndIgnoresItsExitStatus) {
  // ffmpeg ends the listing with a failure of its own: there is no input "dummy".
  plan("record\nlisting-file listing.txt\nexit 1\n", kMarkedListing);
  std::vector<std::string> names;
  Error e = listDevices(names);
  // The plan exits with 1, yet the call must succeed: the names decide, not the status.
  ASSERT_TRUE(e.ok()) << e.text();
  EXPECT_EQ(names, kMarkedNames);
  // The outer ElementsAre holds one entry, so ffmpeg must have been started exactly once, with
  // these arguments in this order.
  EXPECT_THAT(fake.recordedArgs(), ElementsAre(ElementsAre("-hide_banner", "-list_devices", "true",
                                                           "-f", "dshow", "-i", "dummy")));
}

TEST_F(ListDevices, ReadsBothOutputsInTheOrderWritten) {
  // Heading on one stream, devices on both: only the merged text lists them.
  plan(
      "stderr [dshow @ 01] DirectShow audio devices\n"
      "stdout [dshow @ 01]  \"Line In\"\n"
      "stderr [dshow @ 01]  \"Mic\"\n"
      "stdout-file listing.txt\n",
      crlf("[dshow @ 01]  \"Stereo Mix\"\n"));
  // Read alone, stdout has no heading and would give nothing, and stderr would give just "Mic".
  // The three names in this order need both streams joined as they were written; the last also has
  // to lose its carriage return.
  std::vector<std::string> names;
  ASSERT_TRUE(listDevices(names).ok());
  EXPECT_THAT(names, ElementsAre("Line In", "Mic", "Stereo Mix"));
}

TEST_F(ListDevices, NoAudioInputIsAnError) {
  plan("listing-file listing.txt\n", "[dshow @ 01] \"Integrated Webcam\" (video)\n");
  // Starts out filled, so the test also shows that a failed listing empties the caller's vector.
  std::vector<std::string> names = {"left over"};
  Error e = listDevices(names);
  EXPECT_TRUE(e.failed());
  EXPECT_EQ(e.text(), "no sound inputs found");
  EXPECT_THAT(names, IsEmpty());
}

// Uses no fixture and so runs on each system. With PATH leading to an empty folder there is no
// program to ask, and the error reads the same as when a program ran and found nothing.
TEST(ListDevicesWithoutFfmpeg, SaysNoSoundInputs) {
  ProcessState restore;
  TempDir empty;
  platform::setEnv("PATH", pathToUtf8(empty.path()));
  std::vector<std::string> names;
  Error e = listDevices(names);
  EXPECT_TRUE(e.failed());
  EXPECT_EQ(e.text(), "no sound inputs found");
}

// ---- the sound server's and ALSA's listings -------------------------------------

// What pactl 16 prints for a null sink's monitor and a USB card; trimmed.
constexpr const char* kPactlJson =
    R"json([{"index":0,"state":"IDLE","name":"studio.monitor","description":"Monitor of Studio Bus","driver":"module-null-sink.c","properties":{"device.description":"Monitor of Studio Bus","device.class":"monitor"},"ports":[],"active_port":null},)json"
    R"json({"index":1,"state":"RUNNING","name":"alsa_input.usb-0d8c_USB_Audio-00.analog-stereo","description":"USB Audio Analog Stereo – Äux","properties":{}}])json";

// Each entry holds the format, the name the input is opened by and the description shown to the
// user. The JSON and the text sample describe the same two sources, so both parsers are held to
// this one list. The dash and the umlaut must come through unchanged.
const std::vector<SoundInput> kPactlInputs = {
    {"pulse", "studio.monitor", "Monitor of Studio Bus"},
    {"pulse", "alsa_input.usb-0d8c_USB_Audio-00.analog-stereo", "USB Audio Analog Stereo – Äux"}};

// The deeper-indented properties are bait: "device.description" and "alsa.name" must not be taken
// for the source's own Description and Name lines.
constexpr const char* kPactlText = R"text(Source #0
	State: IDLE
	Name: studio.monitor
	Description: Monitor of Studio Bus
	Driver: module-null-sink.c
	Properties:
		device.description = "Monitor of Studio Bus"
		device.class = "monitor"
	Formats:
		pcm

Source #1
	State: RUNNING
	Name: alsa_input.usb-0d8c_USB_Audio-00.analog-stereo
	Description: USB Audio Analog Stereo – Äux
	Properties:
		alsa.name = "USB Audio"
)text";

// Holds the forms a parser has to tell apart: a name with one indented line, with two, and, at the
// end, with none.
constexpr const char* kArecordListing = R"text(null
    Discard all samples (playback) or generate zero samples (capture)
default
    Default ALSA Output (currently PulseAudio Sound Server)
sysdefault:CARD=PCH
    HDA Intel PCH, ALC892 Analog
    Default Audio Device
hw:CARD=PCH,DEV=0
    HDA Intel PCH, ALC892 Analog
    Direct hardware device without any conversions
plughw:CARD=Loopback,DEV=1
)text";

// "null" is left out. Indented lines are joined by a comma and a space, as for
// sysdefault:CARD=PCH, and a device without such lines is described by its own name.
const std::vector<SoundInput> kArecordInputs = {
    {"alsa", "default", "Default ALSA Output (currently PulseAudio Sound Server)"},
    {"alsa", "sysdefault:CARD=PCH", "HDA Intel PCH, ALC892 Analog, Default Audio Device"},
    {"alsa", "hw:CARD=PCH,DEV=0",
     "HDA Intel PCH, ALC892 Analog, Direct hardware device without any conversions"},
    {"alsa", "plughw:CARD=Loopback,DEV=1", "plughw:CARD=Loopback,DEV=1"}};

TEST(SoundServerListing, JsonGivesNamesAndDescriptions) {
  EXPECT_EQ(parsePactlJson(kPactlJson), kPactlInputs);
  // A source without a description is listed under its name; entries that
  // are no source with a name are skipped.
  EXPECT_EQ(parsePactlJson(R"([{"name":"mic"},{"name":7},{"description":"x"},[],)"
                           R"({"name":"line","description":null}])"),
            (std::vector<SoundInput>{{"pulse", "mic", "mic"}, {"pulse", "line", "line"}}));
  // An empty array is a valid listing without sources and gives an empty vector, not nullopt. The
  // caller can thus tell "no sources" from "not JSON", as for the texts below.
  EXPECT_EQ(parsePactlJson("[]"), std::vector<SoundInput>{});
  // Anything else is not the JSON listing: an older pactl, no server.
  for (const char* other : {"", "Connection failure: Connection refused\n",
                            "pactl: invalid option -- 'f'\n", "{\"name\":\"x\"}", "[{\"name\":"})
    EXPECT_EQ(parsePactlJson(other), std::nullopt) << other;
}

TEST(SoundServerListing, TextReadsEachSourcesOwnLines) {
  EXPECT_EQ(parsePactlText(kPactlText), kPactlInputs);
  // With "\r\n" line ends no carriage return may stick to a name or description, or the entries
  // would not compare equal.
  EXPECT_EQ(parsePactlText(crlf(kPactlText)), kPactlInputs);
  EXPECT_EQ(parsePactlText("Source #4\n\tName: bare\n"),
            (std::vector<SoundInput>{{"pulse", "bare", "bare"}}));
  // Unlike the JSON parser, this one has no separate answer for foreign text: an error message is
  // simply a listing without sources.
  EXPECT_EQ(parsePactlText("Connection failure: Connection refused\n"), std::vector<SoundInput>{});
}

TEST(AlsaListing, NamesWithTheirIndentedDescriptions) {
  EXPECT_EQ(parseArecordListing(kArecordListing), kArecordInputs);
  EXPECT_EQ(parseArecordListing(crlf(kArecordListing)), kArecordInputs);
  // An indented line before the first name belongs to no device and is dropped.
  EXPECT_EQ(parseArecordListing("    orphan description\n"), std::vector<SoundInput>{});
}

TEST(MatchSoundInput, TheDescriptionFirstThenTheName) {
  // "Mic" is the description of the first and third entries and the name of the second. The first
  // must win; "b" matches no description and is found by name. Case counts, so "mic" matches
  // nothing.
  std::vector<SoundInput> listed = {
      {"pulse", "a", "Mic"}, {"pulse", "Mic", "Other card"}, {"pulse", "b", "Mic"}};
  EXPECT_EQ(matchSoundInput("Mic", listed), listed[0]);
  EXPECT_EQ(matchSoundInput("b", listed), listed[2]);
  EXPECT_EQ(matchSoundInput("Other card", listed), listed[1]);
  EXPECT_EQ(matchSoundInput("mic", listed), std::nullopt);
  EXPECT_EQ(matchSoundInput("", {}), std::nullopt);
}

// pactl and arecord stand-ins first on PATH, each with a plan of its own.
class SoundServer : public ::testing::Test {
 protected:
  // The reverse of the skip in ListDevices: of the two fixtures, one runs on any given system.
  void SetUp() override {
    if (kDirectShow) GTEST_SKIP() << "DirectShow has no sound server";
    pactl = fake.installAs("pactl");
    arecord = fake.installAs("arecord");
    fake.prependToPath();
  }
  void listing(const fs::path& copy, std::string_view output, int exitCode = 0) {
    ASSERT_TRUE(platform::writeFile(copy.string() + ".txt", output, 0644).ok());
    FakeTool::writePlanFor(copy, "record " + copy.filename().string() + ".jsonl\nstdout-file " +
                                     copy.filename().string() + ".txt\nexit " +
                                     std::to_string(exitCode) + "\n");
  }
  // One inner vector per start of the program, holding its arguments; empty if it was not started.
  std::vector<std::vector<std::string>> runs(const fs::path& copy) {
    return FakeTool::readRecord(fake.dir() / (copy.filename().string() + ".jsonl"));
  }
  FakeTool fake;
  fs::path pactl, arecord;
};

TEST_F(SoundServer, ListsTheServersDescriptionsAndFindsInputsByThem) {
  listing(pactl, kPactlJson);
  listing(arecord, kArecordListing);
  std::vector<std::string> names;
  ASSERT_TRUE(listDevices(names).ok());
  EXPECT_THAT(names, ElementsAre("Monitor of Studio Bus", "USB Audio Analog Stereo – Äux"));
  // Has to stand before the lookups below, which ask pactl again and would add runs to the record.
  EXPECT_THAT(runs(pactl), ElementsAre(ElementsAre("-f", "json", "list", "sources")));
  // Once the server has named sources, ALSA's listing is not asked for.
  EXPECT_THAT(runs(arecord), IsEmpty());

  // The settings keep the description; the name it is opened by comes fresh.
  EXPECT_EQ(findSoundInput("Monitor of Studio Bus"), kPactlInputs[0]);
  EXPECT_EQ(findSoundInput("studio.monitor"), kPactlInputs[0]);
  // Neither listing describes it: a source name, for ffmpeg to report missing.
  EXPECT_EQ(findSoundInput("Old USB card"), (SoundInput{"pulse", "Old USB card", "Old USB card"}));
  // One run for three lookups: the first two are settled by pactl's listing, and just the
  // unmatched one goes on to arecord.
  EXPECT_THAT(runs(arecord), ElementsAre(ElementsAre("-L")));
}

// Plays a card that comes back under another name: the description stays, the source name goes
// from "-00" to "-01", and the lookup must return the new name.
TEST_F(SoundServer, AnInputWhoseNameChangedIsFoundByItsDescription) {
  listing(pactl, kPactlJson);
  SoundInput before = findSoundInput("USB Audio Analog Stereo – Äux");
  EXPECT_EQ(before.name, "alsa_input.usb-0d8c_USB_Audio-00.analog-stereo");
  std::string moved = kPactlJson;
  // 21 is the length of the text searched for; the replacement is just as long, so the rest of the
  // JSON stays intact.
  moved.replace(moved.find("usb-0d8c_USB_Audio-00"), 21, "usb-0d8c_USB_Audio-01");
  listing(pactl, moved);
  // Must start pactl again. An answer kept from the first lookup would still end in "-00".
  SoundInput after = findSoundInput("USB Audio Analog Stereo – Äux");
  EXPECT_EQ(after.name, "alsa_input.usb-0d8c_USB_Audio-01.analog-stereo");
  EXPECT_EQ(after.format, "pulse");
}

TEST_F(SoundServer, APactlWithoutJsonIsReadInItsTextForm) {
  listing(pactl, kPactlText);
  std::vector<std::string> names;
  ASSERT_TRUE(listDevices(names).ok());
  EXPECT_THAT(names, ElementsAre("Monitor of Studio Bus", "USB Audio Analog Stereo – Äux"));
  EXPECT_THAT(runs(pactl), ElementsAre(ElementsAre("-f", "json", "list", "sources"),
                                       ElementsAre("list", "sources")));
}

TEST_F(SoundServer, WithoutAServerAlsasDevicesAreListed) {
  // Fails in both ways at once, with a message in place of a listing and exit status 1, so the
  // inputs have to come from arecord.
  listing(pactl, "Connection failure: Connection refused\n", 1);
  listing(arecord, kArecordListing);
  std::vector<std::string> names;
  ASSERT_TRUE(listDevices(names).ok());
  std::vector<std::string> want;
  for (const SoundInput& in : kArecordInputs) want.push_back(in.description);
  EXPECT_EQ(names, want);
  // The same device is found by its joined description and, on the next line, by its ALSA name.
  EXPECT_EQ(findSoundInput(kArecordInputs[2].description), kArecordInputs[2]);
  EXPECT_EQ(findSoundInput("hw:CARD=PCH,DEV=0"), kArecordInputs[2]);
}

TEST_F(SoundServer, NoInputAnywhereIsAnError) {
  // Here the server answers properly but has no sources, and arecord offers just "null", which
  // does not count as an input. Both listings are used up before the error is given.
  listing(pactl, "[]");
  listing(arecord, "null\n    Discard all samples\n");
  std::vector<std::string> names = {"left over"};
  Error e = listDevices(names);
  EXPECT_EQ(e.text(), "no sound inputs found");
  EXPECT_THAT(names, IsEmpty());
}

}  // namespace
}  // namespace encoder
