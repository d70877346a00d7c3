/*
 * Fixes the build's LUMIVANE_VERSION macro into the one kVersion object.
 */
#include "encoder/version.h"

namespace encoder {

const char* const kVersion = LUMIVANE_VERSION;

}  // namespace encoder
