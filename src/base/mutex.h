// A mutex the compiler can reason about: std::mutex carries no thread-safety
// attributes, so shared state is guarded by Mutex and locked with MutexLock,
// and a wait on a condition goes through CondVar. They behave exactly as
// std::mutex, std::unique_lock and std::condition_variable do; only the
// names and the annotations differ. Mutex is not reentrant. Safe from any
// thread, as the standard types are.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/thread_annotations.h"

namespace encoder {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds the mutex from construction to destruction; unlock() and lock() give
// it up and take it again in between.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  friend class CondVar;
  Mutex& mu_;
  bool held_ = true;
};

// std::condition_variable for a MutexLock, with the same members. The lock
// must be held when a wait starts; it is held again when the wait returns.
// Predicates run with the lock held: one that reads guarded data says so
// with REQUIRES on the lambda.
class CondVar {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  void wait(MutexLock& lock) {
    Adopted held(lock);
    cv_.wait(held.lock);
  }
  template <typename Predicate>
  void wait(MutexLock& lock, Predicate pred) NO_THREAD_SAFETY_ANALYSIS {
    // The analysis cannot see that the caller's lock is held here.
    while (!pred()) wait(lock);
  }

  template <typename Clock, typename Duration>
  std::cv_status wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& t) {
    Adopted held(lock);
    return cv_.wait_until(held.lock, t);
  }
  template <typename Clock, typename Duration, typename Predicate>
  bool wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& t,
                  Predicate pred) NO_THREAD_SAFETY_ANALYSIS {
    while (!pred()) {
      if (wait_until(lock, t) == std::cv_status::timeout) return pred();
    }
    return true;
  }

  template <typename Rep, typename Period>
  std::cv_status wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& d) {
    return wait_until(lock, std::chrono::steady_clock::now() + d);
  }
  template <typename Rep, typename Period, typename Predicate>
  bool wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& d, Predicate pred) {
    return wait_until(lock, std::chrono::steady_clock::now() + d, std::move(pred));
  }

 private:
  // The caller's hold lent to the standard condition for one wait; it stays
  // the caller's whatever the wait does.
  struct Adopted {
    explicit Adopted(MutexLock& l) : lock(l.mu_.mu_, std::adopt_lock) {}
    ~Adopted() { lock.release(); }
    std::unique_lock<std::mutex> lock;
  };

  std::condition_variable cv_;
};

}  // namespace encoder
