#include "state/proxy_commands.hpp"

#include "state/app_context.hpp"

namespace kv::client {
namespace {

// Each operation is called in a statement of its own and then awaited: g++ 12 mishandles
// temporaries (arguments included) inside a co_await expression.

// The text at "/deployment/phase" of a runtime-update value; empty where any step is missing or
// of another type.
std::string_view deployment_phase(const std::optional<kv::json::Json>& runtime_update) {
  if (!runtime_update || !runtime_update->is_object()) return {};
  auto deployment = runtime_update->find("deployment");
  if (deployment == runtime_update->end() || !deployment->is_object()) return {};
  auto phase = deployment->find("phase");
  if (phase == deployment->end() || !phase->is_string()) return {};
  return phase->get_ref<const std::string&>();
}

}  // namespace

namespace proxy_commands {

std::string start_message(ProxyShown proxy, const std::optional<kv::json::Json>& runtime_update) {
  if (proxy.active) return proxy.recovering ? "流量代理已启动，正在恢复连接。" : "流量代理已开启。";
  const std::string_view phase = deployment_phase(runtime_update);
  if (phase == "failed" || phase == "rolledBack" || phase == "deferred")
    return "流量代理尚未开启：组件或配置检查未通过，请查看诊断日志；后台会继续准备。";
  return "流量代理尚未开启，正在后台准备兼容的组件与配置；就绪后自动连接。";
}

runtime::Task<AppResult<device_api::ProxySessionResponse>> proxy_session(const app_paths::AppPaths& paths,
                                                                         const proxy::Client& helper,
                                                                         device_api::Transport transport) {
  device_api::RuntimeUpdateQuery query = [&helper]() -> runtime::Task<std::optional<kv::json::Json>> {
    auto status = co_await proxy::status(helper);
    if (!status) co_return std::nullopt;
    co_return std::move(status->runtime_update);
  };
  return device_api::proxy_session(paths, std::move(query), std::move(transport));
}

runtime::Task<AppResult<proxy::ProxyStatus>> start(const AppContext& context, std::string reason) {
  auto session_task = proxy_session(context.paths, context.helper, context.environment.device_api);
  auto session = co_await std::move(session_task);
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto applied_task = proxy::apply_session(context.helper, *session, std::move(reason));
  co_return co_await std::move(applied_task);
}

}  // namespace proxy_commands

}  // namespace kv::client
