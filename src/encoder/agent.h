// The agent's start-up: log, single instance, settings, workers, then serving
// the local control interface on the calling thread until serving fails.
// Called once, from the program entry, with the UTF-8 command-line arguments
// that follow the program path.
#pragma once

#include <string>
#include <vector>

namespace encoder {

struct Switches {
  bool background = false;   // "--background" as the first argument
  bool afterUpdate = false;  // "--after-update" or "-after-update" anywhere
};
Switches parseSwitches(const std::vector<std::string>& args);

// Never returns while serving works; the process ends with status 0.
int agentMain(const std::vector<std::string>& args);

}  // namespace encoder
