// The entry the installer leaves in the current user's list of installed
// programs (Windows' Apps & Features), kept true when the agent replaces its
// own program. Any thread; the entry is the system's.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace encoder::platform {

// Where the installer writes the entry, under HKEY_CURRENT_USER.
inline constexpr const char* kUninstallKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Lumivane Encoder";

// When the entry under `key` exists and its InstallLocation is the folder of
// `exe`, records `version` as its DisplayVersion, and "<exe>,0" as its
// DisplayIcon when that names another file. Without such an entry (a copy run
// from elsewhere, a system without one) it changes nothing and succeeds; a
// refused write is the failure.
Error recordInstalledVersion(const std::filesystem::path& exe, const std::string& version,
                             const std::string& key = kUninstallKey);

}  // namespace encoder::platform
