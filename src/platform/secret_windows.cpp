#include <windows.h>
// windows.h first: the crypto headers build on its types.
#include <dpapi.h>
#include <wincrypt.h>

#include "base/base64.h"
#include "platform/secret.h"

namespace encoder::platform {

namespace {
constexpr std::string_view kPrefix = "dpapi:";

struct LocalBlob {
  DATA_BLOB blob{0, nullptr};
  ~LocalBlob() {
    if (blob.pbData) LocalFree(blob.pbData);
  }
};
}  // namespace

std::optional<std::string> sealSecret(std::string_view secret) {
  if (secret.empty()) return std::string();
  DATA_BLOB in{static_cast<DWORD>(secret.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(secret.data()))};
  LocalBlob out;
  if (!CryptProtectData(&in, L"Lumivane Encoder", nullptr, nullptr, nullptr,
                        CRYPTPROTECT_UI_FORBIDDEN, &out.blob))
    return std::nullopt;  // never fall back to writing the token in the clear
  return std::string(kPrefix) +
         base64Encode(std::string_view(reinterpret_cast<char*>(out.blob.pbData), out.blob.cbData));
}

std::optional<std::string> openSecret(std::string_view stored) {
  if (stored.substr(0, kPrefix.size()) != kPrefix) return std::string(stored);
  auto bytes = base64Decode(stored.substr(kPrefix.size()));
  if (!bytes || bytes->empty()) return std::nullopt;
  DATA_BLOB in{static_cast<DWORD>(bytes->size()), reinterpret_cast<BYTE*>(bytes->data())};
  LocalBlob out;
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out.blob))
    return std::nullopt;
  return std::string(reinterpret_cast<char*>(out.blob.pbData), out.blob.cbData);
}

}  // namespace encoder::platform
