#include "base/wake.h"

#include <condition_variable>
#include <mutex>

namespace encoder {

namespace {

// Signals are few and waiters fewer, so all of them share one lock and one
// condition: a send wakes every waiter, and each re-checks its own signals.
// Both are never destroyed: detached workers may still send while the process
// exits.
std::mutex& lock() {
  static auto* m = new std::mutex;
  return *m;
}
std::condition_variable& changed() {
  static auto* c = new std::condition_variable;
  return *c;
}

}  // namespace

void Signal::send() {
  {
    std::lock_guard<std::mutex> hold(lock());
    if (pending_) return;
    pending_ = true;
  }
  changed().notify_all();
}

bool Signal::tryConsume() {
  std::lock_guard<std::mutex> hold(lock());
  bool was = pending_;
  pending_ = false;
  return was;
}

int waitAny(std::initializer_list<Signal*> signals,
            std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock<std::mutex> hold(lock());
  for (;;) {
    int index = 0;
    for (Signal* s : signals) {
      if (s->pending_) {
        s->pending_ = false;
        return index;
      }
      ++index;
    }
    if (!deadline) {
      changed().wait(hold);
    } else if (changed().wait_until(hold, *deadline) == std::cv_status::timeout) {
      // One last look: a send may have raced with the time-out.
      index = 0;
      for (Signal* s : signals) {
        if (s->pending_) {
          s->pending_ = false;
          return index;
        }
        ++index;
      }
      return -1;
    }
  }
}

bool waitFor(Signal& signal, std::chrono::steady_clock::duration timeout) {
  return waitAny({&signal}, std::chrono::steady_clock::now() + timeout) == 0;
}

}  // namespace encoder
