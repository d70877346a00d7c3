// Polite stop requests from the system: on Windows a close message to the
// agent's hidden top-level window (what taskkill without /F and installers
// send) or the end of the user's session; on POSIX SIGTERM, SIGHUP and
// SIGINT. Called once, from start-up; the handler runs on a thread of its own.
#pragma once

#include <functional>

namespace encoder::platform {

// The class name of the agent's window, by which an installer finds it.
inline constexpr const char* kAgentWindowClass = "LumivaneEncoderAgent";

// Makes `onClose` run once, on the watcher's own thread, when the agent is
// asked to end. `onClose` ends the process and does not return; until it
// does, further requests are not answered.
void watchCloseRequests(std::function<void()> onClose);

}  // namespace encoder::platform
