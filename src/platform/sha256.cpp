// What both platforms' digests share, built on Sha256::finishDigest alone.
#include "platform/sha256.h"

namespace encoder::platform {

std::optional<std::string> Sha256::finishHex() {
  unsigned char digest[kDigestSize];
  if (!finishDigest(digest)) return std::nullopt;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * kDigestSize);
  for (unsigned char b : digest) {
    // High four bits first: the byte 0x3a gives "3", then "a".
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0x0f];
  }
  return hex;
}

// update() returns nothing; a failure there is remembered in the object and comes out as nullopt
// from finishHex().
std::optional<std::string> sha256Hex(std::string_view data) {
  Sha256 hash;
  hash.update(data);
  return hash.finishHex();
}

}  // namespace encoder::platform
