// The command surface without a window: every name with good arguments reaches its operation and
// answers its body; argument errors, unknown and refused names answer the fixed texts and reach
// nothing.
#include "commands/ipc_dispatch.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "commands/fake_operations.hpp"

namespace {

using kv::client::ipc::FakeOperations;
using kv::client::runtime::Task;
using Json = kv::json::Json;

class DispatchTest : public ::testing::Test {
 protected:
  // The reply of one call, waited for at most a few seconds.
  kv::client::ipc::Reply call(std::string_view name, const Json& arguments) {
    auto promise = std::make_shared<std::promise<kv::client::ipc::Reply>>();
    auto future = promise->get_future();
    kv::client::ipc::dispatch(
        operations,
        [this](Task<void> task) {
          ++spawned;
          runtime.spawn(std::move(task));
        },
        name, arguments, [promise](kv::client::ipc::Reply reply) { promise->set_value(std::move(reply)); });
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::unexpected("<no reply>");
    return future.get();
  }

  FakeOperations operations;
  int spawned = 0;  // calls handed to the runtime as tasks
  kv::client::runtime::Runtime runtime{1};
};

struct GoodCall {
  Json arguments;
  std::string reached;  // the operation's record
};

// Good arguments for a command, with a key no command takes (it is ignored). Texts differ by key
// and booleans by position and round, so a value handed to the wrong parameter shows in the record.
GoodCall good_call(const kv::client::ipc::CommandInfo& command, std::size_t round) {
  GoodCall good{{{"stray", 1}}, std::string(command.name) + "("};
  for (std::size_t at = 0; at < command.arguments.size(); ++at) {
    const auto& argument = command.arguments[at];
    if (at > 0) good.reached += ",";
    if (argument.type == kv::client::ipc::ArgType::Boolean) {
      const bool value = (at + round) % 2 == 0;
      good.arguments[std::string(argument.key)] = value;
      good.reached += value ? "true" : "false";
    } else {
      const std::string value = std::string(argument.key) + " " + std::to_string(round);
      good.arguments[std::string(argument.key)] = value;
      good.reached += value;
    }
  }
  good.reached += ")";
  return good;
}

TEST_F(DispatchTest, EveryCommandWithGoodArgumentsReachesItsOperationAndAnswersItsBody) {
  ASSERT_FALSE(kv::client::ipc::commands().empty());
  for (const std::size_t round : {0u, 1u}) {
    for (const auto& command : kv::client::ipc::commands()) {
      const auto good = good_call(command, round);
      const auto reached_before = operations.calls().size();
      const int spawned_before = spawned;
      const auto reply = call(command.name, good.arguments);
      ASSERT_TRUE(reply) << command.name << ": " << reply.error();
      EXPECT_EQ(spawned - spawned_before, command.runs_on == kv::client::ipc::RunsOn::Task ? 1 : 0) << command.name;
      if (command.name == "maintenance_supported") {  // answered by the dispatcher itself
        EXPECT_EQ(*reply, "false");
        EXPECT_EQ(operations.calls().size(), reached_before);
        continue;
      }
      EXPECT_EQ(*reply, Json(good.reached).dump()) << command.name;
      ASSERT_EQ(operations.calls().size(), reached_before + 1) << command.name;
      EXPECT_EQ(operations.calls().back(), good.reached);
    }
  }
}

// A name written twice in the list would leave its second operation unreachable; a facility's name
// would be refused before the list is looked at.
TEST(CommandList, EachNameOnceAndNoneAFacility) {
  std::set<std::string_view> names;
  for (const auto& command : kv::client::ipc::commands()) {
    EXPECT_TRUE(names.insert(command.name).second) << command.name;
    EXPECT_FALSE(kv::client::ipc::is_facility_command(command.name)) << command.name;
  }
}

TEST_F(DispatchTest, OperationFailuresAnswerTheirDisplayText) {
  operations.fail = true;
  EXPECT_EQ(call("start_proxy", Json::object()), kv::client::ipc::Reply(std::unexpected("failed: start_proxy()")));
  EXPECT_EQ(call("quit_app", Json::object()), kv::client::ipc::Reply(std::unexpected("failed: quit_app()")));
}

// The page keeps a command busy until its answer comes: an operation that throws must answer too.
TEST_F(DispatchTest, AnOperationThatThrowsStillAnswersInTheShapeOfErrors) {
  operations.throws = true;
  for (const auto& [name, arguments] :
       std::vector<std::pair<std::string, Json>>{{"get_status", {{"forcePermissions", false}}},
                                                 {"install_update", Json::object()},
                                                 {"quit_app", Json::object()}}) {
    EXPECT_EQ(call(name, arguments),
              kv::client::ipc::Reply(std::unexpected("命令执行失败: thrown by " + name + "(" +
                                                     (name == "get_status" ? "false" : "") + ")")))
        << name;
  }
}

TEST_F(DispatchTest, BadCallsAnswerTheFixedTextsAndReachNothing) {
  struct Case {
    std::string name;
    Json arguments;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"get_status", Json::object(),
       "invalid args `forcePermissions` for command `get_status`: command get_status missing required key "
       "forcePermissions"},
      {"get_status",
       {{"forcePermissions", "true"}},
       "invalid args `forcePermissions` for command `get_status`: invalid type: string \"true\", expected a boolean"},
      {"get_status",
       {{"forcePermissions", 1}},
       "invalid args `forcePermissions` for command `get_status`: invalid type: integer `1`, expected a boolean"},
      {"set_launch_at_login",
       {{"enabled", nullptr}},
       "invalid args `enabled` for command `set_launch_at_login`: invalid type: null, expected a boolean"},
      {"login_admin_touch_id",
       {{"intent", 5}},
       "invalid args `intent` for command `login_admin_touch_id`: invalid type: integer `5`, expected a string"},
      {"complete_gitlab_web_intent",
       {{"intent", nullptr}},
       "invalid args `intent` for command `complete_gitlab_web_intent`: invalid type: null, expected a string"},
      {"configure_ssh",
       {{"action", "install"}},
       "invalid args `publicKey` for command `configure_ssh`: command configure_ssh missing required key publicKey"},
      {"get_status", Json::array({1, 2}),
       "invalid args `forcePermissions` for command `get_status`: command get_status expected a value for key "
       "forcePermissions but the IPC call used a bytes payload"},
      {"Get_status", {{"forcePermissions", true}}, "Command Get_status not found"},
      {"get_status ", {{"forcePermissions", true}}, "Command get_status  not found"},
      {"no_such_command", Json::object(), "Command no_such_command not found"},
      {"updater:check", Json::object(), "Command updater:check not allowed by ACL"},
      {"updater:download_and_install", Json::object(), "Command updater:download_and_install not allowed by ACL"},
      {"deep-link:get_current", Json::object(), "Command deep-link:get_current not allowed by ACL"},
      {"deep-link:register", Json::object(), "Command deep-link:register not allowed by ACL"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.name, c.arguments), kv::client::ipc::Reply(std::unexpected(c.error))) << c.name;
  }
  EXPECT_TRUE(operations.calls().empty());
}

TEST_F(DispatchTest, CommandsWithoutArgumentsIgnoreThePayload) {
  EXPECT_TRUE(call("start_proxy", Json("raw")));
  EXPECT_EQ(operations.calls(), std::vector<std::string>{"start_proxy()"});
}

}  // namespace
