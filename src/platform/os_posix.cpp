#include "platform/os.h"

namespace encoder::platform {

const char* osName() { return "linux"; }
const char* executableSuffix() { return ""; }
SoundSystem soundSystem() { return SoundSystem::soundServer; }

}  // namespace encoder::platform
