// Words for the person who started the program from a command line: the
// answer to --help or --version, or why an argument was refused. Called from
// the program's start, before any other thread exists.
#pragma once

#include <string_view>

namespace encoder::platform {

// Shows `text` (one or more lines, each ending in a line feed) to whoever
// started the program. POSIX: standard output, or standard error when
// `problem` is set. Windows, where the program has no console of its own:
// the standard handle when the caller redirected it, else the console of the
// parent process when there is one, else a message box.
void tellUser(std::string_view text, bool problem);

}  // namespace encoder::platform
