#include "support/own_arguments.h"

#ifdef _WIN32
#include <windows.h>
// windows.h first.
#include <shellapi.h>
#endif

#include <filesystem>

#include "base/paths.h"

namespace testing_support {

std::vector<std::string> ownArguments(int argc, char** argv) {
  std::vector<std::string> args;
#ifdef _WIN32
  // main's narrow argv went through the ANSI code page; the command line
  // itself is UTF-16 and split the way every Windows program splits it.
  (void)argc;
  (void)argv;
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  for (int i = 1; wide && i < n; ++i)
    args.push_back(encoder::pathToUtf8(std::filesystem::path(wide[i])));
  if (wide) LocalFree(wide);
#else
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
#endif
  return args;
}

}  // namespace testing_support
