/*
 * Prints messages for the user through C stdio.
 */
#include <cstdio>

#include "platform/console.h"

namespace encoder::platform {

void tellUser(std::string_view text, bool problem) {
  std::FILE* to = problem ? stderr : stdout;
  // Written by length, since a string_view need not end in a null.
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

}  // namespace encoder::platform
