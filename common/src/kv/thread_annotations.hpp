// Lock annotations that clang's thread-safety analysis (-Wthread-safety) checks at compile time:
// which mutex guards a member, which functions need it held or take it themselves. They cost
// nothing at run time and mean nothing to other compilers. `kv::Mutex` and `kv::MutexLock` are
// std::mutex and std::unique_lock with the annotations the standard library lacks; use them for
// every lock that guards state, so the guard is written where the compiler reads it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#if defined(__clang__)
#define KV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KV_THREAD_ANNOTATION(x)
#endif

#define KV_CAPABILITY(name) KV_THREAD_ANNOTATION(capability(name))
#define KV_SCOPED_CAPABILITY KV_THREAD_ANNOTATION(scoped_lockable)
#define KV_GUARDED_BY(mutex) KV_THREAD_ANNOTATION(guarded_by(mutex))
#define KV_PT_GUARDED_BY(mutex) KV_THREAD_ANNOTATION(pt_guarded_by(mutex))
#define KV_ACQUIRED_BEFORE(...) KV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define KV_ACQUIRED_AFTER(...) KV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define KV_REQUIRES(...) KV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KV_ACQUIRE(...) KV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KV_RELEASE(...) KV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KV_TRY_ACQUIRE(...) KV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define KV_EXCLUDES(...) KV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define KV_ASSERT_HELD(mutex) KV_THREAD_ANNOTATION(assert_capability(mutex))
#define KV_RETURN_CAPABILITY(mutex) KV_THREAD_ANNOTATION(lock_returned(mutex))
#define KV_NO_THREAD_SAFETY_ANALYSIS KV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace kv {

class KV_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() KV_ACQUIRE() { mutex_.lock(); }
  void unlock() KV_RELEASE() { mutex_.unlock(); }
  bool try_lock() KV_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  // Tells the analysis the caller holds this mutex where it cannot see it (a callback run under it).
  void assert_held() const KV_ASSERT_HELD(this) {}

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex from construction to destruction; unlock() and lock() in between for a wait.
class KV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) KV_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() KV_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() KV_ACQUIRE() { lock_.lock(); }
  void unlock() KV_RELEASE() { lock_.unlock(); }

  // Waits on `condition` with the mutex released meanwhile and held again on return, as
  // std::condition_variable::wait does (the analysis sees the mutex held throughout).
  void wait(std::condition_variable& condition) { condition.wait(lock_); }
  template <class Predicate>
  void wait(std::condition_variable& condition, Predicate ready) {
    condition.wait(lock_, std::move(ready));
  }
  template <class Clock, class Duration>
  std::cv_status wait_until(std::condition_variable& condition,
                            const std::chrono::time_point<Clock, Duration>& deadline) {
    return condition.wait_until(lock_, deadline);
  }
  template <class Clock, class Duration, class Predicate>
  bool wait_until(std::condition_variable& condition, const std::chrono::time_point<Clock, Duration>& deadline,
                  Predicate ready) {
    return condition.wait_until(lock_, deadline, std::move(ready));
  }
  template <class Rep, class Period, class Predicate>
  bool wait_for(std::condition_variable& condition, const std::chrono::duration<Rep, Period>& timeout,
                Predicate ready) {
    return condition.wait_for(lock_, timeout, std::move(ready));
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace kv
