// The FM monitor's frequency field on arbitrary text, through the start of an
// SDR session with no rtl_fm to be found: whatever the text, the session fails
// before starting anything, and says why.
#include <string>

#include "encoder/fm.h"
#include "fuzz.h"
#include "platform/files.h"

using namespace encoder;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::setEnv("PATH", "/nonexistent/fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Signal wake;  // never sent: the session fails before it could wait
  const Error e = fmOnce("rtlsdr", "", std::string(fuzz::text(data, size)), wake);
  FUZZ_CHECK(!e.ok());
  const std::string text = e.text();
  FUZZ_CHECK(text.starts_with("enter the station's FM frequency") ||
             text.starts_with("the SDR stick's program (rtl_fm) isn't installed"));
  return 0;
}
