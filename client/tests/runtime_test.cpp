#include "base/runtime.hpp"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

#include "process_watch.hpp"

namespace kv::client::runtime {
namespace {

using namespace std::chrono_literals;
using kv::process::Spec;
using kv::process::Stream;
using kv::testing::not_running;
using kv::testing::reaped;
using kv::testing::TempDir;
using kv::testing::wait_for_pid;

Spec shell(const std::string& script) {
  Spec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", script};
  return spec;
}

Task<int> answer() { co_return 42; }

TEST(Runtime, BlockingJobsRunOnThePoolAndResumeOnTheEventThread) {
  Runtime rt(2);
  auto task = [](asio::thread_pool& pool) -> Task<std::array<std::thread::id, 3>> {
    auto before = std::this_thread::get_id();
    auto job = co_await spawn_blocking(pool, [] { return std::this_thread::get_id(); });
    co_return std::array<std::thread::id, 3>{before, job.value(), std::this_thread::get_id()};
  };
  auto ids = rt.block_on(task(rt.blocking_pool()));
  ASSERT_TRUE(ids);
  EXPECT_EQ((*ids)[0], (*ids)[2]);
  EXPECT_NE((*ids)[0], (*ids)[1]);
  EXPECT_NE((*ids)[1], std::this_thread::get_id());
}

TEST(Runtime, ABlockingJobThatEndsWithoutAResultIsEmpty) {
  Runtime rt;
  auto thrown = rt.block_on(spawn_blocking(rt.blocking_pool(), []() -> int { throw std::runtime_error("x"); }));
  ASSERT_TRUE(thrown);
  EXPECT_FALSE(*thrown);
  auto done = rt.block_on(spawn_blocking(rt.blocking_pool(), [] {}));
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
}

TEST(Runtime, TimeOutsReturnTheResultOrNothing) {
  Runtime rt;
  EXPECT_EQ(rt.block_on(with_timeout(answer(), 5s)), std::optional<std::optional<int>>(42));
  auto started = std::chrono::steady_clock::now();
  auto late = rt.block_on(with_timeout(sleep_for(10s), 50ms));
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// A time-out inside an operation that is itself cut off by an outer one is not a time-out of its
// own: the operation ends there, and what it would do after its own time-out never runs.
TEST(Runtime, AnInnerTimeOutCutOffFromOutsideEndsItsOperation) {
  Runtime rt;
  auto went_on = std::make_shared<std::atomic<bool>>(false);
  // Waits 10 s at most `limit`, then notes that it went on and says whether the wait finished.
  auto inner = [](std::shared_ptr<std::atomic<bool>> flag, std::chrono::milliseconds limit) -> Task<bool> {
    auto waited = co_await with_timeout(sleep_for(10s), limit);
    flag->store(true);
    co_return waited;
  };
  auto started = std::chrono::steady_clock::now();
  auto cut_off = rt.block_on(with_timeout(inner(went_on, 5000ms), 50ms));
  ASSERT_TRUE(cut_off);
  EXPECT_FALSE(*cut_off);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_FALSE(went_on->load());
  // Its own time-out passing first lets the operation go on.
  EXPECT_EQ(rt.block_on(with_timeout(inner(went_on, 20ms), 5000ms)), std::optional<std::optional<bool>>(false));
  EXPECT_TRUE(went_on->load());
}

// A started task runs at once, beside its caller, and its result comes when the caller asks.
TEST(Runtime, AStartedTaskRunsBesideItsCaller) {
  Runtime rt;
  using Steps = std::vector<std::string>;
  auto child = [](std::shared_ptr<Steps> steps) -> Task<int> {
    steps->push_back("task started");
    co_await sleep_for(20ms);
    steps->push_back("task ended");
    co_return 7;
  };
  auto caller = [child](std::shared_ptr<Steps> steps) -> Task<int> {
    Started<int> started(co_await asio::this_coro::executor, child(steps));
    steps->push_back("caller went on");
    co_return co_await started.result();
  };
  auto steps = std::make_shared<Steps>();
  EXPECT_EQ(rt.block_on(caller(steps)), 7);
  EXPECT_EQ(*steps, (Steps{"task started", "caller went on", "task ended"}));

  // What the task threw is thrown where its result is asked for.
  auto thrower = []() -> Task<int> {
    co_await sleep_for(1ms);
    throw std::runtime_error("refused");
  };
  auto asking = [thrower]() -> Task<std::string> {
    Started<int> started(co_await asio::this_coro::executor, thrower());
    try {
      co_await started.result();
    } catch (const std::runtime_error& failure) {
      co_return failure.what();
    }
    co_return "no failure";
  };
  EXPECT_EQ(rt.block_on(asking()), std::optional<std::string>("refused"));
}

// A started task whose caller stops waiting for it (drops it, or is itself cut off) is cancelled:
// it ends at once and does nothing after its wait.
TEST(Runtime, AStartedTaskEndsWithItsCaller) {
  struct Flags {
    std::atomic<bool> went_on{false};
    std::atomic<bool> ended{false};
  };
  auto child = [](std::shared_ptr<Flags> flags) -> Task<bool> {
    struct Ending {
      Flags& flags;
      ~Ending() { flags.ended = true; }
    } ending{*flags};
    co_await sleep_for(10s);
    flags->went_on = true;
    co_return true;
  };
  auto dropping = [child](std::shared_ptr<Flags> flags) -> Task<void> {
    { Started<bool> started(co_await asio::this_coro::executor, child(flags)); }
    co_await sleep_for(1ms);
  };
  auto awaiting = [child](std::shared_ptr<Flags> flags) -> Task<void> {
    Started<bool> started(co_await asio::this_coro::executor, child(flags));
    co_await started.result();
  };
  for (bool dropped : {true, false}) {
    SCOPED_TRACE(dropped ? "dropped" : "its caller cut off");
    Runtime rt;
    auto flags = std::make_shared<Flags>();
    const auto began = std::chrono::steady_clock::now();
    if (dropped)
      EXPECT_TRUE(rt.block_on(dropping(flags)));
    else
      EXPECT_EQ(rt.block_on(with_timeout(awaiting(flags), 20ms)), std::optional<bool>(false));
    EXPECT_TRUE(kv::testing::eventually([&] { return flags->ended.load(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_FALSE(flags->went_on.load());
  }
}

// The program ends its runtime while a status record still waits on its helper exchange: the loop's
// teardown drops both coroutines in an order of its own, the socket's before the caller's, so the
// caller's Started must not cancel a task that is gone already.
TEST(Runtime, EndingWhileAStartedTaskWaitsOnASocketLeavesNothingBehind) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  auto reader = [](int fd, std::shared_ptr<std::promise<void>> waiting) -> Task<int> {
    asio::local::stream_protocol::socket socket(co_await asio::this_coro::executor, asio::local::stream_protocol(), fd);
    char byte;
    waiting->set_value();
    co_await socket.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);
    co_return byte;
  };
  auto caller = [reader](int fd, std::shared_ptr<std::promise<void>> waiting) -> Task<void> {
    Started<int> started(co_await asio::this_coro::executor, reader(fd, std::move(waiting)));
    co_await started.result();
  };
  {
    Runtime rt(1);
    auto waiting = std::make_shared<std::promise<void>>();
    auto read_under_way = waiting->get_future();
    rt.spawn(caller(pair[0], waiting));
    ASSERT_EQ(read_under_way.wait_for(5s), std::future_status::ready);
  }  // under AddressSanitizer a cancellation sent into the dropped reader is a use after free
  char byte = 0;
  EXPECT_EQ(::read(pair[1], &byte, 1), 0);  // the reader's end was closed with its coroutine
  ::close(pair[1]);
}

// A deadline acts only when its limit passes before it is dropped, and then cuts the operation off.
TEST(Runtime, ADeadlineActsOnlyWhenItsLimitPassesFirst) {
  struct Case {
    const char* name;
    std::chrono::milliseconds limit;
    std::chrono::milliseconds operation;
    bool expired;
  };
  // The operation is a timer wait; the deadline's action cancels it. After the operation the
  // deadline is dropped and the caller waits past the limit, so a late action would be seen.
  auto run = [](Case c, std::shared_ptr<std::atomic<int>> actions) -> Task<std::pair<bool, bool>> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer operation(ex, c.operation);
    bool expired = false;
    {
      Deadline deadline(ex, c.limit, [&operation, actions] {
        ++*actions;
        operation.cancel();
      });
      asio::error_code ec;
      co_await operation.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      expired = deadline.expired();
    }
    const bool cut_off = std::chrono::steady_clock::now() < operation.expiry();
    co_await sleep_for(c.limit * 2);
    co_return std::pair{expired, cut_off};
  };
  Runtime rt;
  for (const Case& c : {Case{"limit first", 20ms, 10s, true}, Case{"operation first", 60ms, 5ms, false}}) {
    SCOPED_TRACE(c.name);
    auto actions = std::make_shared<std::atomic<int>>(0);
    auto outcome = rt.block_on(run(c, actions));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->first, c.expired);
    EXPECT_EQ(outcome->second, c.expired);
    EXPECT_EQ(actions->load(), c.expired ? 1 : 0);
  }
}

// The reply reader of the socket exchanges: everything until the peer closes, never more than the
// limit, and no wait for a close once the limit has come.
TEST(Runtime, AReplyIsReadUntilThePeerClosesOrTheLimit) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // written by the peer with a pause between them
    std::size_t limit;
    std::string read;
  };
  using Local = asio::local::stream_protocol::socket;
  Runtime rt;
  for (const Case& c :
       {Case{"nothing", {}, 16, ""}, Case{"one piece", {"status"}, 16, "status"},
        Case{"pieces apart", {"st", "at", "us"}, 16, "status"}, Case{"exactly the limit", {"status"}, 6, "status"},
        Case{"past the limit, peer still open", {"sta", "tus!"}, 4, "stat"}}) {
    SCOPED_TRACE(c.name);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    std::promise<void> read_done;
    std::thread peer([&c, fd = pair[1], done = read_done.get_future()] {
      for (const std::string& piece : c.pieces) {
        std::this_thread::sleep_for(20ms);
        (void)::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      }
      // A reply past the limit is not followed by a close until the reader has returned.
      std::size_t sent = 0;
      for (const std::string& piece : c.pieces) sent += piece.size();
      if (sent > c.limit) done.wait_for(5s);
      ::close(fd);
    });
    auto reading = [&c, fd = pair[0]]() -> Task<std::pair<std::string, asio::error_code>> {
      Local socket(co_await asio::this_coro::executor, asio::local::stream_protocol(), fd);
      std::string into;
      auto received = receive_until_closed(socket, into, c.limit);
      auto ec = co_await std::move(received);
      co_return std::pair{into, ec};
    };
    auto outcome = rt.block_on(with_timeout(reading(), 3s));
    read_done.set_value();
    peer.join();
    ASSERT_TRUE(outcome && *outcome) << "the reader waited for a close past the limit";
    EXPECT_EQ((*outcome)->first, c.read);
    EXPECT_FALSE((*outcome)->second) << (*outcome)->second.message();
  }
}

TEST(Runtime, AnAbandonedBlockingJobDoesNotHoldItsCaller) {
  Runtime rt;
  // The job runs until the test lets it go, which happens only after the caller has its answer:
  // a caller that waited for the job would see it finished (after its own bound) instead.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto result = rt.block_on(with_timeout(spawn_blocking(rt.blocking_pool(),
                                                        [release, finished] {
                                                          kv::testing::eventually([&] { return release->load(); });
                                                          finished->store(true);
                                                          return 1;
                                                        }),
                                         20ms));
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_FALSE(finished->load());
  release->store(true);
  EXPECT_TRUE(kv::testing::eventually([&] { return finished->load(); }));
}

struct RunCase {
  std::string name;
  Spec spec;
  std::optional<int> exit_code;
  std::optional<int> signal;
  std::string out;
  std::string err;
  bool out_exceeded = false;
  bool timed_out = false;
  friend void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }
};

class RunProcess : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunProcess, ReportsWhatTheChildDid) {
  const auto& c = GetParam();
  Runtime rt;
  auto ran = rt.block_on(run_process(c.spec));
  ASSERT_TRUE(ran && *ran);
  const auto& outcome = **ran;
  EXPECT_EQ(outcome.exit_code, c.exit_code);
  EXPECT_EQ(outcome.signal, c.signal);
  EXPECT_EQ(outcome.out, c.out);
  EXPECT_EQ(outcome.err, c.err);
  EXPECT_EQ(outcome.out_exceeded, c.out_exceeded);
  EXPECT_EQ(outcome.timed_out, c.timed_out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunProcess,
    ::testing::Values(RunCase{"BothStreamsAndStatus", shell("printf out; printf err >&2; exit 3"), 3, std::nullopt,
                              "out", "err"},
                      RunCase{"EndedBySignal", shell("kill -TERM $$"), std::nullopt, SIGTERM, "", ""},
                      RunCase{"Input",
                              [] {
                                Spec s = shell("cat");
                                s.in = Stream::Pipe;
                                s.input = "hello";
                                return s;
                              }(),
                              0, std::nullopt, "hello", ""},
                      RunCase{"InputNotRead",
                              [] {
                                Spec s = shell("exit 0");
                                s.in = Stream::Pipe;
                                s.input = std::string(1 << 20, 'i');
                                return s;
                              }(),
                              0, std::nullopt, "", ""},
                      RunCase{"OutputLimit",
                              [] {
                                Spec s = shell("printf 123456789");
                                s.output_limit = 4;
                                return s;
                              }(),
                              0, std::nullopt, "1234", "", true},
                      RunCase{"Environment",
                              [] {
                                Spec s = shell("printf \"$KV_TEST_VALUE\"");
                                s.environment = {{"KV_TEST_VALUE", "set"}};
                                return s;
                              }(),
                              0, std::nullopt, "set", ""},
                      RunCase{"Umask",
                              [] {
                                Spec s = shell("umask");
                                s.umask = 077;
                                return s;
                              }(),
                              0, std::nullopt, "0077\n", ""},
                      RunCase{"TimeOutKills",
                              [] {
                                Spec s = shell("exec sleep 30");
                                s.timeout = 100ms;
                                return s;
                              }(),
                              std::nullopt, SIGKILL, "", "", false, true},
                      RunCase{"TimeOutAsksFirstWithAGrace",
                              [] {
                                Spec s = shell("trap 'kill $!; printf asked; exit 7' TERM; sleep 30 & wait");
                                s.timeout = 100ms;
                                s.terminate_grace = 5s;
                                return s;
                              }(),
                              7, std::nullopt, "asked", "", false, true},
                      RunCase{"TimeOutKillsWhenTheGraceHasPassed",
                              [] {
                                Spec s = shell("trap '' TERM; exec sleep 30");
                                s.timeout = 100ms;
                                s.terminate_grace = 200ms;
                                return s;
                              }(),
                              std::nullopt, SIGKILL, "", "", false, true}),
    [](const auto& info) { return info.param.name; });

TEST(RunProcessLarge, ReadsBothStreamsConcurrently) {
  Runtime rt;
  auto ran = rt.block_on(run_process(shell("head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2")));
  ASSERT_TRUE(ran && *ran);
  EXPECT_EQ((*ran)->out.size(), 1048576u);
  EXPECT_EQ((*ran)->err.size(), 1048576u);
}

TEST(RunProcessStart, AMissingProgramIsAnError) {
  Runtime rt;
  Spec spec;
  spec.program = "/nonexistent/kv-program";
  auto ran = rt.block_on(run_process(spec));
  ASSERT_TRUE(ran);
  ASSERT_FALSE(*ran);
  EXPECT_NE(ran->error().message.find("os error 2"), std::string::npos) << ran->error().message;
}

// Starts the run, waits until its script has written a pid, cancels the run and returns the pid.
std::optional<pid_t> cancel_once_started(Runtime& rt, Spec spec, const std::filesystem::path& pid_file) {
  asio::cancellation_signal cancel;
  std::promise<void> finished;
  asio::co_spawn(rt.executor(), run_process(std::move(spec)),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, auto) { finished.set_value(); }));
  auto pid = wait_for_pid(pid_file);
  asio::post(rt.executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  finished.get_future().wait();
  return pid;
}

TEST(RunProcessAbandoned, ACancelledRunKillsAndReapsItsChild) {
  TempDir dir;
  Runtime rt;
  auto pid = cancel_once_started(rt, shell("echo $$ > '" + (dir / "pid").string() + "'; exec sleep 30"), dir / "pid");
  ASSERT_TRUE(pid);
  EXPECT_TRUE(reaped(*pid));
}

TEST(RunProcessAbandoned, ACancelledRunKillsTheWholeGroupItLeads) {
  TempDir dir;
  Runtime rt;
  Spec spec = shell("sleep 30 & echo $! > '" + (dir / "pid").string() + "'; wait");
  spec.own_process_group = true;
  auto grandchild = cancel_once_started(rt, spec, dir / "pid");
  ASSERT_TRUE(grandchild);
  EXPECT_TRUE(not_running(*grandchild));
}

TEST(RunProcessAbandoned, ATimedOutWaitKillsTheChild) {
  TempDir dir;
  Runtime rt;
  auto result =
      rt.block_on(with_timeout(run_process(shell("echo $$ > '" + (dir / "pid").string() + "'; exec sleep 30")), 1s));
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  auto pid = wait_for_pid(dir / "pid");
  ASSERT_TRUE(pid);
  EXPECT_TRUE(reaped(*pid));
}

// True when this process has no child left, running or unreaped.
bool no_child_left() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// Starting a child waits until it has executed its program, so the start runs on the blocking
// pool, never on the event thread. A run cancelled while its start still waits there gets the
// child killed and reaped as soon as the start has made it.
TEST(RunProcessAbandoned, ARunCancelledBeforeItsChildStartedLeavesNoChild) {
  Runtime rt(1);
  std::promise<void> release;
  asio::post(rt.blocking_pool(), [held = release.get_future().share()] { held.wait(); });
  Spec spec;
  spec.program = "/bin/sleep";
  spec.args = {"30"};
  asio::cancellation_signal cancel;
  std::promise<void> finished;
  asio::co_spawn(rt.executor(), run_process(std::move(spec)),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, auto) { finished.set_value(); }));
  // Queued behind the run's first steps on the one event thread: the start is waiting by then.
  asio::post(rt.executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  finished.get_future().wait();

  release.set_value();
  // The start has run and handed its child back once a later pool job and then a later event
  // thread job have run.
  std::promise<void> pool_done, loop_done;
  asio::post(rt.blocking_pool(), [&] { pool_done.set_value(); });
  pool_done.get_future().wait();
  asio::post(rt.executor(), [&] { loop_done.set_value(); });
  loop_done.get_future().wait();
  EXPECT_TRUE(no_child_left());
}

TEST(RunProcessAbandoned, StoppingTheRuntimeKillsChildrenStillAwaited) {
  TempDir dir;
  auto rt = std::make_unique<Runtime>();
  rt->spawn([](std::string script) -> Task<void> {
    co_await run_process(shell(script));
  }("echo $$ > '" + (dir / "pid").string() + "'; exec sleep 30"));
  auto pid = wait_for_pid(dir / "pid");
  ASSERT_TRUE(pid);
  rt.reset();
  EXPECT_TRUE(reaped(*pid));
}

}  // namespace
}  // namespace kv::client::runtime
