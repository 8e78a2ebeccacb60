// The command bodies served by the real AppState: status answers are its records, the intent
// slots answer once, and enrolment, proxy, GitLab and registration commands run through the
// state's own operations.
#include "app_state_commands.hpp"

#include <gtest/gtest.h>

#include <string>

#include "access_status.hpp"
#include "kv/json.hpp"
#include "state_support.hpp"

namespace kv::client {
namespace {

class AppStateCommandsTest : public testing::StateHarness {
 protected:
  commands::Body await(runtime::Task<commands::Body> task) { return run(std::move(task)); }
  static std::string error_text(const commands::Body& body) {
    return body ? "<answered " + *body + ">" : body.error().display();
  }
  static kv::json::Json record(const commands::Body& body) {
    EXPECT_TRUE(body) << body.error().display();
    auto parsed = kv::json::parse(body.value_or("null"));
    EXPECT_TRUE(parsed);
    return parsed.value_or(kv::json::Json());
  }
};

TEST_F(AppStateCommandsTest, StatusIsTheStateRecordWithTheGivenMessage) {
  AppState& state = make();
  commands::AppStateCommands served(state_);
  // The first unforced status runs the due proxy maintenance, which finds no helper; the next one
  // within 5 s runs none and is the plain record.
  EXPECT_EQ(record(await(served.get_status(false)))["message"], "流量代理暂不可用：系统流量代理组件尚未安装或未运行");
  EXPECT_EQ(await(served.get_status(false)).value(), run(state.status()).to_json());
  const auto shown = record(await(served.status("已完成。")));
  EXPECT_EQ(shown["message"], "已完成。");
  EXPECT_EQ(shown["enrolled"], false);
}

TEST_F(AppStateCommandsTest, IntentSlotsAnswerOnceThenNull) {
  AppState& state = make();
  commands::AppStateCommands served(state_);
  const std::string intent = std::string(21, 'A') + "-_" + std::string(20, 'z');
  state.queue_admin_intent(intent);
  state.queue_gitlab_web_intent("first");
  state.queue_gitlab_web_intent(intent);  // the slot keeps the newest
  EXPECT_EQ(served.take_admin_login_intent().value(), "\"" + intent + "\"");
  EXPECT_EQ(served.take_admin_login_intent().value(), "null");
  EXPECT_EQ(served.take_gitlab_web_intent().value(), "\"" + intent + "\"");
  EXPECT_EQ(served.take_gitlab_web_intent().value(), "null");
}

TEST_F(AppStateCommandsTest, EnrolmentAndPreferencesAnswerFreshStatus) {
  make();
  commands::AppStateCommands served(state_);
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
TEST_F(AppStateCommandsTest, ProxyCommandsReachTheState) {
  make();
  commands::AppStateCommands served(state_);
  EXPECT_EQ(error_text(await(served.start_proxy())), "设备尚未登记，不能开启流量代理");
  EXPECT_EQ(error_text(await(served.stop_proxy())), "系统流量代理组件尚未安装或未运行");
}

// On a device that is not enrolled each GitLab and registration command gives its own answer, so
// a command wired to another operation shows.
TEST_F(AppStateCommandsTest, GitLabAndRegistrationCommandsReachTheState) {
  make();
  commands::AppStateCommands served(state_);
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

}  // namespace
}  // namespace kv::client
