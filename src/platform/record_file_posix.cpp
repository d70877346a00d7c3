/*
 * Appends to one regular file through a descriptor that open() obtains and the returned object
 * closes. The size is read once at opening and does not follow later writes. write() loops until
 * the kernel has taken all the data, and sync() is a separate step the caller must ask for.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/paths.h"
#include "platform/posix_error.h"
#include "platform/record_file.h"

namespace encoder::platform {

namespace {

class PosixRecordFile final : public RecordFile {
 public:
  PosixRecordFile(int fd, std::uint64_t size, std::string name)
      : fd_(fd), size_(size), name_(std::move(name)) {}
  ~PosixRecordFile() override { ::close(fd_); }

  std::uint64_t initialSize() const override { return size_; }

  Error write(std::string_view data) override {
    // The kernel may take only part: of 100 bytes it takes 60, say, and the next turn offers the
    // other 40. After an error, the part already taken stays in the file.
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return posixError("write " + name_, errno);
      // Without this, a call that takes nothing would repeat forever.
      if (n == 0) return posixError("write " + name_, ENOSPC);
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  Error sync() override {
    if (::fsync(fd_) != 0) return posixError("sync " + name_, errno);
    return {};
  }

 private:
  int fd_;
  std::uint64_t size_;
  std::string name_;
};

}  // namespace

std::unique_ptr<RecordFile> RecordFile::open(const std::filesystem::path& path, Error* error) {
  const std::string name = pathToUtf8(path.filename());
  // O_APPEND puts each write at the current end, so no seek is needed.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = posixError("open " + name, errno);
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *error = Error::failure("open " + name + ": not a plain file");
    return nullptr;
  }
  return std::make_unique<PosixRecordFile>(fd, static_cast<std::uint64_t>(st.st_size), name);
}

}  // namespace encoder::platform
