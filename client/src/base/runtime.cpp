#include "base/runtime.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

#include <asio/execution/context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/query.hpp>
#include <asio/write.hpp>

#include "kv/files.hpp"

namespace kv::client::runtime {

using asio::posix::stream_descriptor;
using kv::process::Outcome;

namespace {

// Tells the operations running on an event loop which blocking pool belongs to it.
class BlockingPoolOfLoop : public asio::execution_context::service {
 public:
  using key_type = BlockingPoolOfLoop;
  static inline asio::execution_context::id id;
  explicit BlockingPoolOfLoop(asio::execution_context& owner, asio::thread_pool* pool = nullptr)
      : asio::execution_context::service(owner), pool(pool) {}
  void shutdown() override {}
  asio::thread_pool* const pool;
};

// The pool of the runtime whose event loop runs `ex`; none for a loop without a runtime.
asio::thread_pool* blocking_pool_of(const asio::any_io_executor& ex) {
  auto& loop = asio::query(ex, asio::execution::context);
  if (!asio::has_service<BlockingPoolOfLoop>(loop)) return nullptr;
  return asio::use_service<BlockingPoolOfLoop>(loop).pool;
}

}  // namespace

Runtime::Runtime(std::size_t blocking_threads)
    : work_(asio::make_work_guard(io_)), pool_(blocking_threads == 0 ? 1 : blocking_threads) {
  std::signal(SIGPIPE, SIG_IGN);
  asio::make_service<BlockingPoolOfLoop>(io_, &pool_);
  thread_ = std::thread([this] {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (...) {
        // A handler threw: nothing of ours does; keep the loop alive for everyone else.
      }
    }
  });
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
  pool_.join();
}

bool Runtime::block_on(Task<void> task) {
  auto promise = std::make_shared<std::promise<bool>>();
  auto future = promise->get_future();
  asio::co_spawn(io_, std::move(task), [promise](std::exception_ptr failure) { promise->set_value(!failure); });
  try {
    return future.get();
  } catch (const std::future_error&) {
    return false;
  }
}

Task<void> sleep_for(Duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<bool> with_timeout(Task<void> task, Duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  asio::error_code cancelled;  // as in the template: a cancelled timer does not throw
  auto race = std::move(task) || timer.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
  auto first = co_await std::move(race);
  if (first.index() == 1 && cancelled) throw asio::system_error(cancelled);
  co_return first.index() == 0;
}

struct Deadline::State {
  State(const asio::any_io_executor& ex, Duration limit) : timer(ex, limit) {}
  asio::steady_timer timer;
  std::function<void()> on_expiry;
  bool expired = false;
};

Deadline::Deadline(const asio::any_io_executor& ex, Duration limit, std::function<void()> on_expiry)
    : state_(std::make_shared<State>(ex, limit)) {
  state_->on_expiry = std::move(on_expiry);
  state_->timer.async_wait([state = state_](const asio::error_code& ec) {
    if (ec || !state->on_expiry) return;
    state->expired = true;
    std::exchange(state->on_expiry, nullptr)();
  });
}

Deadline::~Deadline() {
  state_->on_expiry = nullptr;
  state_->timer.cancel();
}

bool Deadline::expired() const { return state_->expired; }

bool loop_running(const asio::any_io_executor& ex) {
  const auto* loop = ex.target<asio::io_context::executor_type>();
  return loop == nullptr || !loop->context().stopped();
}

namespace {

[[noreturn]] void throw_aborted() { throw asio::system_error(asio::error::operation_aborted); }

// Owns the started child until it has been reaped; a run that does not get that far (cancelled,
// dropped, or failed on the way) kills it and reaps it here, so no child outlives its operation.
struct ChildGuard {
  kv::process::Child child;
  bool whole_group = false;
  bool reaped = false;
  ~ChildGuard() {
    if (reaped) return;
    (void)child.kill(SIGKILL, whole_group);
    (void)child.wait();
  }
};

// A descriptor of our own for the event loop (the Child keeps and closes its original).
std::optional<stream_descriptor> watch(const asio::any_io_executor& ex, int fd) {
  if (fd < 0) return std::nullopt;
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::nullopt;
  return std::optional<stream_descriptor>(std::in_place, ex, copy);
}

Task<void> feed(std::optional<stream_descriptor>& in, const std::string& input) {
  if (!in) co_return;
  asio::error_code ec;
  co_await asio::async_write(*in, asio::buffer(input), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) throw_aborted();
  in->close(ec);  // end of input; a child that stopped reading early is not our failure
}

Task<void> drain(std::optional<stream_descriptor>& from, std::size_t limit, std::string& into, bool& exceeded) {
  if (!from) co_return;
  std::array<char, 16 * 1024> buffer;
  for (;;) {
    asio::error_code ec;
    std::size_t n = co_await from->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    std::size_t room = limit > into.size() ? limit - into.size() : 0;
    into.append(buffer.data(), std::min(n, room));
    if (n > room) exceeded = true;
    if (ec == asio::error::operation_aborted) throw_aborted();
    if (ec) co_return;  // end of stream (or a broken pipe: nothing more will come)
  }
}

Task<void> wait_exit(std::optional<stream_descriptor>& pidfd) {
  if (!pidfd) co_return;  // the reaping wait below blocks instead
  asio::error_code ec;
  co_await pidfd->async_wait(stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) throw_aborted();
}

struct Streams {
  std::optional<stream_descriptor> in, out, err, exited;
};

Task<void> collect(Streams& s, const kv::process::Spec& spec, Outcome& outcome) {
  using namespace asio::experimental::awaitable_operators;
  auto all = feed(s.in, spec.input) && drain(s.out, spec.output_limit, outcome.out, outcome.out_exceeded) &&
             drain(s.err, spec.output_limit, outcome.err, outcome.err_exceeded) && wait_exit(s.exited);
  co_await std::move(all);
}

// Ends the child once the limit has passed (asking first when the run is given a grace), then waits
// until the finished run cancels it.
Task<void> watchdog(ChildGuard& guard, const kv::process::Spec& spec, Outcome& outcome) {
  asio::steady_timer timer(co_await asio::this_coro::executor, *spec.timeout);
  co_await timer.async_wait(asio::use_awaitable);
  outcome.timed_out = true;
  if (spec.terminate_grace) {
    (void)guard.child.kill(SIGTERM, guard.whole_group);
    timer.expires_after(*spec.terminate_grace);
    co_await timer.async_wait(asio::use_awaitable);
  }
  (void)guard.child.kill(SIGKILL, guard.whole_group);
  timer.expires_at(asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

// Starts the child where a blocking step belongs: the start waits until the child has executed its
// program. A caller that stops waiting meanwhile still gets the child killed and reaped, by the
// guard that the finished start hands back.
Task<kv::Result<std::shared_ptr<ChildGuard>>> start_child(std::shared_ptr<const kv::process::Spec> spec) {
  auto start = [spec]() -> kv::Result<std::shared_ptr<ChildGuard>> {
    auto started = kv::process::spawn(*spec);
    if (!started) return std::unexpected(started.error());
    auto guard = std::make_shared<ChildGuard>();
    guard->child = std::move(*started);
    guard->whole_group = spec->own_process_group;
    return guard;
  };
  asio::thread_pool* pool = blocking_pool_of(co_await asio::this_coro::executor);
  if (!pool) co_return start();
  auto started = co_await spawn_blocking(*pool, std::move(start));
  if (!started) co_return kv::fail("the program could not be started");
  co_return std::move(*started);
}

}  // namespace

Task<kv::Result<Outcome>> run_process(kv::process::Spec spec_in) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  const auto shared_spec = std::make_shared<const kv::process::Spec>(std::move(spec_in));
  const kv::process::Spec& spec = *shared_spec;
  auto started = co_await start_child(shared_spec);
  if (!started) co_return std::unexpected(started.error());
  ChildGuard& guard = **started;

  Streams streams;
  streams.exited = watch(ex, guard.child.pidfd());
  if (spec.in == kv::process::Stream::Pipe) {
    streams.in = watch(ex, guard.child.stdin_fd());
    guard.child.close_stdin();
  }
  if (int fd = guard.child.release_stdout(); fd >= 0) streams.out.emplace(ex, fd);
  if (int fd = guard.child.release_stderr(); fd >= 0) streams.err.emplace(ex, fd);

  Outcome outcome;
  if (spec.timeout) {
    auto race = collect(streams, spec, outcome) || watchdog(guard, spec, outcome);
    co_await std::move(race);
  } else {
    co_await collect(streams, spec, outcome);
  }

  auto ended = guard.child.wait();
  guard.reaped = true;
  if (!ended) co_return std::unexpected(ended.error());
  outcome.exit_code = ended->exit_code;
  outcome.signal = ended->signal;
  co_return outcome;
}

}  // namespace kv::client::runtime
