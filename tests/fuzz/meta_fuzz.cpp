// Now-playing text on arbitrary input: the title line split either way round,
// and a whole report published with arbitrary ad words, which runs the ad
// check. Input: format, NUL, line, NUL, ad words.
#include <mutex>
#include <string>

#include "encoder/config.h"
#include "encoder/meta.h"
#include "fuzz.h"

using namespace encoder;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A scheme no client speaks: the service notices fail at once, on no network.
  MutexLock hold(mu);
  cfg.ServerURL = "fuzz:";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = fuzz::text(data, size);
  const std::string_view format = fuzz::take(rest);
  const std::string_view line = fuzz::take(rest);
  const std::string_view adWords = rest;

  const auto [artist, title] = split(line, format);
  if (artist.empty()) {
    FUZZ_CHECK(line.find(title) != std::string_view::npos);
  } else {
    const std::string joined =
        format == "title - artist" ? title + " - " + artist : artist + " - " + title;
    FUZZ_CHECK(line.find(joined) != std::string_view::npos);
  }

  {
    MutexLock hold(mu);
    cfg.AdWords = std::string(adWords);
    lastTrack.clear();
  }
  publish(artist, title, "");
  return 0;
}
