#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/paths.h"
#include "platform/files.h"
#include "platform/posix_error.h"

namespace encoder::platform {

namespace {

class PosixAppendFile final : public AppendFile {
 public:
  explicit PosixAppendFile(int fd) : fd_(fd) {}
  ~PosixAppendFile() override { ::close(fd_); }

  std::size_t write(std::string_view data) override {
    std::size_t written = 0;
    while (written < data.size()) {
      ssize_t n = ::write(fd_, data.data() + written, data.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    return written;
  }

 private:
  int fd_;
};

}  // namespace

std::string getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

void setEnv(const std::string& name, const std::string& value) {
  if (value.empty())
    ::unsetenv(name.c_str());
  else
    ::setenv(name.c_str(), value.c_str(), 1);
}

std::filesystem::path userConfigDir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return pathFromUtf8(xdg);
  if (const char* home = std::getenv("HOME"); home && *home) return pathFromUtf8(home) / ".config";
  return {};
}

std::filesystem::path userMusicDir() {
  const std::string home = getEnv("HOME");
  const std::filesystem::path config = userConfigDir();
  if (!config.empty()) {
    // The file is shell-like but only ever holds lines of the form
    // XDG_MUSIC_DIR="$HOME/Music" or an absolute path in quotes.
    std::optional<std::string> text = readFile(config / "user-dirs.dirs");
    std::string_view rest = text ? std::string_view(*text) : std::string_view();
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      constexpr std::string_view kKey = "XDG_MUSIC_DIR=\"";
      if (line.substr(0, kKey.size()) != kKey) continue;
      line.remove_prefix(kKey.size());
      const std::size_t close = line.find('"');
      if (close == std::string_view::npos) continue;
      std::string value(line.substr(0, close));
      if (value.rfind("$HOME", 0) == 0) {
        if (home.empty()) continue;
        value = home + value.substr(5);
      }
      // "$HOME" alone is how the file says the folder is not wanted.
      while (value.size() > 1 && value.back() == '/') value.pop_back();
      if (value.empty() || value.front() != '/' || value == home) continue;
      return pathFromUtf8(value);
    }
  }
  if (home.empty()) return {};
  return pathFromUtf8(home) / "Music";
}

Error createDirectories(const std::filesystem::path& dir) {
  // mkdir applies the umask, so a user's stricter umask still wins.
  std::error_code ec;
  std::filesystem::path built;
  for (const auto& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), 0755) != 0 && errno != EEXIST)
      return posixError("mkdir " + built.string(), errno);
  }
  return {};
}

std::filesystem::path executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

Error writeFile(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return posixError("open " + path.string(), errno);
  // An existing file keeps its old mode through O_CREAT; set it anyway, the
  // file may be about to hold a secret.
  (void)::fchmod(fd, mode);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return posixError("write " + path.string(), e);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // On the disk before it is renamed over anything: a power cut must leave
  // either the old file or the whole new one, never an empty one.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return posixError("flush " + path.string(), e);
  }
  if (::close(fd) != 0) return posixError("close " + path.string(), errno);
  return {};
}

std::optional<std::string> readFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Error renameReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return posixError("rename " + from.string() + " " + to.string(), errno);
  // The rename itself lives in the folder: flush it too, or a power cut may
  // bring the old name back. The rename has happened either way, so a folder
  // that cannot be flushed is not a failure.
  std::filesystem::path folder = to.parent_path();
  if (folder.empty()) folder = ".";
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::optional<FileInfo> fileInfo(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileInfo info;
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.isDirectory = S_ISDIR(st.st_mode);
  auto since =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  info.modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
  return info;
}

std::unique_ptr<AppendFile> AppendFile::open(const std::filesystem::path& path, unsigned mode,
                                             std::uint64_t truncateAbove) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > truncateAbove)
    (void)::ftruncate(fd, 0);
  return std::make_unique<PosixAppendFile>(fd);
}

namespace {

// Reads until `want` bytes are in `out` or the file ends; false on an error.
bool readUpTo(int fd, std::string& out, std::size_t want) {
  while (out.size() < want) {
    char buf[16384];
    const std::size_t chunk = want - out.size() < sizeof buf ? want - out.size() : sizeof buf;
    ssize_t n = ::read(fd, buf, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

FilePrefix readRegularFilePrefix(const std::filesystem::path& path, std::size_t maxBytes) {
  FilePrefix result;
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer for ever.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return result;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return result;
  if (!S_ISREG(st.st_mode)) {
    result.outcome = FilePrefix::Outcome::notRegular;
    return result;
  }
  // A file on a disk has the size it reports. Generated files (/proc and
  // its kin) report 0 and yield data all the same; such a file is refused.
  // One that grew between the two looks is a writer at work, and is re-read.
  for (int look = 0; look < 2; ++look) {
    std::string data;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::size_t want = size == 0         ? 1
                             : size < maxBytes ? static_cast<std::size_t>(size)
                                               : maxBytes;
    if (::lseek(fd, 0, SEEK_SET) != 0 || !readUpTo(fd, data, want)) return result;
    if (size == 0 && !data.empty()) {
      if (::fstat(fd, &st) != 0) return result;
      if (st.st_size != 0) continue;
      result.outcome = FilePrefix::Outcome::notRegular;
      return result;
    }
    result.outcome = FilePrefix::Outcome::read;
    result.data = std::move(data);
    return result;
  }
  return result;
}

}  // namespace encoder::platform
