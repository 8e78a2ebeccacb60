// The configuration-push watcher end to end: a real AppState, the stand-in access service holding
// the long polls until the test answers them, and the real helper worker with the stand-in core
// (root, temporary directories). Started as under a launcher that coordinates signed deployments,
// the worker reports its runtime-update value (the deployment's phase) itself.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "capture_namespace.hpp"
#include "kv/settings.hpp"
#include "kv/time.hpp"
#include "proxy/runtime_control.hpp"
#include "root_guard.hpp"
#include "sample_policy.hpp"
#include "state/config_push.hpp"
#include "state/deployment_poll.hpp"
#include "state_support.hpp"

namespace kv::client {
namespace {

using namespace kv::testing;

namespace fs = std::filesystem;
using kv::json::Json;
using namespace std::chrono_literals;
using kv::testing::CaptureNamespace;

class PushEndToEnd : public StateHarness {
 protected:
  void SetUp() override {
    StateHarness::SetUp();
    if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
    KV_SKIP_UNLESS_ROOT("the worker secures root-owned directories");
  }

  // The real worker, optionally as under a launcher that coordinates signed deployments.
  AppState& enrolled_with_worker(bool coordinated) {
    auto started = worker_.start(dir_ / "worker", signer_, coordinated);
    if (!started) throw std::runtime_error(started.error().message);
    Environment env = environment();
    env.helper = worker_.endpoint();
    AppState& state = make(std::move(env));
    auto ready = proxy::call_helper_once({"status", std::nullopt, std::nullopt}, true, state.environment.helper);
    if (!ready) throw std::runtime_error(ready.error().display());
    enrol(state);
    return state;
  }

  static Json bootstrap(std::string_view node) {
    return kv::testing::sample_bootstrap(kv::testing::sample_policy("hysteria2"), node, kv::unix_time() + 3600);
  }

  proxy::ProxyStatus status(AppState& state) {
    auto s = run(proxy::status(state.helper));
    if (!s) throw std::runtime_error(s.error().display());
    return *s;
  }
  // Waits (the worker's monitor passes every 3 s) until the status satisfies `done`.
  template <class Done>
  proxy::ProxyStatus wait_for(AppState& state, Done done) {
    proxy::ProxyStatus s = status(state);
    for (int k = 0; k < 100 && !done(s); ++k) {
      std::this_thread::sleep_for(200ms);
      s = status(state);
    }
    return s;
  }
};

// The worker in a network namespace whose routes go through a TUN, so that its proxy can run.
class ConfigurationPush : public PushEndToEnd {
 protected:
  void SetUp() override {
    PushEndToEnd::SetUp();
    if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
    capture_ = std::make_unique<CaptureNamespace>();
    if (!capture_->ready()) GTEST_SKIP() << "ip netns is unavailable";
    worker_.launcher = capture_->launcher();
  }
  void TearDown() override {
    PushEndToEnd::TearDown();
    worker_.stop();
    capture_.reset();
  }

  // A signed session for `node`, as the access service hands it out, with its policy digest.
  static Json session_reply(const Json& bootstrap_value, const std::string& configuration,
                            const kv::testing::Signer& signer) {
    return Json{{"bootstrap", signer.envelope("proxy-client-bootstrap", bootstrap_value)},
                {"configurationSha256", configuration}};
  }
  // The proxy runs the session of `node`, as after a user start.
  void run_session(AppState& state, const Json& reply) {
    auto session = kv::json::read_text<device_api::ProxySessionResponse>(kv::json::dump_compact(reply));
    ASSERT_TRUE(session);
    auto started = run(proxy::apply_session(state.helper, *session, "manual"));
    ASSERT_TRUE(started) << started.error().display();
    ASSERT_TRUE(started->active);
    state.proxy_supervision.remember_configuration(*started);
  }
  config_push::Environment watcher() {
    config_push::Environment env;
    env.maintain_proxy = [](AppState& s) { return s.proxy_supervision.maintain(); };
    return env;
  }

  std::unique_ptr<CaptureNamespace> capture_;
};

TEST_F(ConfigurationPush, APushStagesTheAuthoritysNewSessionWhichRunsAtTheNextStart) {
  AppState& state = enrolled_with_worker(false);
  const std::string config_a(64, 'a');
  const std::string config_b(64, 'b');
  const Json node_a = bootstrap("node-a");
  run_session(state, session_reply(node_a, config_a, signer_));
  if (HasFatalFailure()) return;

  // The authority moves the device to node-b and announces it.
  const Json node_b = bootstrap("node-b");
  const std::string policy_b = node_b["policySha256"];
  ASSERT_TRUE(service_.set_proxy_session(session_reply(node_b, config_b, signer_)));
  script_permissions(Json{{"isAdmin", false},
                          {"device",
                           {{"canProxy", true},
                            {"canGit", false},
                            {"proxyNodeId", "node-b"},
                            {"proxyPolicySha256", policy_b},
                            {"proxyConfigurationSha256", config_b}}}});
  ASSERT_TRUE(service_.answer_long_poll(
      "update", {{"changed", true}, {"nodeId", "node-b"}, {"profileVersion", 3}, {"policySha256", policy_b}}));
  auto pass = run(config_push::watch_once(state, watcher()));
  ASSERT_TRUE(pass) << pass.error().display();
  const std::string policy_a = node_a["policySha256"];
  EXPECT_EQ(requests_to("GET", "/api/v1/proxy/update-wait?nodeId=node-a&policySha256=" + policy_a +
                                   "&configurationSha256=" + config_a),
            1u);

  // Staged with the helper while node-a keeps running, and remembered for the next poll.
  auto staged = kv::json::parse(read_all(worker_.state_dir() / "pending-bootstrap.json"));
  ASSERT_TRUE(staged);
  EXPECT_EQ(*staged, signer_.envelope("proxy-client-bootstrap", node_b));
  EXPECT_EQ(status(state).node_id, "node-a");
  const std::string log = log_text();
  EXPECT_NE(log.find("component=proxy authority configuration cached; applies on next proxy start"), std::string::npos)
      << log;
  EXPECT_NE(log.find("component=proxy authority configuration cache reconciliation completed node=node-b "
                     "profile_version=3 policy=" +
                     policy_b.substr(0, 12)),
            std::string::npos)
      << log;
  ASSERT_TRUE(service_.answer_long_poll("update", {{"changed", false}}));
  pass = run(config_push::watch_once(state, watcher()));
  ASSERT_TRUE(pass) << pass.error().display();
  EXPECT_EQ(requests_to("GET", "/api/v1/proxy/update-wait?nodeId=node-b&policySha256=" + policy_b +
                                   "&configurationSha256=" + config_b),
            1u);

  // It applies: the next start from the helper's cache runs node-b.
  ASSERT_TRUE(proxy::stop_sync(state.environment.helper));
  auto restarted = run(proxy::start_cached(state.helper, "manual"));
  ASSERT_TRUE(restarted) << restarted.error().display();
  EXPECT_TRUE(restarted->active);
  EXPECT_EQ(restarted->node_id, "node-b");
  EXPECT_EQ(restarted->policy_sha256, policy_b);
}

TEST_F(ConfigurationPush, TheAuthorityWithdrawingTheProxyStopsTheWorker) {
  AppState& state = enrolled_with_worker(false);
  run_session(state, session_reply(bootstrap("node-a"), std::string(64, 'a'), signer_));
  if (HasFatalFailure()) return;
  ASSERT_TRUE(service_.answer_long_poll("update", {{"changed", true}, {"canProxy", false}}));
  auto pass = run(config_push::watch_once(state, watcher()));
  ASSERT_TRUE(pass) << pass.error().display();
  EXPECT_FALSE(status(state).active);
  EXPECT_TRUE(probe(state.proxy_supervision).revoked.load());
  EXPECT_NE(log_text().find("component=proxy authority disabled proxy or its assigned node"), std::string::npos);
}

TEST_F(PushEndToEnd, ASignedDeploymentIsStagedActivatedAndReported) {
  auto release = kv::testing::Signer::release_key();
  if (!release) GTEST_SKIP() << "the build was given a release key";
  AppState& state = enrolled_with_worker(true);
  const proxy::ProxyStatus before = status(state);
  ASSERT_TRUE(deployment_poll::deployment_managed(before));
  ASSERT_FALSE(before.active);
  const std::uint64_t version = before.runtime_update->at("version").get<std::uint64_t>();

  // The access service offers a deployment with a session for node-b.
  const Json node_b = bootstrap("node-b");
  Json value = kv::testing::deployment_value(*release, version, kv::unix_time(), "push");
  kv::testing::add_session(value, signer_.envelope("proxy-client-bootstrap", node_b), node_b);
  const Json envelope = signer_.deployment(value);
  const std::string revision = value["revision"];
  ASSERT_TRUE(service_.set_deployment({{"revision", revision}, {"deployment", envelope}}));
  ASSERT_TRUE(service_.answer_long_poll("client-update", {{"changed", true}, {"revision", revision}}));
  config_push::Environment watch;
  auto pass = run(config_push::watch_once(state, watch));
  ASSERT_TRUE(pass) << pass.error().display();

  // Staged with the worker, which recorded it as pending.
  const fs::path updates = worker_.state_dir() / "runtime-update";
  auto desired = kv::json::parse(read_all(updates / "deployment.json"));
  ASSERT_TRUE(desired);
  EXPECT_EQ(*desired, envelope);
  auto cursor = state.intents_updates.deployment_cursor().copy();
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->revision, revision);
  EXPECT_EQ(status(state).runtime_update->at("deployment").at("phase"), "pending");

  // What the launcher's checker leaves once the deployment passed its checks on this runtime.
  write_all(updates / "configuration-ready.json", kv::json::dump_compact(envelope));
  write_all(updates / "deployment-status.json", kv::json::dump_compact(Json{{"activation", "automatic"},
                                                                            {"deploymentId", value["deploymentId"]},
                                                                            {"error", nullptr},
                                                                            {"expiresAt", value["expiresAt"]},
                                                                            {"phase", "prepared"},
                                                                            {"revision", revision},
                                                                            {"targetRuntimeVersion", version},
                                                                            {"updatedAt", kv::unix_time()}}));
  for (const char* name : {"configuration-ready.json", "deployment-status.json"})
    fs::permissions(updates / name, fs::perms::owner_read | fs::perms::owner_write);

  // The worker's monitor activates it: with the proxy off, its session waits for the next start.
  const auto applied = wait_for(state, [](const proxy::ProxyStatus& s) {
    return s.runtime_update && s.runtime_update->at("deployment").value("phase", "") == "ready";
  });
  ASSERT_EQ(applied.runtime_update->at("deployment").value("phase", ""), "ready");
  EXPECT_TRUE(fs::exists(worker_.state_dir() / "applied-deployment.json"));
  EXPECT_TRUE(fs::exists(worker_.state_dir() / "pending-bootstrap.json"));

  // The next pass reports it applied, with its counts, and fetches nothing more.
  ASSERT_TRUE(service_.answer_long_poll("client-update", {{"changed", false}, {"revision", revision}}));
  pass = run(config_push::watch_once(state, watch));
  ASSERT_TRUE(pass) << pass.error().display();
  auto reports = service_.bodies_of("POST", "/api/v1/proxy/client-update/report");
  ASSERT_TRUE(reports && reports->size() == 2);
  EXPECT_NE(reports->front().find(R"("phase":"pending")"), std::string::npos) << reports->front();
  const Json expected = {{"appliedDeploymentId", value["deploymentId"]},
                         {"configurationSha256", value["configurationSha256"]},
                         {"coordinatorVersion", 1},
                         {"deploymentId", value["deploymentId"]},
                         {"error", nullptr},
                         {"nodeId", "node-b"},
                         {"phase", "ready"},
                         {"platform", std::string(kv::settings::runtime_platform)},
                         {"policySha256", node_b["policySha256"]},
                         {"proxyActive", false},
                         {"runtimeVersion", version}};
  EXPECT_EQ(reports->back(), kv::json::dump_compact(expected));
  EXPECT_EQ(requests_to("POST", "/api/v1/proxy/client-update"), 1u);
}

}  // namespace
}  // namespace kv::client
