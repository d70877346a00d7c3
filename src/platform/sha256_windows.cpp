#include <windows.h>
// After windows.h, which it depends on.
#include <bcrypt.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/sha256.h"
#include "platform/win_handle.h"

namespace encoder::platform {

namespace {

void closeAlgorithm(BCRYPT_ALG_HANDLE alg) { BCryptCloseAlgorithmProvider(alg, 0); }
void destroyHash(BCRYPT_HASH_HANDLE hash) { BCryptDestroyHash(hash); }

}  // namespace

struct Sha256::Impl {
  // Declared in this order so that the hash goes first, then its memory, then
  // the provider it came from.
  win::UniqueHandle<BCRYPT_ALG_HANDLE, &closeAlgorithm> alg;
  std::vector<UCHAR> state;  // the hash object's memory, which BCrypt leaves to us
  win::UniqueHandle<BCRYPT_HASH_HANDLE, &destroyHash> hash;
  bool failed = false;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  DWORD size = 0, got = 0;
  d.failed =
      !BCRYPT_SUCCESS(
          BCryptOpenAlgorithmProvider(d.alg.put(), BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
      !BCRYPT_SUCCESS(BCryptGetProperty(d.alg.get(), BCRYPT_OBJECT_LENGTH,
                                        reinterpret_cast<PUCHAR>(&size), sizeof size, &got, 0));
  if (d.failed) return;
  d.state.resize(size);
  d.failed = !BCRYPT_SUCCESS(
      BCryptCreateHash(d.alg.get(), d.hash.put(), d.state.data(), size, nullptr, 0, 0));
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  // BCrypt takes a 32-bit length.
  constexpr std::size_t kMaxPiece = 1u << 30;
  while (!impl_->failed && !data.empty()) {
    std::size_t n = std::min(data.size(), kMaxPiece);
    auto* bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data()));
    if (!BCRYPT_SUCCESS(BCryptHashData(impl_->hash.get(), bytes, static_cast<ULONG>(n), 0)))
      impl_->failed = true;
    data.remove_prefix(n);
  }
}

bool Sha256::finishDigest(unsigned char (&digest)[kDigestSize]) {
  if (impl_->failed) return false;
  // Whatever happens, the digest is over: a second finish must not pass as a
  // digest of nothing.
  impl_->failed = true;
  return BCRYPT_SUCCESS(BCryptFinishHash(impl_->hash.get(), digest, kDigestSize, 0));
}

}  // namespace encoder::platform
