// The one supervising state of the desktop application: the paths, the start instant, the
// application-update monitor, the running Git session, short-lived caches, the deep-link intent
// slots, the GitLab access state, the asynchronous locks that serialise long operations and the
// proxy bookkeeping; and the state module's small helpers.
//
// Shared by every command body, the deep-link router and the background tasks for the whole life
// of the application. Plain locks (PlainLock) are held only to read, copy or replace one value,
// never across a wait, a process run or a request. Asynchronous locks are held across long
// operations; where two are held together the order is proxy_maintenance_lock before
// proxy_operation_lock and gitlab_lock before proxy_operation_lock. Nothing holds
// proxy_operation_lock while it builds an AccessStatus: the status builder takes it itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/thread_pool.hpp>

#include "app_updates.hpp"
#include "async_lock.hpp"
#include "config.hpp"
#include "device_api.hpp"
#include "device_api_types.hpp"
#include "enrollment.hpp"
#include "error.hpp"
#include "git_certificate.hpp"
#include "git_config.hpp"
#include "kv/json.hpp"
#include "kv/time.hpp"
#include "network.hpp"
#include "plain_lock.hpp"
#include "proxy.hpp"
#include "runtime.hpp"
#include "tunnel.hpp"

namespace kv::client {

struct AccessStatus;
class AppState;

namespace client_updates {
// The deployment long poll's state: the deployment revision the access service returned last, and
// the last deployment report sent with the instant it was recorded.
struct Cursor {
  std::optional<std::string> revision;
  std::optional<std::pair<std::chrono::steady_clock::time_point, kv::json::Json>> last_report;
};
}  // namespace client_updates

namespace state {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// While fewer whole seconds than this have passed since start, the start-up window is open.
inline constexpr std::int64_t startup_window_seconds = 120;
// A cached permission record serves while its age in whole seconds is at most this.
inline constexpr std::int64_t permissions_fresh_seconds = 9;
inline constexpr std::chrono::seconds startup_permission_limit{2};
inline constexpr std::chrono::seconds startup_report_limit{1};

inline constexpr std::string_view git_session_lock_failed = "客户端状态锁定失败";
inline constexpr std::string_view permissions_lock_failed = "客户端权限状态锁定失败";
inline constexpr std::string_view gitlab_access_lock_failed = "GitLab 访问状态锁定失败";
inline constexpr std::string_view gitlab_check_lock_failed = "GitLab 访问维护状态锁定失败";
inline constexpr std::string_view identity_check_lock_failed = "设备证书维护状态锁定失败";
inline constexpr std::string_view proxy_maintenance_lock_failed = "流量代理维护状态锁定失败";
inline constexpr std::string_view stopped_by_user_lock_failed = "流量代理自动连接状态锁定失败";
inline constexpr std::string_view client_update_lock_failed = "更新状态锁定失败";
// The update gate of starts while a mandatory application update is pending.
inline constexpr std::string_view update_required_text = "请先升级 Vuduzi Rez；升级、查看状态和停止连接仍可使用";

// The first text (when present) and every further one, joined by single spaces; none when there
// is no text at all.
std::optional<std::string> join_messages(std::optional<std::string> first, const std::vector<std::string>& rest);

// "action={} generation={} phase={} elapsed_ms={}".
std::string proxy_action_text(std::string_view action, std::uint64_t generation, std::string_view phase,
                              std::chrono::nanoseconds elapsed);
// Writes that line under "proxy-action" with the whole milliseconds since `started`, a reading of
// the steady clock.
void log_proxy_action(std::string_view action, std::uint64_t generation, std::string_view phase, Instant started);

// A preference switch: true exactly when the file's text, white space trimmed, is "enabled". A
// missing file gives `default_value`, any other read failure false.
bool stored_preference(const std::filesystem::path& path, bool default_value);

// "{label}暂不可用：{error}", with the fixed text for a proxy without a healthy node.
std::string maintenance_warning(std::string_view label, std::string_view error_text);

// True when the text names a network or helper that is merely not reachable yet.
bool is_transient_startup_error(std::string_view text);

}  // namespace state

// The running Git session: the local forwarder, the git configuration pointed at it, and the
// network it was opened for. Dropping it stops the forwarder and, while the guard is still active,
// puts the git configuration back (a failure ignored).
struct ActiveSession {
  git_config::GitConfigGuard guard;  // declared first, so it is restored after the forwarder stopped
  tunnel::TunnelHandle tunnel;
  network::NetworkMode mode = network::NetworkMode::External;
};

// Steps of the supervisor that other modules provide. An empty step does nothing and succeeds.
struct SupervisorSteps {
  // The device status report sent at the end of a status snapshot; its outcome changes nothing.
  std::function<runtime::Task<void>(AppState&, const AccessStatus&)> report_status;
};

// What the state reaches outside the process. The defaults are the product's.
struct Environment {
  proxy::Endpoint helper;
  device_api::Transport device_api;
  enrollment::Service enrollment;  // its blocking pool is the one AppState is given
  network::OfficeProbe office_probe = network::OfficeProbe::from_settings();
  app_updates::Environment app_updates;
  std::function<state::Instant()> monotonic = [] { return state::Clock::now(); };
  // The wall clock in unix seconds, against which grant expiries are judged.
  std::function<std::uint64_t()> unix_time = [] { return kv::unix_time(); };
  // The pauses of the supervision loop; empty: runtime::sleep_for.
  std::function<runtime::Task<void>(runtime::Duration)> sleep;
  SupervisorSteps steps;
  std::uint16_t git_port = tunnel::default_port;  // where the local Git forwarder listens
};

class AppState {
 public:
  // Discovers the paths, starts the log, re-applies launch at login, repairs a git configuration a
  // crashed run left, removes the stale http rewrite and creates the update monitor. `blocking` is
  // the runtime's pool for blocking work; it must outlive the state.
  static AppResult<std::shared_ptr<AppState>> create(asio::thread_pool& blocking, Environment environment = {});

  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // ---- fields, written at construction only where they are not behind a lock ----
  const config::AppPaths paths;
  state::Instant started_at;
  app_updates::Monitor app_updates;
  PlainLock<std::optional<ActiveSession>> git_session;
  PlainLock<std::optional<std::pair<state::Instant, device_api::DevicePermissions>>> permissions_cache;
  PlainLock<std::optional<std::pair<state::Instant, std::string>>> last_status_report;
  PlainLock<std::optional<std::string>> admin_intent;
  PlainLock<std::optional<std::string>> gitlab_web_intent;
  PlainLock<std::optional<network::NetworkMode>> gitlab_access;
  runtime::AsyncLock gitlab_lock;
  PlainLock<std::optional<state::Instant>> last_gitlab_check;
  runtime::AsyncLock identity_lock;
  PlainLock<std::optional<state::Instant>> last_identity_check;
  runtime::AsyncLock proxy_operation_lock;
  runtime::AsyncLock proxy_maintenance_lock;  // only ever tried
  PlainLock<client_updates::Cursor> client_update_cursor;
  std::atomic<std::uint64_t> proxy_generation{0};
  PlainLock<std::optional<proxy::ProxyConfiguration>> proxy_configuration;
  PlainLock<network::NetworkMode> network_mode{network::NetworkMode::External};
  PlainLock<std::optional<state::Instant>> last_proxy_maintenance;
  PlainLock<bool> proxy_stopped_by_user{false};
  const bool git_restored_at_startup;
  std::atomic<bool> proxy_revoked{false};

  // ---- what the state reaches ----
  const Environment environment;
  asio::thread_pool& blocking;
  const proxy::Client helper;  // the helper socket client on the blocking pool

  // ---- time ----
  state::Instant now() const { return environment.monotonic(); }
  // Whole seconds since start.
  std::int64_t seconds_since_start() const;
  bool in_startup_window() const { return seconds_since_start() < state::startup_window_seconds; }

  // ---- small synchronous operations ----
  // Ends the Git session: its forwarder is stopped and the git configuration put back. Runs git on
  // the calling thread: for the exit path; tasks use stop_git_session.
  AppResult<void> stop_git_sync();
  // The same for tasks on the event thread: the forwarder stops there, and the git configuration is
  // put back on the blocking pool while the event thread goes on.
  runtime::Task<AppResult<void>> stop_git_session();
  // At exit: the Git session, then the proxy through the helper (and its launcher). Blocking;
  // every failure is ignored.
  void stop_for_exit_sync();

  void queue_admin_intent(std::string intent);
  void queue_gitlab_web_intent(std::string intent);
  std::optional<std::string> take_admin_intent();
  std::optional<std::string> take_gitlab_web_intent();

  // The remembered configuration, or the identity of the helper's current one.
  proxy::ProxyConfiguration configuration_cursor(const proxy::ProxyStatus& status);
  void remember_proxy_configuration(const proxy::ProxyStatus& status);

  // ---- permissions, status and commands ----
  // The device permissions: from the cache while younger than 10 s unless forced, else requested;
  // an unforced failed request falls back to a cached record.
  runtime::Task<AppResult<device_api::DevicePermissions>> device_permissions(bool force);

  // The status record; never fails. `proxy_status`: a helper status already in hand (the helper is
  // then not asked); `message`: outranks every message of the record; `force_permissions`: ask the
  // access service even when the cache is fresh, without the start-up limit; `cached_only`: no
  // detection, permission read, join-request query, revocation or report.
  runtime::Task<AccessStatus> status_with_message(std::optional<proxy::ProxyStatus> proxy_status,
                                                  std::optional<std::string> message, bool force_permissions,
                                                  bool cached_only);
  runtime::Task<AccessStatus> status();

  runtime::Task<AppResult<AccessStatus>> set_launch_at_login(bool enabled);
  runtime::Task<AppResult<AccessStatus>> set_proxy_auto_connect(bool enabled);

  // GitLab access on and off (start_access, stop_access), by the network detected now.
  runtime::Task<AppResult<AccessStatus>> start();
  runtime::Task<AppResult<AccessStatus>> stop();
  // The Git session of the detected network; takes gitlab_lock itself.
  runtime::Task<AppResult<AccessStatus>> start_git();
  // Office GitLab access for these permissions: the office forwarder when Git is allowed, and the
  // activation at the access service when it is not fresh; takes gitlab_lock itself.
  runtime::Task<AppResult<void>> ensure_office_gitlab_access(const device_api::DevicePermissions& permissions);
  // Office access off (session, state, activation at the service) when it is on.
  runtime::Task<AppResult<void>> leave_office_gitlab_access();
  // The GitLab step of the supervision: office access by the permissions in the office; outside,
  // office access left and switched-on access activated again when due. `detected`: the network
  // mode a detection of the caller's found just before (then it detects none of its own).
  runtime::Task<AppResult<void>> maintain_gitlab_access_if_due(std::optional<network::NetworkMode> detected = {});

  // Asks the access service at most every 6 h whether the identity certificate must be renewed,
  // and renews it for the device key when it must.
  runtime::Task<AppResult<void>> maintain_identity_certificate_if_due();

  // Confirms a GitLab web sign-in intent to the access service.
  runtime::Task<AppResult<AccessStatus>> complete_gitlab_web_intent(std::string intent);
  // Revokes the device at the access service, then stops proxy and Git and deletes the local
  // registration; local failures become warnings of the message.
  runtime::Task<AppResult<AccessStatus>> revoke_registration();

  runtime::Task<AppResult<AccessStatus>> begin_enrollment();
  runtime::Task<AppResult<AccessStatus>> complete_enrollment();
  runtime::Task<AppResult<AccessStatus>> cancel_enrollment();

  // ---- the proxy: maintenance and the user's start and stop ----
  // One maintenance pass: keeps the proxy on a current signed session of the access service when
  // the user wants it on automatically, and stops it when the authority withdrew it. Returns at
  // once when another pass runs. Never overrides a user start or stop that came in between.
  runtime::Task<AppResult<void>> maintain_proxy();
  // A pass when the last one began at least 5 s ago in the start-up window, 60 s after it.
  runtime::Task<AppResult<void>> maintain_proxy_if_due();
  // The user's start: from the helper's cached bootstrap, else with a fresh session (unless
  // signed deployments manage the proxy). The user's stop: the helper, then its launcher.
  runtime::Task<AppResult<AccessStatus>> start_proxy();
  runtime::Task<AppResult<AccessStatus>> stop_proxy();

  // ---- on-demand maintenance and the status command ----
  // Runs the proxy (forced: at once, else when due), identity and GitLab steps; the warnings of
  // the steps that failed, in that order. Never fails.
  runtime::Task<std::vector<std::string>> maintenance_warnings(bool force);
  // The unforced status command: the due maintenance (only the proxy's in the start-up window),
  // then the record with the warnings as its message.
  runtime::Task<AccessStatus> poll();
  // The forced status command: every maintenance step at once and the legacy clean-up, then the
  // record with the permissions read afresh and a message that always says what was done.
  runtime::Task<AccessStatus> reconcile();

  // A pause of the supervision loop (the injected sleeper in tests).
  runtime::Task<void> sleep(runtime::Duration duration) const;

  // ---- steps provided by other modules (see SupervisorSteps) ----
  runtime::Task<void> report_status(const AccessStatus& status);

 private:
  // What a status record reads of this machine, none of which a step of the record or of the
  // maintenance before it changes: taken while the network and the helper answer.
  struct LocalReads {
    std::optional<enrollment::JoinState> join;
    bool enrolled = false;
    bool launch_at_login = false;
    bool proxy_auto_connect = false;
    std::string device_name;
    app_updates::AppUpdateStatus app_update;
  };
  LocalReads local_reads() const;
  // What a status record reads that none of its earlier steps changes, taken ahead of its turn and
  // side by side: the network detection (already done, or under way; the record stores the mode at
  // its own step), the helper's status read under proxy_operation_lock (under way; judged and
  // logged by the record at its own step) and the local reads.
  struct RecordReads {
    std::optional<network::NetworkMode> network_mode;
    std::optional<runtime::Started<network::NetworkMode>> detection;
    std::optional<runtime::Started<AppResult<proxy::ProxyStatus>>> helper_status;
    std::optional<LocalReads> local;
  };
  // proxy::status under proxy_operation_lock, held only for the exchange.
  runtime::Task<AppResult<proxy::ProxyStatus>> locked_helper_status();
  // status_with_message with what `early` already holds (or has under way) not read again.
  runtime::Task<AccessStatus> status_with_reads(RecordReads early, std::optional<proxy::ProxyStatus> proxy_status,
                                                std::optional<std::string> message, bool force_permissions,
                                                bool cached_only);
  // The maintenance steps apart, each giving its warning: proxy, identity and GitLab.
  runtime::Task<std::optional<std::string>> proxy_warning(bool force);
  runtime::Task<std::optional<std::string>> identity_warning();
  runtime::Task<std::optional<std::string>> gitlab_warning(std::optional<network::NetworkMode> detected = {});

  runtime::Task<AppResult<void>> maintain_proxy_inner(std::uint64_t generation);
  // Takes the Git session out of its lock (none when no session runs) and stops its forwarder;
  // the session's guard is left to the caller to restore.
  AppResult<std::optional<git_config::GitConfigGuard>> take_git_session();
  AppState(config::AppPaths discovered, bool git_restored, asio::thread_pool& pool, Environment env);
  enrollment::GitCertificateService git_certificate_service() const;
  const enrollment::Service& enrollment_service() const { return environment.enrollment; }
};

}  // namespace kv::client
