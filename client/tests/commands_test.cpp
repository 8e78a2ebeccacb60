// The page's commands served by the real AppState: status answers are its records, the intent
// slots answer once, enrolment, proxy, GitLab and registration commands run through the state's
// own operations, window commands go to the shell, and the module commands answer their own JSON
// or error texts.
#include "commands/commands.hpp"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/maintenance.hpp"
#include "kv/json.hpp"
#include "kv/utf8.hpp"
#include "state/access_status.hpp"
#include "state_support.hpp"

namespace kv::client {
namespace {

using commands::Body;

class CommandsTest : public testing::StateHarness {
 protected:
  // The commands over the state made last, with a shell that records what it is asked.
  commands::Commands& serve(commands::ModuleSettings modules = {}) {
    served_.emplace(state_, rt_->blocking_pool(),
                    commands::ShellControl{[this] { shell_calls_.push_back("present"); },
                                           [this] { shell_calls_.push_back("quit"); },
                                           [this] { shell_calls_.push_back("restart"); }},
                    commands::UpdateSettings{}, std::move(modules));
    return *served_;
  }
  commands::Commands& make_and_serve() {
    make();
    return serve();
  }

  Body await(runtime::Task<Body> task) { return run(std::move(task)); }
  static std::string error_text(const Body& body) { return body ? "<answered " + *body + ">" : body.error().display(); }
  static kv::json::Json record(const Body& body) {
    EXPECT_TRUE(body) << body.error().display();
    auto parsed = kv::json::parse(body.value_or("null"));
    EXPECT_TRUE(parsed);
    return parsed.value_or(kv::json::Json());
  }

  void TearDown() override {
    served_.reset();  // it shares the state, which must end before the runtime
    StateHarness::TearDown();
  }

  std::vector<std::string> shell_calls_;
  std::optional<commands::Commands> served_;
};

TEST_F(CommandsTest, StatusIsTheStateRecord) {
  AppState& state = make();
  auto& served = serve();
  // The first unforced status runs the due proxy maintenance, which finds no helper; the next one
  // within 5 s runs none and is the plain record.
  EXPECT_EQ(record(await(served.get_status(false)))["message"], "流量代理暂不可用：系统流量代理组件尚未安装或未运行");
  EXPECT_EQ(await(served.get_status(false)).value(), run(state.status()).to_json());
  // The forced one always says what it did.
  EXPECT_TRUE(record(await(served.get_status(true)))["message"].is_string());
}

TEST_F(CommandsTest, IntentSlotsAnswerOnceThenNull) {
  AppState& state = make();
  auto& served = serve();
  const std::string intent = std::string(21, 'A') + "-_" + std::string(20, 'z');
  state.intents_updates.queue_admin_intent(intent);
  state.intents_updates.queue_gitlab_web_intent("first");
  state.intents_updates.queue_gitlab_web_intent(intent);  // the slot keeps the newest
  EXPECT_EQ(served.take_admin_login_intent().value(), "\"" + intent + "\"");
  EXPECT_EQ(served.take_admin_login_intent().value(), "null");
  EXPECT_EQ(served.take_gitlab_web_intent().value(), "\"" + intent + "\"");
  EXPECT_EQ(served.take_gitlab_web_intent().value(), "null");
}

TEST_F(CommandsTest, EnrolmentAndPreferencesAnswerFreshStatus) {
  auto& served = make_and_serve();
  const auto begun = record(await(served.begin_enrollment()));
  EXPECT_EQ(begun["enrolled"], false);
  EXPECT_FALSE(begun["enrollmentCode"].is_null());
  EXPECT_TRUE(begun["message"].is_string());
  const auto cancelled = record(await(served.cancel_enrollment()));
  EXPECT_TRUE(cancelled["enrollmentCode"].is_null());
  EXPECT_TRUE(cancelled["message"].is_string());
  EXPECT_EQ(record(await(served.set_proxy_auto_connect(false)))["message"], "已关闭自动代理。");
  EXPECT_EQ(record(await(served.set_proxy_auto_connect(true)))["proxyAutoConnect"], true);
}

// On a device that is not enrolled, with no helper running: the start is refused for the missing
// enrolment, the stop for the missing helper.
TEST_F(CommandsTest, ProxyCommandsReachTheState) {
  auto& served = make_and_serve();
  EXPECT_EQ(error_text(await(served.start_proxy())), "设备尚未登记，不能开启流量代理");
  EXPECT_EQ(error_text(await(served.stop_proxy())), "系统流量代理组件尚未安装或未运行");
}

// On a device that is not enrolled each GitLab and registration command gives its own answer, so
// a command wired to another operation shows.
TEST_F(CommandsTest, GitLabAndRegistrationCommandsReachTheState) {
  auto& served = make_and_serve();
  EXPECT_EQ(error_text(await(served.start_access())), "设备尚未登记，不能开启 GitLab 访问");
  // Stopping reaches the service's deactivation, which cannot present a certificate it lacks.
  const std::string stopped = error_text(await(served.stop_access()));
  EXPECT_TRUE(stopped.starts_with("权威鉴权服务拒绝请求: ")) << stopped;
  EXPECT_NE(stopped.find("device-identity-chain.crt"), std::string::npos) << stopped;
  // Revoking answers the plain status and asks the service nothing.
  EXPECT_EQ(record(await(served.revoke_registration()))["enrolled"], false);
  EXPECT_EQ(requests_to("GET", "/api/v1/me"), 0u);
  EXPECT_EQ(requests_to("POST", "/api/v1/me/revoke"), 0u);
  EXPECT_EQ(error_text(await(served.complete_gitlab_web_intent(std::string(43, 'a')))),
            "设备尚未登记，不能验证 GitLab 网页访问");
}

TEST_F(CommandsTest, WindowCommandsAskTheShellAndAnswerNull) {
  auto& served = make_and_serve();
  EXPECT_EQ(served.present_app_update(), "null");
  EXPECT_EQ(served.quit_app(), "null");
  EXPECT_EQ(shell_calls_, (std::vector<std::string>{"present", "quit"}));
}

// Live traffic comes from the helper the state talks to, not from the product's socket.
TEST_F(CommandsTest, LiveStatsAskTheStatesHelper) {
  auto env = environment();
  auto& helper = use_helper_stand_in(
      env, {testing::SocketStandIn::reply(
               R"({"ok":true,"active":true,"uploadBytesPerSecond":3,"downloadBytesPerSecond":4,"sampledAt":12})")});
  make(std::move(env));
  auto& served = serve();
  EXPECT_EQ(await(served.proxy_live_stats()),
            R"({"uploadBytesPerSecond":3,"downloadBytesPerSecond":4,"sampledAt":12})");
  EXPECT_EQ(helper.requests().size(), 1u);
}

TEST_F(CommandsTest, SshCommandsAnswerThePlatformRefusal) {
  auto& served = make_and_serve();
  EXPECT_EQ(error_text(await(served.get_ssh_status())), maintenance::ssh_unsupported);
  EXPECT_EQ(error_text(await(served.configure_ssh("disable", "", true))), maintenance::ssh_unsupported);
  EXPECT_EQ(error_text(await(served.configure_ssh("install", "", true))), "不支持的 SSH 操作");
}

// A blocking job that ends without a result answers the text of its own command.
TEST_F(CommandsTest, SshJobsThatEndAbnormallyAnswerTheirCommandsText) {
  make();
  commands::ModuleSettings throwing;
  throwing.ssh_status = []() -> AppResult<kv::json::Json> { throw std::runtime_error("status job"); };
  throwing.configure_ssh = [](std::string_view, std::string_view) -> AppResult<kv::json::Json> {
    throw std::runtime_error("configure job");
  };
  auto& failing = serve(std::move(throwing));
  EXPECT_EQ(error_text(await(failing.get_ssh_status())), "SSH 状态任务失败");
  EXPECT_EQ(error_text(await(failing.configure_ssh("enable", "", false))), "SSH 配置任务失败");
}

// The diagnostics file is written below a log folder whose name need not be UTF-8; the reply still
// names it (lossily) instead of failing after the file was written.
TEST_F(CommandsTest, DiagnosticsExportAnswersAPathThatIsNotUtf8) {
  const auto state_home = dir_ / "state-\xFF";
  ::setenv("XDG_STATE_HOME", state_home.c_str(), 1);
  script("xdg-open", "exit 0\n");
  auto& served = make_and_serve();
  const kv::json::Json reply = record(await(served.export_maintenance_diagnostics()));
  ASSERT_TRUE(reply.is_string()) << reply;
  EXPECT_TRUE(reply.get<std::string>().starts_with(kv::utf8::decode_lossy(state_home.string())));
  EXPECT_TRUE(reply.get<std::string>().ends_with("/maintenance-diagnostics.json"));
  EXPECT_TRUE(std::filesystem::exists(state_home / "Kestrelvane/AccessApp/logs/maintenance-diagnostics.json"));
}

}  // namespace
}  // namespace kv::client
