#include "platform/peer_user.h"

namespace encoder::platform {

const bool kPeerLookup = false;

std::optional<bool> peerIsOwnUser(const TcpEnds&) { return std::nullopt; }

}  // namespace encoder::platform
