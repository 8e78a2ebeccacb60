// Proxy maintenance and the user's start and stop.
//
// A maintenance pass holds the proxy maintenance guard (only ever tried) for its whole run and the proxy
// operation lock only while it talks to the helper, never during the permission or session
// request. It notes the proxy generation before it first takes the operation lock and drops its
// decision when a user start or stop advanced the generation in the meantime.
//
// The user's start and stop each take a new proxy generation on arrival, before they wait for the
// operation lock, hold the lock over all their helper requests (a start also over its session
// request) and build their answer from cached values after releasing it.
#include "state/proxy_supervision.hpp"

#include <limits>

#include "base/diagnostics.hpp"
#include "kv/saturating.hpp"
#include "proxy/runtime_control.hpp"
#include "service/device_api.hpp"
#include "state/deployment_poll.hpp"
#include "state/proxy_commands.hpp"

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

constexpr std::string_view not_enrolled_text = "设备尚未登记，不能开启流量代理";
constexpr std::string_view revoked_text = "流量代理授权需要重新确认";
constexpr std::string_view start_reason = "manual-start";

// One command's progress lines: its action, generation and arrival instant.
struct Progress {
  std::string_view action;
  std::uint64_t generation;
  state::Instant arrived;
  void operator()(std::string_view phase) const { state::log_proxy_action(action, generation, phase, arrived); }
};

const char* flag(bool value) { return value ? "true" : "false"; }

}  // namespace

ProxySupervision::ProxySupervision(const AppContext& context, DeviceIdentity& identity,
                                   const IntentsAndUpdates& updates, StatusSource& status)
    : context_(context), identity_(identity), updates_(updates), status_(status) {}

bool ProxySupervision::auto_connect() {
  if (stopped_by_user()) return false;
  if (!context_.paths.is_enrolled()) return false;
  return state::stored_preference(context_.paths.proxy_auto_connect, false);
}

proxy::ProxyConfiguration ProxySupervision::configuration_cursor(const proxy::ProxyStatus& status) {
  auto remembered = configuration_.copy();
  if (remembered && *remembered) return **remembered;
  return proxy::ProxyConfiguration::from(status);
}

void ProxySupervision::remember_configuration(const proxy::ProxyStatus& status) {
  (void)configuration_.replace(proxy::ProxyConfiguration::from(status));
}

runtime::Task<AppResult<proxy::ProxyStatus>> ProxySupervision::locked_helper_status() {
  auto guard = co_await operation_lock_.acquire();
  co_return co_await proxy::status(context_.helper);
}

runtime::Task<AppResult<proxy::ProxyStatus>> ProxySupervision::stop_helper() const {
  // Built before the co_await: no temporary with a destructor may live inside it (g++ 12).
  auto stop_job = [endpoint = context_.environment.helper] { return proxy::stop_sync(endpoint); };
  auto stopping = runtime::spawn_blocking(context_.blocking, std::move(stop_job));
  auto outcome = co_await std::move(stopping);
  if (!outcome) co_return error::fail(proxy_commands::stop_task_failed_text);
  co_return std::move(*outcome);
}

bool ProxySupervision::stopped_by_user() {
  auto stopped = stopped_by_user_.copy();
  return !stopped || *stopped;
}

void ProxySupervision::mark_stopped_by_user() { (void)stopped_by_user_.replace(true); }

runtime::Task<runtime::AsyncLock::Guard> ProxySupervision::hold_operations() {
  co_return co_await operation_lock_.acquire();
}

// ---- the access service's authority ---------------------------------------------------------------

void ProxySupervision::note_authority(bool can_proxy) { revoked_ = !can_proxy; }

runtime::Task<AppResult<ProxySupervision::NotedStatus>> ProxySupervision::noted_helper_status() {
  auto guard = co_await operation_lock_.acquire();
  auto read = co_await proxy::status(context_.helper);
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return NotedStatus{std::move(*read), generation_.load()};
}

runtime::Task<AppResult<void>> ProxySupervision::stop_for_authority(const NotedStatus& noted) {
  auto guard = co_await operation_lock_.acquire();
  auto current = co_await proxy::status(context_.helper);
  if (!current) co_return std::unexpected(std::move(current.error()));
  if (generation_.load() != noted.generation || current->node_id != noted.status.node_id ||
      current->policy_sha256 != noted.status.policy_sha256)
    co_return AppResult<void>{};
  revoked_ = true;
  auto stopping = stop_helper();
  auto stopped = co_await std::move(stopping);
  if (!stopped) co_return std::unexpected(std::move(stopped.error()));
  diagnostics::event("proxy", "authority disabled proxy or its assigned node");
  co_return AppResult<void>{};
}

// ---- maintenance ----------------------------------------------------------------------------------

runtime::Task<AppResult<void>> ProxySupervision::maintain() {
  (void)last_maintenance_.replace(context_.now());
  auto guard = maintenance_lock_.try_acquire();
  if (!guard) co_return AppResult<void>{};
  const std::uint64_t noted = generation_.load();
  co_return co_await maintain_inner(noted);
}

runtime::Task<AppResult<void>> ProxySupervision::maintain_inner(std::uint64_t noted_generation) {
  // ---- the helper's state, and the start from its cache ----
  std::optional<proxy::ProxyStatus> first;
  {
    auto operation = co_await operation_lock_.acquire();
    const bool automatic = auto_connect();
    auto read_task = automatic ? proxy::status_waiting_for_launch(context_.helper) : proxy::status(context_.helper);
    auto read = co_await std::move(read_task);
    if (!read) co_return std::unexpected(std::move(read.error()));
    first = std::move(*read);

    if (!first->active) {
      if (updates_.update_policy.status().mandatory) co_return error::fail(state::update_required_text);
      if (!automatic) co_return AppResult<void>{};
      if (!revoked_.load()) {
        auto cached_task = proxy::start_cached(context_.helper, "auto-start");
        auto cached = co_await std::move(cached_task);
        if (cached) {
          remember_configuration(*cached);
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
  if (deployment_poll::deployment_managed(s1)) co_return AppResult<void>{};

  // ---- the authority's assignment ----
  auto permissions = co_await identity_.device_permissions(true);
  if (!permissions) co_return std::unexpected(std::move(permissions.error()));
  const device_api::PermissionDevice& device = permissions->device;
  if (!permitted(device)) {
    revoked_.store(true);
    auto operation = co_await operation_lock_.acquire();
    if (generation_.load() == noted_generation) {
      auto stopping = stop_helper();
      auto stopped = co_await std::move(stopping);
      if (!stopped) co_return std::unexpected(std::move(stopped.error()));
    }
    co_return error::fail(not_permitted_text);
  }
  revoked_.store(false);

  if (still_current(s1, configuration_cursor(s1), device, context_.environment.unix_time()))
    co_return AppResult<void>{};

  // ---- a fresh signed session ----
  auto session_task = proxy_commands::proxy_session(context_.paths, context_.helper, context_.environment.device_api);
  auto session = co_await std::move(session_task);
  if (!session) co_return std::unexpected(std::move(session.error()));

  auto operation = co_await operation_lock_.acquire();
  // A user start or stop came in between: theirs is the last word, and the session is dropped.
  if (generation_.load() != noted_generation) co_return AppResult<void>{};
  auto second = co_await proxy::status(context_.helper);
  if (!second) co_return std::unexpected(std::move(second.error()));
  const proxy::ProxyStatus& s2 = *second;

  if (s1.active) {
    // The running proxy changed under the pass: nothing it learned applies any more.
    if (!s2.active || s2.node_id != s1.node_id || s2.policy_sha256 != s1.policy_sha256) co_return AppResult<void>{};
  } else if (!s2.active) {
    auto applied_task = proxy::apply_session(context_.helper, *session, "auto-start-online");
    auto applied = co_await std::move(applied_task);
    if (!applied) co_return std::unexpected(std::move(applied.error()));
    remember_configuration(*applied);
    log_proxy("active proxy refreshed reason=auto-start-online");
    co_return AppResult<void>{};
  }

  // The proxy runs: the session waits in the helper for its next start.
  auto staged_task = proxy::stage_session(context_.helper, *session);
  auto staged = co_await std::move(staged_task);
  if (!staged) co_return std::unexpected(std::move(staged.error()));
  (void)configuration_.replace(std::move(*staged));
  log_proxy("authority configuration cached; applies on next proxy start");
  co_return AppResult<void>{};
}

runtime::Task<AppResult<void>> ProxySupervision::maintain_if_due() {
  const std::int64_t interval = context_.in_startup_window() ? due_seconds_in_window : due_seconds_after_window;
  auto last = last_maintenance_.copy();
  if (!last) co_return error::fail(state::proxy_maintenance_lock_failed);
  if (*last && context_.now() - **last < std::chrono::seconds(interval)) co_return AppResult<void>{};
  co_return co_await maintain();
}

// ---- the user's start and stop -------------------------------------------------------------------

runtime::Task<AppResult<AccessStatus>> ProxySupervision::start() {
  if (updates_.update_policy.status().mandatory) co_return error::fail(state::update_required_text);
  const Progress progress{"start", generation_.fetch_add(1) + 1, state::Clock::now()};
  progress("received");

  std::optional<proxy::ProxyStatus> started;
  {
    auto operation = co_await operation_lock_.acquire();
    progress("locked");
    if (!context_.paths.is_enrolled()) co_return error::fail(not_enrolled_text);

    AppResult<proxy::ProxyStatus> cached = error::fail(revoked_text);
    if (!revoked_.load()) {
      auto cached_task = proxy::start_cached(context_.helper, std::string(start_reason));
      cached = co_await std::move(cached_task);
    }
    if (cached) {
      remember_configuration(*cached);
      diagnostics::event("proxy", "manual start used cached signed bootstrap");
      started = std::move(*cached);
    } else {
      if (!proxy::cached_start_needs_refresh(cached.error())) co_return std::unexpected(std::move(cached.error()));
      diagnostics::event("proxy", "cached manual start unavailable; refreshing online: " + cached.error().display());
      auto current = co_await proxy::status(context_.helper);
      if (!current) co_return std::unexpected(std::move(current.error()));
      if (deployment_poll::deployment_managed(*current)) {
        diagnostics::event("client-update", "manual start is waiting for the prepared compatible deployment");
        started = std::move(*current);
      } else {
        auto online_task = proxy_commands::start(context_, std::string(start_reason));
        auto online = co_await std::move(online_task);
        if (!online) co_return std::unexpected(std::move(online.error()));
        remember_configuration(*online);
        revoked_.store(false);
        diagnostics::event("proxy", "manual start refreshed bootstrap online");
        started = std::move(*online);
      }
    }
    (void)stopped_by_user_.replace(false);
  }
  progress("helper-complete");

  auto record_task = status_.status_with_message(std::move(started), std::nullopt, {.cached_only = true});
  AccessStatus record = co_await std::move(record_task);
  if (!record.message)
    record.message = proxy_commands::start_message(
        {.active = record.proxy_active, .recovering = record.proxy_recovering}, record.runtime_update);
  diagnostics::event("proxy", std::string("manual start completed active=") + flag(record.proxy_active) +
                                  " recovering=" + flag(record.proxy_recovering));
  progress("response-ready");
  co_return record;
}

runtime::Task<AppResult<AccessStatus>> ProxySupervision::stop() {
  const Progress progress{"stop", generation_.fetch_add(1) + 1, state::Clock::now()};
  progress("received");

  std::optional<proxy::ProxyStatus> stopped;
  {
    auto operation = co_await operation_lock_.acquire();
    progress("locked");
    if (!stopped_by_user_.replace(true)) co_return error::fail(state::stopped_by_user_lock_failed);
    auto stopping = stop_helper();
    auto outcome = co_await std::move(stopping);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    stopped = std::move(*outcome);
  }
  progress("helper-complete");

  auto record_task = status_.status_with_message(std::move(stopped), std::nullopt, {.cached_only = true});
  AccessStatus record = co_await std::move(record_task);
  progress("response-ready");
  co_return record;
}

}  // namespace kv::client
