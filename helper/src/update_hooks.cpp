#include "update_hooks.hpp"

#include "client_update.hpp"

namespace kv::helper {

Result<void> UpdateHooks::apply_ready(Engine& engine, bool start_request) {
  return client_update::apply_ready(engine,
                                    start_request ? client_update::Caller::StartRequest : client_update::Caller::Monitor);
}

Result<void> UpdateHooks::before_start(Engine&, const std::optional<kv::json::Json>&) { return {}; }

Result<EngineStatus> UpdateHooks::stage_deployment(Engine& engine, const kv::json::Json& deployment) {
  return client_update::stage(engine, deployment);
}

std::optional<kv::json::Json> UpdateHooks::status(const Config&) { return std::nullopt; }

void UpdateHooks::project_connection_state(kv::json::Json& runtime_update, bool active, bool recovering,
                                           const std::optional<std::string>& node_id,
                                           const std::optional<std::string>& policy_sha256) {
  client_update::project_connection_state(runtime_update, active, recovering, node_id, policy_sha256);
}

void UpdateHooks::ready(const Config&) {}

Result<void> UpdateHooks::runtime_started(Engine& engine) { return client_update::runtime_started(engine); }

std::shared_ptr<UpdateHooks> default_update_hooks() { return std::make_shared<UpdateHooks>(); }

}  // namespace kv::helper
