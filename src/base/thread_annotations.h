// Clang's thread-safety attributes under short names, so that the compiler
// checks the lock rules written beside shared state: what a lock guards
// (GUARDED_BY), what a function needs held (REQUIRES) or takes itself
// (EXCLUDES). Every clang build checks them (-Wthread-safety); with other
// compilers the macros expand to nothing. Declarations only, no state.
#pragma once

#if defined(__clang__)
#define THREAD_ANNOTATION_ATTRIBUTE__(x) __attribute__((x))
#else
#define THREAD_ANNOTATION_ATTRIBUTE__(x)
#endif

// A type that is a lock (`name` is what the warnings call it).
#define CAPABILITY(name) THREAD_ANNOTATION_ATTRIBUTE__(capability(name))
// A type whose objects hold a lock for their lifetime.
#define SCOPED_CAPABILITY THREAD_ANNOTATION_ATTRIBUTE__(scoped_lockable)

// Data that may be read or written only while the lock is held.
#define GUARDED_BY(x) THREAD_ANNOTATION_ATTRIBUTE__(guarded_by(x))
// The data a pointer points to is guarded (the pointer itself is not).
#define PT_GUARDED_BY(x) THREAD_ANNOTATION_ATTRIBUTE__(pt_guarded_by(x))

// The caller must hold the locks.
#define REQUIRES(...) THREAD_ANNOTATION_ATTRIBUTE__(requires_capability(__VA_ARGS__))
// The caller must not hold the locks: the function takes them itself.
#define EXCLUDES(...) THREAD_ANNOTATION_ATTRIBUTE__(locks_excluded(__VA_ARGS__))

// The function takes (ACQUIRE) or gives back (RELEASE) the locks, or its
// object's own lock when none are named.
#define ACQUIRE(...) THREAD_ANNOTATION_ATTRIBUTE__(acquire_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION_ATTRIBUTE__(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) THREAD_ANNOTATION_ATTRIBUTE__(try_acquire_capability(__VA_ARGS__))

// The function returns a reference to the lock named.
#define RETURN_CAPABILITY(x) THREAD_ANNOTATION_ATTRIBUTE__(lock_returned(x))

// Turns the check off for one function whose locking it cannot follow; say
// why beside each use.
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION_ATTRIBUTE__(no_thread_safety_analysis)
