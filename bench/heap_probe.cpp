// A counter of the heap a program holds, preloaded (LD_PRELOAD) into the
// agent by the month part of the benchmark and never part of the agent
// itself. Every allocation call passes on to the C library's own allocator
// unchanged, so the allocator's arenas and per-thread caches behave as they do
// without it; the probe only adds each block's usable size to a counter and
// takes it away again when the block is freed. It also counts the threads the
// program starts. The counters live in one exported structure that the
// benchmark reads from /proc/<pid>/mem, so reading them needs no thread, no
// signal and no allocation in the probed program.
//
// glibc's allocator counts blocks parked in its per-thread caches as in use,
// so its own figures (mallinfo2) cannot tell the program's live bytes from
// memory the allocator keeps for later; this counter can. The counters are
// atomics updated from any thread.
#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

extern "C" {
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* __libc_valloc(size_t);
void* __libc_pvalloc(size_t);
}

namespace {

struct Counters {
  std::uint64_t magic;  // lets the reader check that it found the structure
  std::atomic<std::int64_t> liveBytes;
  std::atomic<std::int64_t> liveBlocks;
  std::atomic<std::uint64_t> allocations;
  std::atomic<std::uint64_t> threadsStarted;
};

}  // namespace

extern "C" __attribute__((visibility("default")))
Counters heap_probe_counters = {0x68656170'70726f62ull, {0}, {0}, {0}, {0}};

namespace {

void added(void* p) {
  if (!p) return;
  heap_probe_counters.liveBytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)),
                                          std::memory_order_relaxed);
  heap_probe_counters.liveBlocks.fetch_add(1, std::memory_order_relaxed);
  heap_probe_counters.allocations.fetch_add(1, std::memory_order_relaxed);
}

void removed(void* p) {
  if (!p) return;
  heap_probe_counters.liveBytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)),
                                          std::memory_order_relaxed);
  heap_probe_counters.liveBlocks.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  added(p);
  return p;
}

__attribute__((visibility("default"))) void free(void* p) {
  removed(p);
  __libc_free(p);
}

__attribute__((visibility("default"))) void* calloc(size_t n, size_t size) {
  void* p = __libc_calloc(n, size);
  added(p);
  return p;
}

__attribute__((visibility("default"))) void* realloc(void* old, size_t n) {
  // The old block's size is taken before realloc may free it; a failed
  // realloc leaves it in place, so it is counted back.
  std::int64_t before = old ? static_cast<std::int64_t>(malloc_usable_size(old)) : 0;
  void* p = __libc_realloc(old, n);
  if (old && (p || n == 0)) {
    heap_probe_counters.liveBytes.fetch_sub(before, std::memory_order_relaxed);
    heap_probe_counters.liveBlocks.fetch_sub(1, std::memory_order_relaxed);
  }
  added(p);
  return p;
}

__attribute__((visibility("default"))) void* reallocarray(void* old, size_t n, size_t size) {
  size_t total;
  if (__builtin_mul_overflow(n, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(old, total);
}

__attribute__((visibility("default"))) void* memalign(size_t align, size_t n) {
  void* p = __libc_memalign(align, n);
  added(p);
  return p;
}

__attribute__((visibility("default"))) void* aligned_alloc(size_t align, size_t n) {
  return memalign(align, n);
}

__attribute__((visibility("default"))) int posix_memalign(void** out, size_t align, size_t n) {
  if (align % sizeof(void*) != 0 || (align & (align - 1)) != 0) return EINVAL;
  void* p = memalign(align, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

__attribute__((visibility("default"))) void* valloc(size_t n) {
  void* p = __libc_valloc(n);
  added(p);
  return p;
}

__attribute__((visibility("default"))) void* pvalloc(size_t n) {
  void* p = __libc_pvalloc(n);
  added(p);
  return p;
}

__attribute__((visibility("default"))) int pthread_create(pthread_t* thread,
                                                          const pthread_attr_t* attr,
                                                          void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static Create next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  // The programs the probed one starts (its ffmpeg) are not to be probed, but
  // the program itself may start itself once more before its first thread
  // (the agent does, to set its allocator up): the preload is taken out of
  // the environment while the first thread is started, when no other thread
  // can be reading the environment.
  static std::atomic<bool> first{true};
  if (first.exchange(false)) unsetenv("LD_PRELOAD");
  int r = next(thread, attr, start, arg);
  if (r == 0) heap_probe_counters.threadsStarted.fetch_add(1, std::memory_order_relaxed);
  return r;
}

}  // extern "C"
