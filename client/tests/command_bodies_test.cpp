// The command bodies: state commands go to the state, window commands to the shell, and the
// module bodies answer their own JSON or error texts.
#include "command_bodies.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "maintenance.hpp"
#include "recording_state.hpp"
#include "runtime.hpp"
#include "socket_stand_in.hpp"
#include "test_support.hpp"

namespace {

using kv::client::commands::Body;
using kv::client::runtime::Task;

using kv::client::testing::RecordingState;

// Member order matters: home comes first because the paths are built from it, and bodies comes
// last because it refers to the state, the runtime's pool and shell_calls. Destruction runs in
// reverse, so bodies goes before what it uses.
class BodiesTest : public ::testing::Test {
 protected:
  // helper_endpoint() is called while the object is still being built, so it may read only home,
  // which is declared before state.
  BodiesTest() : state(*kv::client::config::AppPaths::discover(home.path().string(), {}), helper_endpoint()) {}

  std::filesystem::path helper_socket() const { return home.path() / "helper.sock"; }
  kv::client::proxy::Endpoint helper_endpoint() const {
    kv::client::proxy::Endpoint endpoint;
    endpoint.socket = helper_socket();
    return endpoint;
  }

  // value() unwraps only the outer result of block_on. An error answered by the command stays
  // inside the Body for the test to inspect.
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

// The recording state answers with the name of the operation called, as a JSON string, so a body
// wired to the wrong operation shows in the text.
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
  // The exact list also shows the order of the calls and that no restart was asked for.
  EXPECT_EQ(shell_calls, (std::vector<std::string>{"present", "quit"}));
}

// Live traffic comes from the helper the state talks to, not from the product's socket.
TEST_F(BodiesTest, LiveStatsAskTheStatesHelper) {
  using kv::client::testing::SocketStandIn;
  SocketStandIn helper(helper_socket(), {SocketStandIn::reply(
                                            R"({"ok":true,"active":true,"uploadBytesPerSecond":3,"downloadBytesPerSecond":4,"sampledAt":12})")});
  ASSERT_TRUE(helper.listening());
  // The helper's ok and active fields are dropped; only the two rates and the sample time reach
  // the page.
  EXPECT_EQ(await(bodies.proxy_live_stats()), R"({"uploadBytesPerSecond":3,"downloadBytesPerSecond":4,"sampledAt":12})");
  EXPECT_EQ(helper.requests().size(), 1u);
}

TEST_F(BodiesTest, SshCommandsAnswerThePlatformRefusal) {
  const auto error_text = [](const Body& body) { return body ? "<answered " + *body + ">" : body.error().display(); };
  EXPECT_EQ(error_text(await(bodies.get_ssh_status())), kv::client::maintenance::ssh_unsupported);
  EXPECT_EQ(error_text(await(bodies.configure_ssh("disable", "", true))), kv::client::maintenance::ssh_unsupported);
  // An unknown operation gets its own text even where SSH is unsupported, so the name check wins
  // over the platform refusal.
  EXPECT_EQ(error_text(await(bodies.configure_ssh("install", "", true))), "不支持的 SSH 操作");
}

// A blocking job that ends without a result answers the text of its own command.
TEST_F(BodiesTest, SshJobsThatEndAbnormallyAnswerTheirCommandsText) {
  // Both jobs throw instead of returning an error. The exception texts must not reach the answer,
  // which is the fixed text of each command.
  kv::client::commands::ModuleSettings throwing;
  throwing.ssh_status = []() -> kv::client::AppResult<kv::json::Json> { throw std::runtime_error("status job"); };
  throwing.configure_ssh = [](std::string_view, std::string_view) -> kv::client::AppResult<kv::json::Json> {
    throw std::runtime_error("configure job");
  };
  // The empty shell settings are enough here, since only the SSH commands are called on this
  // object.
  kv::client::commands::Bodies failing{state, runtime.blocking_pool(), {}, {}, std::move(throwing)};
  const auto error_text = [](const Body& body) { return body ? "<answered " + *body + ">" : body.error().display(); };
  EXPECT_EQ(error_text(await(failing.get_ssh_status())), "SSH 状态任务失败");
  // "enable" has to be an accepted operation, or the call would end at the name check and the job
  // would never run.
  EXPECT_EQ(error_text(await(failing.configure_ssh("enable", "", false))), "SSH 配置任务失败");
}

}  // namespace
