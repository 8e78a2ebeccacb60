// The calls the request path and the engine monitor make into deployments and runtime updates.
// The worker holds one `WorkerHooks`: signed deployments are staged and applied, a start hands over
// to the launcher while a runtime release waits, and the worker reports its health to the launcher.
// Every hook taking an `Engine` expects the caller to hold the engine lock; `status` touches only
// files and runs without it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/config.hpp"
#include "engine/engine.hpp"
#include "kv/directory_watch.hpp"
#include "kv/error.hpp"
#include "kv/json.hpp"
#include "runtime_update/runtime_update.hpp"

namespace kv::helper {

// The start hook's answer while the worker hands over to a new runtime.
inline constexpr std::string_view runtime_update_activating = "runtime-update-activating";

namespace worker_hooks {

// Before a start request: when the worker runs under the launcher, no core runs and a verified
// release is staged against the current signed policy, keeps the proxy wanted on disk, stops the
// core, writes the marker "activate", sets the shutdown flag and fails with
// "runtime-update-activating". Success means the start goes on; any other error is only logged.
Result<void> before_start(Engine& engine, const std::optional<kv::json::Json>& bootstrap);
// The same with the installed helper program at `worker` (the disk-space rule sizes it) and the
// free-space reader `available`.
Result<void> before_start_at(Engine& engine, const std::optional<kv::json::Json>& bootstrap,
                             const std::filesystem::path& worker,
                             const runtime_update::SpaceReader& available = runtime_update::available_bytes);
// Writes this process's id to "healthy" while the worker serves as wanted, else removes it;
// errors are ignored.
void ready(Engine& engine);

// The `runtimeUpdate` value of a full reply: the runtime update's status record
// (runtime_update::recorded_status) with `deployment` the deployment status. Never fails.
kv::json::Json runtime_update_value(const Config& config);

}  // namespace worker_hooks

class WorkerHooks {
 public:
  virtual ~WorkerHooks() = default;

  // deployments::apply_ready: applies a prepared deployment before a start.
  virtual Result<void> apply_ready(Engine& engine, bool start_request);
  // worker_hooks::before_start: "runtime-update-activating" while a runtime release waits.
  virtual Result<void> before_start(Engine& engine, const std::optional<kv::json::Json>& bootstrap);
  // deployments::stage: stages a signed deployment.
  virtual Result<EngineStatus> stage_deployment(Engine& engine, const kv::json::Json& deployment);
  // worker_hooks::runtime_update_value: the `runtimeUpdate` value of a full reply; nullopt writes
  // null. Kept while nothing changes in the directories its files live in: every status request
  // asks for it.
  virtual std::optional<kv::json::Json> status(const Config& config);
  // deployments::project_connection_state: corrects the runtime-update value for the reply.
  virtual void project_connection_state(kv::json::Json& runtime_update, bool active, bool recovering,
                                        const std::optional<std::string>& node_id,
                                        const std::optional<std::string>& policy_sha256);
  // worker_hooks::ready: the worker reports that it serves (at start and on every monitor pass).
  virtual void ready(Engine& engine);
  // deployments::runtime_started: the monitor's follow-up after apply_ready succeeded.
  virtual Result<void> runtime_started(Engine& engine);

 private:
  kv::files::WatchedValue<kv::json::Json> status_;
};

// The worker's hooks: deployments and runtime updates.
std::shared_ptr<WorkerHooks> default_worker_hooks();

}  // namespace kv::helper
