// The command bodies: state commands go to the state, window commands to the shell, and the
// module bodies answer their own JSON or error texts.
#include "command_bodies.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "maintenance.hpp"
#include "runtime.hpp"
#include "test_support.hpp"

namespace {

using kv::client::commands::Body;
using kv::client::runtime::Task;

// Answers every state command with the JSON string "state:<name>".
class RecordingState : public kv::client::commands::StateCommands {
 public:
  explicit RecordingState(kv::client::config::AppPaths paths) : paths_(std::move(paths)) {}
  const kv::client::config::AppPaths& paths() const override { return paths_; }
  Task<Body> get_status(bool) override { co_return answer("get_status"); }
  Task<Body> status(std::optional<std::string> message) override { co_return answer("status:" + message.value_or("")); }
  Task<Body> start_access() override { co_return answer("start_access"); }
  Task<Body> stop_access() override { co_return answer("stop_access"); }
  Task<Body> complete_gitlab_web_intent(std::string) override { co_return answer("complete_gitlab_web_intent"); }
  Task<Body> start_proxy() override { co_return answer("start_proxy"); }
  Task<Body> stop_proxy() override { co_return answer("stop_proxy"); }
  Task<Body> set_launch_at_login(bool) override { co_return answer("set_launch_at_login"); }
  Task<Body> set_proxy_auto_connect(bool) override { co_return answer("set_proxy_auto_connect"); }
  Task<Body> begin_enrollment() override { co_return answer("begin_enrollment"); }
  Task<Body> complete_enrollment() override { co_return answer("complete_enrollment"); }
  Task<Body> cancel_enrollment() override { co_return answer("cancel_enrollment"); }
  Task<Body> revoke_registration() override { co_return answer("revoke_registration"); }
  Task<Body> refresh_app_update() override { co_return answer("refresh_app_update"); }
  Body take_admin_login_intent() override { return answer("take_admin_login_intent"); }
  Body take_gitlab_web_intent() override { return answer("take_gitlab_web_intent"); }
  Body get_app_update_status() override { return answer("get_app_update_status"); }

 private:
  static Body answer(const std::string& name) { return kv::json::Json("state:" + name).dump(); }
  kv::client::config::AppPaths paths_;
};

class BodiesTest : public ::testing::Test {
 protected:
  BodiesTest() : state(*kv::client::config::AppPaths::discover(home.path().string())) {}

  Body await(Task<Body> task) { return runtime.block_on(std::move(task)).value(); }

  kv::client::testing::TempDir home;
  RecordingState state;
  kv::client::runtime::Runtime runtime{1};
  std::vector<std::string> shell_calls;
  kv::client::commands::Bodies bodies{state, runtime.blocking_pool(),
                                      {[this] { shell_calls.push_back("present"); },
                                       [this] { shell_calls.push_back("quit"); },
                                       [this] { shell_calls.push_back("restart"); }}};
};

TEST_F(BodiesTest, StateCommandsReachTheState) {
  EXPECT_EQ(await(bodies.get_status(true)), "\"state:get_status\"");
  EXPECT_EQ(await(bodies.stop_proxy()), "\"state:stop_proxy\"");
  EXPECT_EQ(await(bodies.begin_enrollment()), "\"state:begin_enrollment\"");
  EXPECT_EQ(await(bodies.complete_enrollment()), "\"state:complete_enrollment\"");
  EXPECT_EQ(await(bodies.cancel_enrollment()), "\"state:cancel_enrollment\"");
  EXPECT_EQ(await(bodies.refresh_app_update()), "\"state:refresh_app_update\"");
  EXPECT_EQ(bodies.take_gitlab_web_intent(), "\"state:take_gitlab_web_intent\"");
  EXPECT_EQ(bodies.get_app_update_status(), "\"state:get_app_update_status\"");
}

TEST_F(BodiesTest, WindowCommandsAskTheShellAndAnswerNull) {
  EXPECT_EQ(bodies.present_app_update(), "null");
  EXPECT_EQ(bodies.quit_app(), "null");
  EXPECT_EQ(shell_calls, (std::vector<std::string>{"present", "quit"}));
}

TEST_F(BodiesTest, SshCommandsAnswerThePlatformRefusal) {
  const auto error_text = [](const Body& body) { return body ? "<answered " + *body + ">" : body.error().display(); };
  EXPECT_EQ(error_text(await(bodies.get_ssh_status())), kv::client::maintenance::ssh_unsupported);
  EXPECT_EQ(error_text(await(bodies.configure_ssh("disable", "", true))), kv::client::maintenance::ssh_unsupported);
  EXPECT_EQ(error_text(await(bodies.configure_ssh("install", "", true))), "不支持的 SSH 操作");
}

}  // namespace
