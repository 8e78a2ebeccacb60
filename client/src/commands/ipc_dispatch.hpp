// The command surface the page reaches: the commands of commands/command_list.hpp, their argument
// keys and types, where each runs (at once on the event-loop thread, or as a task on the
// asynchronous runtime) and the error texts the page receives. The operations themselves sit
// behind `Operations`.
// dispatch() is called on the event-loop thread; a task's reply comes from the runtime's thread,
// so the caller's Respond must carry it back where it belongs.
#pragma once

#include <concepts>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/error.hpp"
#include "app/runtime.hpp"
#include "commands/command_list.hpp"
#include "kv/json.hpp"

namespace kv::client::ipc {

// The JSON text of a result ("null" for a command that answers nothing), or an operation's error.
using Body = AppResult<std::string>;
// A result that may be no answer at all (install_update's success: the program restarts).
using Answer = AppResult<std::optional<std::string>>;

enum class RunsOn { EventLoop, Task };
enum class ArgType { Boolean, Text };

struct Argument {
  std::string_view key;
  ArgType type;
};

// The argument type of an operation's parameter type.
template <class T>
consteval ArgType argument_type_of() {
  if constexpr (std::same_as<T, bool>) {
    return ArgType::Boolean;
  } else {
    static_assert(std::same_as<T, std::string>, "a command argument is a bool or a std::string");
    return ArgType::Text;
  }
}
template <class T>
inline constexpr ArgType argument_type = argument_type_of<T>();

struct CommandInfo {
  std::string_view name;
  std::span<const Argument> arguments;
  RunsOn runs_on;
};

// Every operation the commands reach, one for each TASK and SYNC line of the list. Bodies answer
// the exact JSON text of their result record.
class Operations {
 public:
  virtual ~Operations() = default;
  KV_PAGE_COMMANDS(KV_PAGE_PURE_TASK, KV_PAGE_PURE_SYNC, KV_PAGE_NO_OPERATION)
};

// The commands in the order of the list.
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
