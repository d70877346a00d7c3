/*
 * On Windows, checks that recordInstalledVersion updates an uninstall entry in the registry only
 * if the entry's InstallLocation is the folder of the given executable. The tests write an entry
 * under a key of the current user with setValue, pass that key to the function and read the
 * outcome back with value. On other platforms a single skipped test takes their place.
 */
#include "platform/install_entry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>

#include "platform/win_text.h"
#endif

namespace encoder::platform {
namespace {

#ifdef _WIN32
// A key of this suite's own: the real entry belongs to the Wine prefix that
// the package suite installs into.
constexpr const char* kKey = "Software\\Lumivane Tests\\Uninstall entry";

void setValue(const char* name, const std::string& value) {
  std::wstring data = widen(value);
  // RegSetKeyValueW creates the key if it is missing, so the first value written also makes the
  // entry. The size is in bytes and includes the terminating null: "1.0.24" takes (6 + 1) * 2 =
  // 14.
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, widen(kKey).c_str(), widen(name).c_str(), REG_SZ,
                            data.c_str(), static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
}

// Returns nullopt for a missing value, and equally for one that is not a REG_SZ or does not fit
// the buffer. RegGetValueW ends the string with a null, so the array can be read as a C string.
std::optional<std::string> value(const char* name) {
  wchar_t data[1024];
  DWORD size = sizeof data;
  if (RegGetValueW(HKEY_CURRENT_USER, widen(kKey).c_str(), widen(name).c_str(), RRF_RT_REG_SZ,
                   nullptr, data, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return narrow(data);
}

class InstallEntry : public ::testing::Test {
 protected:
  // Clears the key beforehand too, since an aborted run may have left it behind. Deleting a key
  // that does not exist reports an error, which is why the result is dropped.
  void SetUp() override { TearDown(); }
  void TearDown() override { (void)RegDeleteTreeW(HKEY_CURRENT_USER, widen(kKey).c_str()); }
};

TEST_F(InstallEntry, TheEntryOfTheProgramsFolderGetsTheNewVersion) {
  struct Case {
    const char* what;
    std::string location;
    std::string icon;
    const char* wantIcon;  // nullptr: unchanged
  };
  const Case cases[] = {
      {"same folder, same icon", "C:\\Studio\\Lumivane",
       "C:\\Studio\\Lumivane\\lumivane-encoder.exe,0", nullptr},
      {"folder in other letter case with a trailing backslash", "c:\\studio\\LUMIVANE\\",
       "C:\\Studio\\Lumivane\\lumivane-encoder.exe,0", nullptr},
      {"icon of a program that moved", "C:\\Studio\\Lumivane", "C:\\Old\\lumivane-encoder.exe,0",
       "C:\\Studio\\Lumivane\\lumivane-encoder.exe,0"},
      {"no icon", "C:\\Studio\\Lumivane", "", "C:\\Studio\\Lumivane\\lumivane-encoder.exe,0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the DisplayIcon of the case before would survive into "no icon", which writes
    // none itself.
    TearDown();
    setValue("DisplayVersion", "1.0.24");
    setValue("InstallLocation", c.location);
    if (!c.icon.empty()) setValue("DisplayIcon", c.icon);
    ASSERT_TRUE(
        recordInstalledVersion("C:\\Studio\\Lumivane\\lumivane-encoder.exe", "1.0.25", kKey).ok());
    EXPECT_EQ(value("DisplayVersion"), "1.0.25");
    EXPECT_EQ(value("DisplayIcon"), c.wantIcon ? std::optional<std::string>(c.wantIcon)
                                               : std::optional<std::string>(c.icon));
    // The folder keeps the spelling it had, even where it matched only after ignoring letter case
    // and the trailing backslash.
    EXPECT_EQ(value("InstallLocation"), c.location);
  }
}

TEST_F(InstallEntry, AnotherCopysEntryOrNoneIsLeftAlone) {
  const std::filesystem::path exe = "C:\\Elsewhere\\lumivane-encoder.exe";
  ASSERT_TRUE(recordInstalledVersion(exe, "1.0.25", kKey).ok()) << "no entry is no failure";
  EXPECT_EQ(value("DisplayVersion"), std::nullopt) << "nothing is created";

  for (bool withLocation : {true, false}) {
    SCOPED_TRACE(withLocation ? "entry of another folder" : "entry without a folder");
    TearDown();
    setValue("DisplayVersion", "1.0.24");
    if (withLocation) setValue("InstallLocation", "C:\\Studio\\Lumivane");
    ASSERT_TRUE(recordInstalledVersion(exe, "1.0.25", kKey).ok());
    EXPECT_EQ(value("DisplayVersion"), "1.0.24");
    EXPECT_EQ(value("DisplayIcon"), std::nullopt);
  }
}
#else
TEST(InstallEntry, ElsewhereThePackageManagerKeepsTheRecord) {
  GTEST_SKIP() << "only Windows keeps a list of installed programs the agent writes to";
}
#endif

}  // namespace
}  // namespace encoder::platform
