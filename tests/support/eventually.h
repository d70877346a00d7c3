// Waiting in tests for something another thread or process does. For tests
// only; safe from any thread.
#pragma once

#include <chrono>
#include <thread>

#include "support/deadlines.h"

namespace testing_support {

// Polls `condition` every 10 ms until it holds. The bound only keeps a broken
// build from hanging; no test waits that long when it passes.
template <typename F>
bool eventually(F condition) {
  auto deadline = std::chrono::steady_clock::now() + kResultWait;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace testing_support
