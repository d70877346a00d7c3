#include <windows.h>

#include <string>

#include "platform/console.h"
#include "platform/win_text.h"

namespace encoder::platform {

namespace {

// A handle worth writing to: a file, a pipe or a console the parent gave us.
bool usable(HANDLE h) {
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

bool writeAll(HANDLE h, std::string_view text) {
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    // A console takes UTF-16 whatever its code page.
    std::wstring wide = widen(text);
    DWORD written = 0;
    return WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr) != 0;
  }
  while (!text.empty()) {
    DWORD written = 0;
    if (!WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written == 0)
      return false;
    text.remove_prefix(written);
  }
  return true;
}

}  // namespace

void tellUser(std::string_view text, bool problem) {
  const DWORD which = problem ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE;
  if (HANDLE h = GetStdHandle(which); usable(h) && writeAll(h, text)) return;
  // Started from a console window: a GUI program has none of its own, but
  // may write into its parent's.
  if (AttachConsole(ATTACH_PARENT_PROCESS)) {
    HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    bool shown = usable(out) && writeAll(out, text);
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    FreeConsole();
    if (shown) return;
  }
  std::wstring wide = widen(text);
  MessageBoxW(nullptr, wide.c_str(), L"Lumivane Encoder",
              MB_OK | (problem ? MB_ICONERROR : MB_ICONINFORMATION));
}

}  // namespace encoder::platform
