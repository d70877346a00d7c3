#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/paths.h"
#include "platform/process.h"
#include "platform/startup.h"

namespace encoder::platform {

namespace {

constexpr const char* kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kValueName = "Lumivane Encoder";

// reg's own messages are of no use to the page: only its outcome counts.
Error runReg(const std::vector<std::string>& args) {
  Error startError;
  auto child = ChildProcess::start("reg", args, StartOptions{}, &startError);
  if (!child) return startError;
  return child->wait();
}

}  // namespace

std::string signInEntry(const std::filesystem::path& exe) {
  std::string data = "\"";
  data += pathToUtf8(exe);
  data += "\" --background";
  return data;
}

bool signInEntryPresent() {
  Collected run = runCollect("reg", {"query", kRunKey, "/v", kValueName});
  // Wine's reg words its answers differently from Windows', but both print
  // the value's name when it exists and exit non-zero when it does not.
  return run.startError.ok() && run.exitError.ok() && ascii::contains(run.output, "Lumivane");
}

Error addSignInEntry(const std::filesystem::path& exe) {
  return runReg({"add", kRunKey, "/v", kValueName, "/t", "REG_SZ", "/d", signInEntry(exe), "/f"});
}

void removeSignInEntry() { (void)runReg({"delete", kRunKey, "/v", kValueName, "/f"}); }

void launchBrowser(const std::string& url) {
  (void)startDetached("rundll32", {"url.dll,FileProtocolHandler", url});
}

}  // namespace encoder::platform
