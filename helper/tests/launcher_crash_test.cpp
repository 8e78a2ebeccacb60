// Crash safety of runtime releases through the built launcher: for every fault point of the
// activation, the commit and the rollback, the launcher kills itself right there; started again,
// it leaves the programs, "installed.json" and "status.json" agreeing on exactly the old or exactly
// the new release, and its worker serves.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "kv/files.hpp"
#include "kv/time.hpp"
#include "launcher/runtime_activation.hpp"
#include "launcher_program.hpp"
#include "release_fixture.hpp"
#include "runtime_update/runtime_update.hpp"
#include "signer.hpp"

namespace kv::helper {
namespace {

using namespace std::chrono_literals;
using namespace kv::testing;
using kv::json::Json;
using kv::testing::eventually;

enum class Road {
  Activation,  // the release is activated before the first worker (the proxy was on)
  Commit,      // a healthy worker of the new release is committed
  Rollback,    // the new release's worker dies at once and the release is rolled back
};

struct FaultCase {
  const char* point;
  Road road;
  bool with_deployment = false;  // the release comes with a signed deployment, handed on at activation
};

std::string case_name(const ::testing::TestParamInfo<FaultCase>& info) {
  std::string name = info.param.point;
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
}

class LauncherCrash : public LauncherProgram, public ::testing::WithParamInterface<FaultCase> {
 protected:
  void SetUp() override {
    LauncherProgram::SetUp();
    if (IsSkipped()) return;
    if (!release_key) GTEST_SKIP() << "this build verifies releases with a key the tests do not hold";
    old_helper = kv::testing::read_file(helper);
    old_core = kv::testing::read_file(sing_box);
    // Programs still run with bytes appended, and the bytes tell the releases apart.
    new_helper = old_helper + "\nrelease " + std::to_string(new_version) + "\n";
    new_core = old_core + "\nrelease " + std::to_string(new_version) + "\n";
  }

  // A release staged as the checker leaves it; with its signed deployment, made the desired one.
  void stage(const std::string& helper_bytes, const std::string& core_bytes, bool with_deployment = false) {
    auto config = Config::load((dir / "helper.json").string());
    ASSERT_TRUE(config) << config.error().message;
    fs::create_directories(updates);
    const kv::testing::Release release{new_version, helper_bytes, core_bytes};
    const std::uint64_t expires = kv::unix_time() + 3600;
    kv::testing::stage_pending(*config, *release_key, release, expires);
    if (!with_deployment) return;
    Json value = kv::testing::deployment_value(*release_key, new_version, kv::unix_time());
    value["runtimeManifest"] = kv::testing::release_document(*release_key, release, expires);
    const Json envelope = kv::testing::signer().deployment(value);
    ASSERT_TRUE(kv::files::persist_private_json((updates / "pending/deployment.json").string(), envelope));
    ASSERT_TRUE(kv::files::persist_private_json((updates / "deployment.json").string(), envelope));
  }

  // The launcher with the fault point armed, driven down `road` until it kills itself.
  void crash_at(const FaultCase& c) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> fault = {
        {launcher::fault_point_variable, c.point}};
    if (c.road == Road::Commit) {
      // The worker of the old runtime asks for the activation and exits, as its start hook does.
      ASSERT_NO_FATAL_FAILURE(start_launcher(fault));
      const pid_t old_worker = wait_for_worker();
      ASSERT_GT(old_worker, 0);
      ASSERT_TRUE(eventually([&] { return status_ok(); }));
      write_file(updates / "activate", "1");
      ASSERT_EQ(::kill(old_worker, SIGTERM), 0);
    } else {
      write_file(dir / "state/proxy-enabled", "enabled");
      ASSERT_NO_FATAL_FAILURE(start_launcher(fault));
    }
    std::optional<kv::process::Outcome> ended;
    ASSERT_TRUE(eventually([&] { return (ended = launcher->try_wait().value_or(std::nullopt)).has_value(); }, 30s))
        << c.point << " was not reached\n"
        << log();
    first_run = kv::process::exit_text(*ended) + " " + kv::testing::read_to_end(launcher->stderr_fd());
    launcher.reset();
    // No worker of the killed launcher survives it.
    EXPECT_TRUE(eventually([&] { return !exists_no_follow(dir / "run/proxy-helper.sock"); }));
  }

  // What the installation says once the launcher is up again: true for the new release. Both
  // programs, the installed version, the status record (which the checker may since have replaced
  // with its own outcome, naming no release) and the worker's reply tell the same release.
  bool agrees_on_one_release() {
    const std::string helper_now = kv::testing::read_file(helper);
    const bool is_new = helper_now == new_helper;
    EXPECT_TRUE(is_new || helper_now == old_helper) << "helper program is neither release";
    EXPECT_EQ(kv::testing::read_file(sing_box), is_new ? new_core : old_core);
    const std::uint64_t installed = std::max(seed, runtime_update::read_number(updates / "installed.json"));
    EXPECT_EQ(installed, is_new ? new_version : seed);
    auto status = kv::json::parse(kv::testing::read_file(updates / "status.json"));
    EXPECT_TRUE(status && status->is_object());
    if (status && status->is_object()) {
      EXPECT_NE(status->value("state", ""), "validating") << *status;
      if (status->value("state", "") == "current" && status->contains("version")) {
        EXPECT_EQ((*status)["version"], installed) << *status;
      }
    }
    auto reply =
        kv::json::parse(kv::testing::exchange_unix((dir / "run/proxy-helper.sock").string(), R"({"action":"status"})"));
    EXPECT_TRUE(reply && (*reply)["runtimeUpdate"].is_object());
    if (reply && (*reply)["runtimeUpdate"].is_object()) {
      EXPECT_EQ((*reply)["runtimeUpdate"]["version"], installed);
      EXPECT_NE((*reply)["runtimeUpdate"]["state"], "validating");
    }
    EXPECT_FALSE(exists_no_follow(updates / "transaction.json"));
    return is_new;
  }

  // The same once no launcher runs: programs, installed version and no transaction.
  bool agrees_on_one_release_after_exit() {
    const bool is_new = kv::testing::read_file(helper) == new_helper;
    EXPECT_EQ(kv::testing::read_file(helper), is_new ? new_helper : old_helper);
    EXPECT_EQ(kv::testing::read_file(sing_box), is_new ? new_core : old_core);
    EXPECT_EQ(std::max(seed, runtime_update::read_number(updates / "installed.json")), is_new ? new_version : seed);
    EXPECT_FALSE(exists_no_follow(updates / "transaction.json"));
    return is_new;
  }

  std::optional<kv::testing::Signer> release_key = kv::testing::Signer::release_key();
  const std::uint64_t seed = runtime_update::seed_version();
  const std::uint64_t new_version = seed + 1;
  fs::path updates = dir / "state/runtime-update";
  std::string old_helper, old_core, new_helper, new_core;
  std::string first_run;
};

TEST_P(LauncherCrash, StartedAgainAfterTheKillItAgreesOnOneReleaseAndServes) {
  const FaultCase& c = GetParam();
  // The rollback road's release has a helper whose worker exits at once. As a launcher (the
  // program file is the launcher's too) it still runs the real program, from beside itself.
  const fs::path real = dir / "bin/launcher-program";
  fs::copy_file(helper, real);
  const std::string broken =
      "#!/bin/sh\nif [ \"$1\" = --supervise ]; then exec '" + real.string() + "' \"$@\"; fi\nexit 1\n";
  const std::string helper_bytes = c.road == Road::Rollback ? broken : new_helper;
  ASSERT_NO_FATAL_FAILURE(stage(helper_bytes, new_core, c.with_deployment));
  if (c.road == Road::Rollback) new_helper = helper_bytes;
  ASSERT_NO_FATAL_FAILURE(crash_at(c));

  // Started again with the proxy off, so a release still pending is not simply activated anew.
  fs::remove(dir / "state/proxy-enabled");
  ASSERT_NO_FATAL_FAILURE(start_launcher());
  if (!eventually([&] { return status_ok(); }, 20s)) {
    auto ended = launcher->try_wait();
    const std::string how = ended && *ended ? kv::process::exit_text(**ended) : "running";
    std::string listing;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) listing += e.path().string() + "\n";
    FAIL() << "no worker serves; first run: " << first_run << "; launcher: " << how << " "
           << kv::testing::read_to_end(launcher->stderr_fd()) << "\n"
           << listing << log();
  }
  const bool is_new = agrees_on_one_release();
  if (c.road == Road::Rollback) {
    EXPECT_FALSE(is_new);
  }
  if (!is_new && c.road != Road::Activation) {
    // A release rolled back is not tried again.
    EXPECT_EQ(runtime_update::read_number(updates / "failed.json"), new_version);
  }
  auto outcome = stop_launcher(SIGTERM);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
}

INSTANTIATE_TEST_SUITE_P(
    EveryFaultPoint, LauncherCrash,
    ::testing::Values(
        FaultCase{"activate-after-backup", Road::Activation}, FaultCase{"activate-after-transaction", Road::Activation},
        FaultCase{"activate-after-helper", Road::Activation}, FaultCase{"activate-after-core", Road::Activation},
        FaultCase{"activate-after-deployment", Road::Activation, true},
        FaultCase{"activate-after-status", Road::Activation}, FaultCase{"commit-after-installed", Road::Commit},
        FaultCase{"commit-after-status", Road::Commit}, FaultCase{"commit-after-pending", Road::Commit},
        FaultCase{"commit-after-transaction", Road::Commit}, FaultCase{"commit-after-backup", Road::Commit},
        FaultCase{"rollback-after-helper", Road::Rollback}, FaultCase{"rollback-after-core", Road::Rollback},
        FaultCase{"rollback-after-state", Road::Rollback}, FaultCase{"rollback-after-failed", Road::Rollback},
        FaultCase{"rollback-after-installed", Road::Rollback}, FaultCase{"rollback-after-status", Road::Rollback},
        FaultCase{"rollback-after-pending", Road::Rollback}, FaultCase{"rollback-after-transaction", Road::Rollback},
        FaultCase{"rollback-after-backup", Road::Rollback}),
    case_name);

// A staged program changed after staging never runs: the activation is refused and undone.
TEST_F(LauncherCrash, TamperedStagedProgramNeverRuns) {
  ASSERT_NO_FATAL_FAILURE(stage(new_helper, new_core));
  write_file(updates / "pending/sing-box", new_core + "tampered");
  write_file(dir / "state/proxy-enabled", "enabled");
  ASSERT_NO_FATAL_FAILURE(start_launcher());
  ASSERT_TRUE(eventually([&] { return status_ok(); }, 20s)) << log();
  EXPECT_FALSE(agrees_on_one_release());
  // The refusal, unless the checker has since written its own outcome over it.
  const std::string status = kv::testing::read_file(updates / "status.json");
  EXPECT_TRUE(status == R"({"error":"runtime-activation-refused","state":"failed"})" ||
              status.find(R"("state":"deferred")") != std::string::npos)
      << status;
  EXPECT_EQ(runtime_update::read_number(updates / "failed.json"), new_version);
  EXPECT_NE(log().find(" component=runtime-update activation refused: "), std::string::npos) << log();
  auto outcome = stop_launcher(SIGTERM);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
}

// The road a user takes: a start while a release waits is answered "runtime-update-activating",
// the worker hands over, the launcher installs the release and puts its first worker on trial; a
// SIGTERM to the launcher during that trial rolls the release back before the launcher ends.
TEST_F(LauncherCrash, StartWhileAReleaseWaitsActivatesItAndShutdownDuringTheTrialRollsBack) {
  ASSERT_NO_FATAL_FAILURE(stage(new_helper, new_core));
  ASSERT_NO_FATAL_FAILURE(start_launcher());
  const pid_t old_worker = wait_for_worker();
  ASSERT_TRUE(eventually([&] { return status_ok(); }));
  const std::string reply = kv::testing::exchange_unix((dir / "run/proxy-helper.sock").string(),
                                                       R"({"action":"startCached","reason":"user"})");
  EXPECT_NE(reply.find(R"("error":"runtime-update-activating")"), std::string::npos) << reply;
  EXPECT_TRUE(gone(old_worker));
  ASSERT_TRUE(eventually([&] { return kv::testing::read_file(helper) == new_helper && status_ok(); })) << log();
  EXPECT_EQ(kv::testing::read_file(updates / "status.json"),
            kv::json::dump_compact(Json{{"state", "validating"}, {"version", new_version}}));

  auto outcome = stop_launcher(SIGTERM);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_FALSE(agrees_on_one_release_after_exit());
  EXPECT_EQ(runtime_update::read_number(updates / "failed.json"), new_version);
  EXPECT_NE(log().find(" component=runtime-update runtime startup failed; complete runtime restored"),
            std::string::npos)
      << log();
}

}  // namespace
}  // namespace kv::helper
