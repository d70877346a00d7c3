// Options for the agent's listening socket, which doubles as its
// single-instance lock: a restarted agent must get the port back at once, and
// no second program may share it; and a send that never waits, for a thread
// that writes to a connection another thread serves. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/error.h"

namespace encoder::platform {

// Prepares an opened but not yet bound TCP socket (its native handle) for
// listening. Connections of a previous instance lingering after it ended must
// not block the bind, while a second listener on the same address must still
// be refused.
Error prepareListener(std::uintptr_t nativeSocket);

// Hands the system what its send buffer takes of `data` now, without waiting
// for room: the bytes taken (0 when the buffer is full), nullopt when the
// connection has failed. A broken connection raises no signal. On Windows the
// socket must be in non-blocking mode already (FIONBIO), as a send there has
// no flag of its own for it.
std::optional<std::size_t> sendWithoutWaiting(std::uintptr_t nativeSocket, const char* data,
                                              std::size_t size);

}  // namespace encoder::platform
