#include <objbase.h>
#include <shellapi.h>
#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "base/paths.h"
#include "platform/startup.h"
#include "platform/win_handle.h"
#include "platform/win_text.h"

namespace encoder::platform {

namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kValueName = L"Lumivane Encoder";

// The registry is called directly: a reg.exe child per state poll cost a
// process start each time, and a bare "reg" could be found in the agent's
// own folder before the system's.
win::RegKey openRunKey(REGSAM access, LSTATUS* status) {
  win::RegKey key;
  *status = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, access, key.put());
  return key;
}

}  // namespace

std::string signInEntry(const std::filesystem::path& exe) {
  std::string data = "\"";
  data += pathToUtf8(exe);
  data += "\" --background";
  return data;
}

bool signInEntryPresent() {
  LSTATUS status;
  win::RegKey key = openRunKey(KEY_QUERY_VALUE, &status);
  if (status != ERROR_SUCCESS) return false;
  DWORD type = 0;
  status = RegQueryValueExW(key.get(), kValueName, nullptr, &type, nullptr, nullptr);
  return status == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ);
}

bool signInEntryForOther(const std::filesystem::path& exe) {
  LSTATUS status;
  win::RegKey key = openRunKey(KEY_QUERY_VALUE, &status);
  if (status != ERROR_SUCCESS) return false;
  DWORD type = 0;
  DWORD size = 0;
  status = RegQueryValueExW(key.get(), kValueName, nullptr, &type, nullptr, &size);
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
  status = RegQueryValueExW(key.get(), kValueName, nullptr, &type,
                            reinterpret_cast<BYTE*>(data.data()), &size);
  if (status != ERROR_SUCCESS) return false;
  data.resize(wcsnlen(data.c_str(), size / sizeof(wchar_t)));
  // Paths on Windows are the same whatever their letter case.
  const std::wstring own = widen(signInEntry(exe));
  return CompareStringOrdinal(data.c_str(), static_cast<int>(data.size()), own.c_str(),
                              static_cast<int>(own.size()), TRUE) != CSTR_EQUAL;
}

Error addSignInEntry(const std::filesystem::path& exe) {
  // A fresh profile may lack the Run key itself.
  win::RegKey key;
  LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE,
                                   nullptr, key.put(), nullptr);
  if (status != ERROR_SUCCESS) return windowsError("open the Run key", status);
  std::wstring data = widen(signInEntry(exe));
  status =
      RegSetValueExW(key.get(), kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                     static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS) return windowsError("write the Run value", status);
  return {};
}

void removeSignInEntry() {
  LSTATUS status;
  win::RegKey key = openRunKey(KEY_SET_VALUE, &status);
  if (status == ERROR_SUCCESS) (void)RegDeleteValueW(key.get(), kValueName);
}

void launchBrowser(const std::string& url) {
  // ShellExecuteW wants COM on its thread, set up its own way; a thread of its
  // own leaves the caller's untouched. It returns once the browser (or the
  // program that hands the address on) has started, as CreateProcessW would,
  // so a caller that ends the process right after still opens the page.
  // SW_SHOWNORMAL: the show state reaches a browser that is not yet running,
  // and a hidden one would open its first window hidden.
  std::wstring wide = widen(url);
  auto open = [&wide] {
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    (void)ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    if (SUCCEEDED(com)) CoUninitialize();
  };
  try {
    std::thread(open).join();
  } catch (...) {
    // No thread to spare: the page simply does not open, as for any failure.
  }
}

}  // namespace encoder::platform
