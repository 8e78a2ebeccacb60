#include "worker/worker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/threads.hpp"
#include "kv/json.hpp"
#include "kv/process.hpp"
#include "root_guard.hpp"
#include "signed_fixture.hpp"
#include "test_support.hpp"
#include "unix_client.hpp"

namespace kv::helper {
namespace {

using namespace std::chrono_literals;
using kv::testing::exists_no_follow;
using kv::testing::lstat_of;
using kv::testing::read_file;
using kv::testing::TempDir;
using kv::testing::write_file;
namespace fs = std::filesystem;

using kv::testing::idle_worker_reply;
std::string status_request(const std::string& path) {
  return kv::testing::exchange_unix(path, R"({"action":"status"})");
}

TEST(PrepareSocketPath, ReplacesOnlyAnOldSocket) {
  TempDir dir;
  const std::string refused = "refusing to replace a non-socket helper path";
  kv::UniqueFd directory(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int d = directory.get();
  std::string path = dir / "helper.sock";

  EXPECT_TRUE(prepare_socket_path(d, "helper.sock"));  // nothing there

  {
    auto old = bind_listener(path);
    ASSERT_TRUE(old) << old.error().message;
  }
  EXPECT_TRUE(prepare_socket_path(d, "helper.sock"));
  EXPECT_FALSE(exists_no_follow(path));

  write_file(path, "keep");
  EXPECT_EQ(prepare_socket_path(d, "helper.sock").error().message, refused);
  EXPECT_EQ(read_file(path), "keep");
  fs::remove(path);

  fs::create_directory(path);
  EXPECT_EQ(prepare_socket_path(d, "helper.sock").error().message, refused);
  fs::remove(path);

  fs::create_symlink(dir / "nowhere", path);  // lookup follows links: nothing found
  EXPECT_TRUE(prepare_socket_path(d, "helper.sock"));
  EXPECT_TRUE(exists_no_follow(path));
}

TEST(BindListener, ListensWithoutBlocking) {
  TempDir dir;
  auto listener = bind_listener(dir / "helper.sock");
  ASSERT_TRUE(listener) << listener.error().message;
  EXPECT_EQ(::accept(listener->get(), nullptr, nullptr), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_FALSE(bind_listener(dir / "helper.sock"));  // in use
  EXPECT_FALSE(bind_listener(dir / std::string(120, 'x')));
}

// A listening socket in a fresh directory, with the logger and stop flag an accept loop needs.
class AcceptLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(listener) << listener.error().message; }

  TempDir dir;
  kv::Result<kv::UniqueFd> listener = bind_listener(dir / "helper.sock");
  RotatingLogger logger{dir / "helper.log", 1 << 20, 3};
  std::atomic<bool> stop{false};
};

TEST_F(AcceptLoopTest, ServesEachConnectionOnItsOwnThreadUntilStopped) {
  std::atomic<int> served{0};
  ConnectionHandler handler = [&served](kv::UniqueFd connection) {
    char byte = 0;
    if (::read(connection.get(), &byte, 1) == 1) (void)::write(connection.get(), &byte, 1);
    ++served;
  };
  std::thread loop([&] { accept_loop(listener->get(), stop, handler, logger); });

  // A connection that never sends does not hold up the next one.
  auto idle = kv::testing::connect_unix(dir / "helper.sock");
  auto client = kv::testing::connect_unix(dir / "helper.sock");
  ASSERT_TRUE(idle && client);
  ASSERT_EQ(::write(client.get(), "x", 1), 1);
  char reply = 0;
  EXPECT_EQ(::read(client.get(), &reply, 1), 1);
  EXPECT_EQ(reply, 'x');

  // The idle connection does not keep the loop from seeing the stop (it looks every 100 ms); the
  // bound leaves room for a loaded machine.
  auto asked = std::chrono::steady_clock::now();
  stop = true;
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  idle.reset();
  EXPECT_TRUE(kv::testing::eventually([&] { return served.load() == 2; }));
  EXPECT_EQ(served.load(), 2);
  EXPECT_FALSE(exists_no_follow(dir / "helper.log"));
}

TEST_F(AcceptLoopTest, ClientsQueuedTogetherAreServedSideBySide) {
  std::atomic<int> entered{0};
  std::atomic<bool> release{false};
  ConnectionHandler handler = [&](kv::UniqueFd connection) {
    ++entered;
    while (!release) std::this_thread::sleep_for(2ms);
    (void)::write(connection.get(), "y", 1);
  };
  // All wait in the listener's queue before the loop begins, so it finds them together.
  std::vector<kv::UniqueFd> clients;
  for (int k = 0; k < 4; ++k) clients.push_back(kv::testing::connect_unix(dir / "helper.sock"));
  std::thread loop([&] { accept_loop(listener->get(), stop, handler, logger); });

  EXPECT_TRUE(kv::testing::eventually([&] { return entered.load() == 4; })) << entered.load();
  release = true;
  for (auto& client : clients) EXPECT_EQ(kv::testing::read_to_end(client.get()), "y");
  stop = true;
  loop.join();
}

TEST(AcceptLoop, LogsAcceptErrorsAndCarriesOn) {
  TempDir dir;
  write_file(dir / "plain", "");
  kv::UniqueFd not_a_socket(::open((dir / "plain").c_str(), O_RDONLY | O_CLOEXEC));
  RotatingLogger logger(dir / "helper.log", 1 << 20, 3);
  std::atomic<bool> stop{false};
  const auto started = std::chrono::steady_clock::now();
  std::thread loop([&] {
    accept_loop(
        not_a_socket.get(), stop, [](kv::UniqueFd) {}, logger);
  });
  // Two error lines show that the loop carried on after the first.
  const auto lines = [&] {
    const std::string log = read_file(dir / "helper.log");
    return std::count(log.begin(), log.end(), '\n');
  };
  EXPECT_TRUE(kv::testing::eventually([&] { return lines() >= 2; }));
  stop = true;
  loop.join();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  std::string log = read_file(dir / "helper.log");
  EXPECT_NE(log.find(" component=helper proxy helper socket error: Socket operation on non-socket (os error 88)\n"),
            std::string::npos)
      << log;
  // A pause of 250 ms after each error, not a flood: at most one line per pause begun.
  EXPECT_LE(lines(), elapsed / 250ms + 1) << log;
}

TEST_F(AcceptLoopTest, ConnectionWithoutAThreadIsClosedAndServingGoesOn) {
  // The first start begins the accepting; the second, at the first connection, fails.
  std::atomic<int> starts{0};
  ThreadStarter starter = [&](std::move_only_function<void()> work) -> kv::Result<void> {
    if (++starts == 2) return kv::fail("Resource temporarily unavailable");
    return try_spawn_detached(std::move(work));
  };
  ConnectionHandler handler = [](kv::UniqueFd connection) { (void)::write(connection.get(), "y", 1); };
  std::thread loop([&] { accept_loop(listener->get(), stop, handler, logger, starter); });

  auto refused = kv::testing::connect_unix(dir / "helper.sock");
  EXPECT_EQ(kv::testing::read_to_end(refused.get()), "");  // closed unserved
  auto served = kv::testing::connect_unix(dir / "helper.sock");
  EXPECT_EQ(kv::testing::read_to_end(served.get()), "y");
  stop = true;
  loop.join();
  EXPECT_NE(read_file(dir / "helper.log").find(" component=helper proxy helper socket error: failed to spawn thread\n"),
            std::string::npos);
}

// A long-lived thread that cannot be created ends the helper as any failed start does.
TEST(ThreadCreationFailed, EndsTheHelperWithStatus1AndTheFixedText) {
  EXPECT_EXIT(thread_creation_failed(), ::testing::ExitedWithCode(1),
              "^proxy helper failed: failed to spawn thread\n$");
}

TEST_F(AcceptLoopTest, ConnectionsBeyondTheLimitAreClosedAtOnceAndLoggedOncePerBurst) {
  std::atomic<bool> release{false};
  ConnectionHandler handler = [&release](kv::UniqueFd connection) {
    while (!release) std::this_thread::sleep_for(5ms);
    (void)::write(connection.get(), "y", 1);
  };
  std::thread loop(
      [&] { accept_loop(listener->get(), stop, handler, logger, {}, std::make_shared<ConnectionSlots>(2)); });

  auto first = kv::testing::connect_unix(dir / "helper.sock");
  auto second = kv::testing::connect_unix(dir / "helper.sock");
  for (int k = 0; k < 3; ++k) {
    auto refused = kv::testing::connect_unix(dir / "helper.sock");
    EXPECT_EQ(kv::testing::read_to_end(refused.get()), "") << k;  // closed unserved, while two wait
  }
  release = true;
  EXPECT_EQ(kv::testing::read_to_end(first.get()), "y");
  EXPECT_EQ(kv::testing::read_to_end(second.get()), "y");
  // Slots come back when their connections end.
  std::string reply;
  for (int k = 0; k < 100 && reply.empty(); ++k) {
    auto again = kv::testing::connect_unix(dir / "helper.sock");
    reply = kv::testing::read_to_end(again.get());
    if (reply.empty()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(reply, "y");
  stop = true;
  loop.join();
  const std::string log = read_file(dir / "helper.log");
  const std::string line =
      " component=helper proxy helper socket error: too many open connections (2); refusing new ones\n";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << "one line for the burst: " << log;
}

// What the connection threads rely on: a thread whose work is done takes the next piece (and lets
// go of what the last one held first), pieces at once each get a thread of their own, a piece that
// throws does not end its thread, and idle threads end after their wait.
TEST(ThreadCache, ReusesWaitingThreadsRunsPiecesSideBySideAndLetsIdleOnesEnd) {
  auto cache = std::make_shared<ThreadCache>(2s);  // long enough that no step outlasts it
  std::mutex mutex;
  std::vector<std::thread::id> ran_on;
  auto note_thread = [&] {
    std::lock_guard lock(mutex);
    ran_on.push_back(std::this_thread::get_id());
  };
  // Each piece is over, and its thread waits again, before the next is handed in.
  auto ran = [&](std::size_t pieces) {
    return kv::testing::eventually([&] {
      std::lock_guard lock(mutex);
      return ran_on.size() == pieces && cache->idle() == 1;
    });
  };
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> held = token;
  ASSERT_TRUE(cache->run([&, token = std::move(token)] { note_thread(); }));
  ASSERT_TRUE(ran(1));
  EXPECT_TRUE(held.expired());
  ASSERT_TRUE(cache->run([&] {
    note_thread();
    throw std::runtime_error("a failed piece");
  }));
  ASSERT_TRUE(ran(2));
  ASSERT_TRUE(cache->run(note_thread));
  ASSERT_TRUE(ran(3));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(ran_on[0], ran_on[1]);
    EXPECT_EQ(ran_on[0], ran_on[2]);
    EXPECT_NE(ran_on[0], std::this_thread::get_id());
  }

  // Four pieces that can only end together, twice: the second time four waiting threads take them.
  for (int round = 0; round < 2; ++round) {
    std::atomic<int> arrived{0};
    for (int k = 0; k < 4; ++k)
      ASSERT_TRUE(cache->run([&arrived] {
        ++arrived;
        while (arrived.load() < 4) std::this_thread::sleep_for(1ms);
      }));
    EXPECT_TRUE(kv::testing::eventually([&] { return arrived.load() == 4; })) << "round " << round;
    EXPECT_TRUE(kv::testing::eventually([&] { return cache->idle() == 4; })) << "round " << round;
  }
  EXPECT_TRUE(kv::testing::eventually([&] { return cache->idle() == 0; }));
}

// After a burst, one piece at a time goes to the thread that went idle last, every time, so the
// others are never woken and end after their wait while the pieces keep coming.
TEST(ThreadCache, AfterABurstOnePieceAtATimeKeepsOneThreadAndLetsTheRestEnd) {
  auto cache = std::make_shared<ThreadCache>(500ms);
  std::atomic<int> arrived{0};
  for (int k = 0; k < 4; ++k)
    ASSERT_TRUE(cache->run([&arrived] {
      ++arrived;
      while (arrived.load() < 4) std::this_thread::sleep_for(1ms);
    }));
  ASSERT_TRUE(kv::testing::eventually([&] { return cache->idle() == 4; }));

  // Each piece is over, and its thread waits again, before the next is handed in.
  std::set<std::thread::id> ran_on;
  std::mutex mutex;
  auto one_piece = [&] {
    std::atomic<bool> done{false};
    if (!cache->run([&] {
          std::lock_guard lock(mutex);
          ran_on.insert(std::this_thread::get_id());
          done = true;
        }))
      return false;
    return kv::testing::eventually([&] { return done.load(); });
  };
  for (int k = 0; k < 8; ++k) {
    ASSERT_TRUE(one_piece());
    ASSERT_TRUE(kv::testing::eventually([&] { return cache->idle() == 4; }));
  }
  EXPECT_EQ(ran_on.size(), 1u);

  bool rest_ended = false;
  for (auto until = std::chrono::steady_clock::now() + 5s; !rest_ended && std::chrono::steady_clock::now() < until;) {
    ASSERT_TRUE(one_piece());
    std::this_thread::sleep_for(10ms);
    rest_ended = cache->idle() == 1;
  }
  EXPECT_TRUE(rest_ended) << cache->idle() << " threads still wait";
}

TEST(ShutDown, KeepsTheSocketWhenTheCoreCannotBeStopped) {
  TempDir dir;
  std::string path = dir / "helper.sock";
  kv::UniqueFd directory(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto listener = bind_listener(path);
  ASSERT_TRUE(listener);
  auto failed =
      shut_down(std::move(*listener), directory.get(), "helper.sock", [] { return kv::fail("core still running"); });
  EXPECT_EQ(failed.error().message, "core still running");
  EXPECT_TRUE(exists_no_follow(path));

  fs::remove(path);
  listener = bind_listener(path);
  ASSERT_TRUE(listener);
  bool stopped = false;
  EXPECT_TRUE(shut_down(std::move(*listener), directory.get(), "helper.sock", [&] {
    stopped = true;
    return kv::Result<void>();
  }));
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(exists_no_follow(path));
}

// The built worker program: its start (directories secured, stale files cleared, an old socket
// replaced, the socket handed to the allowed user, the start logged), serving, and its stop.
class WorkerProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_SKIP_UNLESS_ROOT("the worker secures root-owned directories");
    write_file(dir / "signing.pem", kv::testing::signer().public_key_pem());
    kv::json::Json document = {{"socketPath", socket_path},
                               {"allowedUid", 4321},
                               {"singBoxPath", std::string(KV_BIN_DIR) + "/fake-sing-box"},
                               {"signingPublicKeyFile", dir / "signing.pem"},
                               {"runtimeDirectory", dir / "run"},
                               {"stateDirectory", dir / "state/inner"},
                               {"metricsListenAddress", "127.0.0.1:17999"},
                               {"logFile", dir / "logs/helper.log"}};
    write_file(dir / "helper.json", kv::json::dump_compact(document));
  }
  void TearDown() override {
    if (worker) {
      (void)worker->kill(SIGKILL);
      (void)worker->wait();
    }
  }
  kv::process::Spec worker_spec(std::vector<std::pair<std::string, std::optional<std::string>>> environment = {}) {
    kv::process::Spec spec;
    spec.program = std::string(KV_BIN_DIR) + "/kestrelvane-proxy-helper";
    spec.args = {"--config", dir / "helper.json"};
    spec.environment = {{"ACCESS_RUNTIME_CHECK_SUPERVISED", std::nullopt}, {"ACCESS_RUNTIME_SUPERVISED", std::nullopt}};
    spec.environment.insert(spec.environment.end(), environment.begin(), environment.end());
    spec.timeout = 20s;
    return spec;
  }
  kv::process::Outcome run_worker(std::vector<std::pair<std::string, std::optional<std::string>>> environment = {}) {
    auto outcome = kv::process::run(worker_spec(std::move(environment)));
    EXPECT_TRUE(outcome);
    return outcome ? *outcome : kv::process::Outcome{};
  }
  // Starts the worker and waits until it answers a status request.
  void start_serving() {
    auto spec = worker_spec();
    spec.out = kv::process::Stream::Null;
    auto child = kv::process::spawn(spec);
    ASSERT_TRUE(child) << child.error().message;
    worker = std::move(*child);
    for (int k = 0; k < 200; ++k) {
      if (!status_request(socket_path).empty()) return;
      std::this_thread::sleep_for(25ms);
    }
    FAIL() << "the worker did not start serving";
  }
  // Signals the worker and collects it with what it wrote to standard error; one that has not
  // ended 15 s later is killed and fails the test.
  kv::process::Outcome stop_serving(int signal_number = SIGTERM) {
    EXPECT_TRUE(worker->kill(signal_number));
    std::optional<kv::process::Outcome> ended;
    kv::testing::eventually(
        [&] {
          auto polled = worker->try_wait();
          if (polled && *polled) ended = **polled;
          return ended.has_value() || !polled;
        },
        15s);
    if (!ended) {
      ADD_FAILURE() << "the worker did not end";
      (void)worker->kill(SIGKILL);
      auto killed = worker->wait();
      ended = killed ? *killed : kv::process::Outcome{};
    }
    // Whatever it wrote is in the pipe now; nothing else may hold the pipe open.
    ::fcntl(worker->stderr_fd(), F_SETFL, O_NONBLOCK);
    ended->err = kv::testing::read_to_end(worker->stderr_fd());
    worker.reset();
    return *ended;
  }

  TempDir dir;
  std::string socket_path = dir / "run/proxy-helper.sock";
  std::optional<kv::process::Child> worker;
};

TEST_F(WorkerProgram, ServesUntilSigtermThenRemovesTheSocket) {
  fs::create_directory(dir / "run");
  ASSERT_EQ(::chown((dir / "run").c_str(), 4321, 20), 0);
  write_file(dir / "run/sing-box.json", "{}");
  write_file(dir / "run/sing-box.json.pending-1", "{}");
  write_file(dir / "run/keep.txt", "");
  {
    auto old = bind_listener(socket_path);
    ASSERT_TRUE(old);
  }

  ASSERT_NO_FATAL_FAILURE(start_serving());
  EXPECT_EQ(status_request(socket_path), idle_worker_reply());

  auto run = lstat_of(dir / "run");
  EXPECT_EQ(run.st_uid, 0u);
  EXPECT_EQ(run.st_gid, 0u);
  EXPECT_EQ(run.st_mode & 07777, 0755u);
  EXPECT_EQ(lstat_of(dir / "state/inner").st_mode & 07777, 0700u);
  EXPECT_FALSE(exists_no_follow(dir / "run/sing-box.json"));
  EXPECT_FALSE(exists_no_follow(dir / "run/sing-box.json.pending-1"));
  EXPECT_TRUE(exists_no_follow(dir / "run/keep.txt"));
  auto socket = lstat_of(socket_path);
  EXPECT_TRUE(S_ISSOCK(socket.st_mode));
  EXPECT_EQ(socket.st_uid, 4321u);
  EXPECT_EQ(socket.st_gid, 0u);
  EXPECT_EQ(socket.st_mode & 07777, 0600u);
  std::string log = read_file(dir / "logs/helper.log");
  EXPECT_TRUE(log.find(" component=helper proxy helper started initialization_ms=") != std::string::npos) << log;

  auto asked = std::chrono::steady_clock::now();
  auto outcome = stop_serving(SIGTERM);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_FALSE(exists_no_follow(socket_path));
}

TEST_F(WorkerProgram, KeepsServingThroughManyAndVanishingClients) {
  ASSERT_NO_FATAL_FAILURE(start_serving());
  const std::string request = R"({"action":"status"})";

  // 500 connections open at once, each answered once they all have asked.
  std::vector<kv::UniqueFd> clients;
  for (int k = 0; k < 500; ++k) {
    clients.push_back(kv::testing::connect_unix(socket_path));
    ASSERT_TRUE(clients.back()) << k;
  }
  for (auto& client : clients) {
    ASSERT_EQ(::write(client.get(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
    ::shutdown(client.get(), SHUT_WR);
  }
  int answered = 0;
  for (auto& client : clients) answered += kv::testing::read_to_end(client.get()) == idle_worker_reply();
  EXPECT_EQ(answered, 500);
  clients.clear();

  // Clients that hang up: at once, halfway through a request, and before reading the reply.
  for (int k = 0; k < 100; ++k) {
    kv::testing::connect_unix(socket_path).reset();
    auto partial = kv::testing::connect_unix(socket_path);
    (void)::write(partial.get(), request.data(), 5);
    partial.reset();
    auto impatient = kv::testing::connect_unix(socket_path);
    (void)::write(impatient.get(), request.data(), request.size());
    ::shutdown(impatient.get(), SHUT_WR);
    impatient.reset();
  }
  EXPECT_EQ(status_request(socket_path), idle_worker_reply());
  EXPECT_EQ(stop_serving(SIGINT).exit_code, 0);
}

// SIGTERM while connections are being answered, each status reading and verifying a signed
// applied deployment: the worker stops in order and ends with its threads still running, without
// tearing the program (its globals, the crypto library) down under them, so it exits 0 with
// nothing on standard error. Repeated, as the ending may fall anywhere in a request.
TEST_F(WorkerProgram, StopsInOrderWhileConnectionsAreBeingServed) {
  fs::create_directories(dir / "state/inner");
  write_file(dir / "state/inner/applied-deployment.json",
             kv::json::dump_compact(kv::testing::signer().envelope(kind_deployment, {{"deploymentId", "d-1"}})));
  for (int round = 0; round < 5; ++round) {
    ASSERT_NO_FATAL_FAILURE(start_serving());
    std::atomic<bool> done{false};
    std::vector<std::thread> clients;
    for (int k = 0; k < 8; ++k)
      clients.emplace_back([&] {
        while (!done) (void)status_request(socket_path);
      });
    std::this_thread::sleep_for(300ms);
    auto outcome = stop_serving(SIGTERM);
    done = true;
    for (auto& client : clients) client.join();
    EXPECT_EQ(outcome.exit_code, 0) << "round " << round << "\n" << outcome.err;
    EXPECT_EQ(outcome.err, "") << "round " << round;
    if (::testing::Test::HasFailure()) break;
  }
}

// Threads and open descriptors of a process.
std::pair<int, int> threads_and_descriptors(pid_t pid) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("Threads:");
  const int threads = at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 8);
  int descriptors = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++descriptors;
  return {threads, descriptors};
}

// A connection made from a thread running as `uid`: the raw system call changes only that
// thread's user (the C library's setresuid would change every thread's), and the peer check reads
// the user the socket had when it connected.
kv::UniqueFd connect_as(uid_t uid, const std::string& path) {
  kv::UniqueFd connection;
  std::thread([&] {
    if (::syscall(SYS_setresuid, -1, uid, -1) == 0) connection = kv::testing::connect_unix(path);
  }).join();
  return connection;
}

// Clients that drip their request a byte at a time and never end it, and peers of another user
// that go on sending after their refusal: each gets its early reply (at the 15 s deadline, or at
// once when refused), and every such connection is over, its thread and descriptor returned, 15 s
// after it was made plus a margin (a second of draining, and room for a loaded machine), however
// long the client goes on sending.
TEST_F(WorkerProgram, SlowAndRefusedClientsAreDoneSoonAfterTheDeadline) {
  ASSERT_NO_FATAL_FAILURE(start_serving());
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(socket_path.c_str(), 0666), 0);  // let another user reach the peer check
  const auto idle = threads_and_descriptors(worker->pid());
  const std::string timed_out = R"({"runtimeUpdate":null,"ok":false,"active":false,"recovering":false,)"
                                R"("uploadBytesPerSecond":0,"downloadBytesPerSecond":0,)"
                                R"x("error":"Resource temporarily unavailable (os error 11)"})x";
  const std::string refused = R"({"runtimeUpdate":null,"ok":false,"active":false,"recovering":false,)"
                              R"("uploadBytesPerSecond":0,"downloadBytesPerSecond":0,)"
                              R"("error":"helper request user is not authorized"})";

  const auto began = std::chrono::steady_clock::now();
  std::vector<kv::UniqueFd> slow;
  for (int k = 0; k < 300; ++k) {
    slow.push_back(kv::testing::connect_unix(socket_path));
    ASSERT_TRUE(slow.back()) << k;
    ASSERT_EQ(::write(slow.back().get(), "{", 1), 1);
  }
  std::vector<kv::UniqueFd> strangers;
  for (int k = 0; k < 20; ++k) {
    strangers.push_back(connect_as(65534, socket_path));
    ASSERT_TRUE(strangers.back()) << k;
  }
  std::atomic<bool> done{false};
  std::optional<std::chrono::steady_clock::duration> first_reply_after;
  std::thread dripper([&] {
    while (!done) {
      for (auto* group : {&slow, &strangers})
        for (auto& client : *group) (void)::send(client.get(), " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      pollfd answer{.fd = slow.front().get(), .events = POLLIN, .revents = 0};
      if (!first_reply_after && ::poll(&answer, 1, 0) == 1)
        first_reply_after = std::chrono::steady_clock::now() - began;
      std::this_thread::sleep_for(500ms);
    }
  });

  // Meanwhile a fresh client is served at once.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(status_request(socket_path), idle_worker_reply());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);

  // The idle figures may still have counted the thread of the first status request as it ended.
  auto back_to_idle = [&](std::pair<int, int> now) { return now.first <= idle.first && now.second <= idle.second; };
  auto now = threads_and_descriptors(worker->pid());
  while (!back_to_idle(now) && std::chrono::steady_clock::now() - began < 20s) {
    std::this_thread::sleep_for(50ms);
    now = threads_and_descriptors(worker->pid());
  }
  const auto over_after = std::chrono::steady_clock::now() - began;
  done = true;
  dripper.join();
  EXPECT_TRUE(back_to_idle(now)) << now.first << " threads, " << now.second << " descriptors; idle " << idle.first
                                 << ", " << idle.second;
  EXPECT_LT(over_after, 20s);
  ASSERT_TRUE(first_reply_after);
  EXPECT_GE(*first_reply_after, 14s);  // the whole request had its 15 s
  for (auto& client : slow) EXPECT_EQ(kv::testing::read_to_end(client.get()), timed_out);
  for (auto& client : strangers) EXPECT_EQ(kv::testing::read_to_end(client.get()), refused);
  EXPECT_EQ(stop_serving().exit_code, 0);
}

TEST_F(WorkerProgram, UnusableCachedStartIsDeferredAndTheWorkerServes) {
  fs::create_directories(dir / "state/inner");
  write_file(dir / "state/inner/proxy-enabled", "enabled\n");  // no cached bootstrap beside it
  ASSERT_NO_FATAL_FAILURE(start_serving());
  EXPECT_NE(
      read_file(dir / "logs/helper.log").find(" component=monitor cached startup deferred for automatic recovery: "),
      std::string::npos);
  // The wanted start failed: the engine reports itself recovering.
  EXPECT_EQ(status_request(socket_path), idle_worker_reply(true));
  EXPECT_EQ(stop_serving().exit_code, 0);
}

TEST_F(WorkerProgram, RefusesACoreOfAnotherVersion) {
  auto outcome = run_worker({{"FAKE_SING_BOX_VERSION_STDOUT", "sing-box version 1.0.0\n"}});
  EXPECT_EQ(outcome.exit_code, 1);
  // The failure line keeps its one text; the line before it says which program answered what.
  EXPECT_EQ(outcome.err, std::string(KV_BIN_DIR) +
                             "/fake-sing-box version: exit status: 0, first line \"sing-box version 1.0.0\", expected "
                             "\"sing-box version 1.14.4\"\n"
                             "proxy helper failed: 核心版本或运行接口不匹配；请完整安装客户端及 sing-box 1.14.4\n");
  EXPECT_FALSE(exists_no_follow(dir / "run"));  // checked before anything is created
}

TEST_F(WorkerProgram, RefusesASigningKeyThatIsNoKeyAndNamesItsFile) {
  write_file(dir / "signing.pem", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
  auto outcome = run_worker();
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.err, "signingPublicKeyFile " + (dir / "signing.pem").string() +
                             ": invalid Ed25519 signing public key\n"
                             "proxy helper failed: invalid Ed25519 signing public key\n");
}

TEST_F(WorkerProgram, RefusesARegularFileAtTheSocketPath) {
  fs::create_directory(dir / "run");
  write_file(dir / "run/proxy-helper.sock", "not a socket");
  auto outcome = run_worker();
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.err, "proxy helper failed: refusing to replace a non-socket helper path\n");
  EXPECT_EQ(read_file(dir / "run/proxy-helper.sock"), "not a socket");
}

TEST_F(WorkerProgram, RefusesALinkedRuntimeDirectory) {
  fs::create_directory(dir / "real-run");
  fs::create_directory_symlink(dir / "real-run", dir / "run");
  auto outcome = run_worker();
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.err, "proxy helper failed: runtime directory must be a real directory\n");
}

TEST_F(WorkerProgram, MarkerThatIsNotAFileEndsTheStart) {
  fs::create_directories(dir / "state/inner/proxy-enabled");
  auto outcome = run_worker();
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.err, "proxy helper failed: proxy enabled marker must be a regular file\n");
}

}  // namespace
}  // namespace kv::helper
