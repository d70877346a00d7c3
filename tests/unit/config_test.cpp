/*
 * Checks how the settings and the kept stream settings pass between files and memory, and what
 * reaches the status and the log on the way. The fixture points the configuration folder at a
 * temporary one; a case then writes a file or changes the global cfg, calls load, saveConfig,
 * keepStream or setError, and compares the globals, the bytes on disk or the log lines. cfg and
 * status belong to the whole process, so one case's leftovers reach the next unless load, which
 * starts again from the defaults, or a new Status clears them. saveConfig is called with mu held
 * throughout.
 */
#include "encoder/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "encoder/log.h"
#include "platform/files.h"
#include "platform/os.h"
#include "support/temp_dir.h"

namespace encoder {
namespace {

using testing_support::slurp;
using testing_support::TempDir;

// Code that never loads the settings file (the meter in a test program, say)
// sees the defaults, not zeros: a silence threshold of 0 dB calls any tone
// quiet. First in the file, so that it runs before any case changes cfg.
TEST(Settings, AreTheDefaultsBeforeAnyLoad) {
  MutexLock hold(mu);
  EXPECT_EQ(cfg, defaultConfig());
}

// Each member its own value: a key read into another member shows.
TEST(Settings, EveryMemberReadsBackWhatWasWritten) {
  Config c;
  c.ServerURL = "http://127.0.0.1:9";
  c.Token = "tok";
  c.Name = "Studio";
  c.Device = "Line 1";
  c.MetaSource = "file";
  c.MetaFile = "/np.txt";
  c.MetaFormat = "title - artist";
  c.AdWords = "spot";
  c.AdSeconds = 45;
  c.SilenceDB = -33;
  c.FMSource = "rtlsdr";
  c.FMDevice = "Radio";
  c.FMFreq = "99.3";
  c.Record = true;
  c.RecordFolder = "/srv/rec";
  c.RecordDays = 90;
  Config back;
  // fields ties each key to a member of back, so decode fills back through the table and back has
  // to outlive it. The 16 entries match the 16 values assigned above; a seventeenth fails the
  // count until it gets a value here.
  auto table = fields(back);
  EXPECT_EQ(table.size(), 16u);
  ASSERT_EQ(json::decode(json::toJSON(c), table, json::Extent::whole), json::Decoded::ok);
  EXPECT_EQ(back, c);
}

// Text values stand in quotes and numbers bare, with a comma between changes. A changed token is
// named without its old or new value, and equal settings give an empty text.
TEST(Settings, ChangesAreDescribedForTheLogWithoutTheToken) {
  const Config base = defaultConfig();
  struct {
    void (*change)(Config&);
    std::string said;
  } cases[] = {
      {[](Config&) {}, ""},
      {[](Config& c) { c.Device = "Line 1"; }, R"(device "" -> "Line 1")"},
      {[](Config& c) { c.SilenceDB = -40; }, "silenceDb -50 -> -40"},
      {[](Config& c) { c.Token = "secret-token"; }, "token"},
      {[](Config& c) {
         // Set in the reverse of the expected order: the text follows the order of the members,
         // not of the assignments.
         c.FMFreq = "99.3";
         c.MetaSource = "file";
       },
       R"(metaSource "http" -> "file", fmFreq "" -> "99.3")"},
  };
  for (const auto& c : cases) {
    Config after = base;
    c.change(after);
    EXPECT_EQ(describeChanges(base, after), c.said);
  }
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::useConfigDir(tmp.path());
    app = tmp.path() / "Lumivane Encoder";
  }
  // Makes the folder first, because a case may write its file before the first load. A failed
  // ASSERT_TRUE leaves only this helper, so the case that called it still runs on.
  void writeSettings(const std::string& text) {
    std::filesystem::create_directories(app);
    ASSERT_TRUE(platform::writeFile(app / "settings.json", text, 0600).ok());
  }
  TempDir tmp;
  std::filesystem::path app;
};

TEST_F(ConfigTest, MissingFileGivesDefaults) {
  load();
  // The defaults are spelled out, so a changed one fails here; LoadTable compares with
  // defaultConfig() and would follow the change. Members not named, such as Token and Device, are
  // expected to stay as Config{} has them.
  Config want;
  want.ServerURL = std::string(kDefaultServerURL);
  want.MetaSource = "http";
  want.MetaFormat = "artist - title";
  want.AdWords = "commercial, spot break, ad break";
  want.AdSeconds = 120;
  want.SilenceDB = -50;
  want.FMSource = "none";
  want.Record = false;
  want.RecordFolder = "";
  want.RecordDays = 42;
  EXPECT_EQ(cfg, want);
  EXPECT_EQ(cfg, defaultConfig());
  EXPECT_TRUE(std::filesystem::is_directory(app)) << "appDir creates the folder";
}

// One settings file and its effect. An empty expect function says that the file changes nothing.
// name becomes the last part of the test's name, where GoogleTest takes only letters, digits and
// underscores and wants no two alike.
struct LoadCase {
  const char* name;
  const char* file;
  std::function<void(Config&)> expect;  // changes from the defaults
};

class LoadTable : public ConfigTest, public ::testing::WithParamInterface<LoadCase> {};

// Compares the whole Config, so a value that lands in another member, or a default lost on the
// way, fails as well.
TEST_P(LoadTable, AppliesWhatItCan) {
  writeSettings(GetParam().file);
  load();
  Config want = defaultConfig();
  GetParam().expect(want);
  EXPECT_EQ(cfg, want);
}

// Two kinds of refusal are told apart. Text that is not exactly one complete JSON object leaves
// every default; a member that is null, of the wrong type or out of range loses only itself, and
// the others still apply. So silenceDb 0 gives -50 while 5 stays, adSeconds 0 and -5 give 120
// while 1 stays, and recordDays 0 and 3651 give 42 while 3650 stays. 9223372036854775808 is one
// more than a signed 64-bit integer holds.
INSTANTIATE_TEST_SUITE_P(
    Files, LoadTable,
    ::testing::Values(
        LoadCase{"TokenOnly", R"({"token":"t-1"})", [](Config& c) { c.Token = "t-1"; }},
        LoadCase{"AdSecondsZero", R"({"adSeconds":0})", [](Config&) {}},
        LoadCase{"AdSecondsNegative", R"({"adSeconds":-5})", [](Config&) {}},
        LoadCase{"AdSecondsOne", R"({"adSeconds":1})", [](Config& c) { c.AdSeconds = 1; }},
        LoadCase{"SilenceZero", R"({"silenceDb":0})", [](Config&) {}},
        LoadCase{"SilencePositiveStays", R"({"silenceDb":5})", [](Config& c) { c.SilenceDB = 5; }},
        LoadCase{"QuotedNumberSkippedOthersApplied", R"({"adSeconds":"30","device":"Line 1"})",
                 [](Config& c) { c.Device = "Line 1"; }},
        LoadCase{"FractionSkipped", R"({"silenceDb":-40.5,"name":"Studio"})",
                 [](Config& c) { c.Name = "Studio"; }},
        LoadCase{"BeyondInt64Skipped", R"({"adSeconds":9223372036854775808,"fmFreq":"99.3"})",
                 [](Config& c) { c.FMFreq = "99.3"; }},
        LoadCase{"NumberForTextSkipped", R"({"device":12,"fmSource":"rtlsdr"})",
                 [](Config& c) { c.FMSource = "rtlsdr"; }},
        LoadCase{"KeyInOtherCase", R"({"DEVICE":"Mic","MetaSOURCE":"file"})",
                 [](Config& c) {
                   c.Device = "Mic";
                   c.MetaSource = "file";
                 }},
        LoadCase{"NullLeavesDefault", R"({"metaFormat":null,"adWords":null,"token":"x"})",
                 [](Config& c) { c.Token = "x"; }},
        LoadCase{"UnknownKeysIgnored", R"({"colour":"red","token":"x","nested":{"a":1}})",
                 [](Config& c) { c.Token = "x"; }},
        LoadCase{"ByteOrderMarkIgnoresFile", "\xEF\xBB\xBF{\"token\":\"x\"}", [](Config&) {}},
        LoadCase{"TrailingTextIgnoresFile", R"({"token":"x"} {"name":"y"})", [](Config&) {}},
        LoadCase{"TrailingGarbageIgnoresFile", R"({"token":"x"}x)", [](Config&) {}},
        LoadCase{"SurroundingWhiteSpaceIsFine", " \n{\"token\":\"x\"}\r\n\t",
                 [](Config& c) { c.Token = "x"; }},
        LoadCase{"NotAnObject", R"(["token","x"])", [](Config&) {}},
        LoadCase{"Truncated", R"({"token":"x")", [](Config&) {}},
        LoadCase{"Empty", "", [](Config&) {}},
        LoadCase{"RecordingTaken", R"({"record":true,"recordFolder":"/r","recordDays":7})",
                 [](Config& c) {
                   c.Record = true;
                   c.RecordFolder = "/r";
                   c.RecordDays = 7;
                 }},
        LoadCase{"RecordDaysZero", R"({"recordDays":0})", [](Config&) {}},
        LoadCase{"RecordDaysBeyondTenYears", R"({"recordDays":3651})", [](Config&) {}},
        LoadCase{"RecordDaysTenYears", R"({"recordDays":3650})",
                 [](Config& c) { c.RecordDays = 3650; }},
        LoadCase{"RecordAsTextSkipped", R"({"record":"yes","device":"Mic"})",
                 [](Config& c) { c.Device = "Mic"; }},
        LoadCase{"ServerURLFromFile", R"({"serverUrl":"http://127.0.0.1:9"})",
                 [](Config& c) { c.ServerURL = "http://127.0.0.1:9"; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigTest, SaveWritesEveryMemberIndentedAndReadsBack) {
  load();
  MutexLock hold(mu);
  cfg.Token = "secret<&>";
  cfg.Name = "Studio A";
  cfg.SilenceDB = -42;
  ASSERT_TRUE(saveConfig().ok());

  std::string written = slurp(app / "settings.json");
  auto lines = testing_support::splitLines(written);
  ASSERT_EQ(lines.size(), 18u) << written;
  // Windows seals the token for the user; elsewhere the owner-only file holds it.
  std::string tokenLine = lines[2];
  if (std::string(platform::osName()) == "windows") {
    EXPECT_EQ(tokenLine.rfind("  \"token\": \"dpapi:", 0), 0u) << tokenLine;
    EXPECT_EQ(written.find("secret"), std::string::npos);
  } else {
    EXPECT_EQ(tokenLine, "  \"token\": \"secret\\u003c\\u0026\\u003e\",");
  }
  lines[2] = "TOKEN";
  std::string rest;
  // Each line gets a line break back, the last one too, so rest ends with one that the file itself
  // lacks; the check on written.back() covers that.
  for (const auto& l : lines) rest += l + "\n";
  EXPECT_EQ(rest,
            "{\n"
            "  \"serverUrl\": \"" +
                std::string(kDefaultServerURL) +
                "\",\n"
                "TOKEN\n"
                "  \"name\": \"Studio A\",\n"
                "  \"device\": \"\",\n"
                "  \"metaSource\": \"http\",\n"
                "  \"metaFile\": \"\",\n"
                "  \"metaFormat\": \"artist - title\",\n"
                "  \"adWords\": \"commercial, spot break, ad break\",\n"
                "  \"adSeconds\": 120,\n"
                "  \"silenceDb\": -42,\n"
                "  \"fmSource\": \"none\",\n"
                "  \"fmDevice\": \"\",\n"
                "  \"fmFreq\": \"\",\n"
                "  \"record\": false,\n"
                "  \"recordFolder\": \"\",\n"
                "  \"recordDays\": 42\n"
                "}\n");
  EXPECT_NE(written.back(), '\n') << "no line break after the closing brace";
  // saveConfig writes the temporary file and renames it over settings.json, so a save that worked
  // leaves none behind.
  EXPECT_FALSE(std::filesystem::exists(app / "settings.json.tmp"));

  // cfg is emptied before the load, so the values that come back, the token included, can only be
  // from the file.
  Config saved = cfg;
  cfg = Config{};
  load();
  EXPECT_EQ(cfg, saved);
}

// A settings file an earlier version wrote loads as it always did, the
// recording off; saved again, each earlier member keeps its bytes and the
// recording's members follow them.
TEST_F(ConfigTest, AnEarlierSettingsFileLoadsAndSavesWithItsMembersUnchanged) {
  // Thirteen members, without the three for recording. The token is empty, and an empty one is
  // saved unsealed, so the expected bytes are the same on each system. The name loads as <A> and
  // has to be escaped the same way again.
  const std::string earlier =
      "{\n"
      "  \"serverUrl\": \"http://127.0.0.1:9\",\n"
      "  \"token\": \"\",\n"
      "  \"name\": \"Studio \\u003cA\\u003e\",\n"
      "  \"device\": \"Line 1\",\n"
      "  \"metaSource\": \"file\",\n"
      "  \"metaFile\": \"C:\\\\SAM\\\\np.txt\",\n"
      "  \"metaFormat\": \"title - artist\",\n"
      "  \"adWords\": \"spot\",\n"
      "  \"adSeconds\": 45,\n"
      "  \"silenceDb\": -33,\n"
      "  \"fmSource\": \"rtlsdr\",\n"
      "  \"fmDevice\": \"Radio\",\n"
      "  \"fmFreq\": \"99.3\"\n"
      "}";
  writeSettings(earlier);
  load();
  MutexLock hold(mu);
  EXPECT_EQ(cfg.Name, "Studio <A>");
  EXPECT_EQ(cfg.AdSeconds, 45);
  EXPECT_FALSE(cfg.Record);
  EXPECT_EQ(cfg.RecordFolder, "");
  EXPECT_EQ(cfg.RecordDays, 42);
  ASSERT_TRUE(saveConfig().ok());
  const std::string saved = slurp(app / "settings.json");
  // Only the last member's line gains the comma that a member after it needs.
  const std::string upToLast = earlier.substr(0, earlier.size() - 2);
  // upToLast is the old text less its final line break and brace, so it ends right after "99.3",
  // where the new comma goes.
  EXPECT_EQ(saved, upToLast +
                       ",\n  \"record\": false,\n  \"recordFolder\": \"\",\n"
                       "  \"recordDays\": 42\n}")
      << saved;
}

#ifndef _WIN32
TEST_F(ConfigTest, SettingsFileIsOwnerOnlyEvenOverAnOldTemporaryFile) {
  load();
  // A leftover temporary file from an older save, readable by everyone.
  ASSERT_TRUE(platform::writeFile(app / "settings.json.tmp", "old", 0644).ok());
  // The umask can narrow the mode given when a file is created, so the mode is set outright to
  // make sure that others can read the leftover.
  std::filesystem::permissions(app / "settings.json.tmp", std::filesystem::perms(0644));
  MutexLock hold(mu);
  ASSERT_TRUE(saveConfig().ok());
  auto perms = std::filesystem::status(app / "settings.json").permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms(0600));
}
#endif

TEST_F(ConfigTest, FailedRenameKeepsOldFileAndReportsIt) {
  load();
  // A folder where the file belongs: the temporary file is written, the
  // rename over it fails.
  std::filesystem::create_directories(app / "settings.json" / "keep");
  MutexLock hold(mu);
  cfg.Token = "new";
  // saveConfig doesn't undo the change to cfg when it fails, so memory and disk differ from here
  // until a later save works.
  Error e = saveConfig();
  EXPECT_TRUE(e.failed());
  EXPECT_FALSE(e.text().empty());
  // keep makes settings.json a folder that isn't empty, which a rename can't replace. It is still
  // there, so nothing was cleared away to make room.
  EXPECT_TRUE(std::filesystem::is_directory(app / "settings.json" / "keep"));
  EXPECT_EQ(cfg.Token, "new") << "the new values stay in use";
}

TEST_F(ConfigTest, FailedWriteLeavesSettingsUntouched) {
  writeSettings(R"({"token":"old"})");
  load();
  // A folder with the temporary file's name makes the write itself fail, one step before the
  // rename, so the old bytes stay.
  std::filesystem::create_directories(app / "settings.json.tmp");
  MutexLock hold(mu);
  cfg.Token = "new";
  EXPECT_TRUE(saveConfig().failed());
  EXPECT_EQ(slurp(app / "settings.json"), R"({"token":"old"})");
}

// kept says whether the old bytes are to be found in settings.json.bad after the save. That goes
// for text that load couldn't take as an object at all; a file read in part is replaced without a
// copy, and so is an empty one.
TEST_F(ConfigTest, AnUnreadableFileIsKeptAsBadBeforeItIsReplaced) {
  struct {
    std::string before;
    bool kept;
  } cases[] = {
      {R"({"device":"Studio Mic","token":"ab)", true},  // cut short
      {"not settings at all", true},
      {R"(["device"])", true},
      {"\xef\xbb\xbf{\"device\":\"Mic\"}", true},  // a byte-order mark is not JSON
      {R"({"device":"Studio Mic"})", false},
      {R"({"device":42,"metaSource":"file"})", false},  // read in part: the agent kept the rest
      {"", false},
  };
  for (const auto& c : cases) {
    // A copy left by the turn before would pass for this one's, so it goes first.
    std::filesystem::remove(app / "settings.json.bad");
    writeSettings(c.before);
    load();
    MutexLock hold(mu);
    cfg.Device = "New Input";
    ASSERT_TRUE(saveConfig().ok());
    EXPECT_THAT(slurp(app / "settings.json"), testing::HasSubstr("New Input"));
    if (c.kept) {
      EXPECT_EQ(slurp(app / "settings.json.bad"), c.before);
    } else {
      EXPECT_FALSE(std::filesystem::exists(app / "settings.json.bad")) << c.before;
    }
  }
}

TEST_F(ConfigTest, SetErrorRecordsEvenAnEmptyTextAndLogsIt) {
  openLog(tmp.path() / "test.log");
  {
    MutexLock hold(mu);
    // A new Status clears ErrorAt, so the time found set below comes from setError. "earlier" is
    // there to be overwritten: an empty text must replace it, not be skipped.
    status = Status{};
    status.LastError = "earlier";
  }
  setError("");
  {
    MutexLock hold(mu);
    EXPECT_EQ(status.LastError, "");
    EXPECT_TRUE(status.ErrorAt.set);
  }
  setError("stream stopped: x");
  closeLog();
  std::string log = slurp(tmp.path() / "test.log");
  auto lines = testing_support::splitLines(log);
  // One line for each call, the empty text included. A line begins with a stamp of 20 characters,
  // so the message starts at index 20.
  ASSERT_EQ(lines.size(), 2u) << log;
  EXPECT_TRUE(testing_support::isLogStamp(lines[0].substr(0, 20))) << lines[0];
  EXPECT_EQ(lines[0].substr(20), "error: ");
  EXPECT_EQ(lines[1].substr(20), "error: stream stopped: x");
}

TEST_F(ConfigTest, PlainTokenIsAcceptedAndAnUnreadableSealedOneIsReportedAndUnpairs) {
  openLog(tmp.path() / "test.log");
  {
    MutexLock hold(mu);
    status = Status{};
  }
  writeSettings(R"({"token":"plain-token","name":"A"})");
  load();
  EXPECT_EQ(cfg.Token, "plain-token") << "an older or hand-edited file";
  {
    MutexLock hold(mu);
    EXPECT_EQ(status.LastError, "");
  }
  if (std::string(platform::osName()) == "windows") {
    // The prefix marks a sealed token, and what follows it here can't be unsealed. Only the token
    // is lost: Name is still taken from the same file.
    writeSettings(R"({"token":"dpapi:AAAAAAAA","name":"A"})");
    load();
    EXPECT_EQ(cfg.Token, "");
    EXPECT_EQ(cfg.Name, "A");
    {
      MutexLock hold(mu);
      EXPECT_EQ(
          status.LastError,
          "the pairing token can't be read by this Windows account; pair this computer again");
      EXPECT_TRUE(status.ErrorAt.set);
    }
  }
  closeLog();
  std::string log = slurp(tmp.path() / "test.log");
  if (std::string(platform::osName()) == "windows")
    EXPECT_THAT(log, ::testing::HasSubstr("error: the pairing token can't be read")) << log;
  else
    EXPECT_EQ(log, "");
}

// A filled-in Stream for the round trip. Station has letters beyond ASCII, which must come back
// unchanged, and the password is a word that can be searched for in the file.
Stream keptSample() {
  Stream s;
  s.Station = "Radio Ünïcode FM";
  s.Slug = "radio-unicode";
  s.Enabled = true;
  s.Host = "icecast.example.org";
  s.Port = 8443;
  s.Mount = "/live";
  s.User = "source";
  s.Password = "kept-secret-pw";
  s.Bitrate = 192;
  return s;
}

TEST_F(ConfigTest, KeptStreamSettingsAreProtectedAsTheTokenAndOutliveARestart) {
  load();
  // The kept stream also lives in memory, where an earlier case may have left one, so both places
  // are cleared before the first check.
  forgetKeptStream();
  EXPECT_FALSE(keptStream().has_value());
  // A leftover temporary file from an older write, readable by everyone.
  ASSERT_TRUE(platform::writeFile(app / "stream.json.tmp", "old", 0644).ok());
  ASSERT_TRUE(keepStream(keptSample()).ok());
  EXPECT_FALSE(std::filesystem::exists(app / "stream.json.tmp"));
  const std::string written = slurp(app / "stream.json");
  EXPECT_THAT(written, testing::HasSubstr("\"host\": \"icecast.example.org\""));
  if (std::string(platform::osName()) == "windows") {
    EXPECT_THAT(written, testing::HasSubstr("\"password\": \"dpapi:"));
    EXPECT_EQ(written.find("kept-secret-pw"), std::string::npos) << written;
  } else {
    // As with settings.json, the mode must not come from the old temporary file, which was made
    // with 0644.
    auto perms = std::filesystem::status(app / "stream.json").permissions();
    EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms(0600));
  }

  load();  // a restart: only the file is left
  std::optional<Stream> back = keptStream();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, keptSample());

  // Newer settings replace the kept ones.
  Stream moved = keptSample();
  moved.Mount = "/other";
  ASSERT_TRUE(keepStream(moved).ok());
  load();
  EXPECT_EQ(keptStream().value_or(Stream{}).Mount, "/other");

  forgetKeptStream();
  EXPECT_FALSE(std::filesystem::exists(app / "stream.json"));
  EXPECT_FALSE(keptStream().has_value()) << "forgotten in memory too";
  load();
  EXPECT_FALSE(keptStream().has_value());
}

TEST_F(ConfigTest, AKeptFileThatCannotBeUsedIsIgnoredAndLoggedOnce) {
  // The broken texts are variants of this usable one. Cutting off its last 10 characters,
  // rate":128}, leaves it ending inside the key of bitrate. Unlike the settings, a kept stream is
  // taken whole or not at all: a port given as text or a missing bitrate makes the rest unusable
  // too.
  const std::string good = R"({"station":"S","slug":"s","enabled":true,"host":"h","port":8000,)"
                           R"("mount":"/m","user":"u","password":"p","bitrate":128})";
  struct {
    std::string text;  // empty with `folder`: stream.json is a folder
    bool folder;
    const char* why;
  } cases[] = {
      {"not json at all", false, "invalid JSON"},
      {good.substr(0, good.size() - 10), false, "invalid JSON"},  // cut short
      {"[1,2]", false, "JSON value is not an object"},
      {R"({"station":"S","slug":"s","enabled":true,"host":"h","port":"8000","mount":"/m",)"
       R"("user":"u","password":"p","bitrate":128})",
       false, "\"port\" has the wrong type"},
      {R"({"station":"S","slug":"s","enabled":true,"host":"h","port":8000,"mount":"/m",)"
       R"("user":"u","password":"p"})",
       false, "\"bitrate\" is missing"},
      {"", false, "invalid JSON"},
      {"", true, "it can't be read"},
  };
  openLog(tmp.path() / "test.log");
  std::filesystem::create_directories(app);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::filesystem::remove_all(app / "stream.json");
    if (c.folder)
      std::filesystem::create_directories(app / "stream.json" / "inside");
    else
      ASSERT_TRUE(platform::writeFile(app / "stream.json", c.text, 0600).ok());
    load();
    EXPECT_FALSE(keptStream().has_value());
    // Asked again on purpose: the second call must not log the reason a second time.
    EXPECT_FALSE(keptStream().has_value());
    closeLog();
    const std::string log = slurp(tmp.path() / "test.log");
    // The log is deleted and opened anew, so each turn counts only its own lines.
    std::filesystem::remove(tmp.path() / "test.log");
    openLog(tmp.path() / "test.log");
    auto lines = testing_support::splitLines(log);
    ASSERT_EQ(lines.size(), 1u) << log;
    EXPECT_EQ(
        lines[0].substr(20),
        std::string("kept stream settings ignored: stream.json can't be used (") + c.why + ")");
  }
  std::filesystem::remove_all(app / "stream.json");
  ASSERT_TRUE(platform::writeFile(app / "stream.json", good, 0600).ok());
  load();
  EXPECT_EQ(keptStream().value_or(Stream{}).Host, "h") << "a plain password is taken as it is";
  if (std::string(platform::osName()) == "windows") {
    // Sealed for another account: unusable here.
    std::string sealed = good;
    // This finds the value and not a key: port and password also begin with a quote and p, but no
    // quote follows that p. The three characters replaced are the p and its quotes.
    sealed.replace(sealed.find("\"p\""), 3, "\"dpapi:AAAAAAAA\"");
    ASSERT_TRUE(platform::writeFile(app / "stream.json", sealed, 0600).ok());
    load();
    EXPECT_FALSE(keptStream().has_value());
    closeLog();
    EXPECT_THAT(slurp(tmp.path() / "test.log"),
                testing::HasSubstr("kept stream settings ignored: stream.json can't be used (the "
                                   "stream password can't be read by this Windows account)"));
  }
  closeLog();
  forgetKeptStream();
}

TEST_F(ConfigTest, FreshStatusReportsNothingYet) {
  Status s;
  // A time that was never set is written as the first instant of year 1. Comparing the whole text
  // fixes the order of the keys too.
  EXPECT_EQ(json::toJSON(s),
            R"({"streaming":false,"since":"0001-01-01T00:00:00Z","levelDb":0,"silent":false,)"
            R"("nowPlaying":"","lastError":"","errorAt":"0001-01-01T00:00:00Z","station":"",)"
            R"("bitrate":0,"fm":{"on":false,"levelDb":0,"silent":false,"error":""}})");
}

}  // namespace
}  // namespace encoder
