// UTF-8 <-> UTF-16 conversion at the Windows API boundary, and the text of a
// Windows error code. Windows-only; included by *_windows.cpp files alone.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace encoder::platform {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// "context: message" for a GetLastError() code.
Error windowsError(std::string_view context, unsigned long code);
std::string windowsErrorText(unsigned long code);

}  // namespace encoder::platform
