/*
 * Passes the token through unchanged both ways, so neither function ever returns nullopt.
 */
#include "platform/secret.h"

namespace encoder::platform {

std::optional<std::string> sealSecret(std::string_view secret) { return std::string(secret); }

std::optional<std::string> openSecret(std::string_view stored) { return std::string(stored); }

}  // namespace encoder::platform
