// Where the two outside audio programs are, and which sound inputs ffmpeg can
// capture. Keeps no state and takes no lock: every call looks again, so a tool
// installed while the agent runs is found at the next call. Any thread.
#pragma once

#include <filesystem>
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

// Replaces `names` with the friendly names of the audio capture inputs, in the
// order ffmpeg lists them, duplicates kept. Fails with "no sound inputs found"
// (and leaves `names` empty) when there are none, also when ffmpeg cannot be
// started. Blocks until the listing ffmpeg has ended.
Error listDevices(std::vector<std::string>& names);

// The lookups over a given executable folder and PATH value, for the functions
// above and for tests. An empty `exeDir` stands for the current directory.
std::string findFfmpeg(const std::filesystem::path& exeDir, std::string_view searchPath);
std::string findRtlFm(const std::filesystem::path& exeDir, std::string_view searchPath);

// The audio input names in the output of ffmpeg's DirectShow device listing,
// which it prints in one of two layouts. Empty when it names none.
std::vector<std::string> parseDeviceListing(std::string_view output);

}  // namespace encoder
