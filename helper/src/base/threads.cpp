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
  kv::MutexLock lock(mutex_);
  if (!idle_.empty()) {
    std::shared_ptr<Waiter> waiter = std::move(idle_.back());
    idle_.pop_back();
    waiter->work = std::move(work);
    // Woken after the lock is let go, the thread takes the piece at once instead of waking only
    // to wait for this lock.
    lock.unlock();
    waiter->wake.notify_one();
    return {};
  }
  lock.unlock();
  return try_spawn_detached(
      [self = shared_from_this(), work = std::move(work)]() mutable { self->serve(std::move(work)); });
}

std::size_t ThreadCache::idle() const {
  kv::MutexLock lock(mutex_);
  return idle_.size();
}

void ThreadCache::serve(std::move_only_function<void()> work) {
  auto me = std::make_shared<Waiter>();
  for (;;) {
    try {
      work();
    } catch (...) {
    }
    work = nullptr;  // what the work holds (a connection's slot) is let go before the wait
    kv::MutexLock lock(mutex_);
    idle_.push_back(me);
    if (!lock.wait_for(me->wake, keep_, [&] { return me->work != nullptr; })) {
      // Not handed a piece (a thread that is, is off the list): leave the list and end.
      std::erase(idle_, me);
      return;
    }
    work = std::move(me->work);
    me->work = nullptr;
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
