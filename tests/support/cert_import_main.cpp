// cert-import [--remove] FILE: adds the CA certificate in FILE (PEM or DER) to
// the current user's Root store, or takes it out again, so that a test can make
// Windows (or Wine) trust its own CA for a while. Elsewhere there is no such
// store to fill and it only says so.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"

#ifdef _WIN32
#include <windows.h>
// wincrypt.h needs windows.h before it.
#include <wincrypt.h>
#endif

namespace {

std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The DER bytes of the first certificate in a PEM text; the text itself when
// it holds no PEM block. "" when the block is not base64.
std::string derOf(const std::string& text) {
  const std::string begin = "-----BEGIN CERTIFICATE-----";
  std::size_t start = text.find(begin);
  if (start == std::string::npos) return text;
  std::size_t end = text.find("-----END", start);
  if (end == std::string::npos) return "";
  std::string b64;
  for (char c : std::string_view(text).substr(start + begin.size(), end - start - begin.size()))
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64 += c;
  return encoder::base64Decode(b64).value_or("");
}

}  // namespace

int main(int argc, char** argv) {
  bool remove = argc == 3 && std::string_view(argv[1]) == "--remove";
  if (argc != 2 && !remove) {
    std::fprintf(stderr, "usage: cert-import [--remove] FILE\n");
    return 2;
  }
  const char* path = argv[argc - 1];
  std::string der = derOf(readFile(path));
  if (der.empty()) {
    std::fprintf(stderr, "cert-import: no certificate in %s\n", path);
    return 1;
  }
#ifdef _WIN32
  // crypt32 is loaded by hand: nothing else in the build links it.
  HMODULE crypt32 = LoadLibraryW(L"crypt32.dll");
  if (!crypt32) {
    std::fprintf(stderr, "cert-import: crypt32.dll: error %lu\n", GetLastError());
    return 1;
  }
  auto openStore = reinterpret_cast<decltype(&CertOpenStore)>(
      reinterpret_cast<void*>(GetProcAddress(crypt32, "CertOpenStore")));
  auto addEncoded = reinterpret_cast<decltype(&CertAddEncodedCertificateToStore)>(
      reinterpret_cast<void*>(GetProcAddress(crypt32, "CertAddEncodedCertificateToStore")));
  auto deleteCert = reinterpret_cast<decltype(&CertDeleteCertificateFromStore)>(
      reinterpret_cast<void*>(GetProcAddress(crypt32, "CertDeleteCertificateFromStore")));
  auto closeStore = reinterpret_cast<decltype(&CertCloseStore)>(
      reinterpret_cast<void*>(GetProcAddress(crypt32, "CertCloseStore")));
  if (!openStore || !addEncoded || !deleteCert || !closeStore) {
    std::fprintf(stderr, "cert-import: crypt32.dll lacks a function\n");
    return 1;
  }
  // The registry store itself: the "Root" system store is a collection that
  // also holds the machine's roots.
  HCERTSTORE store =
      openStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (!store) {
    std::fprintf(stderr, "cert-import: open Root store: error %lu\n", GetLastError());
    return 1;
  }
  PCCERT_CONTEXT added = nullptr;
  // Adding with REPLACE_EXISTING hands back the store's own copy, which is
  // also what a removal needs.
  BOOL ok = addEncoded(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                       reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()),
                       CERT_STORE_ADD_REPLACE_EXISTING, &added);
  DWORD err = GetLastError();
  if (ok && remove) {
    ok = deleteCert(added);  // frees the context whatever the outcome
    err = GetLastError();
  } else if (added) {
    auto freeCert = reinterpret_cast<decltype(&CertFreeCertificateContext)>(
        reinterpret_cast<void*>(GetProcAddress(crypt32, "CertFreeCertificateContext")));
    if (freeCert) freeCert(added);
  }
  closeStore(store, 0);
  if (!ok) {
    std::fprintf(stderr, "cert-import: %s: error 0x%lx\n", remove ? "remove" : "add", err);
    return 1;
  }
  std::printf("%s\n", remove ? "removed" : "imported");
  return 0;
#else
  std::printf("not needed\n");
  return 0;
#endif
}
