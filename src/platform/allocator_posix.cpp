#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/allocator.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace encoder::platform {
#if defined(__GLIBC__)
namespace {

constexpr const char* kTunables = "GLIBC_TUNABLES";
// Set for the second start only: what GLIBC_TUNABLES held before it ("=" and
// the value), or "-" when it was unset.
constexpr const char* kBefore = "LUMIVANE_TUNABLES_BEFORE";

}  // namespace
#endif

void settleAllocator(char** argv) {
#if defined(__GLIBC__)
  // Threads come and go for the agent's whole life (a session's readers, a
  // child's waiter); glibc would give them arenas of their own, up to eight a
  // core, each keeping its free memory apart. One is plenty for threads that
  // mostly sleep.
  mallopt(M_ARENA_MAX, 1);
  if (const char* before = std::getenv(kBefore)) {
    if (before[0] == '=')
      setenv(kTunables, before + 1, 1);
    else
      unsetenv(kTunables);
    unsetenv(kBefore);
    return;
  }
  const char* now = std::getenv(kTunables);
  std::optional<std::string> current = now ? std::optional<std::string>(now) : std::nullopt;
  std::optional<std::string> wanted = tunablesToStartWith(now);
  if (!wanted || !argv || !argv[0]) return;
  setenv(kBefore, current ? ("=" + *current).c_str() : "-", 1);
  setenv(kTunables, wanted->c_str(), 1);
  execv("/proc/self/exe", argv);
  // No second start (no /proc, say): the agent runs with glibc's defaults.
  if (current)
    setenv(kTunables, current->c_str(), 1);
  else
    unsetenv(kTunables);
  unsetenv(kBefore);
#else
  (void)argv;
#endif
}

}  // namespace encoder::platform
