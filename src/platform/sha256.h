// SHA-256 digests from the platform's own cryptography: OpenSSL's libcrypto on
// Linux, BCrypt on Windows. One Sha256 belongs to one thread at a time;
// separate objects may be used on separate threads.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace encoder::platform {

// A digest fed block by block, so a large file never has to sit in memory.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);

  // Ends the digest and gives it as 64 lower-case hexadecimal digits. nullopt
  // when the platform could not compute it, or when it was already ended; a
  // caller checking a download must then refuse it.
  std::optional<std::string> finishHex();

 private:
  static constexpr std::size_t kDigestSize = 32;

  // The platform's part of finishHex(): ends the digest and fills `digest`.
  // False when it could not, or when the digest had already ended.
  bool finishDigest(unsigned char (&digest)[kDigestSize]);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The digest of `data` in one call, as finishHex() gives it.
std::optional<std::string> sha256Hex(std::string_view data);

}  // namespace encoder::platform
