// Staging signed deployments through the control socket and applying a prepared one: before a
// start request, from the monitor, and for a runtime activation. One Engine in this process with
// the sing-box stand-in as its core, the in-memory dynamic store and a route table; requests go
// through a connected socket pair to the worker's connection handler with the real update hooks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "deployments/deployment.hpp"
#include "engine/live_traffic.hpp"
#include "engine_fixture.hpp"
#include "kv/json.hpp"
#include "kv/time.hpp"
#include "platform/fake_dynamic_store.hpp"
#include "platform/fake_route_lookup.hpp"
#include "rendering/core_config.hpp"
#include "rendering/network_policy.hpp"
#include "runtime_update/runtime_update.hpp"
#include "sample_policy.hpp"
#include "signed_fixture.hpp"
#include "signer.hpp"
#include "test_support.hpp"
#include "unix_client.hpp"
#include "worker/control_socket.hpp"
#include "worker/shared_engine.hpp"
#include "worker/worker_hooks.hpp"

namespace kv::helper::deployments {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::testing::exists_no_follow;
using kv::testing::read_file;
using kv::testing::ScopedEnv;
using kv::testing::TempDir;
using kv::testing::write_file;

// Plays every part around one worker: requests go in through exchange(), while the files that the
// launcher and the checker would write are put straight into the update and state directories. The
// engine is reached through `shared`, and each helper holds its lock only until it returns, so
// that the next request or pass can take it.
class DeploymentWorker : public kv::testing::EngineTest {
 protected:
  void SetUp() override {
    // The deployments here are built with the release signer, so without it there is nothing to
    // test. TearDown still runs after a skip, with `shared` still null, which reset() accepts.
    if (!release) GTEST_SKIP() << "the build was given a release key";
    EngineTest::SetUp();
    // Two signers are involved: signer() signs the deployment envelope and its public key goes
    // into the file that config names, while `release` is passed to deployment_value().
    ASSERT_TRUE(kv::testing::signer().write_public_key(config.signingPublicKeyFile));
    start_worker();
  }
  void TearDown() override {
    // The engine has to go before the base class takes down the fixture it was made from.
    shared.reset();
    EngineTest::TearDown();
  }

  // A fresh Engine over the same directories, as a restarted worker has.
  void start_worker() {
    // The old engine is destroyed first, so two engines never work on the same directories.
    // make_engine() fills the inherited `engine`, which is then moved into `shared`; afterwards
    // tests must use `shared` and not that member.
    shared.reset();
    make_engine();
    shared = std::make_unique<SharedEngine>(std::move(engine));
  }

  // Many tests have a local variable called `envelope`, which hides the inherited function of that
  // name; this wrapper stays callable there.
  Json session(const std::string& node) { return envelope(node); }

  // A signed deployment for the installed runtime; with the session of `node` unless it is empty.
  Json deployment(std::string_view tag, const std::string& node, std::string_view activation = "automatic",
                  std::uint64_t version = runtime_update::seed_version()) {
    Json value = kv::testing::deployment_value(*release, version, kv::unix_time(), tag);
    // A deployment without a session can't replace a running proxy;
    // DeploymentWithoutSessionWaitsUntilTheProxyIsNeitherRunningNorWanted relies on that.
    if (!node.empty()) kv::testing::add_session(value, session(node), bootstrap_value(node));
    value["activation"] = std::string(activation);
    // The current time makes a required activation due at once. Both fields have to be set before
    // the signing below, because a change made afterwards would not be covered by the signature.
    if (activation == "required") value["requiredAfter"] = kv::unix_time();
    return kv::testing::signer().deployment(value);
  }
  Deployment record_of(const Json& envelope) {
    auto verified = verify(config, envelope);
    // EXPECT and not ASSERT, since a fatal assertion can't be used in a function that returns a
    // value. On failure the test goes on with an empty Deployment.
    EXPECT_TRUE(verified) << verified.error().message;
    return verified ? *verified : Deployment{};
  }

  // What the checker leaves for a deployment that needs no new runtime.
  void prepare(const Json& envelope) {
    // The directory must exist before the two files are written. Both get the same envelope,
    // because a ready file that differs from the desired one is dropped instead of applied. A
    // failed ASSERT leaves only this helper, and the calling test continues.
    ASSERT_TRUE(runtime_update::private_dir(runtime_update_directory(config)));
    write_file(desired_path(), kv::json::dump_compact(envelope));
    write_file(ready_path(), kv::json::dump_compact(envelope));
    ASSERT_TRUE(record(config, record_of(envelope), "prepared"));
  }

  std::string exchange(const std::string& request) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    kv::UniqueFd client(pair[0]);
    // The handler is already running when the request is sent, so a request larger than the socket
    // buffer can drain. The thread owns its end of the pair; shutting down the client's sending
    // side then tells it that the request is complete.
    std::thread server([this, fd = pair[1]] { handle_connection(kv::UniqueFd(fd), *shared, traffic, *hooks); });
    (void)::send(client.get(), request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(client.get(), SHUT_WR);
    // Reads until the handler closes its end, so the reply is whole before the thread is joined.
    std::string reply = kv::testing::read_to_end(client.get());
    server.join();
    return reply;
  }
  Json request(const std::string& action, const std::optional<Json>& bootstrap = std::nullopt) {
    Json body{{"action", action}};
    // Without a payload the key is left out altogether, not sent as null.
    if (bootstrap) body["bootstrap"] = *bootstrap;
    auto reply = kv::json::parse(exchange(kv::json::dump_compact(body)));
    EXPECT_TRUE(reply);
    return reply ? *reply : Json();
  }

  std::string phase() { return status(config)["phase"]; }
  Json status_error() { return status(config)["error"]; }
  std::optional<std::string> running_node() {
    auto engine = shared->lock();
    auto now = (*engine)->status();
    EXPECT_TRUE(now);
    // An idle proxy gives nullopt, and so does a failed status call, but the latter has already
    // marked the test as failed above.
    return now && now->active ? now->node_id : std::nullopt;
  }
  // Applies the prepared deployment as the monitor does, with the engine locked for the whole
  // pass. The start tests reach the same deployment through a request instead.
  Result<void> monitor_pass() {
    auto engine = shared->lock();
    return apply_ready(**engine, Caller::Monitor);
  }
  Json file_json(const std::string& path) {
    auto value = kv::json::parse(read_file(path));
    EXPECT_TRUE(value) << path << ": " << value.error().message;
    return value ? *value : Json();
  }

  std::string desired_path() { return (runtime_update_directory(config) / desired_file).string(); }
  std::string ready_path() { return (runtime_update_directory(config) / ready_file).string(); }
  std::string check_path() { return (runtime_update_directory(config) / check_file).string(); }
  std::string state(std::string_view name) { return (fs::path(config.stateDirectory) / name).string(); }

  std::optional<kv::testing::Signer> release = kv::testing::Signer::release_key();
  // "1" is the value with which staging is accepted. Tests change it through set(), where nullptr
  // stands for an unset variable.
  ScopedEnv coordinator{"ACCESS_UPDATE_COORDINATOR_VERSION", "1"};
  std::unique_ptr<SharedEngine> shared;
  SharedLiveTraffic traffic;
  std::shared_ptr<WorkerHooks> hooks = default_worker_hooks();
};

// What the launcher and the checker write between two status requests shows in the second reply:
// the worker keeps the value only while nothing changed.
TEST_F(DeploymentWorker, StatusRepliesFollowWhatOthersWriteBetweenThem) {
  // A lambda, so that each expectation sends a new status request and none looks at an earlier
  // reply.
  const auto deployment_status = [&] { return request("status")["runtimeUpdate"]["deployment"]; };
  const Json envelope = deployment("a", "");
  const Deployment d = record_of(envelope);
  // Even with the whole directory gone, the reply has to carry a phase, and that is "pending".
  fs::remove_all(runtime_update_directory(config));
  EXPECT_EQ(deployment_status()["phase"], "pending");
  EXPECT_EQ(deployment_status()["coordinatorVersion"], 1);

  ASSERT_TRUE(runtime_update::private_dir(runtime_update_directory(config)));
  ASSERT_TRUE(record(config, d, "deferred", "candidate-download-or-preflight-failed"));
  EXPECT_EQ(deployment_status()["phase"], "deferred");
  ASSERT_TRUE(record(config, d, "prepared"));
  EXPECT_EQ(deployment_status()["phase"], "prepared");

  // This file lies in the state directory, outside the update directory. The reported id has to
  // appear and vanish with it, although no new phase is recorded in between.
  write_file(state(applied_deployment_file), kv::json::dump_compact(envelope));
  EXPECT_EQ(deployment_status()["appliedDeploymentId"], d.deploymentId);
  fs::remove(state(applied_deployment_file));
  EXPECT_FALSE(deployment_status().contains("appliedDeploymentId"));

  coordinator.set(nullptr);
  EXPECT_EQ(deployment_status()["coordinatorVersion"], 0);
}

// ---------------------------------------------------------------------------------------------
// Staging.

TEST_F(DeploymentWorker, StagingStoresTheDeploymentOnceAndAsksForACheck) {
  const Json envelope = deployment("a", "");
  const Deployment d = record_of(envelope);
  auto reply =
      kv::json::parse(exchange(kv::json::dump_compact(Json{{"action", "stageDeployment"}, {"bootstrap", envelope}})));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["ok"], true);
  EXPECT_EQ((*reply)["active"], false);
  // The reply already reports the staged deployment.
  EXPECT_EQ((*reply)["runtimeUpdate"]["deployment"]["deploymentId"], d.deploymentId);
  EXPECT_EQ((*reply)["runtimeUpdate"]["deployment"]["phase"], "pending");
  // The deployment targets the installed runtime, so the runtime itself counts as current while
  // the deployment is still pending.
  EXPECT_EQ((*reply)["runtimeUpdate"]["state"], "current");
  EXPECT_EQ(file_json(desired_path()), envelope);
  EXPECT_EQ(kv::testing::lstat_of(desired_path()).st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(check_path()), "1");
  EXPECT_EQ(phase(), "pending");
  EXPECT_NE(log().find("client-update deployment staged id=" + d.deploymentId +
                       " runtime=" + std::to_string(d.runtimeVersion) + "\n"),
            std::string::npos)
      << log();

  // The same deployment again changes nothing, whatever its phase.
  ASSERT_TRUE(record(config, d, "deferred", "candidate-download-or-preflight-failed"));
  // Removing the request for a check makes a second one visible. In the same way, the "deferred"
  // phase recorded above would turn into "pending" if the deployment were staged anew.
  fs::remove(check_path());
  const std::string status_text = read_file((runtime_update_directory(config) / status_file).string());
  EXPECT_EQ(request("stageDeployment", envelope)["ok"], true);
  EXPECT_EQ(read_file((runtime_update_directory(config) / status_file).string()), status_text);
  EXPECT_FALSE(exists_no_follow(check_path()));

  // A restarted worker reads the same desired deployment and status.
  start_worker();
  auto desired_now = desired(config);
  ASSERT_TRUE(desired_now && *desired_now);
  EXPECT_EQ((*desired_now)->second, envelope);
  EXPECT_EQ(phase(), "deferred");
  EXPECT_EQ(status_error(), "candidate-download-or-preflight-failed");

  // A new deployment restarts the sequence.
  EXPECT_EQ(request("stageDeployment", deployment("b", ""))["ok"], true);
  // The other tag makes this a different deployment, so the deferred phase and its error must both
  // give way.
  EXPECT_EQ(phase(), "pending");
  EXPECT_TRUE(status_error().is_null());
}

TEST_F(DeploymentWorker, StagingNeedsTheCoordinatingLauncher) {
  // Unset, "0", "2" and "" are all refused, so a higher number does not help either. The cast
  // gives the list a single element type, which a bare nullptr would prevent.
  for (const char* value : {static_cast<const char*>(nullptr), "0", "2", ""}) {
    coordinator.set(value);
    const Json reply = request("stageDeployment", deployment("a", ""));
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"], "client update coordinator requires a full client upgrade");
    // The refusal comes before anything is written: not even the directory is created.
    EXPECT_FALSE(exists_no_follow(runtime_update_directory(config).string()));
  }
}

TEST_F(DeploymentWorker, ExpiredDeploymentIsRefusedAndTheDesiredOneKept) {
  const Json first = deployment("a", "");
  ASSERT_EQ(request("stageDeployment", first)["ok"], true);
  // Correctly signed, but dated 1800 s in the past, so its age is what gets it refused. The other
  // tag keeps it from being taken for the first deployment.
  Json value = kv::testing::deployment_value(*release, runtime_update::seed_version(), kv::unix_time() - 1800, "b");
  const Json reply = request("stageDeployment", kv::testing::signer().deployment(value));
  EXPECT_EQ(reply["error"], "invalid signed deployment");
  EXPECT_EQ(file_json(desired_path()), first);
}

TEST_F(DeploymentWorker, DisabledDeploymentStopsTheProxyAndDropsTheCachedSessions) {
  // Start and stage together leave the three files asserted below. Checking that they exist first
  // makes their absence at the end proof of removal.
  ASSERT_EQ(request("start", session("node-a"))["active"], true);
  ASSERT_EQ(request("stage", session("node-b"))["ok"], true);
  ASSERT_TRUE(exists_no_follow(state("signed-bootstrap.json")));
  ASSERT_TRUE(exists_no_follow(state("pending-bootstrap.json")));
  ASSERT_TRUE(exists_no_follow(state("proxy-enabled")));

  Json value = kv::testing::deployment_value(*release, runtime_update::seed_version(), kv::unix_time());
  // Changed before signing, so the envelope stays valid and is accepted; the proxy stops because
  // of the deployment's content, not because of an error.
  value["canProxy"] = false;
  const Json reply = request("stageDeployment", kv::testing::signer().deployment(value));
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["active"], false);
  EXPECT_FALSE(reply.contains("nodeId"));
  EXPECT_FALSE(exists_no_follow(state("signed-bootstrap.json")));
  EXPECT_FALSE(exists_no_follow(state("pending-bootstrap.json")));
  EXPECT_FALSE(exists_no_follow(state("proxy-enabled")));
  EXPECT_EQ(phase(), "pending");
}

// ---------------------------------------------------------------------------------------------
// A start request applies the prepared deployment first.

struct StartCase {
  std::string activation;
  bool core_running;
  std::string node_after;  // what runs once the start request is answered
  // In the table, bringing a deployment in while no core runs ends in "ready", while switching a
  // running core ends in "current".
  std::string phase;
  // True when the first start request leaves the deployment waiting, which in the table happens
  // only for "next-start" with a running core.
  bool ready_kept;
};

class ApplyOnStart : public DeploymentWorker, public ::testing::WithParamInterface<StartCase> {};

TEST_P(ApplyOnStart, BringsTheSessionInAsTheActivationSays) {
  const StartCase& c = GetParam();
  if (c.core_running) {
    ASSERT_EQ(request("start", session("node-a"))["nodeId"], "node-a");
  }
  const Json envelope = deployment("b", "node-b", c.activation);
  prepare(envelope);

  // startCached carries no bootstrap, so node-b can only come from the prepared deployment.
  const Json reply = request("startCached");
  EXPECT_EQ(reply["ok"], true) << reply;
  EXPECT_EQ(reply["nodeId"], c.node_after) << reply;
  EXPECT_EQ(running_node(), c.node_after);
  EXPECT_EQ(phase(), c.phase);
  EXPECT_TRUE(status_error().is_null());
  EXPECT_EQ(exists_no_follow(ready_path()), c.ready_kept);
  if (c.ready_kept) {
    EXPECT_FALSE(exists_no_follow(state(applied_deployment_file)));
    // Once the proxy is stopped, the next start brings the deployment in before starting.
    ASSERT_EQ(request("stop")["active"], false);
    EXPECT_EQ(request("startCached")["nodeId"], "node-b");
    EXPECT_EQ(phase(), "ready");
    EXPECT_FALSE(exists_no_follow(ready_path()));
  }
  // Goes by the node after the first request, so the kept row (node-a) skips this comparison
  // although its deployment has been applied by now. The id check below covers every row.
  if (c.node_after == "node-b") {
    EXPECT_EQ(file_json(state(applied_deployment_file)), envelope);
  }
  EXPECT_EQ(status(config)["appliedDeploymentId"], record_of(envelope).deploymentId);
}

INSTANTIATE_TEST_SUITE_P(Activations, ApplyOnStart,
                         ::testing::Values(StartCase{"automatic", false, "node-b", "ready", false},
                                           StartCase{"required", false, "node-b", "ready", false},
                                           StartCase{"next-start", false, "node-b", "ready", false},
                                           StartCase{"automatic", true, "node-b", "current", false},
                                           StartCase{"required", true, "node-b", "current", false},
                                           StartCase{"next-start", true, "node-a", "prepared", true}),
                         [](const auto& info) {
                           // Test names may not contain '-', so "next-start" with a running core
                           // becomes "nextstartRunning".
                           std::string name = info.param.activation + (info.param.core_running ? "Running" : "Idle");
                           std::erase(name, '-');
                           return name;
                         });

TEST_F(DeploymentWorker, FailedActivationKeepsTheOldCoreAndRecordsTheRollback) {
  ASSERT_EQ(request("start", session("node-a"))["nodeId"], "node-a");
  ::setenv("FAKE_SING_BOX_RUN", "exit", 1);
  ::setenv("FAKE_SING_BOX_RUN_MATCH", "node-b.example.invalid", 1);
  const Json envelope = deployment("b", "node-b");
  prepare(envelope);

  const Json reply = request("startCached");
  // A deployment that fails to activate does not fail the start request; the reply names the node
  // that is running instead.
  EXPECT_EQ(reply["ok"], true) << reply;
  EXPECT_EQ(reply["nodeId"], "node-a");
  EXPECT_EQ(running_node(), "node-a");
  EXPECT_EQ(phase(), "rolledBack");
  EXPECT_EQ(status_error(), "configuration-activation-failed");
  // With the ready file gone, the next start won't try the failed deployment again, and without
  // the applied file it isn't reported as applied.
  EXPECT_FALSE(exists_no_follow(ready_path()));
  EXPECT_FALSE(exists_no_follow(state(applied_deployment_file)));
  EXPECT_NE(log().find("client-update prepared configuration deferred; using verified cache: "), std::string::npos)
      << log();
}

// ---------------------------------------------------------------------------------------------
// The monitor's pass.

TEST_F(DeploymentWorker, MonitorSwitchesAWantedProxyAtOnce) {
  {
    // Marks the proxy as wanted without starting a core. The inner scope gives the lock back
    // before monitor_pass() takes it again.
    auto engine = shared->lock();
    ASSERT_TRUE((*engine)->set_desired_enabled(true));
  }
  // "next-start" holds a deployment back only while a core runs. Here none does, so a single pass
  // brings it in.
  const Json envelope = deployment("b", "node-b", "next-start");
  prepare(envelope);
  ASSERT_TRUE(monitor_pass());
  EXPECT_EQ(running_node(), "node-b");
  // A start request on an idle proxy ends in "ready" for the same deployment; the monitor's pass
  // ends in "current" because the proxy was already wanted.
  EXPECT_EQ(phase(), "current");
  EXPECT_FALSE(exists_no_follow(ready_path()));
}

TEST_F(DeploymentWorker, DeploymentWithoutSessionWaitsUntilTheProxyIsNeitherRunningNorWanted) {
  ASSERT_EQ(request("start", session("node-a"))["nodeId"], "node-a");
  prepare(deployment("b", ""));
  // The second pass shows that waiting is stable: the same phase and error come back and the ready
  // file is still there to be applied later.
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(monitor_pass());
    EXPECT_EQ(phase(), "deferred");
    EXPECT_EQ(status_error(), "compatible-target-session-unavailable");
    EXPECT_TRUE(exists_no_follow(ready_path()));
  }
  EXPECT_EQ(running_node(), "node-a");
  // Stopping also clears the wish for the proxy, so the next pass has no session to replace and
  // can settle the deployment.
  ASSERT_EQ(request("stop")["active"], false);
  ASSERT_TRUE(monitor_pass());
  EXPECT_EQ(phase(), "ready");
  EXPECT_TRUE(status_error().is_null());
  EXPECT_FALSE(exists_no_follow(ready_path()));
}

TEST_F(DeploymentWorker, PreparedFileIsLeftAloneOrDroppedWhenItCannotApply) {
  // A runtime activation in progress: nothing happens.
  const Json envelope = deployment("b", "node-b");
  prepare(envelope);
  // An empty object is enough to count as an activation in progress. It is removed again below, or
  // the later steps would be held back for this reason and not for their own.
  write_file((runtime_update_directory(config) / transaction_file).string(), "{}");
  ASSERT_TRUE(monitor_pass());
  EXPECT_EQ(phase(), "prepared");
  EXPECT_TRUE(exists_no_follow(ready_path()));
  fs::remove(runtime_update_directory(config) / transaction_file);

  // A deployment for a newer runtime than the installed one waits for it.
  const Json newer = deployment("c", "node-b", "automatic", runtime_update::seed_version() + 1);
  // Replaces both the desired and the ready file, so the higher runtime version is the only thing
  // that holds this deployment back.
  prepare(newer);
  ASSERT_TRUE(monitor_pass());
  EXPECT_EQ(phase(), "prepared");
  EXPECT_TRUE(exists_no_follow(ready_path()));

  // A prepared deployment that is no longer the desired one is dropped.
  prepare(envelope);
  // Only the desired file changes, so the ready file now belongs to a deployment nobody asks for.
  write_file(desired_path(), kv::json::dump_compact(deployment("d", "")));
  ASSERT_TRUE(monitor_pass());
  EXPECT_FALSE(exists_no_follow(ready_path()));
  // Dropping the file leaves the recorded phase as it was, and no core was started in any of the
  // three situations.
  EXPECT_EQ(phase(), "prepared");
  EXPECT_EQ(running_node(), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// A deployment activated together with a new runtime.

TEST_F(DeploymentWorker, NewRuntimeRecordsTheDeploymentOnceItsSessionRuns) {
  const Json envelope = deployment("b", "node-b");
  ASSERT_TRUE(runtime_update::private_dir(runtime_update_directory(config)));
  write_file(desired_path(), kv::json::dump_compact(envelope));
  // Both lambdas take the lock on each call and release it on return, which leaves the engine free
  // for the requests in between.
  const auto trial_ready_now = [&] {
    auto engine = shared->lock();
    return trial_ready(**engine);
  };
  const auto started = [&] {
    auto engine = shared->lock();
    return runtime_started(**engine);
  };
  EXPECT_TRUE(trial_ready_now());  // no deployment on trial

  // Sets up the middle of a runtime activation: the trial deployment in the state directory, the
  // transaction in the update directory and the phase "applying".
  write_file(state(activating_deployment_file), kv::json::dump_compact(envelope));
  write_file((runtime_update_directory(config) / transaction_file).string(), "{}");
  ASSERT_TRUE(record(config, record_of(envelope), "applying"));
  EXPECT_TRUE(trial_ready_now());  // the proxy is not wanted

  ASSERT_EQ(request("start", session("node-a"))["nodeId"], "node-a");
  EXPECT_FALSE(trial_ready_now());  // wanted, but another node runs
  // Succeeds without doing anything, since the trial's node is not the one running; the trial file
  // and the phase stay for a later call.
  ASSERT_TRUE(started());
  EXPECT_EQ(phase(), "applying");
  EXPECT_TRUE(exists_no_follow(state(activating_deployment_file)));

  ASSERT_EQ(request("start", session("node-b"))["nodeId"], "node-b");
  EXPECT_TRUE(trial_ready_now());
  ASSERT_TRUE(started());
  // Now that node-b runs, the trial file gives way to the applied one with the same content. The
  // phase stops at "validating" until committed() settles it.
  EXPECT_EQ(phase(), "validating");
  EXPECT_FALSE(exists_no_follow(state(activating_deployment_file)));
  EXPECT_EQ(file_json(state(applied_deployment_file)), envelope);

  // The launcher's commit settles the phase from the desired-enabled marker.
  ASSERT_TRUE(committed(config));
  // The start requests left the proxy wanted, hence "current". After the stop below, the same call
  // gives "ready".
  EXPECT_EQ(phase(), "current");
  ASSERT_EQ(request("stop")["active"], false);
  ASSERT_TRUE(committed(config));
  EXPECT_EQ(phase(), "ready");

  // A newer desired deployment asks the checker to look at once and leaves the phase.
  write_file(desired_path(), kv::json::dump_compact(deployment("c", "")));
  // The desired deployment is no longer the applied one, so the commit writes the check file but
  // must not claim a new phase for a deployment that has not been prepared.
  ASSERT_TRUE(committed(config));
  EXPECT_EQ(phase(), "ready");
  EXPECT_EQ(read_file(check_path()), "1");

  // A damaged trial file makes the trial not ready.
  write_file(state(activating_deployment_file), "{");
  // The proxy is stopped here, which made a readable trial ready earlier in this test, and a
  // missing file counts as ready too. An unreadable one must be told apart from both, so that it
  // can't pass for a finished trial.
  EXPECT_FALSE(trial_ready_now());
  EXPECT_FALSE(started());
}

}  // namespace
}  // namespace kv::helper::deployments
