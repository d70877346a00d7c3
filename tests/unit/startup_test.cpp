#include "encoder/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/paths.h"
#include "encoder/config.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/startup.h"
#include "support/eventually.h"
#include "support/fake_tool.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

namespace encoder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing_support::FakeTool;
using testing_support::slurp;
using testing_support::TempDir;
using Lists = std::vector<std::vector<std::string>>;

#ifdef _WIN32
// The Run value's data for `exe`: its quoted path and the background switch.
std::string runValue(const std::string& exe) {
  std::string data = "\"";
  data += exe;
  data += "\" --background";
  return data;
}

// The Run value as the registry holds it, read without the agent's code:
// "name type data", or empty when there is none.
std::string runValueStored() {
  wchar_t data[4096];
  DWORD size = sizeof data;
  DWORD type = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                   L"Lumivane Encoder", RRF_RT_ANY, &type, data, &size) != ERROR_SUCCESS)
    return {};
  std::string text = "Lumivane Encoder ";
  text += type == REG_SZ ? "REG_SZ " : "other ";
  for (wchar_t c : std::wstring_view(data, size / sizeof(wchar_t)))
    if (c) text += static_cast<char>(c < 0x80 ? c : '?');
  return text;
}
#endif

using testing_support::eventually;

#ifndef _WIN32
void endProcess(int pid) { ::kill(pid, SIGKILL); }
#endif

// Every case gets its own configuration folder, and (on Windows, where the
// Run key belongs to the whole test prefix) starts and ends without an entry.
class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::useConfigDir(config.path());
    platform::removeSignInEntry();
  }
  void TearDown() override { platform::removeSignInEntry(); }

  fs::path marker() const { return appDir() / "startup-set"; }

  // What the system itself holds for start at sign-in, read without the
  // agent's code: reg's answer on Windows, the autostart file elsewhere.
  std::string stored() const {
#ifdef _WIN32
    return runValueStored();
#else
    return slurp(config / "autostart/lumivane-encoder.desktop");
#endif
  }

  // The part of stored() that names `exe` to be started in background mode.
  static std::string command(const fs::path& exe) {
#ifdef _WIN32
    return runValue(pathToUtf8(exe));
#else
    return "\nExec=\"" + pathToUtf8(exe) + "\" --background\n";
#endif
  }

  // The running test program stands in for the agent; its path must need no
  // escaping for command() to describe it.
  static fs::path self() {
    fs::path exe = platform::executablePath();
#ifdef _WIN32
    const char* special = "\"";
#else
    const char* special = "\"`$%\\\n";
#endif
    EXPECT_EQ(pathToUtf8(exe).find_first_of(special), std::string::npos) << exe;
    return exe;
  }

  TempDir config;
};

TEST_F(Startup, FirstStartRegistersTheRunningProgramAndWritesTheMarker) {
  ASSERT_FALSE(startupEnabled());
  ensureStartup();
  EXPECT_TRUE(startupEnabled());
  EXPECT_THAT(stored(), HasSubstr(command(self())));
  EXPECT_EQ(slurp(marker()), "1");
#ifndef _WIN32
  EXPECT_EQ(fs::status(marker()).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                    fs::perms::group_read | fs::perms::others_read);
#endif
}

TEST_F(Startup, ASwitchOffOutlastsTheNextStart) {
  ensureStartup();
  ASSERT_TRUE(startupEnabled());
  ASSERT_TRUE(setStartup(false).ok());
  ensureStartup();
  EXPECT_FALSE(startupEnabled());
  EXPECT_EQ(stored().find("Lumivane Encoder"), std::string::npos) << stored();
}

TEST_F(Startup, AnExistingMarkerLeavesTheRegistrationAlone) {
  for (bool asFolder : {false, true}) {
    SCOPED_TRACE(asFolder ? "marker is a folder" : "marker is a file");
    std::error_code ec;
    fs::remove_all(marker(), ec);
    if (asFolder)
      fs::create_directory(marker());
    else
      ASSERT_TRUE(platform::writeFile(marker(), "", 0644).ok());

    ensureStartup();
    EXPECT_FALSE(startupEnabled());
    EXPECT_EQ(fs::is_directory(marker()), asFolder);
    if (!asFolder) {
      EXPECT_EQ(slurp(marker()), "") << "the marker is never rewritten";
    }
#ifndef _WIN32
    EXPECT_FALSE(fs::exists(config / "autostart"));
#endif
  }
}

TEST_F(Startup, FirstStartReplacesAnEntryFromAnOlderLocation) {
  fs::path old = pathFromUtf8(
#ifdef _WIN32
      "C:\\Old Place\\lumivane-encoder.exe"
#else
      "/Old Place/lumivane-encoder"
#endif
  );
  ASSERT_TRUE(platform::addSignInEntry(old).ok());
  ASSERT_THAT(stored(), HasSubstr("Old Place"));
  ensureStartup();
  EXPECT_THAT(stored(), HasSubstr(command(self())));
  EXPECT_THAT(stored(), Not(HasSubstr("Old Place")));
}

TEST_F(Startup, ALaterStartPointsAnEntryForAnotherCopyHere) {
  // The installer or an earlier start already registered a copy elsewhere;
  // the marker says the question was settled.
  ASSERT_TRUE(platform::writeFile(marker(), "1", 0644).ok());
  fs::path other = pathFromUtf8(
#ifdef _WIN32
      "C:\\Studio\\Lumivane\\lumivane-encoder.exe"
#else
      "/Studio/Lumivane/lumivane-encoder"
#endif
  );
  ASSERT_TRUE(platform::addSignInEntry(other).ok());
  ensureStartup();
#ifdef _WIN32
  EXPECT_THAT(stored(), HasSubstr(command(self())));
  EXPECT_THAT(stored(), Not(HasSubstr("Studio")));
  // The same program named in other letter cases is no other copy.
  std::string upper = pathToUtf8(self());
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(platform::addSignInEntry(pathFromUtf8(upper)).ok());
  EXPECT_FALSE(platform::signInEntryForOther(self()));
  ensureStartup();
  EXPECT_THAT(stored(), HasSubstr(upper));
#else
  EXPECT_THAT(stored(), HasSubstr("/Studio/Lumivane/")) << "Linux entries are left as they are";
#endif
  EXPECT_EQ(slurp(marker()), "1");
}

TEST_F(Startup, SwitchingReportsAndChangesTheRegistration) {
  EXPECT_TRUE(setStartup(false).ok()) << "off without an entry";
  EXPECT_FALSE(startupEnabled());
  ASSERT_TRUE(setStartup(true).ok());
  EXPECT_TRUE(startupEnabled());
  EXPECT_TRUE(setStartup(true).ok()) << "on again replaces the entry";
  EXPECT_THAT(stored(), HasSubstr(command(self())));
  EXPECT_TRUE(startupEnabled());
  EXPECT_TRUE(setStartup(false).ok());
  EXPECT_FALSE(startupEnabled());
  EXPECT_TRUE(setStartup(false).ok()) << "off twice";
}

TEST_F(Startup, APathWithSpacesReachesTheSystemWhole) {
  fs::path exe = pathFromUtf8(
#ifdef _WIN32
      "C:\\Program Files\\Lumivane Encoder\\lumivane-encoder.exe"
#else
      "/opt/Lumivane Encoder/bin dir/lumivane-encoder"
#endif
  );
  ASSERT_TRUE(platform::addSignInEntry(exe).ok());
  EXPECT_THAT(stored(), HasSubstr(command(exe)));
  EXPECT_TRUE(startupEnabled());
}

// ---- the autostart entry ---------------------------------------------------------

#ifndef _WIN32

TEST_F(Startup, TheAutostartEntryIsACompleteDesktopEntry) {
  fs::path exe = "/opt/Studio \"B\" $HOME/lumivane-encoder";
  const std::string want =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Lumivane Encoder\n"
      "Comment=Streams this studio to Lumivane in the background\n"
      "Exec=\"/opt/Studio \\\\\"B\\\\\" \\\\$HOME/lumivane-encoder\" --background\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "X-GNOME-Autostart-enabled=true\n";
  EXPECT_EQ(platform::signInEntry(exe), want);

  ASSERT_TRUE(platform::addSignInEntry(exe).ok());
  EXPECT_EQ(stored(), want);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(config / "autostart"))
    names.push_back(e.path().filename().string());
  EXPECT_THAT(names, ElementsAre("lumivane-encoder.desktop")) << "no temporary file is left";
  EXPECT_EQ(fs::status(config / "autostart/lumivane-encoder.desktop").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

// Two layers: the Exec quoting puts a backslash before " ` $ \ and doubles %,
// then the file format doubles every backslash once more.
TEST(AutostartExec, QuotesEveryCharacterTheExecRulesReserve) {
  struct Case {
    const char* path;
    const char* exec;
  };
  const Case cases[] = {
      {"/usr/bin/lumivane-encoder", R"(Exec="/usr/bin/lumivane-encoder" --background)"},
      {"/opt/two  spaces/enc", R"(Exec="/opt/two  spaces/enc" --background)"},
      {"/opt/say \"hi\"/enc", R"(Exec="/opt/say \\"hi\\"/enc" --background)"},
      {"/opt/$PATH/enc", R"(Exec="/opt/\\$PATH/enc" --background)"},
      {"/opt/back\\slash/enc", R"(Exec="/opt/back\\\\slash/enc" --background)"},
      {"/opt/`tick`/enc", R"(Exec="/opt/\\`tick\\`/enc" --background)"},
      {"/opt/100%/enc", R"(Exec="/opt/100%%/enc" --background)"},
      {"/opt/line\nfeed/tab\there", R"(Exec="/opt/line\nfeed/tab\there" --background)"},
      {"/opt/Gr\xc3\xbc\xc3\x9f"
       "e/enc",
       "Exec=\"/opt/Gr\xc3\xbc\xc3\x9f"
       "e/enc\" --background"},
  };
  for (const Case& c : cases) {
    std::string entry = platform::signInEntry(pathFromUtf8(c.path));
    EXPECT_THAT(testing_support::splitLines(entry), ::testing::Contains(std::string(c.exec)))
        << c.path;
  }
}

TEST_F(Startup, OnlyAnEntryNamingTheAgentCounts) {
  struct Case {
    const char* name;
    bool folder;
    const char* text;
    bool enabled;
  };
  const Case cases[] = {
      {"names the agent", false, "[Desktop Entry]\nName=Lumivane Encoder\n", true},
      {"empty", false, "", false},
      {"another program", false, "[Desktop Entry]\nName=Other\n", false},
      {"other letter case", false, "[Desktop Entry]\nName=LUMIVANE\n", false},
      {"a folder", true, "", false},
  };
  fs::path file = config / "autostart/lumivane-encoder.desktop";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(file, ec);
    fs::create_directories(file.parent_path());
    if (c.folder)
      fs::create_directory(file);
    else
      ASSERT_TRUE(platform::writeFile(file, c.text, 0644).ok());
    EXPECT_EQ(startupEnabled(), c.enabled);
  }
}

TEST_F(Startup, AFailedRegistrationStillLeavesTheMarker) {
  // A file where the autostart folder belongs: the entry cannot be written.
  ASSERT_TRUE(platform::writeFile(config / "autostart", "", 0644).ok());
  Error e = setStartup(true);
  EXPECT_TRUE(e.failed());
  EXPECT_THAT(e.text(), Not(IsEmpty()));
  EXPECT_TRUE(setStartup(false).ok());

  ensureStartup();
  EXPECT_FALSE(startupEnabled());
  EXPECT_EQ(slurp(marker()), "1");
}

TEST_F(Startup, WithoutAConfigurationFolderNothingIsRegistered) {
  std::string home = platform::getEnv("HOME");
  platform::setEnv("XDG_CONFIG_HOME", "");
  platform::setEnv("HOME", "");
  Error on = setStartup(true);
  bool enabled = startupEnabled();
  Error off = setStartup(false);
  platform::setEnv("HOME", home);
  EXPECT_TRUE(on.failed());
  EXPECT_FALSE(enabled);
  EXPECT_TRUE(off.ok());
}

#endif  // !_WIN32

// ---- no helper programs ------------------------------------------------------------

#ifdef _WIN32

// Windows looks for a bare program name in the current folder before the
// system folder: a reg.exe or rundll32.exe planted there (and first on PATH)
// must never be what answers for the registration.
class PlantedSystemTools {
 public:
  PlantedSystemTools() : old_(fs::current_path()) {
    tool.installAs("reg");
    tool.installAs("rundll32");
    tool.prependToPath();
    fs::current_path(tool.dir());
    tool.writePlan("record\nstdout Lumivane Encoder REG_SZ planted\nexit 0\n");
  }
  ~PlantedSystemTools() { fs::current_path(old_); }

  FakeTool tool;

 private:
  fs::path old_;
};

TEST_F(Startup, PlantedRegAndRundll32AreNeverRun) {
  PlantedSystemTools planted;
  EXPECT_FALSE(startupEnabled());
  ASSERT_TRUE(setStartup(true).ok());
  EXPECT_TRUE(startupEnabled());
  EXPECT_EQ(stored(), "Lumivane Encoder REG_SZ " + runValue(pathToUtf8(self())));
  ASSERT_TRUE(setStartup(false).ok());
  EXPECT_FALSE(startupEnabled());
  EXPECT_EQ(stored(), "");
  fs::remove(marker());
  ensureStartup();
  EXPECT_TRUE(startupEnabled());
  EXPECT_EQ(planted.tool.recordedArgs(), Lists{});
}

TEST_F(Startup, AValueOfAnotherTypeIsNoEntry) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                            0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  DWORD number = 1;
  ASSERT_EQ(RegSetValueExW(key, L"Lumivane Encoder", 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&number), sizeof number),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_FALSE(startupEnabled());
  ASSERT_TRUE(setStartup(true).ok());
  EXPECT_TRUE(startupEnabled());
  EXPECT_EQ(stored(), "Lumivane Encoder REG_SZ " + runValue(pathToUtf8(self())));
}

#endif  // _WIN32

// ---- the browser -------------------------------------------------------------------

#ifndef _WIN32
// Windows hands the page to ShellExecuteW: the Windows e2e suites see it
// arrive at the Linux browser through Wine.
TEST(OpenBrowser, HandsTheURLOverAndReturnsWhileTheHelperRuns) {
  FakeTool tool;
  tool.installAs("xdg-open");
  tool.prependToPath();
  // The helper never ends by itself: openBrowser must not wait for it.
  tool.writePlan("pid pids\nrecord\nwait\n");
  const std::string url = "http://127.0.0.1:8767/?a=1&b=two words#\"x\"";
  openBrowser(url);

  ASSERT_TRUE(eventually([&] { return tool.recordedArgs().size() == 1; }));
  EXPECT_EQ(tool.recordedArgs()[0], std::vector<std::string>{url});
  for (const std::string& pid : testing_support::splitLines(slurp(tool.dir() / "pids")))
    endProcess(std::stoi(pid));
}
#endif

#ifndef _WIN32
TEST(OpenBrowser, AMissingHelperIsIgnored) {
  TempDir nothing;
  std::string path = platform::getEnv("PATH");
  platform::setEnv("PATH", pathToUtf8(nothing.path()));
  EXPECT_NO_THROW(openBrowser("http://127.0.0.1:8767"));
  platform::setEnv("PATH", path);
}
#endif

}  // namespace
}  // namespace encoder
