// The command surface the page reaches: 29 named commands, their argument keys and types, where
// each runs (at once on the event-loop thread, or as a task on the asynchronous runtime) and the
// error texts the page receives. The operations themselves sit behind `Operations`.
// dispatch() is called on the event-loop thread; a task's reply comes from the runtime's thread,
// so the caller's Respond must carry it back where it belongs.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "kv/json.hpp"

namespace kv::client::ipc {

// The JSON text of a result ("null" for a command that answers nothing), or an operation's error.
using Body = AppResult<std::string>;

// Every operation the commands reach. Bodies answer the exact JSON text of their result record.
class Operations {
 public:
  virtual ~Operations() = default;
  // Asynchronous commands.
  virtual runtime::Task<Body> get_status(bool force_permissions) = 0;
  virtual runtime::Task<Body> start_access() = 0;
  virtual runtime::Task<Body> stop_access() = 0;
  virtual runtime::Task<Body> complete_gitlab_web_intent(std::string intent) = 0;
  virtual runtime::Task<Body> start_proxy() = 0;
  virtual runtime::Task<Body> stop_proxy() = 0;
  virtual runtime::Task<Body> proxy_live_stats() = 0;
  virtual runtime::Task<Body> set_launch_at_login(bool enabled) = 0;
  virtual runtime::Task<Body> set_proxy_auto_connect(bool enabled) = 0;
  virtual runtime::Task<Body> begin_enrollment() = 0;
  virtual runtime::Task<Body> complete_enrollment() = 0;
  virtual runtime::Task<Body> cancel_enrollment() = 0;
  virtual runtime::Task<Body> revoke_registration() = 0;
  virtual runtime::Task<Body> register_admin_touch_id() = 0;
  virtual runtime::Task<Body> login_admin_touch_id(std::string intent) = 0;
  virtual runtime::Task<Body> check_for_update() = 0;
  // Success restarts the program: the body is then empty and the page gets no answer.
  virtual runtime::Task<AppResult<std::optional<std::string>>> install_update() = 0;
  virtual runtime::Task<Body> refresh_app_update() = 0;
  virtual runtime::Task<Body> get_ssh_status() = 0;
  virtual runtime::Task<Body> configure_ssh(std::string action, std::string public_key, bool automatic) = 0;
  virtual runtime::Task<Body> export_maintenance_diagnostics() = 0;
  // Synchronous commands (event-loop thread; short, no network).
  virtual Body take_admin_login_intent() = 0;
  virtual Body take_gitlab_web_intent() = 0;
  virtual Body get_app_update_status() = 0;
  virtual Body open_update_download() = 0;
  virtual Body present_app_update() = 0;
  virtual Body quit_app() = 0;
  virtual Body open_maintenance_logs() = 0;
};

enum class RunsOn { EventLoop, Task };
enum class ArgType { Boolean, Text };

struct Argument {
  std::string_view key;
  ArgType type;
};

struct CommandInfo {
  std::string_view name;
  std::span<const Argument> arguments;
  RunsOn runs_on;
};

// The 29 commands in the order of the handler list.
std::span<const CommandInfo> commands();

// A reply to the page: the result's JSON text, or the error text.
using Reply = std::expected<std::string, std::string>;
// Called once per call, except after a successful install_update.
using Respond = std::function<void(Reply)>;
// Starts a task on the asynchronous runtime; nothing keeps or awaits it.
using Spawn = std::function<void(runtime::Task<void>)>;

// The error an operation that failed by an exception answers, followed by ": " and its text when
// it has one.
inline constexpr std::string_view operation_failed = "命令执行失败";

// The argument error texts: "invalid args `key` for command `name`: …".
std::string missing_key(std::string_view command, std::string_view key);
std::string bytes_payload(std::string_view command, std::string_view key);
std::string wrong_type(std::string_view command, std::string_view key, const kv::json::Json& found, ArgType type);
std::string not_found(std::string_view command);
std::string not_allowed(std::string_view command);

// The commands of the shell's own facilities (deep links, updates), known but granted to no page.
bool is_facility_command(std::string_view name);

// Handles one call of the page. `arguments` is the call's argument value (an object, or something
// else standing for a raw payload). Unknown names, refused names and argument errors are answered
// at once and reach no operation.
void dispatch(Operations& operations, const Spawn& spawn, std::string_view name, const kv::json::Json& arguments,
              Respond respond);

}  // namespace kv::client::ipc
