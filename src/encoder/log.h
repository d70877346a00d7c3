// The program log: one append-only text file, encoder.log, in the application
// folder. Every line starts with the local date and time ("2025/01/31
// 07:05:09 "). logf() is safe from any thread; lines are written whole, one at
// a time, and write failures are ignored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/printf.h"

namespace encoder {

// Logs larger than this are emptied once, when the agent starts.
inline constexpr std::uint64_t kLogTrimBytes = 5 * 1024 * 1024;

// Opens `path` for appending (rw-r--r--), emptying it first if it is larger
// than kLogTrimBytes, and makes it the destination of logf(). Without a
// successful open every line is silently dropped.
void openLog(const std::filesystem::path& path);

// Detaches the log file (tests use it between cases).
void closeLog();

// Writes one line: the time stamp, a space, the text and a line feed unless
// the text already ends with one.
void logLine(std::string_view text);

template <class... Args>
void logf(std::string_view format, const Args&... args) {
  logLine(formatText(format, args...));
}

}  // namespace encoder
