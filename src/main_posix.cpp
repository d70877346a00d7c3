// Program entry on POSIX systems. It stands above base, platform and encoder
// alike, so the process-wide settings that must precede every thread are made
// here, with the OS calls they take.
#include <csignal>
#include <string>
#include <vector>

#include "encoder/agent.h"
#include "platform/allocator.h"

int main(int argc, char** argv) {
  // Before any thread: on Linux this may start the program once more.
  encoder::platform::settleAllocator(argv);
  // A peer that hangs up mid-reply (a page closed, a server gone) must not end
  // the agent: writes to it fail with EPIPE instead. Once, for the whole process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return encoder::agentMain(args);
}
