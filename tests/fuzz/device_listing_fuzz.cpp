// The reader of ffmpeg's device listing on arbitrary output: no crash, in time
// linear in the output, and every name it finds is a quoted run of the output.
#include <string>

#include "encoder/tools.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output = fuzz::text(data, size);
  for (const std::string& name : encoder::parseDeviceListing(output)) {
    FUZZ_CHECK(!name.empty());
    FUZZ_CHECK(name.find('"') == std::string::npos);
    FUZZ_CHECK(output.find("\"" + name + "\"") != std::string_view::npos);
  }
  return 0;
}
