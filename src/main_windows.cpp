// Program entry on Windows: a GUI-subsystem program (no console window) whose
// arguments arrive as UTF-16 and are handed on as UTF-8.
#include <windows.h>

#include <string>
#include <vector>

#include "encoder/agent.h"
#include "platform/win_text.h"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(encoder::platform::narrow(argv[i]));
  return encoder::agentMain(args);
}
