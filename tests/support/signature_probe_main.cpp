// signature-probe FILE...: prints one JSON line per file: what WinVerifyTrust
// returned, the error flags of the chain it built, and what the agent's
// self-update learns of the signature (platform::inspectSignature). A suite
// sees through it what the system (Windows, or Wine) says of signed,
// tampered, unsigned and foreign-signed builds. Exits 2 without a file.
#include <cstdio>
#include <string>

#include "base/json.h"
#include "base/paths.h"
#include "platform/signature.h"

namespace {

const char* stateName(encoder::platform::Signature::State s) {
  using State = encoder::platform::Signature::State;
  switch (s) {
    case State::unsigned_:
      return "unsigned";
    case State::trusted:
      return "trusted";
    case State::untrustedChain:
      return "untrustedChain";
    case State::invalid:
      return "invalid";
    case State::unreadable:
      return "unreadable";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: signature-probe FILE...\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    const auto sig = encoder::platform::inspectSignature(encoder::pathFromUtf8(argv[i]));
    char code[16], chain[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(sig.trustCode));
    std::snprintf(chain, sizeof chain, "0x%08X", static_cast<unsigned>(sig.chainErrors));
    const encoder::json::Object line{
        {"file", std::string(argv[i])}, {"state", std::string(stateName(sig.state))},
        {"code", std::string(code)},    {"chainErrors", std::string(chain)},
        {"detail", sig.detail},         {"certificate", sig.certificate},
        {"publicKey", sig.publicKey},   {"subject", sig.subjectText},
    };
    std::printf("%s\n", encoder::json::toJSON(line).c_str());
  }
  std::fflush(stdout);
  return 0;
}
