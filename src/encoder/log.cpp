#include "encoder/log.h"

#include <memory>
#include <mutex>

#include "base/time.h"
#include "platform/files.h"

namespace encoder {

namespace {

// The logger's own lock serialises lines; it guards no program state.
std::mutex logMu;
std::unique_ptr<platform::AppendFile> logFile;  // guarded by logMu

}  // namespace

void openLog(const std::filesystem::path& path) {
  auto file = platform::AppendFile::open(path, 0644, kLogTrimBytes);
  std::lock_guard<std::mutex> hold(logMu);
  logFile = std::move(file);
}

void closeLog() {
  std::lock_guard<std::mutex> hold(logMu);
  logFile.reset();
}

void logLine(std::string_view text) {
  std::string line = logStamp(std::chrono::system_clock::now());
  line += ' ';
  line += text;
  if (line.back() != '\n') line += '\n';
  std::lock_guard<std::mutex> hold(logMu);
  if (logFile) logFile->write(line);
}

}  // namespace encoder
