#include "platform/install_entry.h"

namespace encoder::platform {

// The package manager keeps its own record, and updates it itself.
Error recordInstalledVersion(const std::filesystem::path&, const std::string&, const std::string&) {
  return {};
}

}  // namespace encoder::platform
