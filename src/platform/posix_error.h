// The text of an errno value, and the one form in which POSIX failures reach
// the user: "context: message". POSIX-only; included by *_posix.cpp files
// alone (win_text.h holds the Windows counterpart). Any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace encoder::platform {

Error posixError(std::string_view context, int code);
std::string posixErrorText(int code);

}  // namespace encoder::platform
