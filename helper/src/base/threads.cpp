#include "base/threads.hpp"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <system_error>
#include <thread>

namespace kv::helper {

kv::Result<void> try_spawn_detached(std::move_only_function<void()> work) {
  try {
    std::thread([work = std::move(work)]() mutable noexcept {
      try {
        work();
      } catch (...) {
      }
    }).detach();
    return {};
  } catch (const std::system_error& error) {
    return kv::fail(error.what());
  } catch (const std::bad_alloc& error) {
    return kv::fail(error.what());
  }
}

kv::Result<void> ThreadCache::run(std::move_only_function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    // Every queued piece has a waiting thread of its own to take it.
    if (idle_ > queue_.size()) {
      queue_.push_back(std::move(work));
      ready_.notify_one();
      return {};
    }
  }
  return try_spawn_detached(
      [self = shared_from_this(), work = std::move(work)]() mutable { self->serve(std::move(work)); });
}

std::size_t ThreadCache::idle() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

void ThreadCache::serve(std::move_only_function<void()> work) {
  for (;;) {
    try {
      work();
    } catch (...) {
    }
    work = nullptr;  // what the work holds (a connection's slot) is let go before the wait
    std::unique_lock lock(mutex_);
    ++idle_;
    const bool more = ready_.wait_for(lock, keep_, [this] { return !queue_.empty(); });
    --idle_;
    if (!more) return;
    work = std::move(queue_.front());
    queue_.pop_front();
  }
}

void end_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

void thread_creation_failed() {
  std::fprintf(stderr, "proxy helper failed: failed to spawn thread\n");
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace kv::helper
