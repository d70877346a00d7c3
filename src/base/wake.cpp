#include "base/wake.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/mutex.h"

namespace encoder {

namespace {

// Signals are few and waiters fewer, so all of them share one lock and one
// condition: a send wakes every waiter, and each re-checks its own signals.
// Both are never destroyed: detached workers may still send while the process
// exits.
Mutex& lock() {
  static auto* m = new Mutex;
  return *m;
}
CondVar& changed() {
  static auto* c = new CondVar;
  return *c;
}

}  // namespace

void Signal::send() {
  {
    MutexLock hold(lock());
    if (pending_) return;
    pending_ = true;
  }
  changed().notify_all();
}

bool Signal::tryConsume() {
  MutexLock hold(lock());
  bool was = pending_;
  pending_ = false;
  return was;
}

int waitAny(std::initializer_list<Signal*> signals,
            std::optional<std::chrono::steady_clock::time_point> deadline) {
  MutexLock hold(lock());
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

bool pause(Signal* stop, Signal* wake, std::chrono::steady_clock::duration d) {
  return pause(stop, wake, std::chrono::steady_clock::now() + d);
}

bool pause(Signal* stop, Signal* wake, std::chrono::steady_clock::time_point deadline) {
  if (stop && wake) return waitAny({stop, wake}, deadline) != 0;
  if (stop) return waitAny({stop}, deadline) != 0;
  if (wake) {
    (void)waitAny({wake}, deadline);
    return true;
  }
  // Every send wakes all waiters on the shared condition; a pause that
  // listens to nothing stays off it.
  std::this_thread::sleep_until(deadline);
  return true;
}

}  // namespace encoder
