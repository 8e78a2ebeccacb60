// The one owner of the core (the sing-box child) and of everything that belongs to the
// configuration it runs: the rendered file in the runtime directory, the temporary DNS service,
// the identity of what runs, the signed caches and the desired-enabled marker in the state
// directory. One Engine per worker; every member function expects the caller to hold the engine
// lock (the worker keeps the Engine behind one mutex). Its operations live in three files:
// engine.cpp (the core process and run state), engine_replace.cpp (verified replacement with
// rollback), engine_requests.cpp (the requests and the state directory's files) and
// engine_recovery.cpp (network recovery and the health probe). The managed-outbound slot is shared with
// the traffic sampler and has its own lock; the authentication flag is shared with the output
// forwarding threads of one core.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.hpp"
#include "base/logger.hpp"
#include "base/redaction.hpp"
#include "base/state_files.hpp"
#include "engine/proxy_health.hpp"
#include "kv/error.hpp"
#include "kv/json.hpp"
#include "kv/process.hpp"
#include "kv/thread_annotations.hpp"
#include "network/dns_lease.hpp"
#include "platform/dynamic_store.hpp"
#include "platform/route_lookup.hpp"
#include "signing/bootstrap.hpp"
#include "signing/envelope.hpp"

namespace kv::helper {

inline constexpr std::string_view runtime_configuration_file = "sing-box.json";
inline constexpr std::string_view authentication_marker = "authentication failed, status code:";

// What most Engine operations answer: whether a core runs, its node and its grant expiry.
struct EngineStatus {
  bool active = false;
  std::optional<std::string> node_id;
  std::optional<std::uint64_t> grant_expires_at;

  static EngineStatus inactive() { return {}; }
  bool operator==(const EngineStatus&) const = default;
};

// The managed outbound tag of what runs, shared with the traffic sampler.
class ManagedTagSlot {
 public:
  std::optional<std::string> get() const KV_EXCLUDES(lock_) {
    kv::MutexLock guard(lock_);
    return tag_;
  }
  void set(std::optional<std::string> tag) KV_EXCLUDES(lock_) {
    kv::MutexLock guard(lock_);
    tag_ = std::move(tag);
  }

 private:
  mutable kv::Mutex lock_;
  std::optional<std::string> tag_ KV_GUARDED_BY(lock_);
};

// The platform layers and time settings the Engine works with. Defaults are the real ones; tests
// put fakes and short time-outs here.
struct EngineEnvironment {
  std::shared_ptr<platform::dynamic_store::Store> store;        // null: the machine's store
  std::shared_ptr<platform::route_lookup::RouteLookup> routes;  // null: the system lookup
  std::chrono::nanoseconds check_timeout = std::chrono::seconds(10);
  std::chrono::seconds readiness_timeout{30};
  std::chrono::seconds rollback_readiness_timeout{10};
  std::chrono::milliseconds readiness_poll{250};
  std::chrono::seconds cache_expiry_margin{30};
  std::function<std::uint64_t()> unix_now;  // empty: kv::unix_time
  // The process id that names the pending file (empty: this process).
  std::function<long()> process_id;
};

// Whether `sing-box check` runs on a new configuration before it replaces the running one.
enum class ConfigCheck { skip, run };
// What a replacement does when the new configuration's identity equals the running one's.
enum class SameConfiguration { keep_running, restart };

class Engine {
 public:
  Engine(Config config, RotatingLogger logger, EnvelopeVerifier verifier, std::string controller_secret,
         std::shared_ptr<ManagedTagSlot> managed_tag, bool desired_enabled = false, EngineEnvironment environment = {});
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // Releases the DNS lease, then kills and collects the core; failures are ignored.
  ~Engine();

  // ---- Requests (control socket, worker start, monitor, deployments) -------------------------
  // Verifies a bootstrap envelope, replaces what runs with it, then saves it as the signed cache
  // and marks the proxy as wanted.
  Result<EngineStatus> start_with_validation(const Json& envelope, std::string_view reason, ConfigCheck check);
  // Starts the staged bootstrap, falling back to the signed cache; nothing when a core runs.
  Result<EngineStatus> start_cached(std::string_view reason);
  // Verifies and renders a bootstrap and keeps it as the staged file for the next start.
  Result<EngineStatus> stage(const Json& envelope);
  // Keeps nothing: clears the wanted marker, releases the DNS lease, stops the core and clears its
  // run state and runtime file; only the signed caches stay.
  Result<EngineStatus> stop();
  // Whether a core runs; notices a core that exited and clears what belonged to it.
  Result<EngineStatus> status();
  // Writes or removes the desired-enabled marker and sets the flag to match.
  Result<void> set_desired_enabled(bool wanted);

  // ---- Core control (worker shutdown, deployment hooks, monitor) ------------------------------
  // Keeps the wanted marker and flag (a later worker starts the cache again); releases the DNS
  // lease and stops the core, clearing its run state.
  Result<EngineStatus> stop_process();
  // Keeps run state, runtime file, DNS lease and marker: only kills and collects the core.
  Result<void> shutdown_core();
  // Verifies the routes of a configuration's DNS server and installs or updates the DNS lease.
  Result<void> install_network_settings(std::string_view configuration);
  // Whether a DNS lease is held and the store still holds exactly its settings.
  bool dns_lease_intact() const;

  // ---- Network recovery (monitor; engine_recovery.cpp) ----------------------------------------
  // Soft recovery (the core drops its connections, the DNS lease follows the running file) unless
  // a restart is requested or the live grant failed; otherwise, or when that fails and a restart
  // is allowed, a restart from the first usable signed cache. Keeps the running TUN when neither
  // can be done.
  struct RecoveryRequest {
    bool restart_requested = false;  // the monitor decided on a restart
    bool restart_allowed = false;    // the restart back-off has passed
  };
  Result<void> recover_network(RecoveryRequest recovery);
  // The data-plane probe of the running configuration's managed outbound.
  Result<Probe> health_probe();

  // ---- Read-only views and the monitor's flag ---------------------------------------------------
  const Config& config() const { return config_; }
  const RotatingLogger& logger() const { return logger_; }
  const std::optional<std::string>& policy_sha256() const { return policy_sha256_; }
  bool desired_enabled() const { return desired_enabled_; }
  bool authentication_rejected() const { return authentication_rejected_->load(std::memory_order_relaxed); }
  // What the control socket reports as "recovering": the monitor's flag or a rejected grant.
  bool recovering() const { return recovering_ || authentication_rejected(); }
  void set_recovering(bool value) { recovering_ = value; }
  // Clears the in-memory desired-enabled flag only (the marker on disk stays): a worker handing
  // over to a new runtime must not start the core again, while the next worker still should.
  void forget_desired_enabled() { desired_enabled_ = false; }
  // Grows with every core start, so a verdict can be tied to the core it was made on.
  std::uint64_t generation() const { return generation_; }

 private:
  struct RunState {
    std::optional<std::string> node_id;
    std::optional<std::uint64_t> grant_expires_at;
    std::optional<std::string> policy_sha256;
    std::optional<std::string> configuration_identity;
    std::optional<std::string> managed_tag;
    // Secrets of the configuration (grant, credential password and uuid), kept out of the log.
    std::vector<Redaction> secrets;
  };
  // What runs before a replacement, so a failed replacement can put it back.
  struct Snapshot {
    std::string bytes;
    RunState run;
  };
  // A rendered configuration written beside the live file, not yet live.
  struct PendingFile {
    std::string path;
    std::string rendered;
  };

  // engine.cpp: the core process, run state and paths.
  Result<void> start_core(const std::string& configuration_path);
  // Keeps the DNS lease and the marker; stops the core and clears its run state and runtime file.
  Result<EngineStatus> stop_core_process();
  // Keeps the DNS lease across a replacement (logging that it does); otherwise stop_core_process.
  Result<EngineStatus> stop_for_replacement();
  void release_dns_lease();
  RunState run_state() const;
  void set_run_state(const RunState& run);
  void clear_run_state();
  Result<void> remove_runtime_file();
  std::string state_path(std::string_view name) const;
  std::string runtime_path(std::string_view name) const;
  platform::dynamic_store::Store& store();
  std::uint64_t now_unix() const;
  void log_startup_phase(std::string_view phase, std::string_view reason,
                         std::chrono::steady_clock::time_point started) const;

  // engine_replace.cpp: verified replacement with rollback, readiness and the DNS settings.
  Result<EngineStatus> replace_verified(const Bootstrap& bootstrap, std::string_view reason, ConfigCheck check,
                                        SameConfiguration same);
  Result<std::string> render(const Bootstrap& bootstrap) const;
  Result<PendingFile> write_pending(const Bootstrap& bootstrap, std::string_view reason, bool replacing,
                                    ConfigCheck check);
  Result<std::optional<Snapshot>> snapshot_if_running(bool running);
  Result<void> make_pending_live(const PendingFile& pending, const std::string& live,
                                 const std::optional<Snapshot>& snapshot);
  Result<void> spawn_new_core(const std::string& live, const std::optional<Snapshot>& snapshot,
                              const std::vector<Redaction>& secrets);
  Result<EngineStatus> await_ready_and_capture(const std::string& live, const PendingFile& pending,
                                               const std::optional<Snapshot>& snapshot, std::string_view node_id,
                                               std::string_view reason, std::chrono::steady_clock::time_point started);
  Result<EngineStatus> wait_until_ready(std::chrono::seconds timeout);
  Result<void> restore_previous(const std::string& path, const std::optional<Snapshot>& snapshot);

  // engine_recovery.cpp.
  bool live_grant_failed() const;
  Result<void> reset_core_sessions();
  Result<void> restart_from_signed_cache(bool live_grant_failed);

  // engine_requests.cpp: cached starts and the state directory's files.
  Result<EngineStatus> start_cached_file(const std::string& path, std::string_view reason);

  Config config_;
  RotatingLogger logger_;
  EnvelopeVerifier verifier_;
  std::string controller_secret_;
  std::shared_ptr<ManagedTagSlot> managed_tag_;
  EngineEnvironment environment_;

  std::optional<dns_lease::DnsLease> dns_lease_;
  std::optional<kv::process::Child> core_;
  std::optional<std::string> node_id_;
  std::optional<std::uint64_t> grant_expires_at_;
  std::optional<std::string> policy_sha256_;
  std::optional<std::string> configuration_identity_;
  std::shared_ptr<std::atomic<bool>> authentication_rejected_;
  // Secrets the next core's output is redacted of; a started core keeps its own copy.
  std::vector<Redaction> core_secrets_;
  std::uint64_t generation_ = 0;
  bool desired_enabled_ = false;
  bool recovering_ = false;
};

// How a forwarded stream's lines are logged: at `priority`; with `pass_on_prefixed`, a line that
// starts with a journal priority prefix (a supervised worker's own notice or warning, already in
// its log file) goes to the logger's journal as it is, or nowhere when the logger has none, and
// not into the file a second time.
struct ForwardedLines {
  Priority priority = Priority::Info;
  bool pass_on_prefixed = false;
};

// Starts one detached thread that logs each line of `fd` (which it owns and closes at the end of
// the stream) under `component`, setting `rejected` when a line carries the authentication marker.
// Lines that are not UTF-8 are logged with replacement characters; the first such line is also
// reported once. The secrets of `redact` are replaced by their markers in the logged line.
void forward_process_output(int fd, RotatingLogger logger, std::string component,
                            std::shared_ptr<std::atomic<bool>> rejected, std::shared_ptr<const Redactor> redact = {},
                            ForwardedLines lines = {});

// The SHA-256 (64 lowercase hex digits) of the configuration identity document of a bootstrap.
Result<std::string> configuration_identity(const Bootstrap& bootstrap, const GrantClaims& claims);

}  // namespace kv::helper
