// The start_proxy and stop_proxy command bodies. Each takes a new proxy generation on arrival,
// before it waits for proxy_operation_lock, holds the lock over all its helper requests (a start
// also over its session request) and builds its answer from cached values after releasing it.
#include "proxy_commands.hpp"

#include "access_status.hpp"
#include "client_updates.hpp"
#include "diagnostics.hpp"
#include "runtime_control.hpp"
#include "state.hpp"

namespace kv::client {
namespace {

// Each operation is called in a statement of its own and then awaited: g++ 12 mishandles
// temporaries (arguments included) inside a co_await expression.

constexpr std::string_view not_enrolled_text = "设备尚未登记，不能开启流量代理";
constexpr std::string_view revoked_text = "流量代理授权需要重新确认";
constexpr std::string_view start_reason = "manual-start";

// One command's progress lines: its action, generation and arrival instant.
struct Progress {
  std::string_view action;
  std::uint64_t generation;
  // Taken before the wait for the lock and passed with each phase, so that wait lies between
  // "received" and "locked".
  state::Instant arrived;
  void operator()(std::string_view phase) const { state::log_proxy_action(action, generation, phase, arrived); }
};

const char* flag(bool value) { return value ? "true" : "false"; }

// The text at "/deployment/phase" of a runtime-update value; empty where any step is missing or
// of another type.
std::string_view deployment_phase(const std::optional<kv::json::Json>& runtime_update) {
  if (!runtime_update || !runtime_update->is_object()) return {};
  auto deployment = runtime_update->find("deployment");
  if (deployment == runtime_update->end() || !deployment->is_object()) return {};
  auto phase = deployment->find("phase");
  if (phase == deployment->end() || !phase->is_string()) return {};
  // The view points into the caller's JSON value, which must outlive it and stay unchanged.
  return phase->get_ref<const std::string&>();
}

}  // namespace

namespace client_updates {

// A running proxy decides the text before the phase is looked at. Inactive with phase "deferred"
// gives the check-failed text; inactive without a runtime update has an empty phase and gives the
// still-preparing text.
std::string start_message(bool proxy_active, bool proxy_recovering, const std::optional<kv::json::Json>& runtime_update) {
  if (proxy_active) return proxy_recovering ? "流量代理已启动，正在恢复连接。" : "流量代理已开启。";
  const std::string_view phase = deployment_phase(runtime_update);
  if (phase == "failed" || phase == "rolledBack" || phase == "deferred")
    return "流量代理尚未开启：组件或配置检查未通过，请查看诊断日志；后台会继续准备。";
  return "流量代理尚未开启，正在后台准备兼容的组件与配置；就绪后自动连接。";
}

}  // namespace client_updates

namespace proxy {

// The caller holds proxy_operation_lock across both steps. A failed session request returns before
// the helper is asked to apply anything, so the proxy stays as it was.
runtime::Task<AppResult<ProxyStatus>> start(AppState& state, std::string reason) {
  auto session_task = device_api::proxy_session(state.paths, state.helper, state.environment.device_api);
  auto session = co_await std::move(session_task);
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto applied_task = apply_session(state.helper, *session, std::move(reason));
  co_return co_await std::move(applied_task);
}

}  // namespace proxy

runtime::Task<AppResult<AccessStatus>> AppState::start_proxy() {
  if (app_updates.status().mandatory) co_return error::fail(state::update_required_text);
  // fetch_add returns the old value, so the added 1 gives this command's own number: from 4 it
  // becomes 5, and a maintenance pass that noted 4 drops its decision. A start refused for a
  // mandatory update returns earlier and leaves the generation alone.
  const Progress progress{"start", proxy_generation.fetch_add(1) + 1, state::Clock::now()};
  progress("received");

  std::optional<proxy::ProxyStatus> started;
  {
    // Held to the end of this block and released on each early return too. Those returns skip the
    // reset of proxy_stopped_by_user, so a failed start does not switch automatic starts back on.
    auto operation = co_await proxy_operation_lock.acquire();
    progress("locked");
    if (!paths.is_enrolled()) co_return error::fail(not_enrolled_text);

    // While the authority's refusal stands, the helper's cache is not tried and this error takes
    // the place of its answer, passing through the same refresh check below.
    AppResult<proxy::ProxyStatus> cached = error::fail(revoked_text);
    if (!proxy_revoked.load()) {
      auto cached_task = proxy::start_cached(helper, std::string(start_reason));
      cached = co_await std::move(cached_task);
    }
    if (cached) {
      remember_proxy_configuration(*cached);
      diagnostics::event("proxy", "manual start used cached signed bootstrap");
      started = std::move(*cached);
    } else {
      // An error that a fresh session would not cure goes straight to the user, without a status
      // or session request.
      if (!proxy::cached_start_needs_refresh(cached.error())) co_return std::unexpected(std::move(cached.error()));
      diagnostics::event("proxy", "cached manual start unavailable; refreshing online: " + cached.error().display());
      auto current = co_await proxy::status(helper);
      if (!current) co_return std::unexpected(std::move(current.error()));
      // A managed deployment starts the proxy itself, so no online session is applied over it. The
      // status kept here may be inactive; the start still succeeds and the message explains the
      // waiting.
      if (client_updates::deployment_managed(*current)) {
        diagnostics::event("client-update", "manual start is waiting for the prepared compatible deployment");
        started = std::move(*current);
      } else {
        auto online_task = proxy::start(*this, std::string(start_reason));
        auto online = co_await std::move(online_task);
        if (!online) co_return std::unexpected(std::move(online.error()));
        remember_proxy_configuration(*online);
        // Cleared only once the helper has applied the fresh session; after a failed online start
        // the flag keeps its value, and if set, the next start skips the cache again.
        proxy_revoked.store(false);
        diagnostics::event("proxy", "manual start refreshed bootstrap online");
        started = std::move(*online);
      }
    }
    (void)proxy_stopped_by_user.replace(false);
  }
  progress("helper-complete");

  auto record_task = status_with_message(std::move(started), std::nullopt, false, true);
  AccessStatus record = co_await std::move(record_task);
  // Built from the record's own values, not from the helper's reply, so the text agrees with the
  // fields returned beside it.
  if (!record.message)
    record.message = client_updates::start_message(record.proxy_active, record.proxy_recovering, record.runtime_update);
  diagnostics::event("proxy", std::string("manual start completed active=") + flag(record.proxy_active) +
                                  " recovering=" + flag(record.proxy_recovering));
  progress("response-ready");
  co_return record;
}

runtime::Task<AppResult<AccessStatus>> AppState::stop_proxy() {
  const Progress progress{"stop", proxy_generation.fetch_add(1) + 1, state::Clock::now()};
  progress("received");

  std::optional<proxy::ProxyStatus> stopped;
  {
    auto operation = co_await proxy_operation_lock.acquire();
    progress("locked");
    // Set before the helper is asked, so automatic starts stay off even when the stop itself
    // fails. If the flag cannot be written, the command ends here and no stop is sent.
    if (!proxy_stopped_by_user.replace(true)) co_return error::fail(state::stopped_by_user_lock_failed);
    // The job runs on another thread and captures its own copy, so it does not reach into this
    // object.
    const proxy::Endpoint endpoint = environment.helper;
    auto stop_job = [endpoint] { return proxy::stop_sync(endpoint); };
    // stop_sync blocks on its sockets, so it runs on the pool while this coroutine waits with the
    // operation lock held.
    auto outcome = co_await runtime::spawn_blocking(blocking, std::move(stop_job));
    // Two layers of failure: the outer one means the job itself broke off, the inner one carries
    // the error of the stop.
    if (!outcome) co_return error::fail(proxy::stop_task_failed_text);
    if (!*outcome) co_return std::unexpected(std::move(outcome->error()));
    stopped = std::move(**outcome);
  }
  progress("helper-complete");

  auto record_task = status_with_message(std::move(stopped), std::nullopt, false, true);
  AccessStatus record = co_await std::move(record_task);
  progress("response-ready");
  co_return record;
}

}  // namespace kv::client
