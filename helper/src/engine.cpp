/*
 * Provides an Engine that keeps its settings and collaborators but runs no core. Operations that
 * would start, stage or replace a configuration answer with an error, while stopping and status
 * operations report an inactive engine. Callers can therefore exercise their failure and idle
 * paths against it. The only state that changes after construction is the wanted flag and the DNS
 * lease, which can be dropped.
 */
#include "engine.hpp"

namespace kv::helper {

// A null tag slot is replaced by a fresh one, so managed_tag_ can be dereferenced without a check;
// a slot passed in stays shared with its other holders.
Engine::Engine(Config config, RotatingLogger logger, EnvelopeVerifier verifier, std::string controller_secret,
               std::shared_ptr<ManagedTagSlot> managed_tag, bool desired_enabled, EngineEnvironment environment)
    : config_(std::move(config)),
      logger_(std::move(logger)),
      verifier_(std::move(verifier)),
      controller_secret_(std::move(controller_secret)),
      managed_tag_(managed_tag ? std::move(managed_tag) : std::make_shared<ManagedTagSlot>()),
      environment_(std::move(environment)),
      authentication_rejected_(std::make_shared<std::atomic<bool>>(false)),
      redactions_(std::make_shared<std::vector<std::string>>()),
      desired_enabled_(desired_enabled) {}

Engine::~Engine() = default;

Result<EngineStatus> Engine::start_with_validation(const Json&, std::string_view, bool) { return kv::fail("not yet"); }
Result<EngineStatus> Engine::start_cached(std::string_view) { return kv::fail("not yet"); }
Result<EngineStatus> Engine::start_cached_file(const std::string&, std::string_view) { return kv::fail("not yet"); }
Result<EngineStatus> Engine::stage(const Json&) { return kv::fail("not yet"); }
Result<EngineStatus> Engine::stop() { return EngineStatus::inactive(); }
Result<EngineStatus> Engine::status() { return EngineStatus::inactive(); }
// Changes the flag in memory only; no marker is written, so the choice ends with this object.
Result<void> Engine::set_desired_enabled(bool wanted) {
  desired_enabled_ = wanted;
  return {};
}
Result<void> Engine::start_core(const std::string&) { return kv::fail("not yet"); }
Result<void> Engine::shutdown_core() { return {}; }
Result<EngineStatus> Engine::stop_core_process() { return EngineStatus::inactive(); }
Result<EngineStatus> Engine::stop_process() { return EngineStatus::inactive(); }
Result<EngineStatus> Engine::replace_verified(const Bootstrap&, std::string_view, bool, bool) {
  return kv::fail("not yet");
}
Result<EngineStatus> Engine::stop_for_replacement() { return EngineStatus::inactive(); }
Result<EngineStatus> Engine::wait_until_ready(std::chrono::seconds) { return EngineStatus::inactive(); }
Result<void> Engine::install_network_settings(std::string_view) { return {}; }
void Engine::release_dns_lease() { dns_lease_.reset(); }
void Engine::log_startup_phase(std::string_view, std::string_view, std::chrono::steady_clock::time_point) const {}
// Joins with a single slash and does not normalise, so the name must be relative to the directory.
std::string Engine::state_path(std::string_view name) const { return config_.stateDirectory + "/" + std::string(name); }
std::string Engine::runtime_path(std::string_view name) const {
  return config_.runtimeDirectory + "/" + std::string(name);
}

}  // namespace kv::helper
