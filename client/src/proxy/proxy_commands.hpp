// The pieces of the user's proxy start and stop (ProxySupervision::start and stop): the online
// start and the text a start answers with. Free functions without state of their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/error.hpp"
#include "app/runtime.hpp"
#include "kv/json.hpp"
#include "proxy/proxy.hpp"

namespace kv::client {

class AppContext;

namespace proxy {

inline constexpr std::string_view stop_task_failed_text = "流量代理关闭任务异常退出";

// The online start: a fresh session from the access service, applied by the helper.
runtime::Task<AppResult<ProxyStatus>> start(const AppContext& context, std::string reason);

}  // namespace proxy

namespace deployment_poll {

// What a status record shows of the running proxy.
struct ProxyShown {
  bool active = false;
  bool recovering = false;
};

// The text a user start answers with when the status record chose none: by whether the proxy runs,
// whether it recovers and the deployment phase ("/deployment/phase") of the runtime update.
std::string start_message(ProxyShown proxy, const std::optional<kv::json::Json>& runtime_update);

}  // namespace deployment_poll

}  // namespace kv::client
