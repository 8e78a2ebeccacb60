// Signed deployments: the access service's instruction which runtime release this Mac runs, whether
// it may use the proxy, and the proxy session to run under it. The record and its verification,
// the status records the helper reports, staging through the control socket and the activation of
// a prepared deployment by the worker. Verification and the status reader keep no state; the
// operations taking an `Engine` expect the caller to hold the engine lock, the others touch only
// files, each replaced atomically. The deployment check mode is in deployments/check_deployment.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/config.hpp"
#include "base/state_files.hpp"
#include "engine/engine.hpp"
#include "kv/error.hpp"
#include "kv/json.hpp"
#include "kv/json_record.hpp"

namespace kv::helper::deployments {

namespace fs = std::filesystem;
using Json = kv::json::Json;

// Files of the runtime-update directory and of the state directory (the two that a runtime
// update's rollback snapshot copies as well are in base/state_files.hpp).
inline constexpr std::string_view desired_file = "deployment.json";
inline constexpr std::string_view status_file = "deployment-status.json";
inline constexpr std::string_view ready_file = "configuration-ready.json";
inline constexpr std::string_view check_file = "check";
inline constexpr std::string_view transaction_file = "transaction.json";

// Envelope files are at most this long (a signed envelope's parts are bounded well below it).
inline constexpr std::uintmax_t max_envelope_file_bytes = 4194304;

// The activation kinds.
inline constexpr std::string_view activation_required = "required";
inline constexpr std::string_view activation_next_start = "next-start";
inline constexpr std::string_view activation_automatic = "automatic";

// Phases and the error codes recorded with them.
inline constexpr std::string_view phase_pending = "pending";
inline constexpr std::string_view phase_deferred = "deferred";
inline constexpr std::string_view phase_applying = "applying";
inline constexpr std::string_view phase_validating = "validating";
inline constexpr std::string_view phase_ready = "ready";
inline constexpr std::string_view phase_current = "current";
inline constexpr std::string_view phase_rolled_back = "rolledBack";
inline constexpr std::string_view session_unavailable = "compatible-target-session-unavailable";
inline constexpr std::string_view activation_failed = "configuration-activation-failed";

struct Deployment {
  std::uint32_t schemaVersion = 0;
  std::string deploymentId;
  std::string revision;
  std::string deviceId;
  std::string platform;
  std::uint64_t issuedAt = 0;
  std::uint64_t expiresAt = 0;
  std::uint64_t runtimeVersion = 0;
  std::uint64_t minimumRuntimeVersion = 0;
  Json runtimeManifest;  // null is a value here
  std::string activation;
  std::optional<std::uint64_t> requiredAfter;
  bool canProxy = false;
  std::optional<Json> bootstrap;
  std::optional<std::string> configurationSha256;
  std::optional<std::string> policySha256;
  std::optional<std::string> nodeId;
  std::string probeUrl;

  static constexpr std::string_view json_name = "Deployment";
  static constexpr auto json_fields() {
    using namespace kv::json;
    return std::tuple{required("schemaVersion", &Deployment::schemaVersion),
                      required("deploymentId", &Deployment::deploymentId),
                      required("revision", &Deployment::revision),
                      required("deviceId", &Deployment::deviceId),
                      required("platform", &Deployment::platform),
                      required("issuedAt", &Deployment::issuedAt),
                      required("expiresAt", &Deployment::expiresAt),
                      required("runtimeVersion", &Deployment::runtimeVersion),
                      required("minimumRuntimeVersion", &Deployment::minimumRuntimeVersion),
                      required("runtimeManifest", &Deployment::runtimeManifest),
                      required("activation", &Deployment::activation),
                      optional("requiredAfter", &Deployment::requiredAfter),
                      required("canProxy", &Deployment::canProxy),
                      optional("bootstrap", &Deployment::bootstrap),
                      optional("configurationSha256", &Deployment::configurationSha256),
                      optional("policySha256", &Deployment::policySha256),
                      optional("nodeId", &Deployment::nodeId),
                      required("probeUrl", &Deployment::probeUrl)};
  }
};

// Unix seconds; read afresh at every use.
using Clock = std::function<std::uint64_t()>;

// ---------------------------------------------------------------------------------------------
// Record and verification.

// 36 bytes, "-" at the 9th, 14th, 19th and 24th, hexadecimal digits (either case) elsewhere.
bool valid_device_id(std::string_view text);

// The deployment when the envelope is signed with the configuration's signing key, its fields
// hold, its runtime manifest is a valid release under `release_key` (32 raw bytes) of the same
// version, and its session (when present) belongs to this device and node and outlives it.
// `now` defaults to the system clock.
Result<Deployment> verify_with_release_key(const Config& config, const Json& envelope, std::string_view release_key,
                                           const Clock& now = {});
// The same with the built-in release key.
Result<Deployment> verify(const Config& config, const Json& envelope);

// ---------------------------------------------------------------------------------------------
// Status records.

fs::path runtime_update_directory(const Config& config);

// Whether this process runs under a launcher that coordinates deployments: the environment
// variable ACCESS_UPDATE_COORDINATOR_VERSION is exactly "1".
bool coordinator_enabled();

// Replaces "deployment-status.json" with the deployment, the phase and the error code.
Result<void> record(const Config& config, const Deployment& deployment, std::string_view phase,
                    std::optional<std::string_view> error = std::nullopt);
// The `deployment` value of the runtime-update state; never fails.
Json status(const Config& config);
// Swaps "current" and "ready" of `runtime_update["deployment"]` to match the live engine.
void project_connection_state(Json& runtime_update, bool active, bool recovering,
                              const std::optional<std::string>& node_id,
                              const std::optional<std::string>& policy_sha256);
// A deployment envelope file: nullopt when `path` is not a regular file (a symbolic link is not
// followed), else its JSON value or the read or parse error.
Result<std::optional<Json>> read_envelope(const fs::path& path);
// The desired deployment with its envelope as staged; nullopt when none is stored.
Result<std::optional<std::pair<Deployment, Json>>> desired(const Config& config);

// ---------------------------------------------------------------------------------------------
// Staging and activation (worker, engine lock held).

// Verifies the deployment and makes it the desired one ("stageDeployment").
Result<EngineStatus> stage(Engine& engine, const Json& envelope);

// Where a start comes from: a start request applies differently from the monitor.
enum class Caller { StartRequest, Monitor };

// Brings a prepared same-runtime deployment into the engine; success when nothing was to be done.
Result<void> apply_ready(Engine& engine, Caller caller);
Result<void> apply_verified(Engine& engine, const fs::path& ready_path, const Json& envelope,
                            const Deployment& deployment, Caller caller);
// Whether the deployment on trial with a new runtime is served; never fails.
bool trial_ready(Engine& engine);
// Records the deployment of a runtime activation as applied once this worker runs it.
Result<void> runtime_started(Engine& engine);

// Launcher side, files only.
Result<void> committed(const Config& config);
// Writes the marker "check" ("1"), which makes the checker thread stage at once.
Result<void> request_check(const Config& config);
// Whether a desired deployment needs no further attempt; never fails.
bool completed(const Config& config, const Deployment& deployment, const Clock& now = {});

}  // namespace kv::helper::deployments
