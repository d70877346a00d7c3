// The update offer decoder on arbitrary reply bodies: no crash, and a body
// that is not a JSON object leaves the offer empty.
#include "encoder/update.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::text(data, size);
  const encoder::UpdateInfo offer = encoder::decodeOffer(body);
  const std::size_t start = body.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || body[start] != '{') {
    FUZZ_CHECK(offer.Version == 0 && offer.SHA256.empty() && offer.URL.empty());
  }
  return 0;
}
