// The Authenticode signature of a program file, as the system judges it: the
// self-update compares a download's signer with the running program's own.
// Windows asks WinVerifyTrust and reads the signer certificate out of the
// file; other systems have no such signatures and call every file unsigned.
// Reads the file only; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace encoder::platform {

struct Signature {
  enum class State {
    unsigned_,  // no signature (or a file of a kind that cannot carry one)
    // A signature whose certificate chains to a root the system trusts and
    // whose digest matches the file.
    trusted,
    // The signature matches the file and its certificate, but the certificate
    // does not chain to a trusted root (a self-signed or test certificate).
    untrustedChain,
    // Anything else: a file changed after signing, a bad or revoked
    // certificate, a signature the system cannot check.
    invalid,
    unreadable,  // the file could not be examined at all; `detail` says why
  };
  State state = State::unsigned_;
  std::uint32_t trustCode = 0;  // what WinVerifyTrust returned, 0 for "trusted"
  // The error flags (CERT_TRUST_*) of the certificate chain it built for the
  // signer, 0 without errors or without a signer.
  std::uint32_t chainErrors = 0;
  std::string detail;  // why the state is not `trusted`, in the system's words
  // The signer certificate, when the file carries one (trusted, untrustedChain
  // and often invalid): SHA-256 of its whole encoding, SHA-256 of its public
  // key (algorithm and key bits), the encoded subject name as hexadecimal,
  // and that name as people read it.
  std::string certificate;
  std::string publicKey;
  std::string subject;
  std::string subjectText;
};

Signature inspectSignature(const std::filesystem::path& file);

}  // namespace encoder::platform
