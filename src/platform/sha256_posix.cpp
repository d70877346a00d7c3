#include <openssl/evp.h>

#include "platform/sha256.h"

namespace encoder::platform {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  bool failed = false;

  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  impl_->failed =
      impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1;
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  if (impl_->failed || data.empty()) return;
  if (EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1) impl_->failed = true;
}

std::optional<std::string> Sha256::finishHex() {
  if (impl_->failed) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Whatever happens, the digest is over: a second finish must not pass as a
  // digest of nothing.
  impl_->failed = true;
  if (EVP_DigestFinal_ex(impl_->ctx, digest, &length) != 1 || length != 32) return std::nullopt;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0x0f];
  }
  return hex;
}

std::optional<std::string> sha256Hex(std::string_view data) {
  Sha256 hash;
  hash.update(data);
  return hash.finishHex();
}

}  // namespace encoder::platform
