// Program entry on POSIX systems.
#include <csignal>
#include <string>
#include <vector>

#include "encoder/agent.h"

int main(int argc, char** argv) {
  // A client that hangs up mid-reply must not end the agent.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return encoder::agentMain(args);
}
