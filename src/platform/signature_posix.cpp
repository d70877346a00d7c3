#include "platform/signature.h"

namespace encoder::platform {

// Programs here carry no signature of the system's; the package manager
// vouches for what it installs, and the self-update relies on the digest.
Signature inspectSignature(const std::filesystem::path&) { return {}; }

}  // namespace encoder::platform
