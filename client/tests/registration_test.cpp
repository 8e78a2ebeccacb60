// GitLab web sign-in confirmation and registration revocation through a real AppState against the
// stand-in access service, which keeps the pending intents and the revoked devices.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "access_support.hpp"
#include "kv/files.hpp"
#include "state/device_identity.hpp"
#include "state_support.hpp"

namespace kv::client {
namespace {

using namespace kv::testing;

namespace fs = std::filesystem;

// Drives web intents and the giving up of a registration from the device's side, then checks what
// the service received and what is left on disk, in the git configuration and in the state's own
// fields. The usual order is to make a state, enrol it and script the permission record, because
// on an enrolled device both operations depend on that record. Refusals are backed by request
// counts that must not grow. The last test needs no state and calls the removal step directly on
// paths under /proc.
const std::string complete_path = "/api/v1/gitlab-web/device-intents/complete";
const std::string revoke_path = "/api/v1/me/revoke";
// Mixes upper case, lower case, a digit, '-' and '_', so one accepted value covers each of these
// kinds of character.
const std::string good_intent = "Ab3-_" + std::string(38, 'x');  // 43 characters

kv::json::Json record(bool is_admin, bool can_web, bool can_git = false) {
  return {{"isAdmin", is_admin},
          {"device",
           {{"canProxy", false},
            {"canGit", can_git},
            {"canGitlabWeb", can_web},
            {"gitEndpoint", {{"host", "127.0.0.1"}, {"port", 9}, {"serverName", "git-node.kestrelvane.invalid"}}}}}};
}

class Registration : public StateHarness {
 protected:
  // Changes to the environment must come before this call, because env is moved into the new
  // state.
  AppState& enrolled(Environment env) {
    AppState& state = make(std::move(env));
    enrol(state);
    return state;
  }
  AppState& enrolled() { return enrolled(environment()); }
};

TEST_F(Registration, IntentsOutsideTheRuleAreRefusedBeforeAnyRequest) {
  AppState& state = enrolled();
  script_permissions(record(false, true));
  // Enrolment may already have asked for the record, so the later count is compared with this one
  // and not with zero.
  const auto asked = requests_to("GET", "/api/v1/me");
  // Lengths 42 and 44 sit on either side of the accepted 43. The next three have the right length
  // but end in a character outside the rule. The sixth is 41 letters plus one two-byte UTF-8
  // character: 43 bytes, yet still refused.
  const std::vector<std::string> refused = {std::string(42, 'a'),
                                            std::string(44, 'a'),
                                            std::string(42, 'a') + "+",
                                            std::string(42, 'a') + "/",
                                            std::string(42, 'a') + "=",
                                            std::string(41, 'a') + "\xc3\xa9",
                                            ""};
  for (const auto& intent : refused) {
    auto r = run(state.identity.complete_gitlab_web_intent(intent));
    ASSERT_FALSE(r) << intent;
    EXPECT_EQ(r.error().display(), "GitLab 网页验证请求无效") << intent;
  }
  EXPECT_EQ(requests_to("POST", complete_path), 0u);
  EXPECT_EQ(requests_to("GET", "/api/v1/me"), asked);
}

TEST_F(Registration, AWaitingIntentIsConfirmedOnceAndARepeatGetsTheServiceRefusal) {
  AppState& state = enrolled();
  script_permissions(record(false, true));
  // The service has to hold the intent as pending first, or even the first confirmation would be
  // refused.
  ASSERT_TRUE(service_.add_gitlab_intent(good_intent));
  auto confirmed = run(state.identity.complete_gitlab_web_intent(good_intent));
  ASSERT_TRUE(confirmed) << confirmed.error().display();
  EXPECT_EQ(confirmed->message, std::optional<std::string>("已在后台确认 GitLab 网页访问；原浏览器页面将自动进入。"));
  auto log = service_.log();
  ASSERT_TRUE(log);
  std::vector<kv::json::Json> confirmations;
  for (const auto& entry : *log)
    if (entry["path"] == complete_path) confirmations.push_back(entry);
  ASSERT_EQ(confirmations.size(), 1u);
  // The body is compared as text, so an extra key or added whitespace would fail here as well.
  EXPECT_EQ(confirmations[0]["body"], R"({"intent":")" + good_intent + R"("})");

  // The intent is still well formed and the permission still granted, so this refusal comes from
  // the service, which no longer has it pending. Only the start of the message is fixed here.
  auto repeated = run(state.identity.complete_gitlab_web_intent(good_intent));
  ASSERT_FALSE(repeated);
  EXPECT_TRUE(repeated.error().display().starts_with("权威鉴权服务拒绝")) << repeated.error().display();
}

TEST_F(Registration, ConfirmationNeedsEnrolmentThenTheWebPermission) {
  AppState& state = make();
  // The intent is malformed too, yet the answer is about enrolment: that check comes before the
  // one on the intent's form.
  auto not_enrolled = run(state.identity.complete_gitlab_web_intent("bad"));
  ASSERT_FALSE(not_enrolled);
  EXPECT_EQ(not_enrolled.error().display(), "设备尚未登记，不能验证 GitLab 网页访问");

  enrol(state);
  script_permissions(record(false, true));
  // Fills the permission cache with a record that grants web access, so the next step can show
  // that a cached grant is not enough.
  ASSERT_TRUE(run(state.identity.device_permissions(false)));
  script_permissions(record(false, false));  // the fresh record withdraws it, whatever the cache says
  auto no_web = run(state.identity.complete_gitlab_web_intent(good_intent));
  ASSERT_FALSE(no_web);
  EXPECT_EQ(no_web.error().display(), "管理员尚未为此设备启用 GitLab 网页权限");
}

TEST_F(Registration, NotEnrolledOrAnAdministratorDeviceRevokesNothing) {
  AppState& state = make();
  auto plain = run(state.revoke_registration());
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->enrolled);
  // Without a registration the answer is given locally, and not even the permission record is
  // asked for.
  EXPECT_EQ(requests_to("GET", "/api/v1/me"), 0u);

  enrol(state);
  script_permissions(record(true, true));
  auto admin = run(state.revoke_registration());
  ASSERT_FALSE(admin);
  EXPECT_EQ(admin.error().display(), "管理员设备不能注销自身权限");
  // The administrator is turned away after the record is read but before the revocation is sent,
  // so the service keeps the device.
  EXPECT_EQ(requests_to("POST", revoke_path), 0u);
  EXPECT_TRUE(state.paths.is_enrolled());
}

TEST_F(Registration, ARefusedRevocationLeavesEverythingInPlace) {
  AppState& state = enrolled();
  script_permissions(record(false, true));
  ASSERT_TRUE(service_.script({{"endpoint", "mtls"},
                               {"method", "POST"},
                               {"path", revoke_path},
                               {"status", 500},
                               {"body", R"({"error":"down"})"},
                               {"once", true}}));
  // Gives the refused revocation a file it could wrongly delete; its survival is checked below.
  kv::testing::put(state.paths.join_request, "{}");
  auto refused = run(state.revoke_registration());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(state.paths.is_enrolled());
  EXPECT_TRUE(fs::exists(state.paths.join_request));
  // A flag that cannot be read counts as true and so fails the check. The proxy must not be marked
  // as stopped by the user when the service refused.
  EXPECT_FALSE(probe(state.proxy_supervision).stopped_by_user.copy().value_or(true));
}

TEST_F(Registration, RevocationStopsGitAndProxyAndDeletesTheRegistration) {
  auto env = environment();
  use_helper_stand_in(env, {SocketStandIn::reply(idle_helper_reply)});
  env.git_port = closed_port();
  AppState& state = enrolled(std::move(env));
  script_permissions(record(false, true, true));
  const std::string key = git_config::forwarder_proxy_key();
  // The user's own value is stored under the same key before git access starts, so that stopping
  // has something to preserve.
  add(key, "http://user-proxy.invalid:8080");
  ASSERT_TRUE(run(state.gitlab.start()));
  {
    // Shows that a git session really exists before the revocation. The block releases the lock
    // again, since stopping git has to get at the same session.
    auto held = probe(state.gitlab).session.lock();
    ASSERT_TRUE(held && **held);
  }
  kv::testing::put(state.paths.join_request, "{}");
  kv::testing::put(state.paths.join_request_draft_id, "{}");

  auto revoked = run(state.revoke_registration());
  ASSERT_TRUE(revoked) << revoked.error().display();
  EXPECT_EQ(revoked->message, std::optional<std::string>("设备权限已注销；服务端凭据和本机登记信息均已清除。"));
  EXPECT_FALSE(revoked->enrolled);
  EXPECT_FALSE(revoked->active);
  EXPECT_FALSE(revoked->git_active);
  EXPECT_FALSE(fs::exists(state.paths.device_dir));
  EXPECT_FALSE(fs::exists(state.paths.join_request));
  EXPECT_FALSE(fs::exists(state.paths.join_request_draft_id));
  // The forwarder's entry is gone and the user's value remains, alone and unchanged.
  EXPECT_EQ(values(key), std::vector<std::string>{"http://user-proxy.invalid:8080"});
  EXPECT_TRUE(probe(state.proxy_supervision).stopped_by_user.copy().value_or(false));
  EXPECT_FALSE(probe(state.identity).permissions_cache.copy().value_or(std::nullopt));
  auto gone = service_.revoked();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->size(), 1u);
  const auto sent = helper_stand_in_->requests();
  // Searches all requests for the stop, because the helper may be asked other things during the
  // same revocation.
  EXPECT_TRUE(std::ranges::any_of(sent, [](const std::string& r) {
    return r.find(R"("action":"stop")") != std::string::npos && r.find(R"("reason":"user-stop")") != std::string::npos;
  }));
}

TEST_F(Registration, WithoutAHelperTheRevocationCompletesWithAWarning) {
  AppState& state = enrolled();
  script_permissions(record(false, true));
  auto revoked = run(state.revoke_registration());
  ASSERT_TRUE(revoked) << revoked.error().display();
  ASSERT_TRUE(revoked->message);
  // Once the service has revoked the device, a failed proxy stop becomes a warning and not an
  // error. Only the prefix is compared, as the cause follows it.
  EXPECT_TRUE(revoked->message->starts_with("设备权限已在服务端注销；部分本机清理需要处理: 流量代理停止失败: "))
      << *revoked->message;
  EXPECT_FALSE(fs::exists(state.paths.device_dir));
}

// Registration read through symbolic links (enrolment follows them) is given up as well: the links
// go, what they point at stays, and the answer says the device is no longer enrolled.
TEST_F(Registration, RevocationRemovesLinksInPlaceOfTheRegistrationButNotTheirTargets) {
  AppState& state = enrolled();
  script_permissions(record(false, true));
  const fs::path elsewhere = state.paths.app_dir.parent_path() / "device-elsewhere";
  fs::rename(state.paths.device_dir, elsewhere);
  fs::create_directory_symlink(elsewhere, state.paths.device_dir);
  const fs::path request_elsewhere = state.paths.app_dir.parent_path() / "join-request-elsewhere.json";
  kv::testing::put(request_elsewhere, "{}");
  fs::create_symlink(request_elsewhere, state.paths.join_request);
  // Confirms that enrolment is seen through the link; otherwise the later check that it has ended
  // would prove nothing.
  ASSERT_TRUE(state.paths.is_enrolled());

  auto revoked = run(state.revoke_registration());

  ASSERT_TRUE(revoked) << revoked.error().display();
  ASSERT_TRUE(revoked->message);
  // A message is expected even here, because no helper is set up and the proxy stop fails. It must
  // not report a failed deletion, though.
  EXPECT_EQ(revoked->message->find("无法删除"), std::string::npos) << *revoked->message;
  EXPECT_FALSE(revoked->enrolled);
  EXPECT_FALSE(state.paths.is_enrolled());
  // symlink_status looks at the link itself. A plain exists follows it and would also report a
  // link with a missing target as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(state.paths.device_dir)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(state.paths.join_request)));
  EXPECT_TRUE(fs::exists(elsewhere / "device.conf"));
  EXPECT_TRUE(fs::exists(request_elsewhere));
}

// A deletion that fails says so with the system's text in the form every other message uses
// ("… (os error N)"), whatever the process's locale. Files of the kernel's own cannot be deleted,
// not even by root.
TEST(RegistrationRemoval, FailuresCarryTheSystemsTextWithItsNumber) {
  app_paths::AppPaths paths;
  paths.device_dir = "/proc/self/fdinfo";
  paths.join_request = "/proc/self/status";
  // A file that does not exist is no failure: three paths go in, but only two messages are
  // expected.
  paths.join_request_draft_id = "/proc/self/no-such-file";
  ASSERT_NE(::unlink(paths.join_request.c_str()), 0);
  // errno is saved at once, because the calls that follow may overwrite it. The same deletions are
  // tried here first to learn which errors this system gives.
  const int file_error = errno;
  std::error_code directory_error;
  fs::remove_all(paths.device_dir, directory_error);
  ASSERT_TRUE(directory_error);

  const auto failures = DeviceIdentity::remove_registration(paths);

  EXPECT_EQ(failures,
            (std::vector<std::string>{"无法删除本机设备凭据目录: " + kv::files::os_error_text(directory_error.value()),
                                      "无法删除 /proc/self/status: " + kv::files::os_error_text(file_error)}));
  for (const auto& failure : failures) EXPECT_NE(failure.find(" (os error "), std::string::npos) << failure;
}

}  // namespace
}  // namespace kv::client
