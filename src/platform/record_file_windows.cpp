/*
 * Appends to one disk file through a handle that open() places at the end once; each write then
 * moves the position on by what it wrote. The Handle owns the system handle, so the early returns
 * in open() need no close of their own. The size is taken at opening and stays fixed, and sync()
 * is left to the caller.
 */
#include <windows.h>

#include "base/paths.h"
#include "platform/record_file.h"
#include "platform/win_handle.h"
#include "platform/win_text.h"

namespace encoder::platform {

namespace {

using win::Handle;

class WindowsRecordFile final : public RecordFile {
 public:
  WindowsRecordFile(Handle h, std::uint64_t size, std::string name)
      : h_(std::move(h)), size_(size), name_(std::move(name)) {}

  std::uint64_t initialSize() const override { return size_; }

  Error write(std::string_view data) override {
    // Only this handle writes, and it was moved to the end when opened.
    while (!data.empty()) {
      // WriteFile takes a 32-bit length, so a piece is at most 1 GiB: 2.5 GiB goes as 1, 1 and 0.5
      // when each call takes all it is offered.
      const DWORD want = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
      DWORD n = 0;
      if (!WriteFile(h_.get(), data.data(), want, &n, nullptr))
        return windowsError("write " + name_, GetLastError());
      if (n == 0) return windowsError("write " + name_, ERROR_DISK_FULL);
      data.remove_prefix(n);
    }
    return {};
  }

  Error sync() override {
    if (!FlushFileBuffers(h_.get())) return windowsError("sync " + name_, GetLastError());
    return {};
  }

 private:
  Handle h_;
  std::uint64_t size_;
  std::string name_;
};

}  // namespace

std::unique_ptr<RecordFile> RecordFile::open(const std::filesystem::path& path, Error* error) {
  const std::string name = pathToUtf8(path.filename());
  // GENERIC_WRITE rather than append-only access: FlushFileBuffers needs it.
  // Others may read (a copy while it grows) and delete, never write.
  Handle h(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  // The handle decides, not the last error: OPEN_ALWAYS sets ERROR_ALREADY_EXISTS even when it
  // succeeds on an existing file.
  if (!h) {
    *error = windowsError("open " + name, GetLastError());
    return nullptr;
  }
  LARGE_INTEGER size{}, zero{};
  // An existing file opens with its position at 0, so without the move to FILE_END the first write
  // would overwrite the oldest data.
  if (GetFileType(h.get()) != FILE_TYPE_DISK || !GetFileSizeEx(h.get(), &size) ||
      !SetFilePointerEx(h.get(), zero, nullptr, FILE_END)) {
    *error = Error::failure("open " + name + ": not a plain file");
    return nullptr;
  }
  return std::make_unique<WindowsRecordFile>(std::move(h),
                                             static_cast<std::uint64_t>(size.QuadPart), name);
}

}  // namespace encoder::platform
