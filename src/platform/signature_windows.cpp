#include <windows.h>
// clang-format off: softpub.h and wintrust.h need wincrypt.h before them.
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>
// clang-format on

#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include "platform/sha256.h"
#include "platform/signature.h"
#include "platform/win_handle.h"
#include "platform/win_text.h"

namespace encoder::platform {

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

std::string hex(const BYTE* data, DWORD size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (DWORD i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

std::string digestOf(std::string_view bytes) { return sha256Hex(bytes).value_or(""); }

std::string codeText(std::uint32_t code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(code));
  std::string text = buf;
  const std::string words = windowsErrorText(code);
  // Without a message of its own the system just repeats the number.
  if (words.rfind("Windows error ", 0) != 0) text += ": " + words;
  return text;
}

// What WinVerifyTrust says of the open file: the signature checked against
// the file's bytes and its certificate chain under the Authenticode policy.
// Revocation is not asked for: a studio PC often reaches only the service,
// and an unanswered revocation check would refuse every update for good.
// Nothing is fetched from the network (the chain comes from the signature
// and the system's stores).
struct Trust {
  LONG result = 0;
  // The error flags of the chain built for the first signer, when there is
  // one; CERT_TRUST_NO_ERROR otherwise.
  DWORD chainErrors = CERT_TRUST_NO_ERROR;
};

Trust verifyTrust(const std::wstring& path, HANDLE file) {
  WINTRUST_FILE_INFO info{};
  info.cbStruct = sizeof info;
  info.pcwszFilePath = path.c_str();
  info.hFile = file;
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &info;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  Trust trust;
  trust.result = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  if (data.hWVTStateData) {
    CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
    CRYPT_PROVIDER_SGNR* signer =
        provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    if (signer && signer->pChainContext)
      trust.chainErrors = signer->pChainContext->TrustStatus.dwErrorStatus;
  }
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  (void)WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return trust;
}

// The certificate of the signature's (first) signer, found in the signature's
// own store by the issuer and serial number its signer information names.
// False when the file carries no signature that can be read.
bool readSigner(const std::wstring& path, Signature& sig) {
  HCERTSTORE store = nullptr;
  HCRYPTMSG msg = nullptr;
  DWORD encoding = 0, content = 0, format = 0;
  if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, path.c_str(),
                        CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED, CERT_QUERY_FORMAT_FLAG_BINARY,
                        0, &encoding, &content, &format, &store, &msg, nullptr))
    return false;
  bool found = false;
  DWORD size = 0;
  if (CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size) && size > 0) {
    // Whole 8-byte units: the signer information is a structure with pointers.
    std::vector<std::uint64_t> buf((size + 7) / 8);
    if (CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, buf.data(), &size)) {
      const auto* signer = reinterpret_cast<const CMSG_SIGNER_INFO*>(buf.data());
      CERT_INFO wanted{};
      wanted.Issuer = signer->Issuer;
      wanted.SerialNumber = signer->SerialNumber;
      PCCERT_CONTEXT cert =
          CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_SUBJECT_CERT, &wanted, nullptr);
      if (cert) {
        found = true;
        sig.certificate = digestOf(std::string_view(
            reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded));
        const CERT_PUBLIC_KEY_INFO& key = cert->pCertInfo->SubjectPublicKeyInfo;
        std::string keyBytes = key.Algorithm.pszObjId ? key.Algorithm.pszObjId : "";
        keyBytes += '\0';
        keyBytes.append(reinterpret_cast<const char*>(key.PublicKey.pbData), key.PublicKey.cbData);
        sig.publicKey = digestOf(keyBytes);
        const CERT_NAME_BLOB& subject = cert->pCertInfo->Subject;
        sig.subject = hex(subject.pbData, subject.cbData);
        DWORD chars = CertNameToStrW(X509_ASN_ENCODING, const_cast<CERT_NAME_BLOB*>(&subject),
                                     CERT_X500_NAME_STR, nullptr, 0);
        if (chars > 1) {
          std::wstring text(chars, L'\0');
          chars = CertNameToStrW(X509_ASN_ENCODING, const_cast<CERT_NAME_BLOB*>(&subject),
                                 CERT_X500_NAME_STR, text.data(), chars);
          text.resize(chars > 0 ? chars - 1 : 0);
          sig.subjectText = narrow(text);
        }
        CertFreeCertificateContext(cert);
      }
    }
  }
  CryptMsgClose(msg);
  CertCloseStore(store, 0);
  return found;
}

}  // namespace

Signature inspectSignature(const std::filesystem::path& file) {
  Signature sig;
  const std::wstring path = file.wstring();
  win::Handle handle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle) {
    sig.state = Signature::State::unreadable;
    sig.detail = windowsErrorText(GetLastError());
    return sig;
  }
  const Trust trust = verifyTrust(path, handle.get());
  LONG result = trust.result;
  // Wine's Authenticode policy passes a chain that ends at a root nobody
  // trusts; the chain itself still says so, and then so do we.
  if (result == ERROR_SUCCESS &&
      (trust.chainErrors & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)))
    result =
        (trust.chainErrors & CERT_TRUST_IS_UNTRUSTED_ROOT) ? CERT_E_UNTRUSTEDROOT : CERT_E_CHAINING;
  sig.trustCode = static_cast<std::uint32_t>(trust.result);
  sig.chainErrors = trust.chainErrors;
  const bool hasSigner = readSigner(path, sig);
  if (result != ERROR_SUCCESS) sig.detail = codeText(static_cast<std::uint32_t>(result));
  switch (static_cast<HRESULT>(result)) {
    case ERROR_SUCCESS:
      sig.state = hasSigner ? Signature::State::trusted : Signature::State::invalid;
      if (!hasSigner) sig.detail = "the signer's certificate cannot be read";
      break;
    // No signature, or a file of a kind that carries none. A signer that can
    // still be read means a signature is there but broken.
    case TRUST_E_NOSIGNATURE:
    case TRUST_E_SUBJECT_FORM_UNKNOWN:
    case TRUST_E_PROVIDER_UNKNOWN:
      sig.state = hasSigner ? Signature::State::invalid : Signature::State::unsigned_;
      break;
    // The signature matches the file and its certificate; only the chain
    // ends outside the system's trusted roots.
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
    case CERT_E_UNTRUSTEDTESTROOT:
      sig.state = hasSigner ? Signature::State::untrustedChain : Signature::State::invalid;
      break;
    default:
      sig.state = Signature::State::invalid;
      break;
  }
  return sig;
}

}  // namespace encoder::platform
