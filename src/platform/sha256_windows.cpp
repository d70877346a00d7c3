#include <windows.h>
// After windows.h, which it depends on.
#include <bcrypt.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/sha256.h"

namespace encoder::platform {

struct Sha256::Impl {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::vector<UCHAR> state;  // the hash object's memory, which BCrypt leaves to us
  bool failed = false;

  ~Impl() {
    if (hash) BCryptDestroyHash(hash);
    if (alg) BCryptCloseAlgorithmProvider(alg, 0);
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  DWORD size = 0, got = 0;
  d.failed =
      !BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&d.alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
      !BCRYPT_SUCCESS(BCryptGetProperty(d.alg, BCRYPT_OBJECT_LENGTH,
                                        reinterpret_cast<PUCHAR>(&size), sizeof size, &got, 0));
  if (d.failed) return;
  d.state.resize(size);
  d.failed = !BCRYPT_SUCCESS(BCryptCreateHash(d.alg, &d.hash, d.state.data(), size, nullptr, 0, 0));
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  // BCrypt takes a 32-bit length.
  constexpr std::size_t kMaxPiece = 1u << 30;
  while (!impl_->failed && !data.empty()) {
    std::size_t n = std::min(data.size(), kMaxPiece);
    auto* bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data()));
    if (!BCRYPT_SUCCESS(BCryptHashData(impl_->hash, bytes, static_cast<ULONG>(n), 0)))
      impl_->failed = true;
    data.remove_prefix(n);
  }
}

std::optional<std::string> Sha256::finishHex() {
  if (impl_->failed) return std::nullopt;
  UCHAR digest[32];
  // Whatever happens, the digest is over: a second finish must not pass as a
  // digest of nothing.
  impl_->failed = true;
  if (!BCRYPT_SUCCESS(BCryptFinishHash(impl_->hash, digest, sizeof digest, 0))) return std::nullopt;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * sizeof digest);
  for (UCHAR b : digest) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0x0f];
  }
  return hex;
}

std::optional<std::string> sha256Hex(std::string_view data) {
  Sha256 hash;
  hash.update(data);
  return hash.finishHex();
}

}  // namespace encoder::platform
