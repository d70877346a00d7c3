// The program log: one append-only text file, encoder.log, in the application
// folder. Every line starts with the local date and time ("2025/01/31
// 07:05:09 "). logf() is safe from any thread; lines are written whole, one at
// a time, and write failures never reach the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/printf.h"
#include "platform/files.h"

namespace encoder {

// Logs larger than this are emptied once, when the agent starts. While the
// agent runs, a log that grows past it is moved to encoder.log.1 (the one
// older log kept, replacing the last) and a new one is begun.
inline constexpr std::uint64_t kLogTrimBytes = 5 * 1024 * 1024;

struct LogOptions {
  std::uint64_t rotateAbove = kLogTrimBytes;
  // How the file is opened; tests put a file in between that refuses bytes
  // the way a full disk does. Empty: platform::AppendFile::open.
  std::function<std::unique_ptr<platform::AppendFile>(const std::filesystem::path&,
                                                      std::uint64_t truncateAbove)>
      open;
};

// Opens `path` for appending (rw-r--r--), emptying it first if it is larger
// than kLogTrimBytes, and makes it the destination of logf(). Without a
// successful open every line is silently dropped.
void openLog(const std::filesystem::path& path, LogOptions options = {});

// Detaches the log file (tests use it between cases).
void closeLog();

// Writes one line: the time stamp, a space, the text and a line feed unless
// the text already ends with one. Control characters inside the text are
// written escaped (see escapeLogText), so titles, file lines and tool output
// can neither end a line early nor forge one.
void logLine(std::string_view text);

// The text with every control character (below U+0020, and DEL) written as
// \n, \r, \t or \xNN; the C1 controls (U+0080 to U+009F), the line and
// paragraph separators U+2028 and U+2029 and the bidirectional embeddings,
// overrides and isolates (U+202A to U+202E, U+2066 to U+2069) as \uNNNN; and
// each byte that is not part of valid UTF-8 as \xNN. Other bytes, backslashes
// included, stay as they are.
std::string escapeLogText(std::string_view text);

// The last `lines` whole lines of the open log, oldest first and without
// their line feeds, read from at most its last `maxBytes` bytes (a line cut
// by that bound is left out). Empty when no log is open or it cannot be read.
std::vector<std::string> logTail(std::size_t lines, std::size_t maxBytes);

template <class... Args>
void logf(std::string_view format, const Args&... args) {
  logLine(formatText(format, args...));
}

}  // namespace encoder
