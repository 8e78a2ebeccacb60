// The configuration-push watcher end to end: a real AppState, the stand-in access service holding
// the long polls until the test answers them, and the real helper worker with the stand-in core
// (root, temporary directories). The worker does not report its runtime-update state yet, so a
// relay in front of its socket (testing/programs/helper-status-relay) adds the value the worker's
// status hook will give, computed by the helper's own code from the worker's state files.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "client_updates.hpp"
#include "config_push.hpp"
#include "kv/settings.hpp"
#include "sample_policy.hpp"
#include "state_support.hpp"

namespace kv::client::testing {
namespace {

namespace fs = std::filesystem;
using kv::json::Json;
using namespace std::chrono_literals;

std::uint64_t wall_now() { return static_cast<std::uint64_t>(std::time(nullptr)); }

class PushEndToEnd : public StateHarness {
 protected:
  void SetUp() override {
    StateHarness::SetUp();
    if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
    if (!can_run_worker()) GTEST_SKIP() << "the worker secures root-owned directories";
  }
  void TearDown() override {
    if (relay_) {
      (void)relay_->kill(SIGTERM);
      (void)relay_->wait();
    }
    StateHarness::TearDown();
  }

  // The real worker; when it coordinates signed deployments, behind the relay.
  AppState& enrolled_with_worker(bool coordinated) {
    auto started = worker_.start(dir_ / "worker", signer_, coordinated);
    if (!started) throw std::runtime_error(started.error().message);
    Environment env = environment();
    env.helper = worker_.endpoint();
    if (coordinated) {
      const fs::path relay_socket = dir_ / "relay.sock";
      kv::process::Spec spec;
      spec.program = access_test::bin("helper-status-relay");
      spec.args = {relay_socket.string(), worker_.socket().string(), (dir_ / "worker" / "helper.json").string()};
      spec.environment = {{"ACCESS_UPDATE_COORDINATOR_VERSION", "1"}};
      auto child = kv::process::spawn(spec);
      if (!child) throw std::runtime_error(child.error().message);
      relay_ = std::move(*child);
      env.helper.socket = relay_socket;
    }
    AppState& state = make(std::move(env));
    auto ready = proxy::call_helper_once({"status", nullptr, std::nullopt}, true, state.environment.helper);
    if (!ready) throw std::runtime_error(ready.error().display());
    enrol(state);
    return state;
  }

  static Json bootstrap(std::string_view node) {
    return kv::testing::sample_bootstrap(kv::testing::sample_policy("hysteria2"), node, wall_now() + 3600);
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

  std::optional<kv::process::Child> relay_;
};

TEST_F(PushEndToEnd, ASignedDeploymentIsStagedActivatedAndReported) {
  auto release = kv::testing::Signer::release_key();
  if (!release) GTEST_SKIP() << "the build was given a release key";
  AppState& state = enrolled_with_worker(true);
  const proxy::ProxyStatus before = status(state);
  ASSERT_TRUE(client_updates::deployment_managed(before));
  ASSERT_FALSE(before.active);
  const std::uint64_t version = before.runtime_update->at("version").get<std::uint64_t>();

  // The access service offers a deployment with a session for node-b.
  const Json node_b = bootstrap("node-b");
  Json value = kv::testing::deployment_value(*release, version, wall_now(), "push");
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
  auto cursor = state.client_update_cursor.copy();
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->revision, revision);
  EXPECT_EQ(status(state).runtime_update->at("deployment").at("phase"), "pending");

  // What the launcher's checker leaves once the deployment passed its checks on this runtime.
  write_all(updates / "configuration-ready.json", kv::json::dump_compact(envelope));
  write_all(updates / "deployment-status.json",
            kv::json::dump_compact(Json{{"activation", "automatic"}, {"deploymentId", value["deploymentId"]},
                                        {"error", nullptr}, {"expiresAt", value["expiresAt"]},
                                        {"phase", "prepared"}, {"revision", revision},
                                        {"targetRuntimeVersion", version}, {"updatedAt", wall_now()}}));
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
}  // namespace kv::client::testing
