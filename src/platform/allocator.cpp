/*
 * Scans the present GLIBC_TUNABLES text and builds the value for settleAllocator's second start,
 * leaving the environment alone.
 */
#include "platform/allocator.h"

#include <algorithm>
#include <string_view>

namespace encoder::platform {

std::optional<std::string> tunablesToStartWith(const char* current) {
  std::string_view have = current ? current : "";
  // Tunables are colon-separated name=value pairs.
  for (std::size_t at = 0; at <= have.size();) {
    // After the last pair find gives npos, cut to the size: for "a=1" end is 3, at becomes 4 and
    // the loop ends.
    std::size_t end = std::min(have.find(':', at), have.size());
    if (have.substr(at, end - at).starts_with("glibc.malloc.tcache_count=")) return std::nullopt;
    at = end + 1;
  }
  if (have.empty()) return std::string(kAllocatorTunable);
  return std::string(have) + ":" + kAllocatorTunable;
}

}  // namespace encoder::platform
