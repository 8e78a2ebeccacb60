// The Engine against the stand-in core, shared by the Engine test files: a temporary runtime and
// state directory, the in-memory DNS store, a route table that sends the TUN targets through one
// TUN, short poll intervals, and signed sample bootstraps.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "engine/engine.hpp"
#include "git_service.hpp"
#include "kv/json.hpp"
#include "kv/time.hpp"
#include "network/dns_lease.hpp"
#include "platform/fake_dynamic_store.hpp"
#include "platform/fake_route_lookup.hpp"
#include "rendering/core_config.hpp"
#include "rendering/network_policy.hpp"
#include "sample_policy.hpp"
#include "signed_fixture.hpp"
#include "signer.hpp"
#include "test_support.hpp"

namespace kv::testing {

using namespace kv::helper;  // the helper's test support is written in the helper's names

using namespace std::chrono_literals;
using platform::dynamic_store::FakeStore;
using platform::route_lookup::FakeRouteLookup;

inline const char* const fake_variables[] = {
    "FAKE_SING_BOX_RUN",         "FAKE_SING_BOX_RUN_MATCH",     "FAKE_SING_BOX_RUN_EXIT",   "FAKE_SING_BOX_RUN_STDOUT",
    "FAKE_SING_BOX_RUN_STDERR",  "FAKE_SING_BOX_RUN_EXIT_FILE", "FAKE_SING_BOX_CHECK",      "FAKE_SING_BOX_PID_FILE",
    "FAKE_SING_BOX_CONNECTIONS", "FAKE_SING_BOX_CUES",          "FAKE_SING_BOX_REQUEST_LOG"};

// A loopback port nothing listens on, for the stand-in core's controller.
inline std::uint16_t free_port() {
  auto port = free_loopback_port();
  EXPECT_TRUE(port) << port.error().message;
  return static_cast<std::uint16_t>(port ? *port : 0);
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : fake_variables) ::unsetenv(name);
    std::filesystem::create_directories(dir / "run");
    std::filesystem::create_directories(dir / "state");
    config.socketPath = dir / "run/proxy-helper.sock";
    config.allowedUid = served_uid();
    config.singBoxPath = std::string(KV_BIN_DIR) + "/fake-sing-box";
    config.signingPublicKeyFile = dir / "key.pem";
    config.runtimeDirectory = dir / "run";
    config.stateDirectory = dir / "state";
    config.metricsListenAddress = "127.0.0.1:" + std::to_string(free_port());
    config.logFile = dir / "helper.log";
    expiry = kv::unix_time() + 3600;

    // The TUN gateway of the sample policy, routed through one TUN interface.
    auto bootstrap = verifier().verify_with_expiry(envelope("node-a"), GrantExpiry::enforce);
    ASSERT_TRUE(bootstrap) << bootstrap.error().message;
    auto rendered = render_sing_box(*bootstrap, "/tmp/cache.db", config.metricsListenAddress, "secret");
    ASSERT_TRUE(rendered) << rendered.error().message;
    auto gateway = network_policy::dns_server(*kv::json::parse(*rendered));
    ASSERT_TRUE(gateway);
    for (auto target : {std::pair{*gateway, false}, std::pair{std::string("1.1.1.1"), false},
                        std::pair{std::string("2606:4700:4700::1111"), true}})
      routes->answers.emplace(target, std::string("utun7"));
    make_engine();
  }

  void TearDown() override {
    engine.reset();
    for (const char* name : fake_variables) ::unsetenv(name);
  }

  // Generous defaults keep loaded CI machines from failing good starts; the tests of the time-outs
  // shorten the one they wait for.
  void make_engine(std::chrono::seconds readiness = 10s, std::chrono::milliseconds check = 10s) {
    EngineEnvironment environment;
    environment.store = store;
    environment.routes = routes;
    environment.check_timeout = check;
    environment.readiness_timeout = readiness;
    environment.rollback_readiness_timeout = readiness;
    environment.readiness_poll = 50ms;
    engine = std::make_unique<Engine>(config, RotatingLogger::from_config(config), verifier(), "controller-secret", tag,
                                      false, std::move(environment));
  }

  kv::json::Json bootstrap_value(const std::string& node, std::uint64_t exp = 0) {
    auto value = sample_bootstrap(sample_policy("hysteria2"), node, exp ? exp : expiry);
    value["node"]["host"] = node + ".example.invalid";
    return value;
  }
  kv::json::Json envelope(const std::string& node, std::uint64_t exp = 0) {
    return signer().envelope(kind_bootstrap, bootstrap_value(node, exp));
  }
  std::string policy_of(const std::string& node) { return bootstrap_value(node)["policySha256"]; }

  std::string log() { return read_file(config.logFile); }
  std::size_t count(const std::string& text) {
    const std::string all = log();
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  // Forwarded output arrives on other threads: wait for it a little.
  bool log_eventually_contains(const std::string& text) {
    for (int i = 0; i < 500; ++i) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // A core is held and has not exited (a failed status counts as one, so it cannot hide a core).
  bool core_active() {
    auto now = engine->status();
    return !now || now->active;
  }
  bool lease_installed() { return store->get(dns_lease::lease_key()).has_value(); }
  std::string state(const char* name) { return dir / ("state/" + std::string(name)); }
  std::string runtime(const char* name) { return dir / ("run/" + std::string(name)); }

  void expect_running(const std::string& node, std::uint64_t exp) {
    auto now = engine->status();
    ASSERT_TRUE(now) << now.error().message;
    EXPECT_EQ(*now, (EngineStatus{true, node, exp}));
    EXPECT_EQ(engine->policy_sha256(), policy_of(node));
    EXPECT_EQ(tag->get(), std::optional<std::string>("company-proxy"));
    EXPECT_TRUE(lease_installed());
  }

  TempDir dir;
  Config config;
  std::uint64_t expiry = 0;
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<FakeRouteLookup> routes = std::make_shared<FakeRouteLookup>();
  std::shared_ptr<ManagedTagSlot> tag = std::make_shared<ManagedTagSlot>();
  std::unique_ptr<Engine> engine;
};

}  // namespace kv::testing
