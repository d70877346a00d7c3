// Where the outside audio programs are, which sound inputs they can capture,
// and how ffmpeg opens the one the user chose. Keeps no state and takes no
// lock: every call looks again, so a tool installed or an input plugged in
// while the agent runs is found at the next call. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace encoder {

// The ffmpeg to start: beside the agent, in a "Resources" folder beside the
// agent's folder, on PATH, else the bare name (whose start then fails).
std::string ffmpegPath();

// The rtl_fm to start: beside the agent, in its "rtl-sdr" sub-folder, on PATH;
// empty when it is not installed.
std::string rtlFmPath();

// Replaces `names` with what the user sees of each sound input, in the order
// listed, duplicates kept: ffmpeg's DirectShow friendly names on Windows; the
// sound server's descriptions ("Monitor of Built-in Audio Analog Stereo")
// elsewhere, or ALSA's when no server answers. These texts are what the
// settings keep. Fails with "no sound inputs found" (and leaves `names` empty)
// when there are none, also when the listing program cannot be started.
// Blocks until the listing programs have ended.
Error listDevices(std::vector<std::string>& names);

// One sound input as ffmpeg opens it.
struct SoundInput {
  std::string format;       // ffmpeg's input format: "dshow", "pulse" or "alsa"
  std::string name;         // what ffmpeg's -i takes (without dshow's "audio=")
  std::string description;  // what the user sees and the settings keep

  bool operator==(const SoundInput&) const = default;
};

// The input the user chose, by the text the settings keep. DirectShow opens
// it by that text. Elsewhere the listings are asked again, so an input whose
// name changed (another USB port, a reboot) is found by its description; a
// text that no listing describes is taken as a sound server source name, and
// ffmpeg then reports it missing. Runs the listing programs.
SoundInput findSoundInput(const std::string& chosen);

// Whether the listings hold the input the user chose, as findSoundInput
// would find it; false when no listing can be had. Runs the listing programs.
bool soundInputListed(const std::string& chosen);

// The first listed input described as `chosen`, else the first so named;
// nullopt when neither.
std::optional<SoundInput> matchSoundInput(const std::string& chosen,
                                          const std::vector<SoundInput>& listed);

// The lookups over a given executable folder and PATH value, for the functions
// above and for tests. An empty `exeDir` stands for the current directory.
std::string findFfmpeg(const std::filesystem::path& exeDir, std::string_view searchPath);
std::string findRtlFm(const std::filesystem::path& exeDir, std::string_view searchPath);
// pactl and arecord, looked for like ffmpeg; the bare name when not found.
std::string findSoundTool(std::string_view base, const std::filesystem::path& exeDir,
                          std::string_view searchPath);

// The audio input names in the output of ffmpeg's DirectShow device listing,
// which it prints in one of two layouts. Empty when it names none.
std::vector<std::string> parseDeviceListing(std::string_view output);

// The sources in the output of `pactl -f json list sources`; nullopt when the
// output is not such a listing (a pactl without JSON output, no server).
std::optional<std::vector<SoundInput>> parsePactlJson(std::string_view output);

// The sources in the output of `pactl list sources` in its untranslated form:
// "Source #N" blocks with "Name:" and "Description:" lines.
std::vector<SoundInput> parsePactlText(std::string_view output);

// The capture devices in the output of `arecord -L`: a name at the start of a
// line, its description on the indented lines below. "null" is left out.
std::vector<SoundInput> parseArecordListing(std::string_view output);

}  // namespace encoder
