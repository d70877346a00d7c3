// What the benchmark's small POSIX tools share: a whole write that survives
// interruptions, and the monotonic clock in nanoseconds their stamps use.
#pragma once

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace bench {

// False once the reader has gone.
inline bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

inline long long monotonicNs() {
  timespec t;
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
}

}  // namespace bench
