// Proxy maintenance: one pass keeps the system traffic proxy on a current signed session of the
// access service without the user's help, and stops it when the authority withdrew it.
//
// A pass holds the proxy maintenance guard (only ever tried) for its whole run and the proxy
// operation lock only while it talks to the helper, never during the permission or session
// request. It notes the proxy generation before it first takes the operation lock and drops its
// decision when a user start or stop advanced the generation in the meantime.
#include <limits>

#include "client_updates.hpp"
#include "diagnostics.hpp"
#include "proxy_commands.hpp"
#include "runtime_control.hpp"
#include "state.hpp"
#include "kv/saturating.hpp"

namespace kv::client {
namespace {

// Each operation is called in a statement of its own and then awaited: g++ 12 mishandles
// temporaries (arguments included) inside a co_await expression.

constexpr std::string_view not_permitted_text = "当前流量代理权限或节点不可用";
constexpr std::uint64_t grant_refresh_margin = 3'600;
constexpr std::int64_t due_seconds_in_window = 5;
constexpr std::int64_t due_seconds_after_window = 60;

void log_proxy(std::string_view text) { diagnostics::event("proxy", text); }

// The authority allows this device the proxy and has a node for it (an unstated availability
// counts as available).
bool permitted(const device_api::PermissionDevice& device) {
  return device.can_proxy && device.proxy_available.value_or(true);
}

using kv::saturating_add;

// The running configuration is what the authority assigns and its grant lasts more than the hour.
bool still_current(const proxy::ProxyStatus& running, const proxy::ProxyConfiguration& cursor,
                   const device_api::PermissionDevice& device, std::uint64_t now_unix) {
  if (!running.active || running.recovering) return false;
  if (cursor.node_id != device.proxy_node_id || cursor.policy_sha256 != device.proxy_policy_sha256) return false;
  if (device.proxy_configuration_sha256 && device.proxy_configuration_sha256 != cursor.configuration_sha256)
    return false;
  return !cursor.grant_expires_at || *cursor.grant_expires_at > saturating_add(now_unix, grant_refresh_margin);
}

// Auto-connect: the user did not stop the proxy (a poisoned flag counts as stopped), the Mac is
// enrolled and the preference is on, read in this order.
bool auto_connect(AppState& state) {
  auto stopped = state.proxy_stopped_by_user.copy();
  if (!stopped || *stopped) return false;
  if (!state.paths.is_enrolled()) return false;
  return state::stored_preference(state.paths.proxy_auto_connect, false);
}

}  // namespace

runtime::Task<AppResult<void>> AppState::maintain_proxy() {
  (void)last_proxy_maintenance.replace(now());
  auto guard = proxy_maintenance_lock.try_acquire();
  if (!guard) co_return AppResult<void>{};
  const std::uint64_t generation = proxy_generation.load();
  co_return co_await maintain_proxy_inner(generation);
}

runtime::Task<AppResult<void>> AppState::maintain_proxy_inner(std::uint64_t generation) {
  // ---- the helper's state, and the start from its cache ----
  std::optional<proxy::ProxyStatus> first;
  {
    auto operation = co_await proxy_operation_lock.acquire();
    const bool automatic = auto_connect(*this);
    auto read_task = automatic ? proxy::status_waiting_for_launch(helper) : proxy::status(helper);
    auto read = co_await std::move(read_task);
    if (!read) co_return std::unexpected(std::move(read.error()));
    first = std::move(*read);

    if (!first->active) {
      if (app_updates.status().mandatory) co_return error::fail(state::update_required_text);
      if (!automatic) co_return AppResult<void>{};
      if (!proxy_revoked.load()) {
        auto cached_task = proxy::start_cached(helper, "auto-start");
        auto cached = co_await std::move(cached_task);
        if (cached) {
          remember_proxy_configuration(*cached);
          log_proxy("automatic start used cached signed bootstrap");
          co_return AppResult<void>{};
        }
        if (!proxy::cached_start_needs_refresh(cached.error())) co_return std::unexpected(std::move(cached.error()));
        log_proxy("cached automatic start unavailable; refreshing online: " + cached.error().display());
      }
    }
  }
  const proxy::ProxyStatus& s1 = *first;

  // Signed deployments own a proxy they manage.
  if (client_updates::deployment_managed(s1)) co_return AppResult<void>{};

  // ---- the authority's assignment ----
  auto permissions = co_await device_permissions(true);
  if (!permissions) co_return std::unexpected(std::move(permissions.error()));
  const device_api::PermissionDevice& device = permissions->device;
  if (!permitted(device)) {
    proxy_revoked.store(true);
    auto operation = co_await proxy_operation_lock.acquire();
    if (proxy_generation.load() == generation) {
      const proxy::Endpoint endpoint = environment.helper;
      auto stop_job = [endpoint] { return proxy::stop_sync(endpoint); };
      auto stopped = co_await runtime::spawn_blocking(blocking, std::move(stop_job));
      if (!stopped) co_return error::fail(proxy::stop_task_failed_text);
      if (!*stopped) co_return std::unexpected(std::move(stopped->error()));
    }
    co_return error::fail(not_permitted_text);
  }
  proxy_revoked.store(false);

  if (still_current(s1, configuration_cursor(s1), device, environment.unix_time())) co_return AppResult<void>{};

  // ---- a fresh signed session ----
  auto session_task = device_api::proxy_session(paths, helper, environment.device_api);
  auto session = co_await std::move(session_task);
  if (!session) co_return std::unexpected(std::move(session.error()));

  auto operation = co_await proxy_operation_lock.acquire();
  // A user start or stop came in between: theirs is the last word, and the session is dropped.
  if (proxy_generation.load() != generation) co_return AppResult<void>{};
  auto second = co_await proxy::status(helper);
  if (!second) co_return std::unexpected(std::move(second.error()));
  const proxy::ProxyStatus& s2 = *second;

  if (s1.active) {
    // The running proxy changed under the pass: nothing it learned applies any more.
    if (!s2.active || s2.node_id != s1.node_id || s2.policy_sha256 != s1.policy_sha256) co_return AppResult<void>{};
  } else if (!s2.active) {
    auto applied_task = proxy::apply_session(helper, *session, "auto-start-online");
    auto applied = co_await std::move(applied_task);
    if (!applied) co_return std::unexpected(std::move(applied.error()));
    remember_proxy_configuration(*applied);
    log_proxy("active proxy refreshed reason=auto-start-online");
    co_return AppResult<void>{};
  }

  // The proxy runs: the session waits in the helper for its next start.
  auto staged_task = proxy::stage_session(helper, *session);
  auto staged = co_await std::move(staged_task);
  if (!staged) co_return std::unexpected(std::move(staged.error()));
  (void)proxy_configuration.replace(std::move(*staged));
  log_proxy("authority configuration cached; applies on next proxy start");
  co_return AppResult<void>{};
}

runtime::Task<AppResult<void>> AppState::maintain_proxy_if_due() {
  const std::int64_t interval = in_startup_window() ? due_seconds_in_window : due_seconds_after_window;
  auto last = last_proxy_maintenance.copy();
  if (!last) co_return error::fail(state::proxy_maintenance_lock_failed);
  if (*last && now() - **last < std::chrono::seconds(interval)) co_return AppResult<void>{};
  co_return co_await maintain_proxy();
}

}  // namespace kv::client
