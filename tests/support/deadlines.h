// How long tests wait for a result before they call it missing. Every such
// bound in the unit suites comes from here, so that one factor stretches them
// all in builds that run slower. For tests only; safe from any thread.
//
// These are bounds, never expectations: a passing test waits for the event,
// not for the bound, so a generous bound costs nothing. They only decide how
// long a broken build takes to fail, and they must hold on a loaded machine
// under the sanitizers, where a TLS handshake or a 10 MiB body can take tens
// of seconds.
#pragma once

#include <chrono>

namespace testing_support {

#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define LUMIVANE_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define LUMIVANE_TEST_SANITIZED 1
#endif

// How many times slower than a plain native build this build may run. The
// sanitizers' builds are unoptimised and instrument every memory access
// (ThreadSanitizer costs 5 to 15 times, more when the machine is busy); the
// Windows build runs under Wine, whose system calls cost more.
#if defined(LUMIVANE_TEST_SANITIZED)
inline constexpr int kSlowdown = 10;
#elif defined(_WIN32)
inline constexpr int kSlowdown = 3;
#else
inline constexpr int kSlowdown = 1;
#endif

// `d` as this build needs it: for a wait that a plain build would give `d`.
template <class Rep, class Period>
constexpr std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d) * kSlowdown;
}

// The bound on waiting for something another thread or process does.
inline constexpr std::chrono::milliseconds kResultWait = scaled(std::chrono::seconds(30));

// The overall limit of an HTTP client that talks to a server of the test's
// own: long enough never to end a working exchange, short enough that a
// broken peer fails the test instead of hanging it.
inline constexpr std::chrono::milliseconds kExchangeLimit = scaled(std::chrono::seconds(15));

}  // namespace testing_support
