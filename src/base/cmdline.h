// Windows command-line quoting: the one string that the C runtime and
// CommandLineToArgvW split back into a given argument list. Pure function,
// safe from any thread; used by the Windows process start and by its tests.
#pragma once

#include <string>
#include <vector>

namespace encoder {

// Joins argv (argv[0] included) with single spaces. An argument is quoted when
// it is empty or holds a space, tab, newline, vertical tab or double quote;
// inside quotes, backslashes are doubled only where they precede a double quote
// or the closing quote, and each double quote gets a backslash. The first word
// is parsed more simply by Windows (no escapes), which agrees as long as it
// holds no double quote and does not end in a backslash, as no program path does.
std::string quoteCommandLine(const std::vector<std::string>& argv);

}  // namespace encoder
