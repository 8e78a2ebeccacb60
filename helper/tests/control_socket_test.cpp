#include "worker/control_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "engine/live_traffic.hpp"
#include "kv/utf8.hpp"
#include "platform/fake_dynamic_store.hpp"
#include "root_guard.hpp"
#include "signed_fixture.hpp"
#include "test_support.hpp"
#include "unix_client.hpp"
#include "worker/shared_engine.hpp"
#include "worker/worker.hpp"
#include "worker/worker_hooks.hpp"

namespace kv::helper {
namespace {

using namespace std::chrono_literals;
using kv::json::Json;
using kv::testing::read_file;
using kv::testing::TempDir;

constexpr std::uint32_t allowed_uid = 4321;
using kv::testing::idle_status_reply;
using kv::testing::read_to_end;

std::string early_reply_text(std::string_view error) {
  return R"({"runtimeUpdate":null,"ok":false,"active":false,"recovering":false,)"
         R"("uploadBytesPerSecond":0,"downloadBytesPerSecond":0,"error":")" +
         std::string(error) + "\"}";
}

TEST(NormalizeReason, KeepsOnlyShortPlainNames) {
  struct Case {
    std::optional<std::string> given;
    std::string passed_on;
  };
  const Case cases[] = {
      {"policy-cache_2", "policy-cache_2"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), "unspecified"},
      {"", "unspecified"},
      {std::nullopt, "unspecified"},
      {"two words", "unspecified"},
      {"v1.2", "unspecified"},
      {"caf\xC3\xA9", "unspecified"},
      {std::string("nul\0byte", 8), "unspecified"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_reason(c.given), c.passed_on) << c.given.value_or("(absent)");
}

TEST(EarlyReply, CarriesOnlyTheError) { EXPECT_EQ(kv::json::to_compact(early_reply("no")), early_reply_text("no")); }

TEST(ReplyErrorText, CutsAtFiveHundredCharacters) {
  std::string long_text;
  for (int k = 0; k < 400; ++k)
    long_text +=
        "\xE5\x90\x8D"
        "a";  // 800 characters, 1,600 bytes
  std::string cut = reply_error_text(long_text);
  EXPECT_EQ(kv::utf8::length(cut), 500u);
  EXPECT_TRUE(long_text.starts_with(cut));
  EXPECT_EQ(reply_error_text("short"), "short");
}

// Hooks that record what the request path asked of them and answer as the test says.
struct RecordingHooks : WorkerHooks {
  std::vector<std::string> calls;
  kv::Result<void> apply_result;
  kv::Result<void> before_start_result;
  kv::Result<EngineStatus> stage_result = EngineStatus::inactive();
  std::optional<Json> runtime_value;

  kv::Result<void> apply_ready(Engine&, bool start_request) override {
    calls.push_back(start_request ? "apply_ready(start)" : "apply_ready");
    return apply_result;
  }
  kv::Result<void> before_start(Engine&, const std::optional<Json>& bootstrap) override {
    calls.push_back(bootstrap ? "before_start(bootstrap)" : "before_start");
    return before_start_result;
  }
  kv::Result<EngineStatus> stage_deployment(Engine&, const Json&) override {
    calls.push_back("stage_deployment");
    return stage_result;
  }
  std::optional<Json> status(const Config&) override {
    if (probe) {
      // Another thread tries the engine lock; the future is kept, so this call never waits for it.
      probe_result = std::async(std::launch::async, [engine = probe] { return engine->lock().has_value(); });
      engine_free = probe_result.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    }
    return runtime_value;
  }
  SharedEngine* probe = nullptr;
  std::optional<bool> engine_free;
  std::future<bool> probe_result;
  void project_connection_state(Json& value, bool active, bool recovering, const std::optional<std::string>& node,
                                const std::optional<std::string>&) override {
    value["projected"] = Json::array({active, recovering, node.value_or("none")});
  }
};

// One Engine with no core behind its lock, a traffic record and recording hooks; requests go
// through a connected socket pair, so the peer is this process (served as root or as the allowed
// account).
class ControlSocket : public ::testing::Test {
 protected:
  ControlSocket() {
    config.socketPath = dir / "helper.sock";
    config.allowedUid = kv::testing::served_uid(allowed_uid);
    config.singBoxPath = std::string(KV_BIN_DIR) + "/fake-sing-box";
    config.signingPublicKeyFile = dir / "signing.pem";
    config.runtimeDirectory = dir.path().string();
    config.stateDirectory = dir.path().string();
    config.metricsListenAddress = "127.0.0.1:9";
    config.logFile = dir / "helper.log";
    EngineEnvironment environment;
    environment.store = std::make_shared<platform::dynamic_store::FakeStore>();
    engine = std::make_unique<SharedEngine>(
        std::make_unique<Engine>(config, RotatingLogger::from_config(config), kv::testing::verifier(),
                                 std::string(64, 'f'), std::make_shared<ManagedTagSlot>(), false, environment));
  }

  void serve(kv::UniqueFd server) { handle_connection(std::move(server), *engine, traffic, hooks, settings); }

  // Writes `request`, shuts down writing, returns everything until the server closes.
  std::string exchange(std::string_view request) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    kv::UniqueFd client(pair[0]);
    std::thread server([this, fd = pair[1]] { serve(kv::UniqueFd(fd)); });
    std::size_t sent = 0;
    while (sent < request.size()) {
      ssize_t n = ::send(client.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(client.get(), SHUT_WR);
    auto reply = kv::testing::receive_to_end(client.get());
    server.join();
    ended_with = reply.error;
    return reply.bytes;
  }

  std::string log() const { return read_file(dir / "helper.log"); }

  TempDir dir;
  Config config;
  std::unique_ptr<SharedEngine> engine;
  SharedLiveTraffic traffic;
  RecordingHooks hooks;
  ConnectionSettings settings{.linger = 200ms};
  int ended_with = 0;  // how the last exchange's reply ended: 0 for a clean end, else the read's errno
};

TEST_F(ControlSocket, IdleStatusCarriesTheFixedKeysInOrder) {
  EXPECT_EQ(exchange(R"({"action":"status"})"), idle_status_reply);
  EXPECT_EQ(exchange(R"( {"action":"stop","bootstrap":null,"reason":null} )"), idle_status_reply);

  traffic.write({.upload_bytes_per_second = 7, .download_bytes_per_second = 9, .sampled_at = 1'800'000'000});
  hooks.runtime_value = Json{{"phase", "idle"}};
  EXPECT_EQ(exchange(R"({"action":"status"})"),
            R"({"runtimeUpdate":{"phase":"idle","projected":[false,false,"none"]},"ok":true,"active":false,)"
            R"("recovering":false,"uploadBytesPerSecond":7,"downloadBytesPerSecond":9,"sampledAt":1800000000})");
  EXPECT_TRUE(hooks.calls.empty());  // status and stop run no start hooks
  EXPECT_EQ(log(), "");
}

// A recovering engine says so in the reply, and the runtime-update value is projected with it.
TEST_F(ControlSocket, RecoveringEngineIsReportedAsRecovering) {
  {
    auto locked = engine->lock();
    ASSERT_TRUE(locked);
    (*locked)->set_recovering(true);
  }
  hooks.runtime_value = Json{{"phase", "idle"}};
  EXPECT_EQ(exchange(R"({"action":"status"})"),
            R"({"runtimeUpdate":{"phase":"idle","projected":[false,true,"none"]},"ok":true,"active":false,)"
            R"("recovering":true,"uploadBytesPerSecond":0,"downloadBytesPerSecond":0})");
}

TEST_F(ControlSocket, RuntimeUpdateValueIsGatheredWithoutTheEngineLock) {
  hooks.probe = engine.get();
  hooks.runtime_value = Json{{"state", "current"}};
  EXPECT_NE(exchange(R"({"action":"status"})").find(R"("runtimeUpdate":{"projected")"), std::string::npos);
  EXPECT_EQ(hooks.engine_free, true);
}

TEST_F(ControlSocket, RefusedRequestsAreAnsweredAndLogged) {
  struct Case {
    std::string request;
    std::string error;
    std::vector<std::string> hook_calls;
  };
  const std::vector<std::string> start_hooks = {"apply_ready(start)", "before_start"};
  const std::vector<std::string> start_hooks_with_bootstrap = {"apply_ready(start)", "before_start(bootstrap)"};
  const Case cases[] = {
      {R"({"action":"status","bootstrap":{}})", "unsupported helper request", {}},
      {R"({"action":"stop","bootstrap":1})", "unsupported helper request", {}},
      {R"({"action":"startCached","bootstrap":{}})", "unsupported helper request", start_hooks_with_bootstrap},
      {R"({"action":"start","reason":"x"})", "bootstrap is required", start_hooks},
      {R"({"action":"stage"})", "bootstrap is required", {}},
      {R"({"action":"stageDeployment","bootstrap":null})", "deployment is required", {}},
      {R"({"action":"Status"})", "unsupported helper request", {}},
      {R"({"action":"status","extra":1})",
       "unknown field `extra`, expected one of `action`, `bootstrap`, `reason` at line 1 column 26",
       {}},
      {R"({"action":"status","action":"stop"})", "duplicate field `action` at line 1 column 27", {}},
      {R"({"reason":"x"})", "missing field `action` at line 1 column 14", {}},
      {R"({"action":"status"} {})", "trailing characters at line 1 column 21", {}},
      {"", "EOF while parsing a value at line 1 column 0", {}},
  };
  for (const auto& c : cases) {
    hooks.calls.clear();
    std::string reply = exchange(c.request);
    EXPECT_EQ(reply, early_reply_text(c.error)) << c.request;  // a failure carries no live engine value here
    EXPECT_EQ(hooks.calls, c.hook_calls) << c.request;
    EXPECT_NE(log().find(" component=request helper request failed: " + c.error + "\n"), std::string::npos)
        << c.request << "\n"
        << log();
  }
}

TEST_F(ControlSocket, RequestSizeLimitIsTwoMebibytes) {
  std::string request = R"({"action":"status"})";
  request.resize(kv::helper_protocol::request_limit, ' ');
  EXPECT_EQ(exchange(request), idle_status_reply);
  // One byte over, and well over: the bytes the server no longer reads must not reset the
  // connection before the client has read the answer and a clean end.
  for (std::size_t over : {1, 30, 100'000}) {
    request.resize(kv::helper_protocol::request_limit + over, ' ');
    EXPECT_EQ(exchange(request), early_reply_text("helper request is too large")) << over;
    EXPECT_EQ(ended_with, 0) << over << ": " << std::strerror(ended_with);
  }
  EXPECT_NE(log().find("helper request failed: helper request is too large\n"), std::string::npos);
}

TEST_F(ControlSocket, StartHooksRunFirstAndOnlyActivationStopsTheStart) {
  hooks.apply_result = kv::fail("no prepared deployment");
  hooks.before_start_result = kv::fail("release unreadable");
  EXPECT_EQ(exchange(R"({"action":"start"})"), early_reply_text("bootstrap is required"));
  EXPECT_NE(log().find(" component=client-update prepared configuration deferred; using verified cache: "
                       "no prepared deployment\n"),
            std::string::npos);
  EXPECT_NE(log().find(" component=runtime-update prepared update deferred: release unreadable\n"), std::string::npos);

  hooks.before_start_result = kv::fail("runtime-update-activating");
  hooks.runtime_value = Json{{"phase", "activating"}};
  // A failure carries the runtime-update value as read, without the connection projection.
  EXPECT_EQ(exchange(R"({"action":"startCached"})"),
            R"({"runtimeUpdate":{"phase":"activating"},"ok":false,"active":false,"recovering":false,)"
            R"("uploadBytesPerSecond":0,"downloadBytesPerSecond":0,"error":"runtime-update-activating"})");
  EXPECT_NE(exchange(R"({"action":"status"})").find(R"("ok":true)"), std::string::npos);
}

TEST_F(ControlSocket, LongErrorIsCutInTheReplyButLoggedWhole) {
  std::string long_error;
  for (int k = 0; k < 800; ++k) long_error += k % 2 ? "\xC3\xA9" : "e";
  hooks.stage_result = kv::fail(long_error);
  std::string reply = exchange(R"({"action":"stageDeployment","bootstrap":{"payload":"x"}})");
  auto parsed = kv::json::read_text<HelperResponse>(reply);
  ASSERT_TRUE(parsed) << reply;
  EXPECT_EQ(*parsed->error, long_error.substr(0, 750));  // 500 characters: 250 one-byte, 250 two-byte
  EXPECT_NE(log().find("helper request failed: " + long_error + "\n"), std::string::npos);
}

TEST_F(ControlSocket, ClientThatNeverFinishesItsRequestTimesOut) {
  settings.io_timeout = 200ms;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  kv::UniqueFd client(pair[0]);
  ASSERT_EQ(::write(client.get(), "{", 1), 1);
  auto began = std::chrono::steady_clock::now();
  serve(kv::UniqueFd(pair[1]));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  EXPECT_EQ(read_to_end(client.get()), early_reply_text("Resource temporarily unavailable (os error 11)"));
  EXPECT_EQ(log(), "");  // early replies are not logged
}

TEST_F(ControlSocket, ClientThatDripsItsRequestIsCutAtTheDeadline) {
  settings.io_timeout = 300ms;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  kv::UniqueFd client(pair[0]);
  std::atomic<bool> served{false};
  // Each byte arrives well within any per-read time-out; the request as a whole never ends.
  std::thread dripper([&] {
    for (int k = 0; k < 200 && !served; ++k) {
      (void)::send(client.get(), " ", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(20ms);
    }
  });
  auto began = std::chrono::steady_clock::now();
  serve(kv::UniqueFd(pair[1]));
  served = true;
  auto took = std::chrono::steady_clock::now() - began;
  dripper.join();
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(read_to_end(client.get()), early_reply_text("Resource temporarily unavailable (os error 11)"));
}

// A client that stops reading holds the reply's writer no longer than its time-out, on a socket
// in blocking mode too (a stuck writer would keep its connection slot for ever).
TEST(WriteReply, AClientThatStopsReadingIsLeftAtTheDeadline) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  kv::UniqueFd client(pair[0]);
  kv::UniqueFd server(pair[1]);
  const std::string reply(4 << 20, 'x');  // far more than the socket buffers hold
  std::atomic<bool> returned{false};
  const auto began = std::chrono::steady_clock::now();
  std::thread writer([&] {
    write_reply_text(server.get(), reply, 200ms);
    returned = true;
  });
  const bool in_time = kv::testing::eventually([&] { return returned.load(); }, 5s);
  if (!in_time) ::shutdown(server.get(), SHUT_RDWR);  // frees the stuck writer
  writer.join();
  EXPECT_TRUE(in_time);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
}

TEST_F(ControlSocket, CallerCheckNeedsNoEngineLock) {
  // While a long action holds the engine lock, a connection is still checked and read; only the
  // action itself waits for the lock.
  settings.io_timeout = 200ms;
  auto held = engine->lock();
  ASSERT_TRUE(held);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  kv::UniqueFd client(pair[0]);
  std::thread server([this, fd = pair[1]] { serve(kv::UniqueFd(fd)); });
  EXPECT_EQ(read_to_end(client.get()), early_reply_text("Resource temporarily unavailable (os error 11)"));
  held = kv::fail("released");
  server.join();
}

TEST_F(ControlSocket, PoisonedEngineLockRefusesBeforeReading) {
  try {
    auto held = engine->lock();
    ASSERT_TRUE(held);
    throw std::runtime_error("a holder failed halfway");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(exchange(R"({"action":"status"})"), early_reply_text("helper state lock is poisoned"));
  EXPECT_EQ(engine->lock().error().message, "helper state lock is poisoned");
}

// The worker's shutdown stops the core under the engine lock and closes the engine: a request that
// waited for the lock meanwhile runs nothing on the stopped engine and is answered so.
TEST_F(ControlSocket, RequestWaitingThroughTheShutdownRunsNothing) {
  std::string reply;
  std::thread client;
  {
    auto held = engine->lock();
    ASSERT_TRUE(held);
    client = std::thread([&] { reply = exchange(R"({"action":"startCached"})"); });
    std::this_thread::sleep_for(200ms);  // the request is read and waits for the lock
    engine->close(*held);
  }
  client.join();
  EXPECT_EQ(reply, early_reply_text("helper is shutting down"));
  EXPECT_TRUE(hooks.calls.empty());
  EXPECT_EQ(engine->lock().error().message, "helper is shutting down");
}

// A peer of another user: a forked child drops to `uid`, connects to a listening socket, sends a
// status request and hands the reply back through a pipe. The child only makes system calls.
std::string request_as_user(const std::string& socket_path, uid_t uid) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  static const char request[] = R"({"action":"status"})";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
    // A refused caller may find the connection already closed after the early reply: the send then
    // fails (without SIGPIPE) and the reply is still there to read.
    (void)::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buffer[1024];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
      if (::write(pipe_fds[1], buffer, static_cast<std::size_t>(n)) != n) ::_exit(6);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string reply = read_to_end(pipe_fds[0]);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed " + std::to_string(status);
  return reply;
}

TEST_F(ControlSocket, OnlyRootAndTheAllowedUserAreServed) {
  KV_SKIP_UNLESS_ROOT("changing user");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  auto listener = bind_listener(config.socketPath);
  ASSERT_TRUE(listener) << listener.error().message;
  ASSERT_EQ(::chmod(config.socketPath.c_str(), 0777), 0);
  std::atomic<bool> stop{false};
  RotatingLogger loop_logger(dir / "loop.log", 1 << 20, 3);
  std::thread loop([&] {
    accept_loop(
        listener->get(), stop, [this](kv::UniqueFd c) { serve(std::move(c)); }, loop_logger);
  });

  EXPECT_EQ(request_as_user(config.socketPath, 65534), early_reply_text("helper request user is not authorized"));
  EXPECT_EQ(log(), "");  // refused callers leave no trace
  EXPECT_EQ(request_as_user(config.socketPath, allowed_uid), idle_status_reply);
  EXPECT_EQ(request_as_user(config.socketPath, 0), idle_status_reply);

  stop = true;
  loop.join();
}

}  // namespace
}  // namespace kv::helper
