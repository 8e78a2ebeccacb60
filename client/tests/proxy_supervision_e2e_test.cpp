// The proxy kept up by the supervision against the real helper worker with the stand-in core (root,
// temporary directories) and the stand-in access service serving signed sessions: the first pass
// of the supervision loop starts a fresh client's proxy from a fetched session, a stale cached
// bootstrap leads to a fresh session, an activating helper is waited out, and a user stop during
// maintenance wins over the session the maintenance fetched.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture_namespace.hpp"
#include "kv/files.hpp"
#include "kv/json.hpp"
#include "kv/process.hpp"
#include "kv/time.hpp"
#include "root_guard.hpp"
#include "sample_policy.hpp"
#include "state/access_status.hpp"
#include "state/proxy_commands.hpp"
#include "state/state.hpp"
#include "state/supervision.hpp"
#include "state_support.hpp"

namespace kv::client {
namespace {

using namespace std::chrono_literals;
using kv::testing::probe;
using kv::testing::SocketStandIn;
using kv::testing::StateHarness;
using Json = kv::json::Json;
using Strings = std::vector<std::string>;
using kv::testing::CaptureNamespace;

class ProxySupervision : public StateHarness {
 protected:
  void SetUp() override {
    StateHarness::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    KV_SKIP_UNLESS_ROOT("the worker secures root-owned directories");
    capture_ = std::make_unique<CaptureNamespace>();
    if (!capture_->ready()) GTEST_SKIP() << "ip netns is unavailable";
    worker_.launcher = capture_->launcher();
  }
  void TearDown() override {
    StateHarness::TearDown();
    worker_.stop();
    capture_.reset();
  }

  // An enrolled client, its helper the real worker (behind a relaying stand-in when asked).
  AppState& client(bool auto_connect = true, bool relayed = false) {
    Environment env = environment();
    use_real_worker(env);
    worker_socket_ = env.helper.socket;
    if (relayed) use_helper_stand_in(env, {SocketStandIn::relay(worker_socket_)});
    env.sleep = [this](runtime::Duration d) -> runtime::Task<void> {
      sleeps_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      clock_.advance(d);
      if (sleeps_.size() >= sleep_limit_) throw std::runtime_error("enough passes");
      co_return;
    };
    AppState& state = make(std::move(env));
    enrol(state);
    if (auto_connect) kv::testing::put(state.paths.proxy_auto_connect, "enabled\n");
    return state;
  }

  // A signed session for `node` whose grant ends at `exp`; the access service assigns it.
  Json session(const std::string& node, std::uint64_t exp, const std::string& configuration) {
    Json value = kv::testing::sample_bootstrap(kv::testing::sample_policy("hysteria2"), node, exp);
    policy_ = value["policySha256"].get<std::string>();
    return Json{{"bootstrap", signer_.envelope("proxy-client-bootstrap", value)},
                {"configurationSha256", configuration}};
  }
  void serve_session(const Json& reply, int delay_ms = 0) {
    Json script = {{"endpoint", "mtls"},
                   {"method", "POST"},
                   {"path", "/api/v1/proxy/session"},
                   {"status", 200},
                   {"body", kv::json::dump_compact(reply)},
                   {"headers", {{"Content-Type", "application/json"}}}};
    if (delay_ms > 0) script["delayMs"] = delay_ms;
    ASSERT_TRUE(service_.script(script));
  }
  void assign(const std::string& node, const std::string& configuration) {
    script_permissions(Json{{"isAdmin", false},
                            {"device",
                             {{"canProxy", true},
                              {"canGit", false},
                              {"canGitlabWeb", false},
                              {"proxyNodeId", node},
                              {"proxyPolicySha256", policy_},
                              {"proxyConfigurationSha256", configuration},
                              {"certNotAfter", "2099-01-01T00:00:00Z"}}}});
  }

  // One maintenance pass that succeeds.
  void pass(AppState& state) {
    auto done = run(state.proxy_supervision.maintain());
    ASSERT_TRUE(done) << done.error().display();
  }

  proxy::ProxyStatus helper_status() {
    proxy::Endpoint endpoint;
    endpoint.socket = worker_socket_;
    auto status = proxy::call_helper_once({"status", std::nullopt, std::nullopt}, false, endpoint);
    if (!status) throw std::runtime_error(status.error().display());
    return *status;
  }

  // The "proxy-action" lines of one action, each as "phase elapsed".
  Strings progress(const std::string& action, std::uint64_t generation) {
    Strings lines;
    const std::string prefix =
        "component=proxy-action action=" + action + " generation=" + std::to_string(generation) + " ";
    std::istringstream log(log_text());
    for (std::string line; std::getline(log, line);) {
      auto at = line.find(prefix);
      if (at == std::string::npos) continue;
      std::string rest = line.substr(at + prefix.size());  // "phase=P elapsed_ms=N"
      lines.push_back(rest);
    }
    return lines;
  }
  // The phases in order, with non-decreasing elapsed times.
  static Strings phases(const Strings& lines) {
    Strings names;
    long last = -1;
    for (const auto& line : lines) {
      const auto space = line.find(' ');
      names.push_back(line.substr(6, space - 6));
      const long elapsed = std::stol(line.substr(line.find("elapsed_ms=") + 11));
      EXPECT_GE(elapsed, last) << line;
      last = elapsed;
    }
    return names;
  }

  std::unique_ptr<CaptureNamespace> capture_;
  std::filesystem::path worker_socket_;
  std::vector<std::int64_t> sleeps_;
  std::size_t sleep_limit_ = 2;
  std::string policy_;
};

TEST_F(ProxySupervision, FirstLoopPassStartsAFreshClientFromAFetchedSession) {
  AppState& state = client();
  const Json reply = session("node-a", kv::unix_time() + 7200, "cfg-1");
  serve_session(reply);
  assign("node-a", "cfg-1");

  // One pass of the loop: the proxy step, the first 10 s pause, identity and GitLab, the pause.
  auto loop = supervision::supervision_loop(state_);
  EXPECT_FALSE(rt_->block_on(std::move(loop)));
  EXPECT_EQ(sleeps_, (std::vector<std::int64_t>{10, 60}));

  const auto running = helper_status();
  EXPECT_TRUE(running.active);
  EXPECT_EQ(running.node_id, "node-a");
  EXPECT_EQ(running.policy_sha256, policy_);
  EXPECT_EQ(requests_to("POST", "/api/v1/proxy/session"), 1u);
  auto log = service_.log();
  ASSERT_TRUE(log);
  for (const auto& e : *log)
    if (e["path"] == "/api/v1/proxy/session") {
      EXPECT_EQ(e["body"], device_api::session_body(device_api::runtime_version(worker_.idle_runtime_update())));
    }
  const std::string text = log_text();
  EXPECT_NE(text.find("component=proxy cached automatic start unavailable; refreshing online: "), std::string::npos);
  EXPECT_NE(text.find("component=proxy active proxy refreshed reason=auto-start-online"), std::string::npos);
  auto remembered = probe(state.proxy_supervision).configuration.copy();
  ASSERT_TRUE(remembered && *remembered);
  EXPECT_EQ((*remembered)->configuration_sha256, "cfg-1");

  // The next pass finds the running configuration still current: no second session.
  ASSERT_NO_FATAL_FAILURE(pass(state));
  EXPECT_EQ(requests_to("POST", "/api/v1/proxy/session"), 1u);

  // A new assignment while the proxy runs: the new session is staged for the next start.
  serve_session(session("node-b", kv::unix_time() + 7200, "cfg-2"));
  assign("node-b", "cfg-2");
  ASSERT_NO_FATAL_FAILURE(pass(state));
  EXPECT_EQ(requests_to("POST", "/api/v1/proxy/session"), 2u);
  EXPECT_EQ(helper_status().node_id, "node-a");
  remembered = probe(state.proxy_supervision).configuration.copy();
  EXPECT_EQ((*remembered)->node_id, "node-b");
  EXPECT_NE(log_text().find("component=proxy authority configuration cached; applies on next proxy start"),
            std::string::npos);
  // Staged and remembered: the next pass fetches nothing.
  ASSERT_NO_FATAL_FAILURE(pass(state));
  EXPECT_EQ(requests_to("POST", "/api/v1/proxy/session"), 2u);
}

TEST_F(ProxySupervision, StaleCachedBootstrapLeadsToAFreshSession) {
  AppState& state = client();
  // What the helper holds from an earlier run: a grant that ends within the helper's margin.
  const Json stale = session("node-old", kv::unix_time() + 20, "cfg-old");
  ASSERT_TRUE(kv::files::persist_private_json((worker_.socket().parent_path() / "state/signed-bootstrap.json").string(),
                                              stale["bootstrap"]));
  serve_session(session("node-a", kv::unix_time() + 7200, "cfg-1"));
  assign("node-a", "cfg-1");

  ASSERT_NO_FATAL_FAILURE(pass(state));
  const auto running = helper_status();
  EXPECT_TRUE(running.active);
  EXPECT_EQ(running.node_id, "node-a");
  EXPECT_NE(log_text().find("refreshing online: cached proxy grant is too close to expiry"), std::string::npos)
      << log_text();
  EXPECT_EQ(requests_to("POST", "/api/v1/proxy/session"), 1u);
}

TEST_F(ProxySupervision, ActivatingHelperIsWaitedOutByTheUserStart) {
  const std::string activating =
      R"({"runtimeUpdate":null,"ok":false,"active":false,"recovering":false,"error":"runtime-update-activating"})";
  AppState& state = client(false, true);
  helper_stand_in_->rescript({SocketStandIn::reply(activating), SocketStandIn::reply(activating),
                              SocketStandIn::reply(activating), SocketStandIn::relay(worker_socket_)});
  serve_session(session("node-a", kv::unix_time() + 7200, "cfg-1"));
  const auto generation = probe(state.proxy_supervision).generation.load() + 1;

  auto started = run(state.proxy_supervision.start());
  ASSERT_TRUE(started) << started.error().display() << log_text()
                       << ::testing::PrintToString(helper_stand_in_->requests());
  EXPECT_TRUE(started->proxy_active);
  EXPECT_EQ(started->proxy_node, "node-a");
  EXPECT_EQ(started->message, "流量代理已开启。");
  EXPECT_TRUE(helper_status().active);
  // The three refused attempts, the relayed cached start (nothing cached), the status read, the
  // session request's runtime version, the online start.
  const auto requests = helper_stand_in_->requests();
  ASSERT_EQ(requests.size(), 7u);
  for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(requests[k], R"({"action":"startCached","reason":"manual-start"})");
  EXPECT_EQ(requests[4], R"({"action":"status"})");
  EXPECT_EQ(requests[5], R"({"action":"status"})");
  EXPECT_EQ(requests[6].rfind(R"({"action":"start","bootstrap":)", 0), 0u);
  EXPECT_EQ(phases(progress("start", generation)),
            (Strings{"received", "locked", "helper-complete", "response-ready"}));
  EXPECT_NE(log_text().find("component=proxy manual start refreshed bootstrap online"), std::string::npos);
  EXPECT_NE(log_text().find("component=proxy manual start completed active=true recovering=false"), std::string::npos);

  // And the stop: the helper stops, the flag is set, the lines carry the next generation.
  auto stopped = run(state.proxy_supervision.stop());
  ASSERT_TRUE(stopped) << stopped.error().display();
  EXPECT_FALSE(stopped->proxy_active);
  EXPECT_EQ(stopped->message, std::nullopt);
  EXPECT_FALSE(helper_status().active);
  EXPECT_TRUE(**probe(state.proxy_supervision).stopped_by_user.lock());
  EXPECT_EQ(phases(progress("stop", generation + 1)),
            (Strings{"received", "locked", "helper-complete", "response-ready"}));
}

TEST_F(ProxySupervision, UserStopDuringMaintenanceWinsAndTheFetchedSessionIsDropped) {
  AppState& state = client();
  serve_session(session("node-a", kv::unix_time() + 7200, "cfg-1"), 1500);
  assign("node-a", "cfg-1");

  std::optional<AppResult<void>> maintained;
  std::thread background([&] { maintained = rt_->block_on(state.proxy_supervision.maintain()); });
  for (int k = 0; k < 200 && requests_to("POST", "/api/v1/proxy/session") == 0; ++k) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(requests_to("POST", "/api/v1/proxy/session"), 1u);
  // The session is on its way; the user stops the proxy meanwhile.
  auto stopped = run(state.proxy_supervision.stop());
  background.join();
  ASSERT_TRUE(stopped) << stopped.error().display();
  ASSERT_TRUE(maintained);
  EXPECT_TRUE(*maintained) << maintained->error().display();
  // The session was not applied: the helper is down and keeps nothing of it.
  EXPECT_FALSE(helper_status().active);
  EXPECT_FALSE(std::filesystem::exists(worker_.socket().parent_path() / "state/signed-bootstrap.json"));
  EXPECT_EQ(log_text().find("active proxy refreshed"), std::string::npos);
  // Later passes respect the stop: nothing is started and nothing fetched.
  ASSERT_NO_FATAL_FAILURE(pass(state));
  EXPECT_FALSE(helper_status().active);
  EXPECT_EQ(requests_to("POST", "/api/v1/proxy/session"), 1u);
}

}  // namespace
}  // namespace kv::client
