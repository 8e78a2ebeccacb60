/*
 * Builds the application's shared state and carries its short synchronous operations, the
 * permission cache and a few text helpers. The git configuration is recovered before an AppState
 * exists, so later code starts from the repaired one. Both ways of ending a Git session go through
 * take_git_session and differ in where the guard is restored: on the calling thread or on the
 * blocking pool. Values behind plain locks are copied or swapped out and used after the lock is
 * released.
 */
#include "state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "access_status.hpp"
#include "autostart.hpp"
#include "diagnostics.hpp"
#include "kv/files.hpp"
#include "kv/utf8.hpp"
#include "runtime_control.hpp"

namespace kv::client {
namespace state {

// Empty texts still count as parts: a first text of "" with rest {"b"} gives " b".
std::optional<std::string> join_messages(std::optional<std::string> first, const std::vector<std::string>& rest) {
  std::vector<std::string> parts;
  if (first) parts.push_back(std::move(*first));
  parts.insert(parts.end(), rest.begin(), rest.end());
  if (parts.empty()) return std::nullopt;
  std::string joined = parts.front();
  for (std::size_t k = 1; k < parts.size(); ++k) joined += " " + parts[k];
  return joined;
}

std::string proxy_action_text(std::string_view action, std::uint64_t generation, std::string_view phase,
                              std::chrono::nanoseconds elapsed) {
  // The cast drops the fraction, so 1,999,999 ns is written as 1; a negative span is written as 0.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return "action=" + std::string(action) + " generation=" + std::to_string(generation) + " phase=" +
         std::string(phase) + " elapsed_ms=" + std::to_string(millis < 0 ? 0 : millis);
}

void log_proxy_action(std::string_view action, std::uint64_t generation, std::string_view phase, Instant started) {
  diagnostics::event("proxy-action", proxy_action_text(action, generation, phase, Clock::now() - started));
}

bool stored_preference(const std::filesystem::path& path, bool default_value) {
  // Opened only to learn why opening fails; errno is read at once, before another call can change
  // it. With default_value true, a missing file gives true, but one without read permission gives
  // false.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? default_value : false;
  ::close(fd);
  auto text = kv::files::read_file(path.string());
  if (!text) return false;
  return kv::utf8::trim(*text) == "enabled";
}

std::string maintenance_warning(std::string_view label, std::string_view error_text) {
  // Depends on the exact label and on the English wording inside the error text; if either
  // changes, the general form below is used.
  if (label == "流量代理" && error_text.find("no healthy traffic proxy node is available") != std::string_view::npos)
    return "流量代理暂不可用：当前没有健康的流量节点，请联系管理员检查节点状态。";
  return std::string(label) + "暂不可用：" + std::string(error_text);
}

bool is_transient_startup_error(std::string_view text) {
  // Matched as case-sensitive substrings. Keep the array size equal to the number of entries: a
  // spare slot would be an empty view, which is found in every text and would make every error
  // transient.
  static constexpr std::array<std::string_view, 10> patterns = {
      "Could not resolve host", "Temporary failure in name resolution", "Name or service not known",
      "Network is unreachable", "Could not connect",    "Failed to connect",
      "connection refused",     "连接 TLS 服务超时",  "权威鉴权服务响应超时",
      "系统流量代理组件尚未安装或未运行"};
  for (std::string_view pattern : patterns)
    if (text.find(pattern) != std::string_view::npos) return true;
  return false;
}

}  // namespace state

// ---- construction ---------------------------------------------------------------------------------

AppResult<std::shared_ptr<AppState>> AppState::create(asio::thread_pool& blocking, Environment environment) {
  auto paths = config::AppPaths::discover();
  if (!paths) return std::unexpected(std::move(paths.error()));

  // A logger that is already set up is kept.
  if (diagnostics::logger() == nullptr) diagnostics::initialize(*paths);
  diagnostics::event("app", "Kestrelvane Vevavu started");

  // The login item always follows the stored preference; a failure here must not stop the start.
  (void)autostart::configure(state::stored_preference(paths->launch_at_login, false));

  bool git_restored = false;
  std::error_code lookup_failed;
  // With the error code argument a failed lookup does not throw but counts as no recovery file, so
  // the start goes on.
  if (std::filesystem::exists(paths->git_config_recovery, lookup_failed)) {
    if (auto restored = git_config::restore(paths->git_config_recovery); !restored)
      return std::unexpected(std::move(restored.error()));
    git_restored = true;
  }
  // Runs after the recovery so that it cleans the restored configuration. Unlike the login item, a
  // failure of either git step ends the start.
  if (auto removed = git_config::remove_http_rewrite(); !removed) return std::unexpected(std::move(removed.error()));

  environment.enrollment.blocking = &blocking;
  // The constructor is private, which rules out std::make_shared here.
  return std::shared_ptr<AppState>(new AppState(std::move(*paths), git_restored, blocking, std::move(environment)));
}

// Members are initialised in their declaration order, not in the order of this list. app_updates
// reads env before environment takes it over, and helper reads the environment member because env
// has been moved from by then. Reordering the declarations can break this.
AppState::AppState(config::AppPaths discovered, bool git_restored, asio::thread_pool& pool, Environment env)
    : paths(std::move(discovered)),
      app_updates(paths, env.app_updates),
      git_restored_at_startup(git_restored),
      environment(std::move(env)),
      blocking(pool),
      helper{&pool, environment.helper} {
  // Taken last of all: the start-up window begins when the state is ready.
  started_at = now();
}

// Fractions are dropped: 119.9 s counts as 119 and keeps the start-up window open, 120 s closes
// it.
std::int64_t AppState::seconds_since_start() const {
  return std::chrono::duration_cast<std::chrono::seconds>(now() - started_at).count();
}

// ---- small synchronous operations -----------------------------------------------------------------

AppResult<std::optional<git_config::GitConfigGuard>> AppState::take_git_session() {
  std::optional<ActiveSession> session;
  {
    auto held = git_session.lock();
    if (!held) return error::fail(state::git_session_lock_failed);
    // Taking the session and leaving none in its place is one step under the lock, so two callers
    // cannot both end the same session. The lock is released before the forwarder is stopped.
    session = std::exchange(**held, std::nullopt);
  }
  if (!session) return std::optional<git_config::GitConfigGuard>{};
  tunnel::TunnelHandle::stop(std::move(session->tunnel));
  return std::optional<git_config::GitConfigGuard>{std::move(session->guard)};
}

AppResult<void> AppState::stop_git_sync() {
  auto guard = take_git_session();
  if (!guard) return std::unexpected(std::move(guard.error()));
  // No running session is a success, so a repeated stop does nothing.
  if (!*guard) return {};
  return std::move(**guard).restore();
}

runtime::Task<AppResult<void>> AppState::stop_git_session() {
  auto guard = take_git_session();
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  if (!*guard) co_return AppResult<void>{};
  auto restoring = git_config::restore_on(blocking, std::move(**guard));
  co_return co_await std::move(restoring);
}

void AppState::stop_for_exit_sync() {
  (void)stop_git_sync();
  (void)proxy::stop_for_exit_sync(environment.helper);
}

// Each slot holds one intent: a newer one replaces an intent not yet taken.
void AppState::queue_admin_intent(std::string intent) { (void)admin_intent.replace(std::move(intent)); }
void AppState::queue_gitlab_web_intent(std::string intent) { (void)gitlab_web_intent.replace(std::move(intent)); }

std::optional<std::string> AppState::take_admin_intent() {
  // The replacement hands back the old value, so reading and clearing are one step and an intent
  // is taken once. A failed lock looks the same as an empty slot.
  auto taken = admin_intent.replace(std::nullopt);
  return taken ? std::move(*taken) : std::nullopt;
}

std::optional<std::string> AppState::take_gitlab_web_intent() {
  auto taken = gitlab_web_intent.replace(std::nullopt);
  return taken ? std::move(*taken) : std::nullopt;
}

proxy::ProxyConfiguration AppState::configuration_cursor(const proxy::ProxyStatus& status) {
  auto remembered = proxy_configuration.copy();
  // A remembered configuration wins even when the status differs; the status is used when nothing
  // is remembered or the lock fails. Nothing is stored here.
  if (remembered && *remembered) return **remembered;
  return proxy::ProxyConfiguration::from(status);
}

void AppState::remember_proxy_configuration(const proxy::ProxyStatus& status) {
  (void)proxy_configuration.replace(proxy::ProxyConfiguration::from(status));
}

// ---- the permission cache -------------------------------------------------------------------------

runtime::Task<AppResult<device_api::DevicePermissions>> AppState::device_permissions(bool force) {
  // A copy, so that the lock is not held across the request below.
  auto cached = permissions_cache.copy();
  if (!cached) co_return error::fail(state::permissions_lock_failed);
  // Ages are compared in whole seconds: 9.9 s counts as 9 and is served from the cache, 10 s leads
  // to a request.
  if (!force && *cached &&
      std::chrono::duration_cast<std::chrono::seconds>(now() - (*cached)->first).count() <=
          state::permissions_fresh_seconds)
    co_return (*cached)->second;

  auto fetched_task = device_api::request<device_api::DevicePermissions>(paths, "GET", "/api/v1/me", std::nullopt,
                                                                         environment.device_api);
  auto fetched = co_await std::move(fetched_task);
  device_api::DevicePermissions record;
  if (fetched) {
    record = std::move(*fetched);
  } else if (force || !*cached) {
    co_return std::unexpected(std::move(fetched.error()));
  } else {
    // A stale record beats none while the service cannot be reached; it is stamped again below so
    // a burst of callers does not retry at once.
    record = (*cached)->second;
  }
  // Stamped after the request has ended, so the age runs from the last attempt and not always from
  // the last successful fetch.
  if (!permissions_cache.replace(std::pair{now(), record})) co_return error::fail(state::permissions_lock_failed);
  co_return record;
}

// ---- steps provided by other modules --------------------------------------------------------------

runtime::Task<void> AppState::report_status(const AccessStatus& status) {
  // The step receives references, so this state and the status must stay alive until the task has
  // finished.
  if (environment.steps.report_status) co_await environment.steps.report_status(*this, status);
}

}  // namespace kv::client
