// Fuzzes the page's calls as the bridge hands them over: a JSON message {"command", "args"}. Every
// call must be answered exactly once (an unknown name, a refused one, an argument error, or the
// operation's answer), and an operation must receive only arguments of its declared types.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commands/fake_operations.hpp"
#include "commands/ipc_dispatch.hpp"
#include "kv/json.hpp"

namespace {

using kv::client::runtime::Task;

void require(bool holds) {
  if (!holds) std::abort();
}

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
  // The tasks themselves are never run: the arguments were checked before a task is made.
  kv::client::ipc::FakeOperations operations;
  int answers = 0;
  int tasks = 0;
  kv::client::ipc::dispatch(
      operations, [&](Task<void>) { ++tasks; }, name, arguments,
      [&](kv::client::ipc::Reply reply) {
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
