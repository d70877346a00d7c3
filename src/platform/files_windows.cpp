#include <windows.h>
// After windows.h, which it needs.
#include <knownfolders.h>
#include <shlobj.h>

#include <cwchar>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "platform/files.h"
#include "platform/win_handle.h"
#include "platform/win_text.h"

namespace encoder::platform {

namespace {

using win::Handle;

std::chrono::system_clock::time_point fromFileTime(FILETIME ft) {
  ULARGE_INTEGER u;
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  // FILETIME counts 100 ns ticks from 1601-01-01; the Unix epoch is 11644473600 s later.
  constexpr std::int64_t kEpochDiff = 116444736000000000LL;
  auto ticks = static_cast<std::int64_t>(u.QuadPart) - kEpochDiff;
  auto ns = std::chrono::nanoseconds(ticks * 100);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(ns));
}

bool isDirectory(const std::filesystem::path& p) {
  DWORD attributes = GetFileAttributesW(p.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

class WindowsAppendFile final : public AppendFile {
 public:
  explicit WindowsAppendFile(Handle h) : h_(std::move(h)) {}

  std::size_t write(std::string_view data) override {
    // The handle has FILE_APPEND_DATA only, so every write goes to the end.
    std::size_t written = 0;
    while (written < data.size()) {
      DWORD n = 0;
      if (!WriteFile(h_.get(), data.data() + written, static_cast<DWORD>(data.size() - written), &n,
                     nullptr) ||
          n == 0)
        break;
      written += n;
    }
    return written;
  }

 private:
  Handle h_;
};

}  // namespace

std::string getEnv(const std::string& name) {
  // The wide environment: the narrow one is in the ANSI code page.
  const wchar_t* v = _wgetenv(widen(name).c_str());
  return v ? narrow(v) : std::string();
}

void setEnv(const std::string& name, const std::string& value) {
  _wputenv_s(widen(name).c_str(), widen(value).c_str());
}

std::filesystem::path userConfigDir() {
  const wchar_t* appData = _wgetenv(L"APPDATA");
  if (!appData || !*appData) return {};
  return std::filesystem::path(appData);
}

std::filesystem::path userMusicDir() {
  PWSTR path = nullptr;
  std::filesystem::path result;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Music, KF_FLAG_DEFAULT, nullptr, &path)) && path)
    result = std::filesystem::path(path);
  CoTaskMemFree(path);
  return result;
}

Error createDirectories(const std::filesystem::path& dir) {
  // From the deepest folder that exists down: above it may lie a drive or a
  // network share, which cannot be created and must not be tried.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir; !p.empty() && !isDirectory(p); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (CreateDirectoryW(it->c_str(), nullptr)) continue;
    DWORD code = GetLastError();
    // Made by another thread meanwhile is fine; a file of that name is not.
    if (code == ERROR_ALREADY_EXISTS && isDirectory(*it)) continue;
    return windowsError("create folder " + pathToUtf8(dir), code);
  }
  return {};
}

std::filesystem::path executablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

std::string hostName() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 256];
  DWORD n = sizeof buf / sizeof buf[0];
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) {
    n = sizeof buf / sizeof buf[0];
    if (!GetComputerNameW(buf, &n)) return {};
  }
  return narrow(std::wstring_view(buf, n));
}

Error writeFile(const std::filesystem::path& path, std::string_view data, unsigned) {
  // Windows has no permission bits; the file inherits the per-user folder's ACL.
  Handle h(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return windowsError("open " + pathToUtf8(path), GetLastError());
  while (!data.empty()) {
    DWORD n = 0;
    if (!WriteFile(h.get(), data.data(), static_cast<DWORD>(data.size()), &n, nullptr))
      return windowsError("write " + pathToUtf8(path), GetLastError());
    data.remove_prefix(n);
  }
  // On the disk before it is renamed over anything: a power cut must leave
  // either the old file or the whole new one, never an empty one.
  if (!FlushFileBuffers(h.get())) return windowsError("flush " + pathToUtf8(path), GetLastError());
  return {};
}

std::optional<std::string> readFile(const std::filesystem::path& path) {
  Handle h(CreateFileW(path.c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return std::nullopt;
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Error renameReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Write-through: the call returns once the rename is on the disk.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return windowsError("rename " + pathToUtf8(from) + " " + pathToUtf8(to), GetLastError());
  return {};
}

std::optional<FileInfo> fileInfo(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  FileInfo info;
  info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  info.isDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.modified = fromFileTime(data.ftLastWriteTime);
  return info;
}

std::unique_ptr<AppendFile> AppendFile::open(const std::filesystem::path& path, unsigned,
                                             std::uint64_t truncateAbove) {
  {
    // Trimming needs write access; appending must not have it, or writes would
    // land at the handle's position instead of the end.
    Handle w(CreateFileW(path.c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size;
    if (w && GetFileSizeEx(w.get(), &size) &&
        static_cast<std::uint64_t>(size.QuadPart) > truncateAbove)
      SetEndOfFile(w.get());
  }
  Handle h(CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return nullptr;
  return std::make_unique<WindowsAppendFile>(std::move(h));
}

FilePrefix readRegularFilePrefix(const std::filesystem::path& path, std::size_t maxBytes) {
  FilePrefix result;
  // Backup semantics let a folder open too, so that it is reported as what
  // it is rather than as access denied.
  Handle h(CreateFileW(path.c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return result;
  // Pipes and character devices (NUL, CON, COM1) are not disk files; a
  // folder or a device handle is one only in name.
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(h.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(h.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    result.outcome = FilePrefix::Outcome::notRegular;
    return result;
  }
  const std::uint64_t size =
      (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  const std::size_t want = size < maxBytes ? static_cast<std::size_t>(size) : maxBytes;
  std::string data;
  while (data.size() < want) {
    char buf[16384];
    DWORD n = 0;
    const DWORD chunk =
        static_cast<DWORD>(want - data.size() < sizeof buf ? want - data.size() : sizeof buf);
    if (!ReadFile(h.get(), buf, chunk, &n, nullptr)) return result;
    if (n == 0) break;
    data.append(buf, n);
  }
  result.outcome = FilePrefix::Outcome::read;
  result.data = std::move(data);
  return result;
}

}  // namespace encoder::platform
