// Lock annotations for clang's thread-safety analysis (-Wthread-safety), and
// the mutex types that carry them. With g++ the annotations expand to nothing.
//
// Every lock of the plug-in is a brox::Mutex (or RecursiveMutex) and every
// field it guards says so with GUARDED_BY; a function that must be called
// with a lock held says REQUIRES, one that takes it says EXCLUDES.
#pragma once

#include <mutex>

#if defined(__clang__)
#define BROX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BROX_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) BROX_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY BROX_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) BROX_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) BROX_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) BROX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) BROX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) BROX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) BROX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) BROX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) BROX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) BROX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) BROX_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) BROX_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS BROX_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace brox {

// std::mutex with the capability attribute. Satisfies BasicLockable, so
// std::condition_variable_any can wait on it.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  // The wrapped mutex, for std::condition_variable (wait with the lock held).
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

// A mutex for sections of a few instructions (the heap's list links): a
// caller that finds it taken tries again for a moment before it sleeps, since
// the holder lets go far sooner than a sleep and a wake-up take.
class CAPABILITY("mutex") BriefMutex {
 public:
  void lock() ACQUIRE() {
    for (int i = 0; i < kTries; ++i) {
      if (mutex_.try_lock()) return;
      __builtin_ia32_pause();
    }
    mutex_.lock();
  }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  static constexpr int kTries = 100;
  std::mutex mutex_;
};

// std::recursive_mutex with the capability attribute.
class CAPABILITY("mutex") RecursiveMutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  std::recursive_mutex mutex_;
};

// Holds `mutex` for its scope.
template <typename M>
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(M& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  M& mutex_;
};

}  // namespace brox
