// Program entry on POSIX systems. It stands above base, platform and encoder
// alike, so the process-wide settings that must precede every thread are made
// here, with the OS calls they take.
#include <csignal>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "encoder/agent.h"

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // The agent runs for months and starts short-lived threads all the time (a
  // lookup per request, a wait per ended child). glibc gives threads arenas of
  // their own, up to eight per core, and each keeps its free memory apart, so
  // resident memory crept long after the heap's live bytes had levelled off.
  // One arena is enough for a handful of threads that are mostly asleep.
  mallopt(M_ARENA_MAX, 1);
#endif
  // A peer that hangs up mid-reply (a page closed, a server gone) must not end
  // the agent: writes to it fail with EPIPE instead. Once, for the whole process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return encoder::agentMain(args);
}
