#include "encoder/startup.h"

#include <filesystem>
#include <mutex>

#include "encoder/config.h"
#include "platform/files.h"
#include "platform/startup.h"

namespace encoder {

void ensureStartup() {
  MutexLock lock(mu);
  std::filesystem::path marker = appDir() / "startup-set";
  // Only existence counts, so a folder in its place counts too.
  if (platform::fileInfo(marker)) {
    // Switched on, but for a copy in another folder (moved, or installed
    // elsewhere before): sign-in would start that one, or nothing.
    std::filesystem::path exe = platform::executablePath();
    if (!exe.empty() && platform::signInEntryForOther(exe)) (void)platform::addSignInEntry(exe);
    return;
  }
  (void)setStartup(true);
  (void)platform::writeFile(marker, "1", 0644);
}

bool startupEnabled() { return platform::signInEntryPresent(); }

Error setStartup(bool on) {
  if (!on) {
    platform::removeSignInEntry();
    return {};
  }
  std::filesystem::path exe = platform::executablePath();
  if (exe.empty()) return Error::failure("can't find the agent's own program file");
  return platform::addSignInEntry(exe);
}

void openBrowser(const std::string& url) { platform::launchBrowser(url); }

}  // namespace encoder
