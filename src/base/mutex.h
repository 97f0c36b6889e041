// Mutexes the compiler checks. libstdc++'s std::mutex and std::shared_mutex
// carry no thread-safety annotations, so clang cannot tell which lock guards
// what; these thin wrappers can (see base/thread_annotations.h). Every mutex in
// src/ is one of them.
//
// A lock is taken only through a scoped holder: MutexLock on a Mutex, and
// WriterLock or ReaderLock on a SharedMutex. The mutexes have no public lock()
// or unlock(), so a lock is never left held on an early return nor released
// twice, and the analysis sees every acquisition.
//
// Condition variables wait on a std::unique_lock<std::mutex>, which
// MutexLock::native() lends. The wait releases the lock and takes it back
// before it returns, so to the code around it the lock is held throughout,
// which is what the analysis assumes. Hand native() to a wait and to nothing
// else: unlocking it by hand would hide the release from the analysis. The
// predicate runs with the lock held, but the analysis checks a lambda as a
// function of its own, so the lambda states the lock it needs:
//
//   MutexLock lock(mu_);
//   cv_.wait(lock.native(), [this]() GATE_REQUIRES(mu_) { return !queue_.empty(); });
#pragma once

#include <mutex>
#include <shared_mutex>

#include "base/thread_annotations.h"

namespace gate {

class GATE_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex for its whole life, as std::scoped_lock does.
class GATE_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) GATE_ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() GATE_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // The lock in the form a condition variable waits on; for waits only.
  [[nodiscard]] std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// A mutex that readers may hold together; a writer holds it alone.
class GATE_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

 private:
  friend class WriterLock;
  friend class ReaderLock;
  std::shared_mutex mu_;
};

// Holds a SharedMutex exclusively for its whole life.
class GATE_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) GATE_ACQUIRE(mu) : lock_(mu.mu_) {}
  ~WriterLock() GATE_RELEASE() {}
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  std::unique_lock<std::shared_mutex> lock_;
};

// Holds a SharedMutex shared for its whole life.
class GATE_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) GATE_ACQUIRE_SHARED(mu) : lock_(mu.mu_) {}
  ~ReaderLock() GATE_RELEASE() {}
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

}  // namespace gate
