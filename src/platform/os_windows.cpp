#include "platform/os.h"

namespace encoder::platform {

const char* osName() { return "windows"; }
const char* executableSuffix() { return ".exe"; }
SoundSystem soundSystem() { return SoundSystem::directShow; }

}  // namespace encoder::platform
