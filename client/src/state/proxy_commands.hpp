// The pieces of the user's proxy start and stop (ProxySupervision::start and stop): the online
// start, the session request it makes and the text a start answers with. Free functions without
// state of their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "kv/json.hpp"
#include "proxy/proxy.hpp"
#include "service/device_api.hpp"

namespace kv::client {

class AppContext;

namespace proxy_commands {

inline constexpr std::string_view stop_task_failed_text = "流量代理关闭任务异常退出";

// device_api::proxy_session with the runtime version the helper reports to proxy::status (a failed
// status read counts as version 0 and is not reported).
runtime::Task<AppResult<device_api::ProxySessionResponse>> proxy_session(const app_paths::AppPaths& paths,
                                                                         const proxy::Client& helper,
                                                                         device_api::Transport transport = {});

// The online start: a fresh session from the access service, applied by the helper.
runtime::Task<AppResult<proxy::ProxyStatus>> start(const AppContext& context, std::string reason);

// What a status record shows of the running proxy.
struct ProxyShown {
  bool active = false;
  bool recovering = false;
};

// The text a user start answers with when the status record chose none: by whether the proxy runs,
// whether it recovers and the deployment phase ("/deployment/phase") of the runtime update.
std::string start_message(ProxyShown proxy, const std::optional<kv::json::Json>& runtime_update);

}  // namespace proxy_commands

}  // namespace kv::client
