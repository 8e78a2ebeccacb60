/*
 * A first-come lock for coroutines: a waiter suspends on a timer instead of blocking its thread.
 * release hands ownership straight to the oldest live waiter and wakes it by cancelling that
 * timer. mutex_ guards the flags and the queue and is never held across an await.
 */
#include "base/async_lock.hpp"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace kv::client::runtime {

Task<AsyncLock::Guard> AsyncLock::acquire() {
  auto ex = co_await asio::this_coro::executor;
  Ticket ticket{this, nullptr};
  {
    kv::MutexLock lock(mutex_);
    if (!held_) {
      held_ = true;
      co_return Guard(this);
    }
    ticket.waiter = std::make_shared<Waiter>(ex);
    waiters_.push_back(ticket.waiter);
  }
  asio::error_code ec;
  co_await ticket.waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  {
    kv::MutexLock lock(mutex_);
    // The timer's error code cannot tell a grant from another cancellation, so the flag decides.
    if (!ticket.waiter->granted) throw asio::system_error(asio::error::operation_aborted);
  }
  ticket.waiter.reset();  // the guard owns the lock from here
  co_return Guard(this);
}

std::optional<AsyncLock::Guard> AsyncLock::try_acquire() {
  kv::MutexLock lock(mutex_);
  if (held_) return std::nullopt;
  held_ = true;
  return Guard(this);
}

void AsyncLock::abandon(Waiter& waiter) {
  {
    kv::MutexLock lock(mutex_);
    waiter.abandoned = true;
    // If the grant came before the waiter gave up, the lock is already its own and must be passed
    // on, or it would stay held for good.
    if (!waiter.granted) return;
  }
  release();
}

void AsyncLock::release() {
  kv::MutexLock lock(mutex_);
  while (!waiters_.empty()) {
    auto next = waiters_.front();
    waiters_.pop_front();
    if (next->abandoned) continue;
    next->granted = true;
    // held_ stays true during the handover, so try_acquire cannot slip in ahead. The captured
    // pointer keeps the waiter alive until the posted cancel has run.
    asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
    return;
  }
  held_ = false;
}

}  // namespace kv::client::runtime
