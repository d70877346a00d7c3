#include <windows.h>
// windows.h first: the crypto headers build on its types.
#include <dpapi.h>
#include <wincrypt.h>

#include "base/base64.h"
#include "platform/secret.h"
#include "platform/win_handle.h"

namespace encoder::platform {

namespace {
constexpr std::string_view kPrefix = "dpapi:";

// The bytes of a DATA_BLOB that CryptProtectData or CryptUnprotectData filled.
std::string_view bytesOf(const DATA_BLOB& blob) {
  return std::string_view(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
}
}  // namespace

std::optional<std::string> sealSecret(std::string_view secret) {
  if (secret.empty()) return std::string();
  DATA_BLOB in{static_cast<DWORD>(secret.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(secret.data()))};
  DATA_BLOB out{0, nullptr};
  if (!CryptProtectData(&in, L"Lumivane Encoder", nullptr, nullptr, nullptr,
                        CRYPTPROTECT_UI_FORBIDDEN, &out))
    return std::nullopt;  // never fall back to writing the token in the clear
  win::LocalMemory<BYTE*> owned(out.pbData);
  return std::string(kPrefix) + base64Encode(bytesOf(out));
}

std::optional<std::string> openSecret(std::string_view stored) {
  if (stored.substr(0, kPrefix.size()) != kPrefix) return std::string(stored);
  auto bytes = base64Decode(stored.substr(kPrefix.size()));
  if (!bytes || bytes->empty()) return std::nullopt;
  DATA_BLOB in{static_cast<DWORD>(bytes->size()), reinterpret_cast<BYTE*>(bytes->data())};
  DATA_BLOB out{0, nullptr};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return std::nullopt;
  win::LocalMemory<BYTE*> owned(out.pbData);
  return std::string(bytesOf(out));
}

}  // namespace encoder::platform
