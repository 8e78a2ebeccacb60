// The configuration-push watcher: an endless background task that, while the device is enrolled,
// keeps a long poll of the access service open for a change of the proxy configuration in use
// (or, when signed deployments manage the proxy, runs the deployment follow-up), reconciles the
// proxy through the maintenance step when the authority announces a change, and stops the proxy
// when the authority withdraws it or its node.
// Runs as one task on the runtime; it holds the proxy supervision's operation lock only for its
// status read and for the authority's stop, never during the long poll or the maintenance step.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "proxy/proxy.hpp"
#include "state/deployment_poll.hpp"
#include "state/state.hpp"

namespace kv::client::config_push {

inline constexpr std::string_view missing_node_text = "运行中的流量代理缺少节点标识";
inline constexpr std::string_view missing_policy_text = "运行中的流量代理缺少配置摘要";
inline constexpr std::string_view invalid_identity_text = "本机流量代理配置标识无效";
inline constexpr std::string_view invalid_version_text = "本机流量代理配置版本无效";
// Sent for a configuration that carries no configuration digest.
inline constexpr std::string_view placeholder_configuration_sha256 =
    "0000000000000000000000000000000000000000000000000000000000000000";

// What the watcher uses beside AppState. Tests inject the sleeper and the steps.
struct Environment {
  // The proxy maintenance step, run at once when the authority has a new configuration. The
  // program always gives it; without one an announced change is left to the supervision loop.
  std::function<runtime::Task<AppResult<void>>(AppState&)> maintain_proxy;
  // The pause between passes; empty: runtime::sleep_for.
  std::function<runtime::Task<void>(runtime::Duration)> sleep;
  deployment_poll::Environment deployment_poll;
};

// The values of the long-poll query, checked so that they need no escaping: the node id, the
// policy digest in lower case and the configuration digest as held (or the placeholder).
struct UpdateWaitQuery {
  std::string node_id;
  std::string policy_sha256;
  std::string configuration_sha256;
  bool operator==(const UpdateWaitQuery&) const = default;
};
// The query for a cursor, or the cycle's error text for a cursor it cannot send.
AppResult<UpdateWaitQuery> update_wait_query(const proxy::ProxyConfiguration& cursor);

// One long-poll cycle for a proxy that deployments do not manage.
runtime::Task<AppResult<void>> wait_for_proxy_configuration_update(AppState& state, const Environment& environment);

// One pass: nothing when not enrolled; else the deployment follow-up or the configuration cycle
// by the helper's status. A failure is logged under "proxy" and returned.
runtime::Task<AppResult<void>> watch_once(AppState& state, const Environment& environment);

// The pause after a pass that began at `started` and ended at `ended`: 5 s when it took less than
// 5 whole seconds, else 1 s.
std::chrono::seconds pause_after(state::Instant started, state::Instant ended);

// The endless task: passes and pauses until the process ends.
runtime::Task<void> watcher(std::shared_ptr<AppState> state, Environment environment);

}  // namespace kv::client::config_push
