// The calls the request path and the engine monitor make into deployments and runtime updates. The worker holds one
// `UpdateHooks`; this first implementation changes nothing and reports no runtime-update state,
// so the request path works before deployments and runtime updates exist.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "config.hpp"
#include "engine.hpp"
#include "kv/error.hpp"
#include "kv/json.hpp"

namespace kv::helper {

class UpdateHooks {
 public:
  virtual ~UpdateHooks() = default;

  // client_update::apply_ready: applies a prepared deployment before a start.
  virtual Result<void> apply_ready(Engine& engine, bool start_request);
  // runtime_update::before_start: "runtime-update-activating" while a runtime release waits.
  virtual Result<void> before_start(Engine& engine, const std::optional<kv::json::Json>& bootstrap);
  // client_update::stage: stages a signed deployment.
  virtual Result<EngineStatus> stage_deployment(Engine& engine, const kv::json::Json& deployment);
  // runtime_update::status: the `runtimeUpdate` value of a full reply; nullopt writes null.
  virtual std::optional<kv::json::Json> status(const Config& config);
  // client_update::project_connection_state: corrects the runtime-update value for the reply.
  virtual void project_connection_state(kv::json::Json& runtime_update, bool active, bool recovering,
                                        const std::optional<std::string>& node_id,
                                        const std::optional<std::string>& policy_sha256);
  // runtime_update::ready: the worker reports that it serves (at start and on every monitor pass).
  virtual void ready(const Config& config);
  // client_update::runtime_started: the monitor's follow-up after apply_ready succeeded.
  virtual Result<void> runtime_started(Engine& engine);
};

// The hooks as they stand: no deployments, no runtime updates.
std::shared_ptr<UpdateHooks> default_update_hooks();

}  // namespace kv::helper
