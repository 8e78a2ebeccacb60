/*
 * Turns one call of the page, a name and a JSON value, into a typed call on Operations and its
 * result into a reply. The command list expands into a static table that pairs each command's
 * argument description with a handler generated from a member pointer. dispatch() refuses facility
 * names, looks the name up, lets supply() check and order the arguments, then runs the handler at
 * once or spawns run_task(). On both ways an exception from an operation becomes an error text.
 */
#include "commands/ipc_dispatch.hpp"

#include <algorithm>
#include <array>
#include <concepts>
#include <exception>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kv/json_record.hpp"

namespace kv::client::ipc {
namespace {

using Values = std::vector<kv::json::Json>;
using SyncHandler = Body (*)(Operations&, const Values&);
using TaskHandler = runtime::Task<Answer> (*)(Operations&, Values);

// Exactly one of the two handlers is set. dispatch() tells the kinds apart by testing sync, not
// info.runs_on, so the two must agree.
struct Command {
  CommandInfo info;
  SyncHandler sync = nullptr;
  TaskHandler task = nullptr;
};

// The arguments of the command whose operation is `member`, kept for the program's life.
template <auto member, class... Arguments>
std::span<const Argument> arguments_of(Arguments... arguments) {
  // There is one array per instantiation, so member must stay a template parameter although the
  // body ignores it: without it, two commands with one argument each would share the array of
  // whichever came first.
  static const std::array<Argument, sizeof...(Arguments)> kept{arguments...};
  return kept;
}

// Calls the operation with the checked values, in the order of its parameters.
template <class Result, class... Parameters>
Result call(Operations& operations, Result (Operations::*member)(Parameters...), const Values& values) {
  // The index is unchecked: supply() must have delivered one value of the right type per
  // parameter. With two parameters this expands to a call with values[0] and values[1], each
  // converted to its parameter's type.
  return [&]<std::size_t... at>(std::index_sequence<at...>) {
    return (operations.*member)(values[at].template get<Parameters>()...);
  }(std::index_sequence_for<Parameters...>{});
}

// Wraps the text in an engaged optional, so run_task() finds something to send. Taking body by
// value keeps it alive in the coroutine frame while it is awaited.
runtime::Task<Answer> answered(runtime::Task<Body> body) {
  auto result = co_await std::move(body);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return std::optional<std::string>(std::move(*result));
}

// A plain function, not a coroutine: values ends when it returns, so the task can rely only on
// arguments the operation took by value. A Task<Answer> passes through unchanged, which preserves
// a success that has no text.
template <auto member>
runtime::Task<Answer> run_operation(Operations& operations, Values values) {
  if constexpr (std::same_as<decltype(call(operations, member, values)), runtime::Task<Answer>>)
    return call(operations, member, values);
  else
    return answered(call(operations, member, values));
}

template <auto member>
Body answer_operation(Operations& operations, const Values& values) {
  return call(operations, member, values);
}

#define KV_DISPATCH_TASK(name, result, ...)                                                                   \
  Command{{#name, arguments_of<&Operations::name>(KV_PAGE_MAP(KV_PAGE_ARGUMENT, __VA_ARGS__)), RunsOn::Task}, \
          nullptr,                                                                                            \
          &run_operation<&Operations::name>},
#define KV_DISPATCH_SYNC(name, ...)                                                                                \
  Command{{#name, arguments_of<&Operations::name>(KV_PAGE_MAP(KV_PAGE_ARGUMENT, __VA_ARGS__)), RunsOn::EventLoop}, \
          &answer_operation<&Operations::name>,                                                                    \
          nullptr},
// Answers a constant without touching Operations. The lambda captures nothing, which lets it
// convert to the plain function pointer SyncHandler.
#define KV_DISPATCH_FIXED(name, json) \
  Command{                            \
      {#name, {}, RunsOn::EventLoop}, [](Operations&, const Values&) -> Body { return std::string(json); }, nullptr},

// Built on first use and unchanged afterwards, so references to its entries stay valid for the
// program's life.
const std::vector<Command>& table() {
  static const std::vector<Command> commands = {
      KV_PAGE_COMMANDS(KV_DISPATCH_TASK, KV_DISPATCH_SYNC, KV_DISPATCH_FIXED)};
  return commands;
}

#undef KV_DISPATCH_TASK
#undef KV_DISPATCH_SYNC
#undef KV_DISPATCH_FIXED

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

// The arguments in the order of the table, or the first argument error.
std::expected<Values, std::string> supply(const CommandInfo& info, const kv::json::Json& arguments) {
  Values values;
  for (const auto& argument : info.arguments) {
    // Tested inside the loop, so a command without arguments accepts a payload of whatever kind.
    // Keys the table does not name are ignored.
    if (!arguments.is_object()) return std::unexpected(bytes_payload(info.name, argument.key));
    const auto found = arguments.find(argument.key);
    if (found == arguments.end()) return std::unexpected(missing_key(info.name, argument.key));
    // A JSON null fits neither type, so it is reported as a wrong type and not as a missing key.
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

// values and respond are taken by value and live in the coroutine frame; operations is only
// referenced and must outlive the task.
runtime::Task<void> run_task(Operations& operations, TaskHandler handler, Values values, Respond respond) {
  // A task dropped with the runtime's end never resumes here; everything else answers.
  std::optional<Answer> answer;
  // Carried out of the catch block so that respond runs outside the try: an exception thrown by
  // respond itself cannot then lead to a second reply.
  std::exception_ptr thrown;
  try {
    // The handler call belongs inside the try as well, since an operation may throw before it has
    // returned a task.
    auto task = handler(operations, std::move(values));
    answer.emplace(co_await std::move(task));
  } catch (...) {
    thrown = std::current_exception();
  }
  // Peels three layers: *answer is the operation's result, **answer its optional text, ***answer
  // the text. A success without text matches no branch and sends nothing.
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

// For command "a" and key "b" the text is "invalid args `b` for command `a`: command a missing
// required key b".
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
std::string not_allowed(std::string_view command) { return "Command " + std::string(command) + " not allowed by ACL"; }

bool is_facility_command(std::string_view name) {
  static constexpr std::array<std::string_view, 8> facility = {
      "deep-link:get_current", "deep-link:is_registered", "deep-link:register", "deep-link:unregister",
      "updater:check",         "updater:download",        "updater:install",    "updater:download_and_install"};
  return std::ranges::find(facility, name) != facility.end();
}

void dispatch(Operations& operations, const Spawn& spawn, std::string_view name, const kv::json::Json& arguments,
              Respond respond) {
  // Comes before the lookup so that these names get the ACL text instead of "not found".
  if (is_facility_command(name)) return respond(std::unexpected(not_allowed(name)));
  const auto& all = table();
  const auto command = std::ranges::find(all, name, [](const Command& c) { return c.info.name; });
  if (command == all.end()) return respond(std::unexpected(not_found(name)));
  auto values = supply(command->info, arguments);
  if (!values) return respond(std::unexpected(std::move(values.error())));
  // A synchronous command has replied before dispatch() returns; a task may reply later, which is
  // why values and respond are moved into it below.
  if (command->sync != nullptr) return respond(run_sync(operations, command->sync, *values));
  spawn(run_task(operations, command->task, std::move(*values), std::move(respond)));
}

}  // namespace kv::client::ipc
