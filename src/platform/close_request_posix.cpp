#include "platform/close_request.h"

namespace encoder::platform {

// The desktop and systemd end the agent with a signal, whose default action
// ends it at once; its children (ffmpeg) read the end of their pipes and end.
void watchCloseRequests(std::function<void()>) {}

}  // namespace encoder::platform
