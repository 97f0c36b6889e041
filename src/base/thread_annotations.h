// Lock annotations that clang's -Wthread-safety checks at compile time: which
// mutex guards a member, which lock a function expects held, which it takes
// or gives back. Under GCC every macro expands to nothing, so the annotations
// cost the production build nothing; the CI's clang pass
// (scripts/thread_safety_check.sh) is what reads them.
//
// Annotate a member with the mutex that guards it and a private function that
// touches guarded state with the lock it expects:
//
//   Mutex mu_;                           // leaf lock
//   std::deque<Item> queue_ GATE_GUARDED_BY(mu_);
//   void trim() GATE_REQUIRES(mu_);
//
// The mutex types that carry these annotations are in base/mutex.h.
#pragma once

#if defined(__clang__)
#define GATE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define GATE_THREAD_ANNOTATION(x)
#endif

// A type that is a lock; `name` appears in the analysis's messages.
#define GATE_CAPABILITY(name) GATE_THREAD_ANNOTATION(capability(name))

// An RAII type that holds a capability from its constructor to its destructor.
#define GATE_SCOPED_CAPABILITY GATE_THREAD_ANNOTATION(scoped_lockable)

// A member read or written only with the given mutex held.
#define GATE_GUARDED_BY(x) GATE_THREAD_ANNOTATION(guarded_by(x))

// A pointer member whose pointee is read or written only with the mutex held.
#define GATE_PT_GUARDED_BY(x) GATE_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order between mutexes of one object.
#define GATE_ACQUIRED_BEFORE(...) GATE_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define GATE_ACQUIRED_AFTER(...) GATE_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// The caller holds the capabilities (exclusively, or at least shared).
#define GATE_REQUIRES(...) GATE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define GATE_REQUIRES_SHARED(...) GATE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// The function takes the capabilities and returns with them held.
#define GATE_ACQUIRE(...) GATE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define GATE_ACQUIRE_SHARED(...) GATE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))

// The function gives the capabilities back.
#define GATE_RELEASE(...) GATE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define GATE_RELEASE_SHARED(...) GATE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define GATE_RELEASE_GENERIC(...) GATE_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))

// The function takes the capabilities when it returns `result`.
#define GATE_TRY_ACQUIRE(...) GATE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// The caller must not hold the capabilities (the function takes them itself).
#define GATE_EXCLUDES(...) GATE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function checks at run time that the capability is held; the analysis
// assumes it held afterwards.
#define GATE_ASSERT_CAPABILITY(x) GATE_THREAD_ANNOTATION(assert_capability(x))

// The function returns a reference to the given capability.
#define GATE_RETURN_CAPABILITY(x) GATE_THREAD_ANNOTATION(lock_returned(x))

// Turns the analysis off for one function. Each use says why in a comment.
#define GATE_NO_THREAD_SAFETY_ANALYSIS GATE_THREAD_ANNOTATION(no_thread_safety_analysis)
