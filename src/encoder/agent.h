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
  bool help = false;         // "--help" or "-h" anywhere
  bool version = false;      // "--version" or "-V" anywhere
  // The first argument that starts with "-" and is none of the switches
  // above; empty when there is none. Arguments without a dash are ignored.
  std::string unknown;
};
Switches parseSwitches(const std::vector<std::string>& args);

// What --help prints.
std::string usage();

// With --help or --version: prints the answer and returns 0; with an unknown
// switch: prints one line saying so and returns 2. Either way nothing is
// started, read or written. Otherwise never returns while serving works;
// the process ends with status 0.
int agentMain(const std::vector<std::string>& args);

}  // namespace encoder
