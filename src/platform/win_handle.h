// Ownership of Windows handles, so that every path out of a function closes
// what it opened. Windows-only; included by *_windows.cpp files alone. An
// owner belongs to one thread at a time, like the handle it holds.
#pragma once

#include <windows.h>

#include <utility>

namespace encoder::platform::win {

// Owns one T and gives it to Close when it goes, unless it holds none (T{}).
// Close is a function taking the T, which also supplies whatever else the
// closing call wants (BCryptCloseAlgorithmProvider's flags).
template <typename T, auto Close>
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(T h) : h_(h) {}
  ~UniqueHandle() { reset(); }

  UniqueHandle(UniqueHandle&& other) noexcept : h_(std::exchange(other.h_, T{})) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, T{});
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  T get() const { return h_; }
  explicit operator bool() const { return h_ != T{}; }

  // Closes what is held and gives the slot to an API that returns a new
  // handle through a pointer (BCryptOpenAlgorithmProvider, FormatMessageW).
  T* put() {
    reset();
    return &h_;
  }

  void reset() {
    if (h_ != T{}) Close(h_);
    h_ = T{};
  }

 private:
  T h_{};
};

namespace detail {
// Functions of our own: the address of an imported Windows function is no
// constant that a template argument could hold.
inline void closeHandle(HANDLE h) { CloseHandle(h); }
inline void freeLocal(HLOCAL memory) { LocalFree(memory); }
inline void closeKey(HKEY key) { RegCloseKey(key); }
}  // namespace detail

// A kernel object: file, pipe, process, thread. Some functions (CreateFileW)
// fail with INVALID_HANDLE_VALUE, others (CreatePipe, OpenProcess) with
// nullptr; both are taken as no handle.
class Handle : public UniqueHandle<HANDLE, &detail::closeHandle> {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : UniqueHandle(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
};

// An open registry key (never one of the predefined roots such as
// HKEY_CURRENT_USER, which are not ours to close).
using RegKey = UniqueHandle<HKEY, &detail::closeKey>;

// Memory that an API allocated with LocalAlloc and left to the caller to free.
template <typename T>
using LocalMemory = UniqueHandle<T, &detail::freeLocal>;

}  // namespace encoder::platform::win
