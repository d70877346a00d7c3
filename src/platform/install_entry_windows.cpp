#include <windows.h>

#include <optional>

#include "base/paths.h"
#include "platform/install_entry.h"
#include "platform/win_handle.h"
#include "platform/win_text.h"

namespace encoder::platform {

namespace {

std::optional<std::wstring> readText(HKEY key, const wchar_t* name) {
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ))
    return std::nullopt;
  std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  data.resize(wcsnlen(data.c_str(), size / sizeof(wchar_t)));
  return data;
}

// Paths are the same in any letter case, and the installer may or may not
// end a folder with a backslash.
bool samePath(std::wstring a, std::wstring b) {
  while (a.size() > 3 && (a.back() == L'\\' || a.back() == L'/')) a.pop_back();
  while (b.size() > 3 && (b.back() == L'\\' || b.back() == L'/')) b.pop_back();
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

Error writeText(HKEY key, const wchar_t* name, const std::wstring& value) {
  LSTATUS status =
      RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS) return windowsError("write the installed programs entry", status);
  return {};
}

}  // namespace

Error recordInstalledVersion(const std::filesystem::path& exe, const std::string& version,
                             const std::string& key) {
  win::RegKey entry;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, widen(key).c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                    entry.put()) != ERROR_SUCCESS)
    return {};
  // Another copy's entry: this one was not installed there.
  std::optional<std::wstring> location = readText(entry.get(), L"InstallLocation");
  if (!location || !samePath(*location, exe.parent_path().wstring())) return {};

  if (Error e = writeText(entry.get(), L"DisplayVersion", widen(version))) return e;
  const std::wstring icon = exe.wstring() + L",0";
  std::optional<std::wstring> shown = readText(entry.get(), L"DisplayIcon");
  if (!shown || !samePath(*shown, icon)) return writeText(entry.get(), L"DisplayIcon", icon);
  return {};
}

}  // namespace encoder::platform
