#include "encoder/tools.h"

#include <cstdlib>
#include <initializer_list>
#include <regex>
#include <system_error>

#include "base/ascii.h"
#include "base/paths.h"
#include "platform/files.h"
#include "platform/os.h"
#include "platform/process.h"

namespace encoder {
namespace {

namespace fs = std::filesystem;

// Windows spells PATH with ';' between folders and lets a folder be quoted.
constexpr bool kWindowsPaths = fs::path::preferred_separator == '\\';
constexpr char kSearchPathSeparator = kWindowsPaths ? ';' : ':';

std::string toolName(std::string_view base) {
  return std::string(base) + platform::executableSuffix();
}

// The joined, normalised path. One that ends up with no folder part keeps a
// leading "./": given a bare name, the process start would search PATH instead.
fs::path candidate(const fs::path& exeDir, std::initializer_list<std::string_view> parts) {
  fs::path p = exeDir.empty() ? fs::path(".") : exeDir;
  for (std::string_view part : parts) p /= pathFromUtf8(part);
  p = p.lexically_normal();
  if (!p.has_parent_path()) p = fs::path(".") / p;
  return p;
}

std::vector<std::string> searchPathFolders(std::string_view value) {
  std::vector<std::string> folders(1);
  bool quoted = false;
  for (char c : value) {
    if (kWindowsPaths && c == '"') {
      quoted = !quoted;
    } else if (c == kSearchPathSeparator && !quoted) {
      folders.emplace_back();
    } else {
      folders.back() += c;
    }
  }
  return folders;
}

// What a process start would run: a file, not a folder, and on systems with
// permission bits one that somebody may execute.
bool runnable(const fs::path& p) {
  auto info = platform::fileInfo(p);
  if (!info || info->isDirectory) return false;
  if constexpr (kWindowsPaths) return true;
  std::error_code ec;
  fs::perms perms = fs::status(p, ec).permissions();
  constexpr fs::perms anyExec =
      fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  return !ec && (perms & anyExec) != fs::perms::none;
}

std::string searchPathLookup(std::string_view searchPath, const std::string& name) {
  for (const std::string& folder : searchPathFolders(searchPath)) {
    fs::path dir = pathFromUtf8(folder);
    // Empty and relative entries would let in whatever lies in the current
    // folder, which is not ours to choose.
    if (!dir.is_absolute()) continue;
    fs::path p = (dir / pathFromUtf8(name)).lexically_normal();
    if (runnable(p)) return pathToUtf8(p);
  }
  return {};
}

// Any entry of the name counts beside the agent: it is where the installer
// puts the tools, and a broken one there should fail loudly, not be skipped.
std::string firstExisting(std::initializer_list<fs::path> candidates) {
  for (const fs::path& p : candidates)
    if (platform::fileInfo(p)) return pathToUtf8(p);
  return {};
}

fs::path executableDir() { return platform::executablePath().parent_path(); }

std::string searchPathValue() { return platform::getEnv("PATH"); }

}  // namespace

std::string findFfmpeg(const fs::path& exeDir, std::string_view searchPath) {
  std::string name = toolName("ffmpeg");
  std::string found =
      firstExisting({candidate(exeDir, {name}), candidate(exeDir, {"..", "Resources", name})});
  if (found.empty()) found = searchPathLookup(searchPath, name);
  return found.empty() ? name : found;
}

std::string findRtlFm(const fs::path& exeDir, std::string_view searchPath) {
  std::string name = toolName("rtl_fm");
  std::string found =
      firstExisting({candidate(exeDir, {name}), candidate(exeDir, {"rtl-sdr", name})});
  return found.empty() ? searchPathLookup(searchPath, name) : found;
}

std::string ffmpegPath() { return findFfmpeg(executableDir(), searchPathValue()); }

std::string rtlFmPath() { return findRtlFm(executableDir(), searchPathValue()); }

std::vector<std::string> parseDeviceListing(std::string_view output) {
  using Iter = std::string_view::const_iterator;
  // Newer ffmpeg marks every device with its media type after the name.
  static const std::regex marked(R"re("([^"]+)" \(audio\))re");
  // Older ffmpeg lists the devices one per line below a heading per type.
  static const std::regex listed(R"re(\]\s+"([^"]+)")re");

  std::vector<std::string> names;
  try {
    for (std::regex_iterator<Iter> it(output.begin(), output.end(), marked), end; it != end; ++it)
      names.push_back((*it)[1].str());
    if (!names.empty()) return names;

    bool belowHeading = false;
    for (std::size_t start = 0; start <= output.size();) {
      std::size_t nl = output.find('\n', start);
      std::string_view line = output.substr(start, nl == std::string_view::npos ? nl : nl - start);
      start = nl == std::string_view::npos ? output.size() + 1 : nl + 1;
      if (ascii::contains(line, "DirectShow audio devices")) {
        belowHeading = true;
        continue;
      }
      std::match_results<Iter> m;
      if (belowHeading && std::regex_search(line.begin(), line.end(), m, listed))
        names.push_back(m[1].str());
    }
  } catch (const std::regex_error&) {
    // Only an output far beyond any device listing exhausts the matcher; the
    // names found until then stand.
  }
  return names;
}

Error listDevices(std::vector<std::string>& names) {
  // A failed start leaves the output empty, which reads as "no inputs": that
  // is what the user needs to hear either way.
  platform::Collected run = platform::runCollect(
      ffmpegPath(), {"-hide_banner", "-list_devices", "true", "-f", "dshow", "-i", "dummy"});
  names = parseDeviceListing(run.output);
  if (names.empty()) return Error::failure("no sound inputs found");
  return {};
}

}  // namespace encoder
