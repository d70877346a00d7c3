// Protection of the pairing token at rest. On Windows the settings file has no
// permission bits and may roam to a server, so the token is sealed for the
// current user (DPAPI) and stored as "dpapi:" + base64. Elsewhere the file is
// owner-only and the token is stored as it is. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace encoder::platform {

// The form in which the token is written to settings.json; empty stays empty.
// nullopt when it cannot be sealed: the caller must not store it then.
std::optional<std::string> sealSecret(std::string_view secret);

// The token from its stored form. A plain (unsealed) value is returned as it
// is; a sealed value that cannot be opened (another user's file) gives nullopt.
std::optional<std::string> openSecret(std::string_view stored);

}  // namespace encoder::platform
