#include <windows.h>

#include <thread>
#include <utility>

#include "platform/close_request.h"
#include "platform/win_text.h"

namespace encoder::platform {

namespace {

// One window per process, so the handler lives in one place the window
// procedure can reach.
std::function<void()>* closeHandler = nullptr;

LRESULT CALLBACK agentWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CLOSE:
      (*closeHandler)();
      return 0;
    case WM_QUERYENDSESSION:
      // Yes, and nothing more yet: another program may still veto the end
      // of the session, and the station would be off the air for nothing.
      return TRUE;
    case WM_ENDSESSION:
      // The session ends for certain once this returns, and the process
      // with it: the orderly stop has to happen here, within Windows' grace.
      if (wParam) (*closeHandler)();
      return 0;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

void runWindow() {
  const std::wstring className = widen(kAgentWindowClass);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = agentWindowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = className.c_str();
  if (!RegisterClassExW(&wc)) return;
  // Top-level and never shown: a message-only window (HWND_MESSAGE) is
  // neither found by taskkill nor sent the session's end.
  HWND window = CreateWindowExW(0, className.c_str(), L"Lumivane Encoder", WS_OVERLAPPED, 0, 0, 0,
                                0, nullptr, nullptr, wc.hInstance, nullptr);
  if (!window) return;
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

}  // namespace

void watchCloseRequests(std::function<void()> onClose) {
  if (closeHandler) return;
  closeHandler = new std::function<void()>(std::move(onClose));  // lives as long as the process
  try {
    std::thread(runWindow).detach();
  } catch (...) {
    // No thread to spare: the agent can still be ended by force, as before.
  }
}

}  // namespace encoder::platform
