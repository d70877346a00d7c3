/*
 * Converts text between UTF-8 and UTF-16 and words Windows error codes. Each conversion calls the
 * system twice, first for the length and then to fill a string of that size; system messages
 * arrive as UTF-16 and go through narrow before a context is put in front.
 */
#include <windows.h>

#include "base/ascii.h"
#include "platform/win_handle.h"
#include "platform/win_text.h"

namespace encoder::platform {

std::wstring widen(std::string_view utf8) {
  // The system call fails on a length of zero, so empty input is answered here.
  if (utf8.empty()) return {};
  // With an explicit length no terminator is counted: the two bytes of "é" give n = 1.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::string windowsErrorText(unsigned long code) {
  win::LocalMemory<wchar_t*> buf;
  // With ALLOCATE_BUFFER the system stores the address of its own buffer through this argument,
  // hence the cast; buf frees it on return.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(buf.put()), 0, nullptr);
  std::string text;
  if (n && buf) {
    // The system's texts end in a full stop and a line break, which would
    // sit in the middle of ours.
    text = narrow(std::wstring_view(buf.get(), n));
    while (!text.empty() && (ascii::isSpace(text.back()) || text.back() == '.')) text.pop_back();
  }
  // Also covers a code the system has no text for, so the result is never empty.
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

Error windowsError(std::string_view context, unsigned long code) {
  return Error::failure(std::string(context) + ": " + windowsErrorText(code));
}

}  // namespace encoder::platform
