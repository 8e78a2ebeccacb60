// An asynchronous lock of the desktop application's runtime: it carries no data and may be held
// across waits. Waiters queue in order and are woken one at a time on their own executors; a
// waiter that goes away before its turn (cancelled, or its coroutine dropped with the runtime) is
// skipped, and one that goes away after its turn came passes the lock on, so the lock is never
// lost. Thread-safe: any thread may acquire, try or release.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include "base/runtime.hpp"
#include "kv/thread_annotations.hpp"

namespace kv::client::runtime {

class AsyncLock {
 public:
  // Owns the lock until it is destroyed.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (lock_) lock_->release();
    }

   private:
    friend class AsyncLock;
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    AsyncLock* lock_;
  };

  AsyncLock() = default;
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  // Waits for the lock.
  Task<Guard> acquire();
  // The lock when it is free now; none when someone holds it.
  std::optional<Guard> try_acquire();

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    // Both under the lock's mutex_ (the analysis cannot name another object's mutex here).
    bool granted = false;
    bool abandoned = false;
  };

  // A queued waiter; when its coroutine ends without taking the lock it gives up its place.
  struct Ticket {
    AsyncLock* lock;
    std::shared_ptr<Waiter> waiter;
    ~Ticket() {
      if (waiter) lock->abandon(*waiter);
    }
  };

  void abandon(Waiter& waiter) KV_EXCLUDES(mutex_);
  void release() KV_EXCLUDES(mutex_);

  kv::Mutex mutex_;
  bool held_ KV_GUARDED_BY(mutex_) = false;
  std::deque<std::shared_ptr<Waiter>> waiters_ KV_GUARDED_BY(mutex_);
};

}  // namespace kv::client::runtime
