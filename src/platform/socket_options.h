// Options for the agent's listening socket, which doubles as its
// single-instance lock: a restarted agent must get the port back at once, and
// no second program may share it. Safe from any thread.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace encoder::platform {

// Prepares an opened but not yet bound TCP socket (its native handle) for
// listening. Connections of a previous instance lingering after it ended must
// not block the bind, while a second listener on the same address must still
// be refused.
Error prepareListener(std::uintptr_t nativeSocket);

}  // namespace encoder::platform
