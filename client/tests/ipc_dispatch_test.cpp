// The command surface without a window: every name with good arguments reaches its operation and
// answers its body; argument errors, unknown and refused names answer the fixed texts and reach
// nothing.
#include "commands/ipc_dispatch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/runtime.hpp"

namespace {

using kv::client::AppResult;
using kv::client::ipc::Body;
using kv::client::runtime::Task;
using Json = kv::json::Json;

// Answers each call with the JSON string "<operation>(<arguments>)" and records it.
class RecordingOperations : public kv::client::ipc::Operations {
 public:
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool fail = false;
  bool throws = false;  // an operation ends by an exception instead of a result

  Task<Body> get_status(bool force) override { co_return note("get_status", force ? "true" : "false"); }
  Task<Body> start_access() override { co_return note("start_access"); }
  Task<Body> stop_access() override { co_return note("stop_access"); }
  Task<Body> complete_gitlab_web_intent(std::string intent) override { co_return note("complete_gitlab_web_intent", intent); }
  Task<Body> start_proxy() override { co_return note("start_proxy"); }
  Task<Body> stop_proxy() override { co_return note("stop_proxy"); }
  Task<Body> proxy_live_stats() override { co_return note("proxy_live_stats"); }
  Task<Body> set_launch_at_login(bool on) override { co_return note("set_launch_at_login", on ? "true" : "false"); }
  Task<Body> set_proxy_auto_connect(bool on) override { co_return note("set_proxy_auto_connect", on ? "true" : "false"); }
  Task<Body> begin_enrollment() override { co_return note("begin_enrollment"); }
  Task<Body> complete_enrollment() override { co_return note("complete_enrollment"); }
  Task<Body> cancel_enrollment() override { co_return note("cancel_enrollment"); }
  Task<Body> revoke_registration() override { co_return note("revoke_registration"); }
  Task<Body> register_admin_touch_id() override { co_return note("register_admin_touch_id"); }
  Task<Body> login_admin_touch_id(std::string intent) override { co_return note("login_admin_touch_id", intent); }
  Task<Body> check_for_update() override { co_return note("check_for_update"); }
  Task<AppResult<std::optional<std::string>>> install_update() override {
    auto body = note("install_update");
    if (!body) co_return std::unexpected(body.error());
    co_return std::optional<std::string>(*body);
  }
  Task<Body> refresh_app_update() override { co_return note("refresh_app_update"); }
  Task<Body> get_ssh_status() override { co_return note("get_ssh_status"); }
  Task<Body> configure_ssh(std::string action, std::string key, bool automatic) override {
    co_return note("configure_ssh", action + "," + key + "," + (automatic ? "true" : "false"));
  }
  Task<Body> export_maintenance_diagnostics() override { co_return note("export_maintenance_diagnostics"); }
  Body take_admin_login_intent() override { return note("take_admin_login_intent"); }
  Body take_gitlab_web_intent() override { return note("take_gitlab_web_intent"); }
  Body get_app_update_status() override { return note("get_app_update_status"); }
  Body open_update_download() override { return note("open_update_download"); }
  Body present_app_update() override { return note("present_app_update"); }
  Body quit_app() override { return note("quit_app"); }
  Body open_maintenance_logs() override { return note("open_maintenance_logs"); }

 private:
  Body note(std::string name, std::string arguments = "") {
    std::lock_guard lock(mutex_);
    std::string call = name + "(" + arguments + ")";
    calls_.push_back(call);
    if (throws) throw std::runtime_error("thrown by " + call);
    if (fail) return std::unexpected(kv::client::error::message("failed: " + call));
    return Json(call).dump();
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

class DispatchTest : public ::testing::Test {
 protected:
  // The reply of one call, waited for at most a few seconds.
  kv::client::ipc::Reply call(std::string_view name, const Json& arguments) {
    auto promise = std::make_shared<std::promise<kv::client::ipc::Reply>>();
    auto future = promise->get_future();
    kv::client::ipc::dispatch(
        operations, [this](Task<void> task) { runtime.spawn(std::move(task)); }, name, arguments,
        [promise](kv::client::ipc::Reply reply) { promise->set_value(std::move(reply)); });
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::unexpected("<no reply>");
    return future.get();
  }

  RecordingOperations operations;
  kv::client::runtime::Runtime runtime{1};
};

struct GoodCall {
  std::string name;
  Json arguments;
  std::string reached;  // the operation's record, or the literal answer of maintenance_supported
};

std::vector<GoodCall> good_calls() {
  const Json none = Json::object();
  return {
      {"get_status", {{"forcePermissions", true}}, "get_status(true)"},
      {"start_access", none, "start_access()"},
      {"stop_access", none, "stop_access()"},
      {"complete_gitlab_web_intent", {{"intent", "abc"}}, "complete_gitlab_web_intent(abc)"},
      {"start_proxy", none, "start_proxy()"},
      {"stop_proxy", none, "stop_proxy()"},
      {"proxy_live_stats", none, "proxy_live_stats()"},
      {"set_launch_at_login", {{"enabled", false}, {"stray", 1}}, "set_launch_at_login(false)"},
      {"set_proxy_auto_connect", {{"enabled", true}}, "set_proxy_auto_connect(true)"},
      {"begin_enrollment", none, "begin_enrollment()"},
      {"complete_enrollment", none, "complete_enrollment()"},
      {"cancel_enrollment", none, "cancel_enrollment()"},
      {"revoke_registration", none, "revoke_registration()"},
      {"register_admin_touch_id", none, "register_admin_touch_id()"},
      {"login_admin_touch_id", {{"intent", "xyz"}}, "login_admin_touch_id(xyz)"},
      {"take_admin_login_intent", none, "take_admin_login_intent()"},
      {"take_gitlab_web_intent", none, "take_gitlab_web_intent()"},
      {"check_for_update", none, "check_for_update()"},
      {"install_update", none, "install_update()"},
      {"refresh_app_update", none, "refresh_app_update()"},
      {"get_app_update_status", none, "get_app_update_status()"},
      {"open_update_download", none, "open_update_download()"},
      {"present_app_update", none, "present_app_update()"},
      {"quit_app", none, "quit_app()"},
      {"maintenance_supported", none, ""},
      {"get_ssh_status", none, "get_ssh_status()"},
      {"configure_ssh", {{"action", "install"}, {"publicKey", "ssh-ed25519 AAAA"}, {"automatic", true}},
       "configure_ssh(install,ssh-ed25519 AAAA,true)"},
      {"open_maintenance_logs", none, "open_maintenance_logs()"},
      {"export_maintenance_diagnostics", none, "export_maintenance_diagnostics()"},
  };
}

TEST_F(DispatchTest, EveryCommandWithGoodArgumentsReachesItsOperationAndAnswersItsBody) {
  const auto calls = good_calls();
  ASSERT_EQ(calls.size(), 29u);
  ASSERT_EQ(kv::client::ipc::commands().size(), 29u);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& c = calls[i];
    EXPECT_EQ(kv::client::ipc::commands()[i].name, c.name);  // the handler list's order
    const auto reply = call(c.name, c.arguments);
    ASSERT_TRUE(reply) << c.name << ": " << reply.error();
    if (c.reached.empty()) {
      EXPECT_EQ(*reply, "false");
      continue;
    }
    EXPECT_EQ(*reply, Json(c.reached).dump()) << c.name;
    EXPECT_EQ(operations.calls().back(), c.reached);
  }
  EXPECT_EQ(operations.calls().size(), 28u);
}

TEST_F(DispatchTest, OperationFailuresAnswerTheirDisplayText) {
  operations.fail = true;
  EXPECT_EQ(call("start_proxy", Json::object()), kv::client::ipc::Reply(std::unexpected("failed: start_proxy()")));
  EXPECT_EQ(call("quit_app", Json::object()), kv::client::ipc::Reply(std::unexpected("failed: quit_app()")));
}

// The page keeps a command busy until its answer comes: an operation that throws must answer too.
TEST_F(DispatchTest, AnOperationThatThrowsStillAnswersInTheShapeOfErrors) {
  operations.throws = true;
  for (const auto& [name, arguments] : std::vector<std::pair<std::string, Json>>{
           {"get_status", {{"forcePermissions", false}}}, {"install_update", Json::object()}, {"quit_app", Json::object()}}) {
    EXPECT_EQ(call(name, arguments), kv::client::ipc::Reply(std::unexpected("命令执行失败: thrown by " + name + "(" +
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
      {"get_status", {{"forcePermissions", "true"}},
       "invalid args `forcePermissions` for command `get_status`: invalid type: string \"true\", expected a boolean"},
      {"get_status", {{"forcePermissions", 1}},
       "invalid args `forcePermissions` for command `get_status`: invalid type: integer `1`, expected a boolean"},
      {"set_launch_at_login", {{"enabled", nullptr}},
       "invalid args `enabled` for command `set_launch_at_login`: invalid type: null, expected a boolean"},
      {"login_admin_touch_id", {{"intent", 5}},
       "invalid args `intent` for command `login_admin_touch_id`: invalid type: integer `5`, expected a string"},
      {"complete_gitlab_web_intent", {{"intent", nullptr}},
       "invalid args `intent` for command `complete_gitlab_web_intent`: invalid type: null, expected a string"},
      {"configure_ssh", {{"action", "install"}},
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
