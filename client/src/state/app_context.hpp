// What every owner of the application's state shares: the paths, what the state reaches outside the
// process (Environment), the clocks, the helper socket client and the blocking pool; and the small
// helpers of the state (texts, preference files, proxy progress lines, maintenance warnings).
//
// Written at construction only, apart from the start instant, which AppState stamps (mark_started)
// once its owners are ready, before any task runs: safe to read from every thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/thread_pool.hpp>

#include "base/app_paths.hpp"
#include "base/runtime.hpp"
#include "gitlab/network.hpp"
#include "gitlab/tunnel.hpp"
#include "kv/time.hpp"
#include "proxy/proxy.hpp"
#include "service/device_api.hpp"
#include "service/enrollment.hpp"
#include "updates/update_policy.hpp"

namespace kv::testing {
// Test support (client/tests/support/state_probe.hpp) that sets up and inspects the owners' private
// state; the owners name it their friend. Nothing in the program defines it.
struct StateProbe;
}  // namespace kv::testing

namespace kv::client {

struct AccessStatus;
class AppState;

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
  update_policy::Environment update_policy;
  std::function<state::Instant()> monotonic = [] { return state::Clock::now(); };
  // The wall clock in unix seconds, against which grant expiries are judged.
  std::function<std::uint64_t()> unix_time = [] { return kv::unix_time(); };
  // The pauses of the supervision loop; empty: runtime::sleep_for.
  std::function<runtime::Task<void>(runtime::Duration)> sleep;
  SupervisorSteps steps;
  std::uint16_t git_port = tunnel::default_port;  // where the local Git forwarder listens
};

class AppContext {
 public:
  AppContext(app_paths::AppPaths discovered, bool git_restored, asio::thread_pool& pool, Environment env);
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  const app_paths::AppPaths paths;
  const Environment environment;
  asio::thread_pool& blocking;  // the runtime's pool for blocking work
  const proxy::Client helper;   // the helper socket client on the blocking pool
  // A git configuration a crashed run left was put back while the state was created.
  const bool git_restored_at_startup;

  state::Instant now() const { return environment.monotonic(); }
  // The start instant: the state was ready (stamped by mark_started).
  state::Instant started_at() const { return started_at_; }
  // Stamps the start instant now; once, before any task runs.
  void mark_started() { started_at_ = now(); }
  // Whole seconds since start.
  std::int64_t seconds_since_start() const;
  bool in_startup_window() const { return seconds_since_start() < state::startup_window_seconds; }
  // A pause of the supervision loop (the injected sleeper in tests).
  runtime::Task<void> sleep(runtime::Duration duration) const;

 private:
  state::Instant started_at_;
};

}  // namespace kv::client
