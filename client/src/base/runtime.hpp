// The desktop application's asynchronous runtime: one event thread running C++20 coroutines
// (standalone Asio), a pool of threads for blocking work, time-outs that cancel the operation they
// limit, and an asynchronous runner of outside programs whose child is killed when the operation
// waiting for it is cancelled or dropped.
//
// Coroutines run on the one event thread, so state touched only from coroutines needs no lock.
// Cancellation follows Asio: a cancelled operation ends its coroutine with asio::system_error
// (operation_aborted); with_timeout turns that into an empty result. No exception leaves a task
// started with Runtime::spawn or block_on.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "kv/process.hpp"

namespace kv::client::runtime {

template <class T = void>
using Task = asio::awaitable<T>;

using Duration = std::chrono::steady_clock::duration;

class Runtime {
 public:
  // Starts the event thread and the blocking pool. Ignores SIGPIPE for the process (children get
  // it back), so a write to a closed pipe or socket is an error value, not the end of the program.
  explicit Runtime(std::size_t blocking_threads = 4);
  // Stops the event loop, waits for running blocking jobs, then drops every suspended coroutine
  // (which kills the children they were waiting for).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return pool_; }

  // Starts an endless or fire-and-forget task on the event thread.
  void spawn(Task<void> task) { asio::co_spawn(io_, std::move(task), asio::detached); }

  // Runs a task on the event thread and waits for it from another thread (never from the event
  // thread itself). Empty when the task ended by cancellation or the runtime stopped first.
  template <class T>
  std::optional<T> block_on(Task<T> task);
  bool block_on(Task<void> task);

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  asio::thread_pool pool_;  // declared last: destroyed (joined) before the event loop's state
};

// A value type standing for "no value" where a blocking job returns void.
template <class R>
using BlockingValue = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

namespace detail {
template <class V>
struct BlockingState {
  explicit BlockingState(const asio::any_io_executor& ex) : wake(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer wake;
  std::optional<V> value;
  bool finished = false;
};
}  // namespace detail

// Runs f() on the blocking pool and resumes the caller on its own executor with the result; empty
// when the job ended without a result (it threw). A cancelled caller stops waiting at once; the job
// itself runs to its end and its result is dropped.
template <class F, class R = std::invoke_result_t<F&>>
Task<std::optional<BlockingValue<R>>> spawn_blocking(asio::thread_pool& pool, F f) {
  using V = BlockingValue<R>;
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<detail::BlockingState<V>>(ex);
  asio::post(pool, [state, ex, f = std::move(f)]() mutable {
    std::optional<V> value;
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        value.emplace();
      } else {
        value.emplace(f());
      }
    } catch (...) {
    }
    asio::post(ex, [state, value = std::move(value)]() mutable {
      state->value = std::move(value);
      state->finished = true;
      state->wake.cancel();
    });
  });
  asio::error_code ec;
  co_await state->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!state->finished) throw asio::system_error(asio::error::operation_aborted);
  co_return std::move(state->value);
}

// spawn_blocking for a job that answers with a std::expected: its answer, or `failed` when the job
// ended without one.
template <class F, class R = std::invoke_result_t<F&>>
Task<R> run_blocking(asio::thread_pool& pool, F f, typename R::error_type failed) {
  auto answer = co_await spawn_blocking(pool, std::move(f));
  if (!answer) co_return R(std::unexpect, std::move(failed));
  co_return std::move(*answer);
}

Task<void> sleep_for(Duration duration);

// The task's result, or empty when the limit passed first; the task is then cancelled (and its
// children killed) before this returns.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> task, Duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The timer, cancelled when the task wins, reports that as an error code rather than by
  // throwing: an exception on every finished task would cost more than the task.
  asio::error_code cancelled;
  auto race = std::move(task) || timer.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
  auto first = co_await std::move(race);
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  if (cancelled) throw asio::system_error(cancelled);  // this wait itself was cancelled
  co_return std::nullopt;
}
// True when the task finished within the limit.
Task<bool> with_timeout(Task<void> task, Duration limit);

// A time limit for one operation that ends with an error when its own descriptors are closed (a
// socket exchange): `on_expiry` runs on the event thread once `limit` has passed, unless the
// Deadline was dropped first. Cheaper than with_timeout, which runs the operation as a task of its
// own beside a timer; here one timer is all. Made, dropped and expired on the event thread only.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& ex, Duration limit, std::function<void()> on_expiry);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  // True once `on_expiry` has run.
  bool expired() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// False once the event loop running `ex` has been stopped for good (the runtime is ending).
bool loop_running(const asio::any_io_executor& ex);

// A task started at once on `ex` beside its caller, which awaits the result later: the caller goes
// on with work of its own meanwhile (on one event thread, whenever the task waits). A Started
// dropped before its task ended cancels the task. Made, awaited and dropped on the event thread.
template <class T>
class Started {
 public:
  Started(const asio::any_io_executor& ex, Task<T> task);
  Started(Started&&) noexcept = default;
  Started& operator=(Started&&) = delete;
  Started(const Started&) = delete;
  ~Started();

  // The task's result; what it threw is thrown here. Awaited once. When this wait itself is
  // cancelled, the task is cancelled too.
  Task<T> result();

 private:
  struct State {
    explicit State(const asio::any_io_executor& ex) : wake(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer wake;
    asio::cancellation_signal cancel;
    std::optional<T> value;
    std::exception_ptr failure;
    bool finished = false;
  };
  std::shared_ptr<State> state_;
};

// Opens `socket` in non-blocking mode and starts its connection to `to` without waiting: no error
// when it is connected already, asio::error::in_progress while the connection is being made (a
// TCP connection; on this machine's loopback it is made before this returns),
// asio::error::would_block when a local listener's queue is full, else the error.
template <class Socket>
asio::error_code start_connect(Socket& socket, const typename Socket::endpoint_type& to) {
  asio::error_code ec;
  if (!socket.is_open()) socket.open(to.protocol(), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return ec;
  int done;
  do {
    done = ::connect(socket.native_handle(), to.data(), static_cast<socklen_t>(to.size()));
  } while (done != 0 && errno == EINTR);
  if (done == 0) return {};
  if (errno == EINPROGRESS) return asio::error::in_progress;
  if (errno == EAGAIN) return asio::error::would_block;
  return {errno, asio::system_category()};
}

// Writes all of `bytes` on a socket start_connect left connected or `connecting`. What the socket
// takes at once leaves before this first waits, so a peer on this machine has the request before
// the event loop runs anything else; the rest, and a connection still being made, are waited for.
// A connection that failed gives its error.
template <class Socket>
Task<asio::error_code> send_all(Socket& socket, std::string_view bytes, bool connecting) {
  asio::error_code ec;
  std::size_t sent = socket.write_some(asio::buffer(bytes), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec.clear();
    sent = 0;
    if (connecting) {
      co_await socket.async_wait(Socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
      int failure = 0;
      socklen_t size = sizeof failure;
      if (!ec && ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &failure, &size) != 0) failure = errno;
      if (!ec && failure != 0) ec.assign(failure, asio::system_category());
    }
  }
  if (!ec && sent < bytes.size())
    co_await asio::async_write(socket, asio::buffer(bytes.substr(sent)), asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// Reads what the peer sends on a socket after it was sent a request (send_all), until the peer
// closes or `limit` bytes have come, appending it to `into`. No error for a peer that closed; the
// error of a failed read otherwise, with what came before it in `into`.
template <class Socket>
Task<asio::error_code> receive_until_closed(Socket& socket, std::string& into, std::size_t limit) {
  // The peer answers only after reading the request: wait until the socket is readable rather
  // than try a read that cannot succeed yet (a system call the event thread does not need). Then,
  // on a socket in non-blocking mode (start_connect leaves it so), take what has come without a
  // turn of the event loop for each piece (the answer and the peer's close usually come
  // together), and wait again only when nothing more is there yet.
  asio::error_code ec;
  co_await socket.async_wait(Socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  std::array<char, 8192> chunk;
  while (!ec && into.size() < limit) {
    const auto room = asio::buffer(chunk.data(), std::min(chunk.size(), limit - into.size()));
    std::size_t n = 0;
    if (socket.non_blocking()) {
      n = socket.read_some(room, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec.clear();
        co_await socket.async_wait(Socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
    } else {
      n = co_await socket.async_read_some(room, asio::redirect_error(asio::use_awaitable, ec));
    }
    into.append(chunk.data(), n);
  }
  if (ec == asio::error::eof) ec.clear();
  co_return ec;
}

// Runs a program as kv::process::run does (arguments, streams, input, output limits, umask,
// environment, process group, time-out) without blocking the event thread: the child is started on
// the blocking pool of the runtime the caller runs on (in place on a loop that has none). An error
// only when the child could not be started. When the awaiting operation is cancelled or dropped the child (its
// whole group when it leads one) is killed and reaped.
Task<kv::Result<kv::process::Outcome>> run_process(kv::process::Spec spec);

// ---------------------------------------------------------------------------------------------
template <class T>
std::optional<T> Runtime::block_on(Task<T> task) {
  auto promise = std::make_shared<std::promise<std::optional<T>>>();
  auto future = promise->get_future();
  asio::co_spawn(io_, std::move(task), [promise](std::exception_ptr failure, T value) {
    if (failure)
      promise->set_value(std::nullopt);
    else
      promise->set_value(std::move(value));
  });
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // the runtime dropped the task unfinished
  }
}

template <class T>
Started<T>::Started(const asio::any_io_executor& ex, Task<T> task) : state_(std::make_shared<State>(ex)) {
  asio::co_spawn(
      ex, std::move(task),
      asio::bind_cancellation_slot(state_->cancel.slot(), [state = state_](std::exception_ptr failure, T value) {
        if (failure)
          state->failure = std::move(failure);
        else
          state->value.emplace(std::move(value));
        state->finished = true;
        state->wake.cancel();
      }));
}

template <class T>
Started<T>::~Started() {
  // A loop that was stopped for good drops its suspended coroutines in an order of its own: the
  // task may be gone already, and with it what its cancellation would reach.
  if (state_ && !state_->finished && loop_running(state_->wake.get_executor()))
    state_->cancel.emit(asio::cancellation_type::all);
}

template <class T>
Task<T> Started<T>::result() {
  std::shared_ptr<State> state = state_;
  if (!state->finished) {
    asio::error_code ec;
    co_await state->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!state->finished) {
      state->cancel.emit(asio::cancellation_type::all);
      throw asio::system_error(asio::error::operation_aborted);
    }
  }
  if (state->failure) std::rethrow_exception(state->failure);
  co_return std::move(*state->value);
}

}  // namespace kv::client::runtime
