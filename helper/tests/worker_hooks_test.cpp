// The worker's runtime-update hooks against a real Engine with the stand-in core: a start hands
// over to the launcher while a verified release waits, and the health marker follows the worker.
#include "worker/worker_hooks.hpp"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/launcher_environment.hpp"
#include "base/secure_fs.hpp"
#include "base/shutdown.hpp"
#include "engine_fixture.hpp"
#include "kv/time.hpp"
#include "launcher/runtime_activation.hpp"
#include "release_fixture.hpp"
#include "signed_fixture.hpp"

namespace kv::helper {
namespace {

using namespace kv::testing;
using json::Json;
using kv::testing::make_program;
using kv::testing::Release;
using kv::testing::ScopedEnv;
using kv::testing::shell;
using kv::testing::write_file;
namespace fs = std::filesystem;

class RuntimeHooks : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (!release_key) GTEST_SKIP() << "this build verifies releases with a key the tests do not hold";
    // Installed programs the disk-space rule can size; the core is the stand-in.
    fs::create_directories(dir / "install");
    make_program(worker, shell("exit 0  # installed helper"));
    fs::copy_file(std::string(KV_BIN_DIR) + "/fake-sing-box", dir / "install/sing-box");
    config.singBoxPath = (dir / "install/sing-box").string();
    ASSERT_TRUE(runtime_update::private_dir(updates));
    make_engine();
    SHUTDOWN_REQUESTED.store(false);
  }
  void TearDown() override {
    SHUTDOWN_REQUESTED.store(false);
    EngineTest::TearDown();
  }

  void stage_release() {
    const Release r{staged_version, shell("exit 0  # new helper"), shell("exit 0  # new core")};
    kv::testing::stage_pending(config, *release_key, r, kv::unix_time() + 3600);
  }
  Result<void> before_start(const std::optional<Json>& bootstrap = std::nullopt) {
    return worker_hooks::before_start_at(*engine, bootstrap, worker);
  }
  bool handed_over() const { return fs::exists(updates / "activate"); }

  // A signed deployment of `version` (by default the staged release's), with the session of
  // `node` unless it is empty, and `canProxy` as given.
  Json deployment(std::string_view tag, const std::string& node, bool can_proxy = true) {
    Json value = kv::testing::deployment_value(*release_key, staged_version, kv::unix_time(), tag);
    if (!node.empty()) kv::testing::add_session(value, envelope(node), bootstrap_value(node));
    value["canProxy"] = can_proxy;
    return kv::testing::signer().deployment(value);
  }
  void write_json(const fs::path& path, const Json& value) { write_file(path, kv::json::dump_compact(value)); }
  // Starts each case afresh: nothing staged or handed over, no deployment desired.
  void reset() {
    fs::remove_all(updates / "pending");
    fs::remove(updates / "activate");
    fs::remove(updates / "deployment.json");
    fs::remove(state("pending-bootstrap.json"));
    SHUTDOWN_REQUESTED.store(false);
  }

  std::optional<kv::testing::Signer> release_key = kv::testing::Signer::release_key();
  std::uint64_t staged_version = runtime_update::seed_version() + 1;
  fs::path updates = dir / "state/runtime-update";
  fs::path worker = dir / "install/cn.kestrelvane.proxy-helper";
  fs::path healthy = dir / "state/runtime-update/healthy";
};

TEST_F(RuntimeHooks, StartWhileAReleaseWaitsHandsOverToTheLauncherForGood) {
  ScopedEnv supervised(runtime_supervised_variable, "");
  stage_release();

  auto first = before_start();

  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "runtime-update-activating");
  EXPECT_EQ(read_file(updates / "activate"), "1");
  EXPECT_EQ(desired_enabled_from_disk(config.stateDirectory), true);
  EXPECT_FALSE(engine->desired_enabled());  // nothing in this worker starts the core again
  EXPECT_TRUE(SHUTDOWN_REQUESTED.load());

  // The handover is one-way: a later start of this worker is refused the same way, even when the
  // release is gone meanwhile.
  fs::remove_all(updates / "pending");
  auto second = before_start();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "runtime-update-activating");
}

TEST_F(RuntimeHooks, StartGoesOnWhenNoHandoverIsDue) {
  struct Case {
    const char* name;
    bool supervised;
    bool staged;
    bool running;
    bool policy_changed;
  };
  const Case cases[] = {
      {"not supervised", false, true, false, false},
      {"nothing staged", true, false, false, false},
      {"proxy running", true, true, true, false},
      {"staged for another signed policy", true, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(updates / "pending");
    ScopedEnv supervised(runtime_supervised_variable, c.supervised ? "1" : nullptr);
    if (c.staged) stage_release();
    if (c.running) {
      ASSERT_TRUE(engine->start_with_validation(envelope("node-a"), "test", ConfigCheck::skip));
    }
    if (c.policy_changed) write_file(state("pending-bootstrap.json"), "another session");

    auto outcome = before_start();

    EXPECT_TRUE(outcome) << outcome.error().message;
    EXPECT_FALSE(handed_over());
    EXPECT_FALSE(SHUTDOWN_REQUESTED.load());
    EXPECT_EQ(core_active(), c.running);
    if (c.running) {
      ASSERT_TRUE(engine->stop());
    }
    fs::remove(state("pending-bootstrap.json"));
  }
}

// A deployment that travels with the release decides the handover: only the desired one that may
// proxy and brings its session hands over; with any other the start goes on.
TEST_F(RuntimeHooks, AStagedDeploymentHandsOverOnlyWhenDesiredProxyingAndWithItsSession) {
  ASSERT_TRUE(kv::testing::signer().write_public_key(config.signingPublicKeyFile));
  ScopedEnv supervised(runtime_supervised_variable, "1");
  struct Case {
    const char* name;
    Json staged;
    std::optional<Json> desired;
    bool hands_over;
  };
  const Json with_session = deployment("a", "node-b");
  const Case cases[] = {
      {"nothing desired", with_session, std::nullopt, false},
      {"another deployment desired", with_session, deployment("b", "node-b"), false},
      {"may not proxy", deployment("a", "", false), deployment("a", "", false), false},
      {"no session", deployment("a", ""), deployment("a", ""), false},
      {"desired, may proxy, with its session", with_session, with_session, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    stage_release();
    write_json(updates / "pending/deployment.json", c.staged);
    if (c.desired) write_json(updates / "deployment.json", *c.desired);

    auto outcome = before_start();

    EXPECT_EQ(outcome ? std::string("went on") : outcome.error().message,
              c.hands_over ? "runtime-update-activating" : "went on");
    EXPECT_EQ(handed_over(), c.hands_over);
  }
}

// A start that brings a session stages it for the next worker before the release is judged: it is
// staged whether or not the handover follows (here it does not: the new session changes the signed
// state the release was staged against).
TEST_F(RuntimeHooks, TheRequestsSessionIsStagedBeforeTheReleaseIsJudged) {
  ScopedEnv supervised(runtime_supervised_variable, "1");
  stage_release();
  const Json session = envelope("node-b");

  auto outcome = before_start(session);

  EXPECT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(kv::json::parse(read_file(state("pending-bootstrap.json"))), session);
  EXPECT_FALSE(handed_over());
}

// Not enough disk space for the release and its rollback copy: the start goes on, silently.
TEST_F(RuntimeHooks, TooLittleDiskSpaceLetsTheStartGoOn) {
  ScopedEnv supervised(runtime_supervised_variable, "1");
  stage_release();
  const std::string log_before = log();
  std::uintmax_t free_bytes = 1024;
  const runtime_update::SpaceReader space = [&](const fs::path&) -> Result<std::uintmax_t> { return free_bytes; };

  auto outcome = worker_hooks::before_start_at(*engine, std::nullopt, worker, space);

  EXPECT_TRUE(outcome) << outcome.error().message;
  EXPECT_FALSE(handed_over());
  EXPECT_FALSE(SHUTDOWN_REQUESTED.load());
  EXPECT_EQ(log(), log_before);
  // The same stage with room enough hands over: the space was what held it back.
  free_bytes = UINT64_MAX;
  EXPECT_FALSE(worker_hooks::before_start_at(*engine, std::nullopt, worker, space));
  EXPECT_TRUE(handed_over());
}

TEST_F(RuntimeHooks, StartAfterShutdownBeganIsRefused) {
  SHUTDOWN_REQUESTED.store(true);
  for (bool is_supervised : {false, true}) {
    ScopedEnv supervised(runtime_supervised_variable, is_supervised ? "1" : nullptr);
    auto outcome = before_start();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "runtime-update-activating");
  }
  EXPECT_FALSE(handed_over());
}

TEST_F(RuntimeHooks, HealthMarkerNamesTheWorkerOnlyWhileItServesAsWanted) {
  const std::string pid = std::to_string(::getpid());

  // Not under the launcher: only removed.
  write_file(healthy, "1");
  worker_hooks::ready(*engine);
  EXPECT_FALSE(fs::exists(healthy));

  ScopedEnv supervised(runtime_supervised_variable, "1");
  // The proxy not wanted: healthy without a core, the bare decimal process id.
  worker_hooks::ready(*engine);
  EXPECT_EQ(read_file(healthy), pid);

  // Wanted but no core: not healthy.
  ASSERT_TRUE(engine->set_desired_enabled(true));
  worker_hooks::ready(*engine);
  EXPECT_FALSE(fs::exists(healthy));

  ASSERT_TRUE(engine->start_with_validation(envelope("node-a"), "test", ConfigCheck::skip));
  worker_hooks::ready(*engine);
  EXPECT_EQ(read_file(healthy), pid);
}

}  // namespace
}  // namespace kv::helper
