/*
 * Decides whether a start request goes on in this worker or gives way to a staged runtime release,
 * reports the worker's health through a marker file, and passes the other hook calls on to the
 * deployments code. A start runs through before_start into before_start_at, which asks
 * deployment_allows and release_ready and returns success as soon as one condition for the
 * handover is missing. Only when all hold does it stop the core, write the activate marker and set
 * SHUTDOWN_REQUESTED, the flag it shares with the rest of the worker. From then on further starts
 * get the same activating answer.
 */
#include "worker/worker_hooks.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/launcher_environment.hpp"
#include "base/shutdown.hpp"
#include "deployments/deployment.hpp"
#include "kv/directory_watch.hpp"
#include "kv/files.hpp"

namespace kv::helper {

namespace worker_hooks {

using namespace runtime_update;

namespace {

// A deployment staged with the release must be the desired one and bring a session.
Result<bool> deployment_allows(const Config& config, const fs::path& pending) {
  auto envelope = deployments::read_envelope(pending / staged_deployment_file);
  if (!envelope) return std::unexpected(envelope.error());
  // A release staged without a deployment is not held back by this rule.
  if (!*envelope) return true;
  auto deployment = deployments::verify(config, **envelope);
  if (!deployment) return std::unexpected(deployment.error());
  auto desired = deployments::desired(config);
  if (!desired) return std::unexpected(desired.error());
  // The whole envelope is compared, not just an id: if another deployment became the desired one
  // after staging, the answer is false and the start goes on with the current runtime.
  return *desired && (*desired)->second == **envelope && deployment->canProxy && deployment->bootstrap.has_value();
}

// Whether the staged release can be installed now.
Result<bool> release_ready(const Config& config, const fs::path& pending, const fs::path& worker,
                           const SpaceReader& available) {
  auto same_policy = staged_policy_current(pending, config.stateDirectory);
  if (!same_policy) return std::unexpected(same_policy.error());
  if (!*same_policy) return false;
  auto key = public_key();
  if (!key) return std::unexpected(key.error());
  auto manifest = pending_release(config, *key);
  if (!manifest) return std::unexpected(manifest.error());
  // A capacity error becomes plain false here, so a full disk postpones the update and lets the
  // start go on, while the errors above make the start request fail.
  return ensure_capacity_at(config, worker, manifest->files, false, available).has_value();
}

}  // namespace

Result<void> before_start(Engine& engine, const std::optional<kv::json::Json>& bootstrap) {
  if (SHUTDOWN_REQUESTED.load()) return fail(std::string(runtime_update_activating));
  if (!started_by_launcher()) return {};
  // Without the program's own path the disk-space rule cannot pass: the start goes on.
  auto program = worker();
  if (!program) return {};
  return before_start_at(engine, bootstrap, *program);
}

Result<void> before_start_at(Engine& engine, const std::optional<kv::json::Json>& bootstrap, const fs::path& worker,
                             const SpaceReader& available) {
  if (SHUTDOWN_REQUESTED.load()) return fail(std::string(runtime_update_activating));
  if (!started_by_launcher()) return {};
  auto now = engine.status();
  if (!now) return std::unexpected(now.error());
  if (now->active) return {};

  const Config& config = engine.config();
  const fs::path directory = directory_of(config.stateDirectory);
  const fs::path pending = directory / pending_directory;
  std::error_code looked;
  // symlink_status does not follow links, so a link in place of the policy file counts as no
  // release, just like a missing file or a failed lookup.
  if (!fs::is_regular_file(fs::symlink_status(pending / policy_file, looked))) return {};
  auto allowed = deployment_allows(config, pending);
  if (!allowed) return std::unexpected(allowed.error());
  if (!*allowed) return {};
  // Staging is not undone when the release below turns out not to be ready; the start then goes on
  // with this bootstrap already staged.
  if (bootstrap) {
    if (auto staged = engine.stage(*bootstrap); !staged) return std::unexpected(staged.error());
  }
  auto ready = release_ready(config, pending, worker, available);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) return {};

  // The order matters from here on. The wish is on disk before the core stops, and the shutdown
  // flag comes last, so this function never asks the worker to end before the marker is written. A
  // step that fails returns its own error and leaves the flag clear.
  if (auto wanted = engine.set_desired_enabled(true); !wanted) return wanted;
  // The marker carries the wish to the next worker; nothing in this one may start the core again.
  engine.forget_desired_enabled();
  if (auto stopped = engine.shutdown_core(); !stopped) return stopped;
  if (auto marked = kv::files::write_plain((directory / activate_marker).string(), "1"); !marked) return marked;
  SHUTDOWN_REQUESTED.store(true);
  // A completed handover is reported as an error as well, because success would tell the caller to
  // start the core.
  return fail(std::string(runtime_update_activating));
}

void ready(Engine& engine) {
  const fs::path marker = directory_of(engine.config().stateDirectory) / healthy_marker;
  const auto unhealthy = [&] { ::unlink(marker.c_str()); };
  if (!started_by_launcher()) return unhealthy();
  // A running core is required only while the proxy is wanted; a worker that is meant to be idle
  // can still be healthy.
  if (engine.desired_enabled()) {
    auto now = engine.status();
    if (!now || !now->active) return unhealthy();
  }
  if (!deployments::trial_ready(engine)) return unhealthy();
  (void)kv::files::write_plain(marker.string(), std::to_string(::getpid()), 0666);
}

kv::json::Json runtime_update_value(const Config& config) {
  kv::json::Json value = recorded_status(config);
  value["deployment"] = deployments::status(config);
  return value;
}

}  // namespace worker_hooks

Result<void> WorkerHooks::apply_ready(Engine& engine, bool start_request) {
  return deployments::apply_ready(engine,
                                  start_request ? deployments::Caller::StartRequest : deployments::Caller::Monitor);
}

Result<void> WorkerHooks::before_start(Engine& engine, const std::optional<kv::json::Json>& bootstrap) {
  return worker_hooks::before_start(engine, bootstrap);
}

Result<EngineStatus> WorkerHooks::stage_deployment(Engine& engine, const kv::json::Json& deployment) {
  return deployments::stage(engine, deployment);
}

// The runtime-update value reads three files of the runtime-update directory, the applied deployment
// of the state directory and the signing key it is checked with; it is read again only when one of
// those directories changed since (or under another configuration, or coordinator setting).
std::optional<kv::json::Json> WorkerHooks::status(const Config& config) {
  const std::string key =
      config.stateDirectory + '\n' + config.signingPublicKeyFile + (deployments::coordinator_enabled() ? "\n1" : "\n0");
  const auto directories = [&] {
    const std::filesystem::path state(config.stateDirectory);
    std::vector<std::string> watched{state.string(), runtime_update::directory_of(state).string()};
    // A key file given as a bare name such as "key.pub" has an empty parent path, so no directory
    // is watched for it.
    if (auto key_directory = std::filesystem::path(config.signingPublicKeyFile).parent_path(); !key_directory.empty())
      watched.push_back(key_directory.string());
    return watched;
  };
  return status_.get(key, directories, [&] { return worker_hooks::runtime_update_value(config); });
}

void WorkerHooks::project_connection_state(kv::json::Json& runtime_update, bool active, bool recovering,
                                           const std::optional<std::string>& node_id,
                                           const std::optional<std::string>& policy_sha256) {
  deployments::project_connection_state(runtime_update, active, recovering, node_id, policy_sha256);
}

void WorkerHooks::ready(Engine& engine) { worker_hooks::ready(engine); }

Result<void> WorkerHooks::runtime_started(Engine& engine) { return deployments::runtime_started(engine); }

std::shared_ptr<WorkerHooks> default_worker_hooks() { return std::make_shared<WorkerHooks>(); }

}  // namespace kv::helper
