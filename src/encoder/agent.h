// The agent's start-up: log, single instance, settings, workers, then serving
// the local control interface on the calling thread until serving fails.
// Called once, from the program entry, with the UTF-8 command-line arguments
// that follow the program path.
#pragma once

#include <string>
#include <vector>

namespace encoder {

inline constexpr const char* kVersion = LUMIVANE_VERSION;
inline constexpr const char* kListenAddress = "127.0.0.1";
inline constexpr unsigned short kListenPort = 8767;
inline constexpr const char* kPageURL = "http://127.0.0.1:8767";

struct Switches {
  bool background = false;   // "--background" as the first argument
  bool afterUpdate = false;  // "--after-update" or "-after-update" anywhere
};
Switches parseSwitches(const std::vector<std::string>& args);

// Never returns while serving works; the process ends with status 0.
int agentMain(const std::vector<std::string>& args);

}  // namespace encoder
