// Fuzzes the page's calls as the bridge hands them over: a JSON message {"command", "args"}. Every
// call must be answered exactly once (an unknown name, a refused one, an argument error, or the
// operation's answer), and an operation must receive only arguments of its declared types.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "commands/ipc_dispatch.hpp"
#include "kv/json.hpp"

namespace {

using kv::client::ipc::Body;
using kv::client::runtime::Task;

void require(bool holds) {
  if (!holds) std::abort();
}

// Answers every operation with null; the tasks themselves are never run (the arguments were
// checked before a task is made).
struct NullOperations final : kv::client::ipc::Operations {
  Task<Body> get_status(bool) override { co_return "null"; }
  Task<Body> start_access() override { co_return "null"; }
  Task<Body> stop_access() override { co_return "null"; }
  Task<Body> complete_gitlab_web_intent(std::string) override { co_return "null"; }
  Task<Body> start_proxy() override { co_return "null"; }
  Task<Body> stop_proxy() override { co_return "null"; }
  Task<Body> proxy_live_stats() override { co_return "null"; }
  Task<Body> set_launch_at_login(bool) override { co_return "null"; }
  Task<Body> set_proxy_auto_connect(bool) override { co_return "null"; }
  Task<Body> begin_enrollment() override { co_return "null"; }
  Task<Body> complete_enrollment() override { co_return "null"; }
  Task<Body> cancel_enrollment() override { co_return "null"; }
  Task<Body> revoke_registration() override { co_return "null"; }
  Task<Body> register_admin_touch_id() override { co_return "null"; }
  Task<Body> login_admin_touch_id(std::string) override { co_return "null"; }
  Task<Body> check_for_update() override { co_return "null"; }
  Task<kv::client::AppResult<std::optional<std::string>>> install_update() override { co_return std::nullopt; }
  Task<Body> refresh_app_update() override { co_return "null"; }
  Task<Body> get_ssh_status() override { co_return "null"; }
  Task<Body> configure_ssh(std::string, std::string, bool) override { co_return "null"; }
  Task<Body> export_maintenance_diagnostics() override { co_return "null"; }
  Body take_admin_login_intent() override { return "null"; }
  Body take_gitlab_web_intent() override { return "null"; }
  Body get_app_update_status() override { return "null"; }
  Body open_update_download() override { return "null"; }
  Body present_app_update() override { return "null"; }
  Body quit_app() override { return "null"; }
  Body open_maintenance_logs() override { return "null"; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = kv::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!message) return 0;
  std::string name;
  kv::json::Json arguments = kv::json::Json::object();
  if (message->is_object()) {
    if (auto it = message->find("command"); it != message->end() && it->is_string()) name = it->get<std::string>();
    if (auto it = message->find("args"); it != message->end()) arguments = *it;
  }
  NullOperations operations;
  int answers = 0;
  int tasks = 0;
  kv::client::ipc::dispatch(
      operations, [&](Task<void>) { ++tasks; }, name, arguments, [&](kv::client::ipc::Reply reply) {
        ++answers;
        if (!reply) require(!reply.error().empty());
      });
  // A call is answered at once, or handed to exactly one task that answers it.
  require(answers + tasks == 1);
  if (tasks == 1) {
    // Only a known command with every argument of its type gets this far.
    const auto& commands = kv::client::ipc::commands();
    const auto* info = [&]() -> const kv::client::ipc::CommandInfo* {
      for (const auto& c : commands)
        if (c.name == name) return &c;
      return nullptr;
    }();
    require(info != nullptr && info->runs_on == kv::client::ipc::RunsOn::Task);
    for (const auto& argument : info->arguments) {
      const auto found = arguments.find(argument.key);
      require(found != arguments.end());
      require(argument.type == kv::client::ipc::ArgType::Boolean ? found->is_boolean() : found->is_string());
    }
  }
  return 0;
}
