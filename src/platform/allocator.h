// The C library allocator's settings for a program that runs day and night for
// months: glibc's per-thread caches keep freed blocks of every size a thread
// has used, so resident memory creeps long after the live heap has levelled
// off. glibc reads the cache's size only from GLIBC_TUNABLES as a program
// starts, so the agent starts itself once more with it set, and hands the
// environment on to the programs it starts as it found it. Called once, first
// thing in main, before any thread exists; not thread-safe.
#pragma once

#include <optional>
#include <string>

namespace encoder::platform {

// The tunable the agent sets: no per-thread cache.
inline constexpr const char* kAllocatorTunable = "glibc.malloc.tcache_count=0";

// GLIBC_TUNABLES as the agent is to start with, given its value now (null
// when unset): ours added to what is there. Nothing (no second start) when
// the cache's size is set already, by the user or by our own first start.
std::optional<std::string> tunablesToStartWith(const char* current);

// Applies the settings: the one arena, and on first start the second start
// with the tunable (returning only if it fails, as an agent that runs
// without it); on the second start, the environment put back as it was.
void settleAllocator(char** argv);

}  // namespace encoder::platform
