// The user's proxy start and stop beside the background maintenance: the online start, the text a
// start answers with, and the "proxy-action" progress phases. The commands themselves are
// AppState::start_proxy and AppState::stop_proxy; both serialise with the maintenance through
// proxy_operation_lock and advance proxy_generation on arrival, so a maintenance pass in flight
// drops its result. Free functions without state of their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "kv/json.hpp"
#include "proxy.hpp"
#include "runtime.hpp"

namespace kv::client {

class AppState;

namespace proxy {

inline constexpr std::string_view stop_task_failed_text = "流量代理关闭任务异常退出";

// The online start: a fresh session from the access service, applied by the helper.
runtime::Task<AppResult<ProxyStatus>> start(AppState& state, std::string reason);

}  // namespace proxy

namespace client_updates {

// The text a user start answers with when the status record chose none: by whether the proxy runs,
// whether it recovers and the deployment phase ("/deployment/phase") of the runtime update.
std::string start_message(bool proxy_active, bool proxy_recovering, const std::optional<kv::json::Json>& runtime_update);

}  // namespace client_updates

}  // namespace kv::client
