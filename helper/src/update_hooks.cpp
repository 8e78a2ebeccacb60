/*
 * Default hooks for a worker without deployments or runtime updates: the steps around a start
 * succeed without touching the engine, and only staging a deployment fails.
 */
#include "update_hooks.hpp"

namespace kv::helper {

Result<void> UpdateHooks::apply_ready(Engine&, bool) { return {}; }

Result<void> UpdateHooks::before_start(Engine&, const std::optional<kv::json::Json>&) { return {}; }

// Fails because a returned status would tell the caller that the deployment had been staged.
Result<EngineStatus> UpdateHooks::stage_deployment(Engine&, const kv::json::Json&) {
  return kv::fail("signed deployments are not supported by this helper");
}

std::optional<kv::json::Json> UpdateHooks::status(const Config&) { return std::nullopt; }

void UpdateHooks::project_connection_state(kv::json::Json&, bool, bool, const std::optional<std::string>&,
                                           const std::optional<std::string>&) {}

void UpdateHooks::ready(const Config&) {}

Result<void> UpdateHooks::runtime_started(Engine&) { return {}; }

std::shared_ptr<UpdateHooks> default_update_hooks() { return std::make_shared<UpdateHooks>(); }

}  // namespace kv::helper
