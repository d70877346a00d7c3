// File and process-environment facilities the agent needs from the operating
// system: per-user folders, the running executable, the host name, files with
// permission bits, atomic replacement and file information. All functions are
// safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace encoder::platform {

// The per-user configuration folder: %AppData% on Windows; $XDG_CONFIG_HOME,
// else ~/.config, elsewhere. Read from the environment at every call. Empty
// when the platform names none.
std::filesystem::path userConfigDir();

// The user's music folder: the Music known folder on Windows; elsewhere
// XDG_MUSIC_DIR as ~/.config/user-dirs.dirs (under $XDG_CONFIG_HOME when set)
// names it, else $HOME/Music. Empty when the platform names none.
std::filesystem::path userMusicDir();

// Creates the folder and its missing parents with rwxr-xr-x where the platform
// has permission bits. Failures are returned, not thrown.
Error createDirectories(const std::filesystem::path& dir);

// Full path of the running executable.
std::filesystem::path executablePath();

// The computer's host name; empty if it cannot be found.
std::string hostName();

// Creates the file or empties an existing one, writes data, flushes it to the
// disk and closes it. On platforms with permission bits the file gets `mode`,
// also when it existed.
Error writeFile(const std::filesystem::path& path, std::string_view data, unsigned mode);

// Reads the whole file; nullopt when it cannot be opened or read.
std::optional<std::string> readFile(const std::filesystem::path& path);

// Renames `from` to `to`, replacing `to` in one step if it exists. The rename
// is on the disk when it returns (the folder is flushed, or the move written
// through), so together with writeFile it survives a power cut.
Error renameReplace(const std::filesystem::path& from, const std::filesystem::path& to);

struct FileInfo {
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
  bool isDirectory = false;
};
std::optional<FileInfo> fileInfo(const std::filesystem::path& path);

// A file opened for appending whole lines from several threads. Each write is
// one system call on a file opened in append mode, so lines never interleave;
// a full disk can still cut one short.
class AppendFile {
 public:
  // Opens (creating with `mode` if missing) for appending; nullptr on failure.
  // A file larger than `truncateAbove` bytes is emptied first.
  static std::unique_ptr<AppendFile> open(const std::filesystem::path& path, unsigned mode,
                                          std::uint64_t truncateAbove);
  virtual ~AppendFile() = default;
  // Returns how many bytes reached the file: all of them, or fewer when the
  // system refused the rest (a full disk, a size limit).
  virtual std::size_t write(std::string_view data) = 0;
};

// A variable of this process's environment as UTF-8; "" when unset.
std::string getEnv(const std::string& name);

// Sets (or, for an empty value, removes) a variable of this process's
// environment. Tests point the configuration folder elsewhere with it.
void setEnv(const std::string& name, const std::string& value);

// The first bytes of a file that another program names, such as the
// now-playing file: only a plain file on a disk is read, and only up to
// `maxBytes` of it. Opening never waits (a FIFO would wait for a writer), and
// devices, FIFOs, folders and files that report no size yet yield data (the
// kernel's /proc and similar generated files) are refused as not regular, so
// a wrong path can neither hang the reader nor hand it endless or private
// bytes.
struct FilePrefix {
  enum class Outcome { read, unreadable, notRegular };
  Outcome outcome = Outcome::unreadable;
  std::string data;  // when read: at most maxBytes bytes
};
FilePrefix readRegularFilePrefix(const std::filesystem::path& path, std::size_t maxBytes);

}  // namespace encoder::platform
