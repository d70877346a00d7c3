#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <system_error>

#include "base/ascii.h"
#include "base/paths.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/startup.h"

namespace encoder::platform {

namespace {

// Desktop sessions (GNOME, KDE, XFCE...) start every entry of this folder at
// sign-in, following the XDG autostart rules.
std::filesystem::path autostartFile() {
  std::filesystem::path config = userConfigDir();
  if (config.empty()) return {};
  return config / "autostart" / "lumivane-encoder.desktop";
}

// One argument of an Exec line. Two layers of escaping apply: the Exec
// quoting (", `, $ and \ get a backslash inside double quotes; % is a field
// code unless doubled), and then the string-value escapes of the file format,
// which double every backslash again and spell out control characters.
std::string execArgument(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += c;
    }
  }
  return value;
}

// The systemd user unit the package installs beside the program, under the
// same prefix (/usr/bin and /usr/lib/systemd/user). When it is there, start at
// sign-in is that unit's to do: it also restarts the agent if it ever ends.
constexpr const char* kUnit = "lumivane-encoder.service";

bool packagedUnit() {
  std::filesystem::path exe = executablePath();
  if (exe.empty()) return false;
  return fileInfo(exe.parent_path().parent_path() / "lib" / "systemd" / "user" / kUnit).has_value();
}

}  // namespace

std::string signInEntry(const std::filesystem::path& exe) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Lumivane Encoder\n"
         "Comment=Streams this studio to Lumivane in the background\n"
         "Exec=" +
         execArgument(pathToUtf8(exe)) +
         " --background\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool signInEntryPresent() {
  if (packagedUnit()) {
    platform::Collected run = runCollect("systemctl", {"--user", "is-enabled", kUnit});
    return run.startError.ok() && run.exitError.ok();
  }
  std::filesystem::path file = autostartFile();
  if (file.empty()) return false;
  std::optional<std::string> text = readFile(file);
  return text && ascii::contains(*text, "Lumivane");
}

// The package's unit names the package's program, and an autostart entry is
// rewritten by whichever copy the user switches on: neither is corrected.
bool signInEntryForOther(const std::filesystem::path&) { return false; }

Error addSignInEntry(const std::filesystem::path& exe) {
  if (packagedUnit()) {
    // Enabled, not started: this agent is the one running now.
    platform::Collected run = runCollect("systemctl", {"--user", "enable", kUnit});
    if (run.startError.failed()) return run.startError;
    return run.exitError;
  }
  std::filesystem::path file = autostartFile();
  if (file.empty()) return Error::failure("no configuration folder for the autostart entry");
  if (Error e = createDirectories(file.parent_path())) return e;
  // A session that signs in meanwhile must never read half an entry, and two
  // overlapping switches must not share one temporary file.
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temp = file;
  temp += "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp";
  Error writeError = writeFile(temp, signInEntry(exe), 0644);
  if (writeError.ok()) writeError = renameReplace(temp, file);
  if (writeError.failed()) {
    std::error_code ec;
    std::filesystem::remove(temp, ec);
  }
  return writeError;
}

void removeSignInEntry() {
  if (packagedUnit()) (void)runCollect("systemctl", {"--user", "disable", kUnit});
  std::filesystem::path file = autostartFile();
  if (file.empty()) return;
  std::error_code ec;
  std::filesystem::remove(file, ec);
}

void launchBrowser(const std::string& url) { (void)startDetached("xdg-open", {url}); }

}  // namespace encoder::platform
