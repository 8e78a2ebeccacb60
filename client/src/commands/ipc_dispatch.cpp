#include "commands/ipc_dispatch.hpp"

#include <algorithm>
#include <exception>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "kv/json_record.hpp"

namespace kv::client::ipc {
namespace {

using Values = std::vector<kv::json::Json>;
using Answer = AppResult<std::optional<std::string>>;
using SyncHandler = Body (*)(Operations&, const Values&);
using TaskHandler = runtime::Task<Answer> (*)(Operations&, Values);

struct Command {
  CommandInfo info;
  SyncHandler sync = nullptr;
  TaskHandler task = nullptr;
};

constexpr Argument force_permissions[] = {{"forcePermissions", ArgType::Boolean}};
constexpr Argument intent[] = {{"intent", ArgType::Text}};
constexpr Argument enabled[] = {{"enabled", ArgType::Boolean}};
constexpr Argument ssh[] = {{"action", ArgType::Text}, {"publicKey", ArgType::Text}, {"automatic", ArgType::Boolean}};
constexpr std::span<const Argument> none{};

bool flag(const Values& v, std::size_t i) { return v[i].get<bool>(); }
std::string text(const Values& v, std::size_t i) { return v[i].get<std::string>(); }

runtime::Task<Answer> answered(runtime::Task<Body> body) {
  auto result = co_await std::move(body);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return std::optional<std::string>(std::move(*result));
}

Command task(std::string_view name, std::span<const Argument> arguments, TaskHandler handler) {
  return Command{{name, arguments, RunsOn::Task}, nullptr, handler};
}
Command sync(std::string_view name, SyncHandler handler) {
  return Command{{name, none, RunsOn::EventLoop}, handler, nullptr};
}

const std::vector<Command>& table() {
  using O = Operations;
  static const std::vector<Command> commands = {
      task("get_status", force_permissions, [](O& o, Values v) { return answered(o.get_status(flag(v, 0))); }),
      task("start_access", none, [](O& o, Values) { return answered(o.start_access()); }),
      task("stop_access", none, [](O& o, Values) { return answered(o.stop_access()); }),
      task("complete_gitlab_web_intent", intent,
           [](O& o, Values v) { return answered(o.complete_gitlab_web_intent(text(v, 0))); }),
      task("start_proxy", none, [](O& o, Values) { return answered(o.start_proxy()); }),
      task("stop_proxy", none, [](O& o, Values) { return answered(o.stop_proxy()); }),
      task("proxy_live_stats", none, [](O& o, Values) { return answered(o.proxy_live_stats()); }),
      task("set_launch_at_login", enabled, [](O& o, Values v) { return answered(o.set_launch_at_login(flag(v, 0))); }),
      task("set_proxy_auto_connect", enabled,
           [](O& o, Values v) { return answered(o.set_proxy_auto_connect(flag(v, 0))); }),
      task("begin_enrollment", none, [](O& o, Values) { return answered(o.begin_enrollment()); }),
      task("complete_enrollment", none, [](O& o, Values) { return answered(o.complete_enrollment()); }),
      task("cancel_enrollment", none, [](O& o, Values) { return answered(o.cancel_enrollment()); }),
      task("revoke_registration", none, [](O& o, Values) { return answered(o.revoke_registration()); }),
      task("register_admin_touch_id", none, [](O& o, Values) { return answered(o.register_admin_touch_id()); }),
      task("login_admin_touch_id", intent, [](O& o, Values v) { return answered(o.login_admin_touch_id(text(v, 0))); }),
      sync("take_admin_login_intent", [](O& o, const Values&) { return o.take_admin_login_intent(); }),
      sync("take_gitlab_web_intent", [](O& o, const Values&) { return o.take_gitlab_web_intent(); }),
      task("check_for_update", none, [](O& o, Values) { return answered(o.check_for_update()); }),
      task("install_update", none, [](O& o, Values) { return o.install_update(); }),
      task("refresh_app_update", none, [](O& o, Values) { return answered(o.refresh_app_update()); }),
      sync("get_app_update_status", [](O& o, const Values&) { return o.get_app_update_status(); }),
      sync("open_update_download", [](O& o, const Values&) { return o.open_update_download(); }),
      sync("present_app_update", [](O& o, const Values&) { return o.present_app_update(); }),
      sync("quit_app", [](O& o, const Values&) { return o.quit_app(); }),
      sync("maintenance_supported", [](O&, const Values&) -> Body { return std::string("false"); }),
      task("get_ssh_status", none, [](O& o, Values) { return answered(o.get_ssh_status()); }),
      task("configure_ssh", ssh,
           [](O& o, Values v) { return answered(o.configure_ssh(text(v, 0), text(v, 1), flag(v, 2))); }),
      sync("open_maintenance_logs", [](O& o, const Values&) { return o.open_maintenance_logs(); }),
      task("export_maintenance_diagnostics", none,
           [](O& o, Values) { return answered(o.export_maintenance_diagnostics()); }),
  };
  return commands;
}

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

// The arguments in the order of the table, or the first argument error.
std::expected<Values, std::string> supply(const CommandInfo& info, const kv::json::Json& arguments) {
  Values values;
  for (const auto& argument : info.arguments) {
    if (!arguments.is_object()) return std::unexpected(bytes_payload(info.name, argument.key));
    const auto found = arguments.find(argument.key);
    if (found == arguments.end()) return std::unexpected(missing_key(info.name, argument.key));
    const bool fits = argument.type == ArgType::Boolean ? found->is_boolean() : found->is_string();
    if (!fits) return std::unexpected(wrong_type(info.name, argument.key, *found, argument.type));
    values.push_back(*found);
  }
  return values;
}

Reply reply_of(Body body) {
  if (!body) return std::unexpected(body.error().display());
  return std::move(*body);
}

// The error text of an operation that ended by an exception instead of a result: the page still
// gets an answer in the shape of every command's errors, so it is never left waiting.
std::string failed_by_exception(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(std::move(thrown));
  } catch (const std::exception& e) {
    return std::string(operation_failed) + ": " + e.what();
  } catch (...) {
  }
  return std::string(operation_failed);
}

runtime::Task<void> run_task(Operations& operations, TaskHandler handler, Values values, Respond respond) {
  // A task dropped with the runtime's end never resumes here; everything else answers.
  std::optional<Answer> answer;
  std::exception_ptr thrown;
  try {
    auto task = handler(operations, std::move(values));
    answer.emplace(co_await std::move(task));
  } catch (...) {
    thrown = std::current_exception();
  }
  if (thrown)
    respond(std::unexpected(failed_by_exception(std::move(thrown))));
  else if (!*answer)
    respond(std::unexpected((*answer).error().display()));
  else if (**answer)
    respond(std::move(***answer));
}

Reply run_sync(Operations& operations, SyncHandler handler, const Values& values) {
  try {
    return reply_of(handler(operations, values));
  } catch (...) {
    return std::unexpected(failed_by_exception(std::current_exception()));
  }
}

}  // namespace

std::span<const CommandInfo> commands() {
  static const std::vector<CommandInfo> infos = [] {
    std::vector<CommandInfo> out;
    for (const auto& command : table()) out.push_back(command.info);
    return out;
  }();
  return infos;
}

std::string missing_key(std::string_view command, std::string_view key) {
  return invalid_args(command, key, "command " + std::string(command) + " missing required key " + std::string(key));
}

std::string bytes_payload(std::string_view command, std::string_view key) {
  return invalid_args(command, key,
                      "command " + std::string(command) + " expected a value for key " + std::string(key) +
                          " but the IPC call used a bytes payload");
}

std::string wrong_type(std::string_view command, std::string_view key, const kv::json::Json& found, ArgType type) {
  const auto expected = type == ArgType::Boolean ? "a boolean" : "a string";
  return invalid_args(command, key, kv::json::invalid_type(kv::json::JsonView(found), expected).message);
}

std::string not_found(std::string_view command) { return "Command " + std::string(command) + " not found"; }
std::string not_allowed(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

bool is_facility_command(std::string_view name) {
  static constexpr std::array<std::string_view, 8> facility = {
      "deep-link:get_current", "deep-link:is_registered", "deep-link:register", "deep-link:unregister",
      "updater:check",         "updater:download",        "updater:install",    "updater:download_and_install"};
  return std::ranges::find(facility, name) != facility.end();
}

void dispatch(Operations& operations, const Spawn& spawn, std::string_view name, const kv::json::Json& arguments,
              Respond respond) {
  if (is_facility_command(name)) return respond(std::unexpected(not_allowed(name)));
  const auto& all = table();
  const auto command = std::ranges::find(all, name, [](const Command& c) { return c.info.name; });
  if (command == all.end()) return respond(std::unexpected(not_found(name)));
  auto values = supply(command->info, arguments);
  if (!values) return respond(std::unexpected(std::move(values.error())));
  if (command->sync != nullptr) return respond(run_sync(operations, command->sync, *values));
  spawn(run_task(operations, command->task, std::move(*values), std::move(respond)));
}

}  // namespace kv::client::ipc
