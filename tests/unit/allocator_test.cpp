#include "platform/allocator.h"

#include <gtest/gtest.h>

namespace encoder::platform {
namespace {

TEST(Allocator, TheCacheTunableIsAddedToWhatTheUserSetUnlessTheySetItThemselves) {
  struct Case {
    const char* current;
    std::optional<std::string> wanted;
  };
  const Case cases[] = {
      {nullptr, "glibc.malloc.tcache_count=0"},
      {"", "glibc.malloc.tcache_count=0"},
      {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:glibc.malloc.tcache_count=0"},
      // Another of the cache's tunables is not its count.
      {"glibc.malloc.tcache_max=64", "glibc.malloc.tcache_max=64:glibc.malloc.tcache_count=0"},
      {"glibc.malloc.tcache_count=7", std::nullopt},
      {"glibc.malloc.check=3:glibc.malloc.tcache_count=2", std::nullopt},
      // What our own first start set: no third start.
      {"glibc.malloc.arena_max=2:glibc.malloc.tcache_count=0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current ? c.current : "(unset)");
    EXPECT_EQ(tunablesToStartWith(c.current), c.wanted);
  }
}

}  // namespace
}  // namespace encoder::platform
