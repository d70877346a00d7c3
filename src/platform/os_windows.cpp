#include "platform/os.h"

namespace encoder::platform {

const char* osName() { return "windows"; }
const char* executableSuffix() { return ".exe"; }

}  // namespace encoder::platform
