// Detached threads for the worker's long-lived and per-connection work. A thread that cannot be
// created ends the process with status 1; an exception never leaves the thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kv/error.hpp"
#include "kv/thread_annotations.hpp"

namespace kv::helper {

// Ends the process with status 1 and "proxy helper failed: failed to spawn thread".
[[noreturn]] void thread_creation_failed();

// Ends the process with `status` once its orderly shutdown is done, while detached threads may
// still run: standard output and error are flushed, and no static destructor or exit handler
// (the crypto library's clean-up among them) runs under those threads.
[[noreturn]] void end_process(int status);

// Starts `work` on a detached thread. When the thread cannot be created, `work` is destroyed
// without running and the reason is returned.
kv::Result<void> try_spawn_detached(std::move_only_function<void()> work);

// As try_spawn_detached, but a thread that cannot be created ends the process.
template <class F>
void spawn_detached(F&& work) {
  if (!try_spawn_detached(std::move_only_function<void()>(std::forward<F>(work)))) thread_creation_failed();
}

// Runs each piece of work on a thread of its own, as try_spawn_detached does, but a thread whose
// work is done waits up to `keep` for the next piece before it ends. A burst of connections then
// costs a wake-up of a waiting thread each rather than a thread's creation and end: a new thread
// waits for its first turn behind everything else on a busy machine, and its stack must be mapped
// afresh. As many threads run as pieces run at once; idle ones end after `keep` without work. The
// thread that went idle last takes the next piece: its stack is warm, and the threads a burst left
// waiting are not kept alive by the lighter load that follows, so they end after `keep`.
// Thread-safe. Make it with std::make_shared; its threads hold it.
class ThreadCache : public std::enable_shared_from_this<ThreadCache> {
 public:
  explicit ThreadCache(std::chrono::milliseconds keep) : keep_(keep) {}
  // Hands `work` to a waiting thread or starts one; when none can be started, `work` is
  // destroyed without running and the reason is returned.
  kv::Result<void> run(std::move_only_function<void()> work) KV_EXCLUDES(mutex_);
  std::size_t idle() const KV_EXCLUDES(mutex_);

 private:
  // An idle thread: woken on its own with the piece handed to it. Shared with `run`, which may
  // still be waking it when the thread has taken the piece and gone on. `work` is touched only
  // under the cache's `mutex_`.
  struct Waiter {
    std::condition_variable wake;
    std::move_only_function<void()> work;
  };

  void serve(std::move_only_function<void()> work) KV_EXCLUDES(mutex_);

  const std::chrono::milliseconds keep_;
  mutable kv::Mutex mutex_;
  std::vector<std::shared_ptr<Waiter>> idle_ KV_GUARDED_BY(mutex_);  // the last to go idle at the back
};

// Counts the connections a socket serves at once, up to a limit: each holds a slot until the last
// copy of it goes, on whichever thread that is. Make it with std::make_shared.
class ConnectionSlots : public std::enable_shared_from_this<ConnectionSlots> {
 public:
  explicit ConnectionSlots(std::size_t limit) : limit_(limit) {}
  // A slot, or nothing when all are taken.
  std::optional<std::shared_ptr<void>> take() {
    if (open_.fetch_add(1) >= limit_) {
      open_.fetch_sub(1);
      return std::nullopt;
    }
    return std::shared_ptr<void>(nullptr, [self = shared_from_this()](void*) { self->open_.fetch_sub(1); });
  }
  std::size_t limit() const { return limit_; }
  std::size_t open() const { return open_.load(); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> open_{0};
};

}  // namespace kv::helper
