#include "platform/os.h"

namespace encoder::platform {

const char* osName() { return "linux"; }
const char* executableSuffix() { return ""; }

}  // namespace encoder::platform
