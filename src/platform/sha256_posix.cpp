/*
 * Computes SHA-256 through an OpenSSL context that Impl owns. A failure in the constructor or
 * update() sets one flag, which turns later updates into no-ops and makes finishDigest() return
 * false. Ending the digest sets the same flag, so an object serves for one digest only.
 */
#include <openssl/evp.h>

#include <cstring>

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

bool Sha256::finishDigest(unsigned char (&digest)[kDigestSize]) {
  if (impl_->failed) return false;
  // Whatever happens, the digest is over: a second finish must not pass as a
  // digest of nothing.
  impl_->failed = true;
  unsigned char full[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The caller's array is filled only after the length is confirmed as 32.
  if (EVP_DigestFinal_ex(impl_->ctx, full, &length) != 1 || length != kDigestSize) return false;
  std::memcpy(digest, full, kDigestSize);
  return true;
}

}  // namespace encoder::platform
