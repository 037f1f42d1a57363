// Clang's thread-safety attributes, as macros: `GUARDED_BY` on data a lock guards, `REQUIRES` on
// functions called with a lock held, `EXCLUDES` on functions that take it themselves,
// `ACQUIRED_BEFORE` for the lock order. `make check-threads` runs Clang's -Wthread-safety over
// the tree; under other compilers every macro is empty. The lock types carrying them are in
// base/mutex.h (libstdc++'s std::mutex carries none).
// Header only; no state.
#pragma once

#if defined(__clang__)
#define LW_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define LW_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) LW_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY LW_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) LW_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) LW_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) LW_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) LW_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define REQUIRES(...) LW_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) LW_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) LW_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) LW_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) LW_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) LW_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) LW_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) LW_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) LW_THREAD_ATTRIBUTE(lock_returned(x))
// For the few functions whose locking the analysis cannot follow (a lock held by an object that
// moves between functions); each use says why the lock is held.
#define NO_THREAD_SAFETY_ANALYSIS LW_THREAD_ATTRIBUTE(no_thread_safety_analysis)
