#include "encoder/tools.h"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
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

// The name of the first `] "name"` on a line of the headed layout. Once a
// candidate finds no closing quote, none after it can, so the line is read
// about once.
std::optional<std::string_view> headedName(std::string_view line) {
  for (std::size_t bracket = line.find(']'); bracket != std::string_view::npos;
       bracket = line.find(']', bracket + 1)) {
    std::size_t open = bracket + 1;
    while (open < line.size() && ascii::isSpace(line[open])) ++open;
    if (open == bracket + 1 || open == line.size() || line[open] != '"') continue;
    const std::size_t close = line.find('"', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    if (close > open + 1) return line.substr(open + 1, close - open - 1);
  }
  return std::nullopt;
}

// Calls `each` with every line of `text`, split at line feeds; a carriage
// return before the feed is removed.
template <typename F>
void forEachLine(std::string_view text, F each) {
  for (std::size_t start = 0; start < text.size();) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    each(line);
  }
}

SoundInput serverInput(std::string name, std::string description) {
  // A source without a description is still one the user may choose.
  if (description.empty()) description = name;
  return {"pulse", std::move(name), std::move(description)};
}

// The sound server's sources: empty when pactl is missing or no server
// answers. JSON first, as its keys are never translated; a pactl older than
// JSON output gets the text form, read in its untranslated wording.
std::vector<SoundInput> serverInputs() {
  const std::string pactl = findSoundTool("pactl", executableDir(), searchPathValue());
  platform::Collected json = platform::runCollect(pactl, {"-f", "json", "list", "sources"});
  if (json.startError.failed()) return {};
  if (auto listed = parsePactlJson(json.output)) return *listed;
  return parsePactlText(platform::runCollect(pactl, {"list", "sources"}).output);
}

std::vector<SoundInput> alsaInputs() {
  return parseArecordListing(
      platform::runCollect(findSoundTool("arecord", executableDir(), searchPathValue()), {"-L"})
          .output);
}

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

std::string findSoundTool(std::string_view base, const fs::path& exeDir,
                          std::string_view searchPath) {
  std::string name = toolName(base);
  std::string found = firstExisting({candidate(exeDir, {name})});
  if (found.empty()) found = searchPathLookup(searchPath, name);
  return found.empty() ? name : found;
}

std::string ffmpegPath() { return findFfmpeg(executableDir(), searchPathValue()); }

std::string rtlFmPath() { return findRtlFm(executableDir(), searchPathValue()); }

std::vector<std::string> parseDeviceListing(std::string_view output) {
  std::vector<std::string> names;
  // Newer ffmpeg marks every device with its media type after the name:
  // "name" (audio). A name holds no quote, so each quote opens a candidate
  // that the next one closes; each is looked at once.
  static constexpr std::string_view kMark = "\" (audio)";
  for (std::size_t open = output.find('"'); open != std::string_view::npos;) {
    const std::size_t close = output.find('"', open + 1);
    if (close == std::string_view::npos) break;
    if (close > open + 1 && output.substr(close, kMark.size()) == kMark) {
      names.emplace_back(output.substr(open + 1, close - open - 1));
      open = output.find('"', close + kMark.size());
    } else {
      open = close;
    }
  }
  if (!names.empty()) return names;

  // Older ffmpeg lists the devices one per line below a heading per type; on
  // each line the first "]", white space, then a quoted name counts.
  bool belowHeading = false;
  for (std::size_t start = 0; start <= output.size();) {
    std::size_t nl = output.find('\n', start);
    std::string_view line = output.substr(start, nl == std::string_view::npos ? nl : nl - start);
    start = nl == std::string_view::npos ? output.size() + 1 : nl + 1;
    if (ascii::contains(line, "DirectShow audio devices")) {
      belowHeading = true;
      continue;
    }
    if (!belowHeading) continue;
    if (std::optional<std::string_view> name = headedName(line)) names.emplace_back(*name);
  }
  return names;
}

std::optional<std::vector<SoundInput>> parsePactlJson(std::string_view output) {
  nlohmann::json doc = nlohmann::json::parse(output, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array()) return std::nullopt;
  std::vector<SoundInput> inputs;
  for (const nlohmann::json& source : doc) {
    if (!source.is_object()) continue;
    auto name = source.find("name");
    if (name == source.end() || !name->is_string() || name->get_ref<const std::string&>().empty())
      continue;
    auto description = source.find("description");
    inputs.push_back(serverInput(name->get<std::string>(),
                                 description != source.end() && description->is_string()
                                     ? description->get<std::string>()
                                     : std::string()));
  }
  return inputs;
}

std::vector<SoundInput> parsePactlText(std::string_view output) {
  std::vector<SoundInput> inputs;
  std::optional<std::string> name, description;
  auto finish = [&] {
    if (name && !name->empty()) inputs.push_back(serverInput(*name, description.value_or("")));
    name.reset();
    description.reset();
  };
  forEachLine(output, [&](std::string_view line) {
    if (line.starts_with("Source #")) return finish();
    // Only the block's own lines: its properties are indented further and
    // repeat the description under other keys.
    if (line.size() < 2 || line[0] != '\t' || ascii::isSpace(line[1])) return;
    line.remove_prefix(1);
    if (line.starts_with("Name:")) name = std::string(ascii::trim(line.substr(5)));
    if (line.starts_with("Description:")) description = std::string(ascii::trim(line.substr(12)));
  });
  finish();
  return inputs;
}

std::vector<SoundInput> parseArecordListing(std::string_view output) {
  std::vector<SoundInput> inputs;
  forEachLine(output, [&](std::string_view line) {
    std::string_view text = ascii::trim(line);
    if (text.empty()) return;
    if (!ascii::isSpace(line.front())) {
      inputs.push_back({"alsa", std::string(text), std::string()});
    } else if (!inputs.empty()) {
      // A card's description spans lines: the card, then what the device does.
      std::string& d = inputs.back().description;
      if (!d.empty()) d += ", ";
      d += text;
    }
  });
  std::vector<SoundInput> kept;
  for (SoundInput& in : inputs) {
    // "null" captures endless silence: no input anybody means to stream.
    if (in.name == "null") continue;
    if (in.description.empty()) in.description = in.name;
    kept.push_back(std::move(in));
  }
  return kept;
}

std::optional<SoundInput> matchSoundInput(const std::string& chosen,
                                          const std::vector<SoundInput>& listed) {
  for (const SoundInput& in : listed)
    if (in.description == chosen) return in;
  for (const SoundInput& in : listed)
    if (in.name == chosen) return in;
  return std::nullopt;
}

SoundInput findSoundInput(const std::string& chosen) {
  if (platform::soundSystem() == platform::SoundSystem::directShow)
    return {"dshow", chosen, chosen};
  if (auto found = matchSoundInput(chosen, serverInputs())) return *found;
  if (auto found = matchSoundInput(chosen, alsaInputs())) return *found;
  return {"pulse", chosen, chosen};
}

bool soundInputListed(const std::string& chosen) {
  if (platform::soundSystem() == platform::SoundSystem::directShow) {
    std::vector<std::string> names;
    (void)listDevices(names);
    return std::find(names.begin(), names.end(), chosen) != names.end();
  }
  return matchSoundInput(chosen, serverInputs()) || matchSoundInput(chosen, alsaInputs());
}

Error listDevices(std::vector<std::string>& names) {
  names.clear();
  if (platform::soundSystem() == platform::SoundSystem::directShow) {
    // A failed start leaves the output empty, which reads as "no inputs":
    // that is what the user needs to hear either way.
    platform::Collected run = platform::runCollect(
        ffmpegPath(), {"-hide_banner", "-list_devices", "true", "-f", "dshow", "-i", "dummy"});
    names = parseDeviceListing(run.output);
  } else {
    std::vector<SoundInput> inputs = serverInputs();
    if (inputs.empty()) inputs = alsaInputs();
    for (SoundInput& in : inputs) names.push_back(std::move(in.description));
  }
  if (names.empty()) return Error::failure("no sound inputs found");
  return {};
}

}  // namespace encoder
