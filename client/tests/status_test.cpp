// The status record and the snapshot that builds it, on a real AppState: the 24 keys byte for byte
// in the main states, the message priority, the start-up window with an injected clock, poisoned
// locks, the permission cache, the enrolment commands, and snapshots racing a slow proxy start.
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gitlab/git_config.hpp"
#include "kv/json.hpp"
#include "root_guard.hpp"
#include "state/access_status.hpp"
#include "state/state.hpp"
#include "state_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace kv::client;
using kv::testing::idle_helper_reply;
using kv::testing::poison;
using kv::testing::probe;
using kv::testing::SocketStandIn;
using kv::testing::StateHarness;
using Json = kv::json::Json;
using Strings = std::vector<std::string>;
// The value at which doubled rates stop growing instead of wrapping round to a small number.
constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

// Gives text as a JSON literal with its quotes and escapes, the form that record() expects for its
// values.
std::string quoted(const std::string& text) { return kv::json::dump_compact(Json(text)); }

// Shaped like the access service's answer about this device, ready to be scripted as a response.
const Json all_permissions = {{"isAdmin", false},
                              {"device", {{"canProxy", true}, {"canGit", true}, {"canGitlabWeb", true}}}};
const Json no_permissions = {{"isAdmin", false},
                             {"device", {{"canProxy", false}, {"canGit", false}, {"canGitlabWeb", false}}}};

// ---- the record itself ----------------------------------------------------------------------------

TEST(DisplayedUsage, RatesAreDoubledAndSaturateOnlyWhileActive) {
  struct Case {
    bool active;
    std::uint64_t up, down, up_shown, down_shown, total_shown;
  };
  // 2^63 is the smallest rate whose double, 2^64, no longer fits. One less doubles to 2^64 - 2,
  // which is max_u64 - 1 and still exact.
  const std::uint64_t half = std::uint64_t{1} << 63;
  // The total is the sum of the doubled rates and saturates by itself: with 2^62 each way both
  // doubles are 2^63 and fit, but their sum is 2^64 and is held at the maximum. An inactive proxy
  // shows zeros whatever was measured.
  const Case cases[] = {
      {true, 1000, 3000, 2000, 6000, 8000},
      {true, 1000, 500, 2000, 1000, 3000},
      {false, 1000, 3000, 0, 0, 0},
      {true, half, 1, max_u64, 2, max_u64},
      {true, half - 1, 1, max_u64 - 1, 2, max_u64},
      {true, half / 2, half / 2, half, half, max_u64},
      {true, max_u64, max_u64, max_u64, max_u64, max_u64},
      {true, 0, 0, 0, 0, 0},
  };
  // The service's own rates, 99 and 98, are there to be replaced by the measured ones. Its month
  // and day totals and its sample time must come through unchanged.
  device_api::ProxyUsage permitted;
  permitted.month_bytes = 5;
  permitted.today_bytes = 6;
  permitted.bytes_per_second = 99;
  permitted.upload_bytes_per_second = 98;
  permitted.sampled_at = "2024-05-01T00:00:00Z";
  for (const auto& c : cases) {
    auto usage = displayed_usage(permitted, c.active, c.up, c.down);
    EXPECT_EQ(usage.upload_bytes_per_second, c.up_shown) << c.up << " " << c.down;
    EXPECT_EQ(usage.download_bytes_per_second, c.down_shown) << c.up << " " << c.down;
    EXPECT_EQ(usage.bytes_per_second, c.total_shown) << c.up << " " << c.down;
    EXPECT_EQ(usage.month_bytes, 5u);
    EXPECT_EQ(usage.today_bytes, 6u);
    EXPECT_EQ(usage.sampled_at, "2024-05-01T00:00:00Z");
  }
  // Without figures from the service the totals are zero and the sample time is absent, but the
  // measured rates still count: 1 and 1 become 2 and 2, together 4.
  EXPECT_EQ(displayed_usage(std::nullopt, true, 1, 1), (device_api::ProxyUsage{0, 0, 4, 2, 2, std::nullopt}));
}

// Whoever reads the record depends on its exact text, so order, escaping and nulls are checked as
// text and not just as parsed values.
TEST(AccessStatusRecord, TwentyFourKeysInOrderNullsKeptAndReadBack) {
  AccessStatus record;
  record.device_name = "mac \"one\"";
  record.network_mode = network::NetworkMode::Office;
  // Any JSON value is carried here as it stands, without being interpreted.
  record.runtime_update = *kv::json::parse(R"({"state":"ready","version":3})");
  const std::string text = record.to_json();
  auto parsed = kv::json::parse(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), 24u);
  EXPECT_TRUE(text.starts_with(R"({"appVersion":")" KV_PROJECT_VERSION R"( dudiz0033","appUpdate":{)")) << text;
  EXPECT_TRUE(text.ends_with(R"(,"enrollmentCancellable":false,"adminBiometricSupported":false})")) << text;
  EXPECT_NE(text.find(R"("deviceName":"mac \"one\"","enrolled":false,"networkMode":"office",)"), std::string::npos);
  EXPECT_NE(text.find(R"("runtimeUpdate":{"state":"ready","version":3},"proxyNode":null,)"), std::string::npos);
  EXPECT_NE(text.find(R"("gitSupported":true,"message":null,"enrollmentCode":null,"enrollmentStatus":null,)"),
            std::string::npos);
  // Reading the text back and writing it again must give the same bytes, so no key is lost or
  // changed on the way.
  auto back = kv::json::read_text<AccessStatus>(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->to_json(), text);
}

// ---- the snapshot on a real state ------------------------------------------------------------------

class Snapshot : public StateHarness {
 protected:
  // The record's JSON with the given keys changed; every other key has its value of a Mac that
  // was never enrolled, with an idle helper on the external network (the real worker reports its
  // runtime-update value, a stand-in none).
  std::string record(const std::map<std::string, std::string>& changes) {
    // Absent when no real worker is in use; the record then shows null.
    const auto& runtime_update = worker_.idle_runtime_update();
    // A vector and not a map, because the comparison is byte for byte and a map would sort the
    // keys. Each value is ready JSON text, so strings carry their own quotes.
    std::vector<std::pair<std::string, std::string>> keys = {
        {"appVersion", R"(")" KV_PROJECT_VERSION R"( dudiz0033")"},
        {"appUpdate", state_->intents_updates.update_policy.status().to_json()},
        {"deviceName", quoted_device_name()},
        {"enrolled", "false"},
        {"networkMode", R"("external")"},
        {"active", "false"},
        {"gitActive", "false"},
        {"proxyActive", "false"},
        {"proxyRecovering", "false"},
        {"runtimeUpdate", runtime_update ? kv::json::dump_compact(*runtime_update) : "null"},
        {"proxyNode", "null"},
        {"proxyUsage",
         R"({"monthBytes":0,"todayBytes":0,"bytesPerSecond":0,"uploadBytesPerSecond":0,"downloadBytesPerSecond":0,"sampledAt":null})"},
        {"launchAtLogin", "false"},
        {"proxyAutoConnect", "false"},
        {"canGit", "false"},
        {"canGitlabWeb", "false"},
        {"canProxy", "false"},
        {"isAdmin", "false"},
        {"gitSupported", "true"},
        {"message", "null"},
        {"enrollmentCode", "null"},
        {"enrollmentStatus", "null"},
        {"enrollmentCancellable", "false"},
        {"adminBiometricSupported", "false"}};
    // Counts the changes that found their key. A misspelt key would otherwise be ignored, and the
    // test would compare against the default without noticing.
    std::size_t used = 0;
    std::string out = "{";
    for (auto& [key, value] : keys) {
      if (auto change = changes.find(key); change != changes.end()) {
        value = change->second;
        ++used;
      }
      // The first key gets no comma: the text is then just the opening brace, of length 1.
      out += (out.size() > 1 ? ",\"" : "\"") + key + "\":" + value;
    }
    EXPECT_EQ(used, changes.size()) << "a changed key is not one of the record's";
    return out + "}";
  }
  // The values shared by the enrolled cases, with the caller's changes laid over them, so a test
  // can switch off a permission that is on here.
  std::map<std::string, std::string> enrolled_keys(std::map<std::string, std::string> more = {}) {
    std::map<std::string, std::string> keys = {{"enrolled", "true"},
                                               {"canGit", "true"},
                                               {"canGitlabWeb", "true"},
                                               {"canProxy", "true"},
                                               {"enrollmentStatus", R"("enrolled")"},
                                               {"adminBiometricSupported", "true"}};
    for (auto& [k, v] : more) keys[k] = v;
    return keys;
  }
  // Reads the pending request from disk at each call. It gives an empty text when there is none or
  // loading fails, so call it after the enrolment has begun.
  std::string code() {
    auto pending = enrollment::load(paths_);
    return pending && *pending ? (*pending)->verification_code : "";
  }
  // A real session, so a withdrawal has an actual git configuration to restore and a tunnel to
  // end. Port 0 takes whichever port is free.
  ActiveSession office_session() {
    auto guard = git_config::GitConfigGuard::activate(paths_.git_config_recovery);
    EXPECT_TRUE(guard) << guard.error().display();
    auto handle = tunnel::start_office_on_port(rt_->executor(), {"127.0.0.1", 9, "gitlab.invalid"}, 0);
    EXPECT_TRUE(handle) << handle.error().display();
    return ActiveSession{std::move(*guard), std::move(*handle), network::NetworkMode::Office};
  }
};

TEST_F(Snapshot, NeverEnrolledWithTheRealHelper) {
  KV_SKIP_UNLESS_ROOT("the worker secures root-owned directories");
  Environment env = environment();
  ASSERT_NO_FATAL_FAILURE(use_real_worker(env));
  AppState& state = make(std::move(env));
  // Without an enrolment there is no device whose permissions could be asked for, so the record
  // comes entirely from local state and the helper.
  EXPECT_EQ(run(state.status()).to_json(), record({}));
  // Nothing to ask the access service and nothing to report.
  EXPECT_EQ(requests_to("GET", "/api/v1/me"), 0u);
  EXPECT_TRUE(service_.log() && service_.log()->empty());
  EXPECT_TRUE(reports().empty());
}

TEST_F(Snapshot, EnrollingEnrolledGitActiveAndWithdrawnWithTheRealHelper) {
  KV_SKIP_UNLESS_ROOT("the worker secures root-owned directories");
  Environment env = environment();
  ASSERT_NO_FATAL_FAILURE(use_real_worker(env));
  AppState& state = make(std::move(env));

  // Enrolling: the command's message, then the plain record of a pending request.
  auto begun = run(state.identity.begin_enrollment());
  ASSERT_TRUE(begun) << begun.error().display();
  // Built after begin_enrollment, because code() reads the file that this command has written.
  const std::string pending = record({{"message", quoted("请将验证码 " + code() + " 告知管理员；无需传递领取密钥。")},
                                      {"enrollmentCode", quoted(code())},
                                      {"enrollmentStatus", R"("pending")"},
                                      {"enrollmentCancellable", "true"}});
  EXPECT_EQ(begun->to_json(), pending);
  EXPECT_EQ(run(state.status()).to_json(), record({{"enrollmentCode", quoted(code())},
                                                   {"enrollmentStatus", R"("pending")"},
                                                   {"enrollmentCancellable", "true"}}));
  EXPECT_TRUE(reports().empty());

  // Enrolled: the completion message, the permissions read afresh, one report.
  ASSERT_TRUE(service_.decide((*enrollment::load(paths_))->request_id, "approve"));
  auto completed = run(state.identity.complete_enrollment());
  ASSERT_TRUE(completed) << completed.error().display();
  EXPECT_EQ(completed->to_json(),
            record(enrolled_keys({{"message", quoted("设备身份登记完成；各项功能权限由管理员统一控制。")}})));
  // One command gives one report, and it holds the very record that the caller received, message
  // included.
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0], completed->to_json());
  // The completion text belonged to the answer of that command; the next plain snapshot no longer
  // carries it.
  EXPECT_EQ(run(state.status()).to_json(), record(enrolled_keys()));

  // Git active: an office session and GitLab access on.
  (void)probe(state.gitlab).session.replace(office_session());
  (void)probe(state.gitlab).access.replace(network::NetworkMode::Office);
  // The clock stands still, so the permissions come from the cache and still allow Git. The two
  // flags follow from the session and the access value placed just above.
  EXPECT_EQ(run(state.status()).to_json(), record(enrolled_keys({{"active", "true"}, {"gitActive", "true"}})));

  // Withdrawn by the administrator: the session ends and GitLab access is off in the same record.
  script_permissions(no_permissions);
  // Ten seconds make the cached permissions stale, so the next snapshot asks and learns of the
  // withdrawal.
  clock_.advance(10s);
  EXPECT_EQ(run(state.status()).to_json(),
            record(enrolled_keys({{"canGit", "false"}, {"canGitlabWeb", "false"}, {"canProxy", "false"}})));
  // The withdrawal is carried out and not merely displayed: session, access value, git
  // configuration and recovery file are all gone once the record is returned.
  EXPECT_FALSE(**probe(state.gitlab).session.lock());
  EXPECT_FALSE(probe(state.gitlab).access.copy().value());
  EXPECT_EQ(values(git_config::forwarder_proxy_key()), Strings{});
  EXPECT_FALSE(std::filesystem::exists(paths_.git_config_recovery));
}

TEST_F(Snapshot, GitWithdrawnButWebAllowedKeepsGitlabAccess) {
  Environment env = environment();
  use_helper_stand_in(env, {SocketStandIn::reply(idle_helper_reply)});
  AppState& state = make(std::move(env));
  ASSERT_NO_FATAL_FAILURE(enrol(state));
  (void)probe(state.gitlab).session.replace(office_session());
  (void)probe(state.gitlab).access.replace(network::NetworkMode::External);
  // Git and GitLab in the browser are separate permissions. Losing Git ends the session, but the
  // access value has to stay as long as the web permission remains.
  script_permissions({{"isAdmin", false}, {"device", {{"canProxy", true}, {"canGit", false}, {"canGitlabWeb", true}}}});
  clock_.advance(10s);
  auto shown = run(state.status());
  EXPECT_FALSE(shown.git_active);
  // Still true with the session ended, since GitLab access alone is enough for it.
  EXPECT_TRUE(shown.active);
  EXPECT_EQ(probe(state.gitlab).access.copy(), std::optional(network::NetworkMode::External));
}

TEST_F(Snapshot, ProxyActiveShowsTheHelpersStateAndDoubledRates) {
  // The helper supplies node, activity and raw rates. It sends a sample time too, but the one
  // shown in the record is the service's.
  const std::string active_reply =
      R"({"runtimeUpdate":{"deployment":{"coordinatorVersion":0,"phase":"ready"},"state":"ready","version":3},)"
      R"("ok":true,"active":true,"recovering":true,"nodeId":"node-a","grantExpiresAt":1900000000,)"
      R"("policySha256":"p","uploadBytesPerSecond":1000,"downloadBytesPerSecond":3000,"sampledAt":1700000000})";
  Environment env = environment();
  use_helper_stand_in(env, {SocketStandIn::reply(active_reply)});
  AppState& state = make(std::move(env));
  ASSERT_NO_FATAL_FAILURE(enrol(state));
  script_permissions({{"isAdmin", true},
                      {"device",
                       {{"canProxy", true},
                        {"canGit", false},
                        {"canGitlabWeb", true},
                        {"proxyUsage",
                         {{"monthBytes", 5000},
                          {"todayBytes", 100},
                          {"bytesPerSecond", 7},
                          {"uploadBytesPerSecond", 3},
                          {"downloadBytesPerSecond", 4},
                          {"sampledAt", "2024-05-01T08:00:00Z"}}}}}});
  clock_.advance(10s);  // past the cache of the enrolment's own read
  // Two sources meet in proxyUsage. The totals and the sample time are the service's; the rates
  // are the helper's 1000 and 3000 doubled to 2000 and 6000, with 8000 as their sum. The service's
  // 7, 3 and 4 do not appear.
  EXPECT_EQ(
      run(state.status()).to_json(),
      record(enrolled_keys(
          {{"proxyActive", "true"},
           {"proxyRecovering", "true"},
           {"runtimeUpdate", R"({"deployment":{"coordinatorVersion":0,"phase":"ready"},"state":"ready","version":3})"},
           {"proxyNode", R"("node-a")"},
           {"proxyUsage",
            R"({"monthBytes":5000,"todayBytes":100,"bytesPerSecond":8000,"uploadBytesPerSecond":2000,"downloadBytesPerSecond":6000,"sampledAt":"2024-05-01T08:00:00Z"})"},
           {"canGit", "false"},
           {"isAdmin", "true"}})));
}

TEST_F(Snapshot, HelperFailureIsLoggedAndShownUnlessACommandSpeaks) {
  AppState& state = make();  // no helper socket at all
  auto shown = run(state.status());
  // Apart from the message this is the record of an idle client: a helper that cannot be reached
  // does not make the snapshot fail.
  EXPECT_EQ(shown.to_json(), record({{"message", quoted("流量代理状态读取失败：系统流量代理组件尚未安装或未运行")}}));
  EXPECT_NE(log_text().find(" component=proxy status unavailable: 系统流量代理组件尚未安装或未运行\n"),
            std::string::npos)
      << log_text();
  EXPECT_EQ(run(state.status_with_message(std::nullopt, "命令消息", {})).message, "命令消息");
}

TEST_F(Snapshot, ApprovalQueryFailureKeepsTheCodeAndAsksToRetry) {
  Environment env = environment();
  use_helper_stand_in(env, {SocketStandIn::reply(idle_helper_reply)});
  AppState& state = make(std::move(env));
  ASSERT_TRUE(run(state.identity.begin_enrollment()));
  // Stopped after the request has been filed, so the code exists locally while its approval can no
  // longer be asked for.
  service_.stop();
  auto shown = run(state.status());
  ASSERT_TRUE(shown.message);
  EXPECT_TRUE(shown.message->starts_with("暂时无法查询审批状态：查询审批状态失败: ")) << *shown.message;
  EXPECT_TRUE(shown.message->ends_with("。请检查网络后点击刷新状态。")) << *shown.message;
  // The code comes from the stored request and is still useful to the user. The status is unknown
  // and left empty, and cancelling is not offered on the strength of an unknown status.
  EXPECT_EQ(shown.enrollment_code, code());
  EXPECT_EQ(shown.enrollment_status, std::nullopt);
  EXPECT_FALSE(shown.enrollment_cancellable);
}

TEST_F(Snapshot, CachedOnlyAsksNobodyButTheCallersHelperStatus) {
  Environment env = environment();
  auto& helper = use_helper_stand_in(env, {SocketStandIn::reply(idle_helper_reply)});
  AppState& state = make(std::move(env));
  ASSERT_NO_FATAL_FAILURE(enrol(state));
  // The enrolment has already made helper calls and reports, so later counts are compared with
  // these and not with zero.
  const auto helper_calls = helper.requests().size();
  const auto report_count = reports().size();
  ASSERT_TRUE(service_.clear_log());
  // A trap: if the snapshot asked the service, can_proxy would turn false. At 30 seconds the cache
  // is stale, so an ordinary snapshot would ask.
  script_permissions(no_permissions);
  clock_.advance(30s);

  // The status a command already has in its hands. Passing it in saves a second helper exchange.
  proxy::ProxyStatus in_hand;
  in_hand.active = true;
  in_hand.node_id = "node-b";
  auto shown = run(state.status_with_message(in_hand, std::nullopt, {.cached_only = true}));
  // Before any detection the last network is the initial external one.
  EXPECT_EQ(shown.network_mode, network::NetworkMode::External);
  EXPECT_TRUE(shown.proxy_active);
  EXPECT_EQ(shown.proxy_node, "node-b");
  EXPECT_TRUE(shown.can_proxy);  // the cached record, however old
  EXPECT_EQ(shown.enrollment_status, "enrolled");
  EXPECT_TRUE(service_.log() && service_.log()->empty());
  EXPECT_EQ(helper.requests().size(), helper_calls);
  EXPECT_EQ(reports().size(), report_count);

  (void)probe(state.status_builder).network_mode.replace(network::NetworkMode::Office);
  // The remembered network is shown as it is, without detection, which is why replacing the stored
  // value changes the record.
  EXPECT_EQ(run(state.status_with_message(in_hand, std::nullopt, {.cached_only = true})).network_mode,
            network::NetworkMode::Office);
  // A fresh record detects again (no office here) and remembers it.
  EXPECT_EQ(run(state.status()).network_mode, network::NetworkMode::External);
  EXPECT_EQ(probe(state.status_builder).network_mode.copy(), network::NetworkMode::External);
}

// ---- the start-up window ---------------------------------------------------------------------------

TEST_F(Snapshot, SlowPermissionReadIsCutAfterTwoSecondsInTheWindow) {
  Environment env = environment();
  use_helper_stand_in(env, {SocketStandIn::reply(idle_helper_reply)});
  AppState& state = make(std::move(env));
  ASSERT_NO_FATAL_FAILURE(enrol(state));
  // Kept with its time stamp, to show later that the interrupted read has not touched the cache.
  const auto stored = probe(state.identity).permissions_cache.copy();
  const auto report_count = reports().size();
  // The answer would arrive after 2600 ms, later than the two seconds allowed during start-up.
  script_permissions(no_permissions, 200, 2600);
  // Eleven seconds make the cache stale but stay inside the 120-second window, so the read happens
  // and the short limit applies to it.
  clock_.advance(11s);

  const auto began = std::chrono::steady_clock::now();
  auto shown = run(state.status());
  // The limit runs on real time. The lower bound, slightly under two seconds, shows that the read
  // was really waited for and not skipped.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1900ms);
  EXPECT_EQ(shown.message, "暂时无法刷新设备功能权限：系统网络尚未就绪");
  EXPECT_TRUE(shown.can_proxy);  // the cached record
  // A record built on permissions that could not be refreshed is not reported.
  EXPECT_EQ(reports().size(), report_count);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(probe(state.identity).permissions_cache.copy()->value().first, (*stored)->first);  // nothing stored
}

TEST_F(Snapshot, AfterTheWindowThePermissionReadRunsToItsEnd) {
  Environment env = environment();
  use_helper_stand_in(env, {SocketStandIn::reply(idle_helper_reply)});
  AppState& state = make(std::move(env));
  ASSERT_NO_FATAL_FAILURE(enrol(state));
  const auto report_count = reports().size();
  script_permissions(no_permissions, 200, 2300);
  // The window has ended at 120 seconds, so an answer after 2300 ms is awaited although it exceeds
  // the start-up limit. The withdrawal is shown, and the record is reported.
  clock_.advance(120s);
  auto shown = run(state.status());
  EXPECT_EQ(shown.message, std::nullopt);
  EXPECT_FALSE(shown.can_proxy);
  EXPECT_EQ(reports().size(), report_count + 1);
}

TEST_F(Snapshot, TransientPermissionErrorsAreHiddenOnlyInTheWindow) {
  Environment env = environment();
  // Nothing listens on this port, so each permission request is refused at once. The enrolment
  // therefore leaves no cached permissions, and the proxy stays disallowed below.
  env.device_api.mtls_base = "https://127.0.0.1:" + std::to_string(kv::testing::closed_port());
  use_helper_stand_in(env, {SocketStandIn::reply(idle_helper_reply)});
  AppState& state = make(std::move(env));
  ASSERT_NO_FATAL_FAILURE(enrol(state));
  const auto report_count = reports().size();
  // The last whole second of the window; the further second below reaches 120 and ends it. The
  // same error is hidden before that point and shown after it.
  clock_.advance(119s);
  auto hidden = run(state.status());
  EXPECT_EQ(hidden.message, std::nullopt);
  EXPECT_FALSE(hidden.can_proxy);
  clock_.advance(1s);
  auto shown = run(state.status());
  ASSERT_TRUE(shown.message);
  EXPECT_TRUE(shown.message->starts_with("暂时无法刷新设备功能权限：权威鉴权服务拒绝请求: ")) << *shown.message;
  EXPECT_NE(shown.message->find("Failed to connect"), std::string::npos) << *shown.message;
  // Hidden or shown, a failed permission read produces no report.
  EXPECT_EQ(reports().size(), report_count);
}

TEST_F(Snapshot, AutoStartNoteWhileAutomaticConnectionIsDue) {
  Environment env = environment();
  use_helper_stand_in(env, {SocketStandIn::reply(idle_helper_reply)});
  AppState& state = make(std::move(env));
  ASSERT_NO_FATAL_FAILURE(enrol(state));
  ASSERT_TRUE(run(state.set_proxy_auto_connect(true)));
  // The note needs several things at once: automatic connection switched on, an idle proxy, a
  // start-up window still open and no stop by the user. The steps below take the last one away and
  // give it back.
  const std::optional<std::string> note = "正在使用本地配置自动启动流量代理。";
  EXPECT_EQ(run(state.status()).message, note);
  (void)probe(state.proxy_supervision).stopped_by_user.replace(true);
  EXPECT_EQ(run(state.status()).message, std::nullopt);
  (void)probe(state.proxy_supervision).stopped_by_user.replace(false);
  // Still one second inside the window, so the note remains and the poisoning that follows is the
  // one possible reason for its loss.
  clock_.advance(119s);
  EXPECT_EQ(run(state.status()).message, note);
  poison(probe(state.proxy_supervision).stopped_by_user);  // counts as stopped
  EXPECT_EQ(run(state.status()).message, std::nullopt);
}

TEST_F(Snapshot, AutoStartNoteEndsWithTheWindow) {
  Environment env = environment();
  use_helper_stand_in(env, {SocketStandIn::reply(idle_helper_reply)});
  AppState& state = make(std::move(env));
  ASSERT_NO_FATAL_FAILURE(enrol(state));
  ASSERT_TRUE(run(state.set_proxy_auto_connect(true)));
  // At exactly 120 seconds the window is over. The preference is still on, but an automatic start
  // is no longer announced.
  clock_.advance(120s);
  EXPECT_EQ(run(state.status()).message, std::nullopt);
}

// ---- poisoned locks --------------------------------------------------------------------------------

TEST_F(Snapshot, PoisonedLocksReadAsSafeDefaults) {
  Environment env = environment();
  use_helper_stand_in(env, {SocketStandIn::reply(idle_helper_reply)});
  AppState& state = make(std::move(env));
  (void)probe(state.gitlab).session.replace(office_session());
  (void)probe(state.gitlab).access.replace(network::NetworkMode::Office);
  (void)probe(state.status_builder).network_mode.replace(network::NetworkMode::Office);
  // Both intents have the same lock type, so one loop over their addresses poisons them.
  for (auto* lock : {&probe(state.intents_updates).admin_intent, &probe(state.intents_updates).gitlab_web_intent})
    poison(*lock);
  poison(probe(state.gitlab).session);
  poison(probe(state.gitlab).access);
  poison(probe(state.status_builder).network_mode);
  proxy::ProxyStatus idle;
  // The values placed before the poisoning, an open session and the office network, must not show.
  // What cannot be read counts as no session, no access and the external network, which gives
  // exactly the record of a device that was never enrolled.
  EXPECT_EQ(run(state.status_with_message(idle, std::nullopt, {.cached_only = true})).to_json(), record({}));
  // The full snapshot, which detects the network and asks the helper, must arrive at the same
  // record.
  EXPECT_EQ(run(state.status()).to_json(), record({}));
}

TEST_F(Snapshot, PoisonedPermissionCacheIsNamedInTheRecord) {
  Environment env = environment();
  use_helper_stand_in(env, {SocketStandIn::reply(idle_helper_reply)});
  AppState& state = make(std::move(env));
  ASSERT_NO_FATAL_FAILURE(enrol(state));
  poison(probe(state.identity).permissions_cache);
  // An unforced request could have been served from the cache, but a poisoned cache is an error
  // and not an empty one.
  auto fetched = run(state.identity.device_permissions(false));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().display(), "客户端权限状态锁定失败");
  auto shown = run(state.status());
  EXPECT_EQ(shown.message, "暂时无法刷新设备功能权限：客户端权限状态锁定失败");
  // The cached permissions cannot be read either, so nothing is allowed although the device is
  // enrolled.
  EXPECT_FALSE(shown.can_proxy);
}

// ---- the permission cache --------------------------------------------------------------------------

class PermissionCache : public Snapshot {
 protected:
  void SetUp() override {
    Snapshot::SetUp();
    // A skip in the parent's SetUp does not end this function, so it is checked before anything is
    // built.
    if (IsSkipped()) return;
    Environment env = environment();
    use_helper_stand_in(env, {SocketStandIn::reply(idle_helper_reply)});
    state_ptr_ = &make(std::move(env));
    ASSERT_NO_FATAL_FAILURE(enrol(*state_ptr_));
    (void)probe(state_ptr_->identity).permissions_cache.replace(std::nullopt);
    // The enrolment has read the permissions once. With the cache emptied above and the log
    // cleared here, each test starts with nothing cached and a request count of zero.
    ASSERT_TRUE(service_.clear_log());
  }
  AppState& state() { return *state_ptr_; }
  std::size_t asked() { return requests_to("GET", "/api/v1/me"); }
  // The time of the cached record, or nothing when the cache is empty or poisoned; the two cases
  // look the same here.
  std::optional<state::Instant> stored_at() {
    auto cached = probe(state().identity).permissions_cache.copy();
    if (!cached || !*cached) return std::nullopt;
    return (*cached)->first;
  }
  // Stays in force until the scripts are cleared, so repeated requests fail in the same way.
  void fail_requests() { script_permissions({{"error", "device revoked"}}, 403); }
  AppState* state_ptr_ = nullptr;
};

TEST_F(PermissionCache, FreshForNineWholeSecondsThenAskedAgain) {
  ASSERT_TRUE(run(state().identity.device_permissions(false)));
  EXPECT_EQ(asked(), 1u);
  // The age is compared in whole seconds: 9.9 s counts as 9 and is still fresh. The further 100 ms
  // below make it 10 and cause a request.
  clock_.advance(9900ms);
  ASSERT_TRUE(run(state().identity.device_permissions(false)));
  EXPECT_EQ(asked(), 1u);
  clock_.advance(100ms);
  ASSERT_TRUE(run(state().identity.device_permissions(false)));
  EXPECT_EQ(asked(), 2u);
  clock_.advance(1s);
  // A forced read asks although the record is one second old, and stores the answer under the
  // current time.
  ASSERT_TRUE(run(state().identity.device_permissions(true)));
  EXPECT_EQ(asked(), 3u);
  EXPECT_EQ(stored_at(), clock_.now());
}

TEST_F(PermissionCache, FailuresFallBackOnlyWhenUnforcedAndSomethingIsCached) {
  fail_requests();
  auto first = run(state().identity.device_permissions(false));
  // Nothing is cached yet, so even an unforced read has nothing to fall back on and passes the
  // service's error to the caller.
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().display(), "权威鉴权服务拒绝请求: device revoked");
  EXPECT_EQ(stored_at(), std::nullopt);

  ASSERT_TRUE(service_.clear_scripts());
  ASSERT_TRUE(run(state().identity.device_permissions(true)));
  const auto stamped = stored_at();
  fail_requests();
  clock_.advance(1s);
  // The caller insisted on a current answer, so the usable cached record is not offered in its
  // place. Its time stamp stays as it was.
  auto forced = run(state().identity.device_permissions(true));
  ASSERT_FALSE(forced);
  EXPECT_EQ(forced.error().display(), "权威鉴权服务拒绝请求: device revoked");
  EXPECT_EQ(stored_at(), stamped);

  clock_.advance(5min);
  const auto before = asked();
  // Unforced, the old record is better than none, even after five minutes. The request is made
  // first; the record is returned because that request failed.
  auto stale = run(state().identity.device_permissions(false));
  ASSERT_TRUE(stale) << stale.error().display();
  EXPECT_TRUE(stale->device.can_proxy);
  EXPECT_EQ(asked(), before + 1);
  EXPECT_EQ(stored_at(), clock_.now());  // stamped again
  // The new stamp makes the old record count as fresh, so a failing service is not asked again on
  // every call.
  clock_.advance(3s);
  ASSERT_TRUE(run(state().identity.device_permissions(false)));
  EXPECT_EQ(asked(), before + 1);
}

TEST_F(PermissionCache, PoisonedWhileTheRequestRunsFailsTheCall) {
  // The 800 ms delay leaves time to poison the cache while the request is under way.
  script_permissions(all_permissions, 200, 800);
  std::optional<AppResult<device_api::DevicePermissions>> result;
  std::thread caller([&] { result = run(state().identity.device_permissions(true)); });
  // Waits, for about four seconds at most, until the service has seen the request. Poisoning
  // earlier would fail the call before it asked and test a different path.
  for (int k = 0; k < 400 && asked() == 0; ++k) std::this_thread::sleep_for(10ms);
  poison(probe(state().identity).permissions_cache);
  // The join comes before the result is read: it guarantees that the thread has finished writing
  // it.
  caller.join();
  ASSERT_TRUE(result);
  // The service did grant the permissions, but they could not be stored, so the call fails and
  // does not return an answer that the cache never received.
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().display(), "客户端权限状态锁定失败");
}

// ---- the enrolment commands --------------------------------------------------------------------------

TEST_F(Snapshot, BeginShowsThePendingRequestAgainAndTouchesNothingOnceEnrolled) {
  Environment env = environment();
  use_helper_stand_in(env, {SocketStandIn::reply(idle_helper_reply)});
  AppState& state = make(std::move(env));
  auto first = run(state.identity.begin_enrollment());
  ASSERT_TRUE(first) << first.error().display();
  // A second call finds the stored request and shows its code again. Filing another would leave
  // the administrator with two requests for one device.
  auto again = run(state.identity.begin_enrollment());
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->message, first->message);
  EXPECT_EQ(again->enrollment_code, first->enrollment_code);
  EXPECT_EQ(requests_to("POST", "/public/join-requests"), 1u);

  // Completing before the approval is an error and must leave the request in place, since the
  // approval below still leads to an enrolment.
  auto early = run(state.identity.complete_enrollment());
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().display(), "设备申请尚未得到管理员批准");

  ASSERT_TRUE(service_.decide((*enrollment::load(paths_))->request_id, "approve"));
  // A fresh-looking cached record must not stand in for the new identity's permissions.
  device_api::DevicePermissions stale;
  (void)probe(state.identity).permissions_cache.replace(std::pair{clock_.now(), stale});
  auto completed = run(state.identity.complete_enrollment());
  ASSERT_TRUE(completed) << completed.error().display();
  EXPECT_EQ(completed->message, "设备身份登记完成；各项功能权限由管理员统一控制。");
  // The planted record has default permissions, so a true value here can have come from the
  // service alone. The single request counted below confirms it.
  EXPECT_TRUE(completed->can_proxy);
  EXPECT_EQ(requests_to("GET", "/api/v1/me"), 1u);

  ASSERT_TRUE(service_.clear_log());
  // Already enrolled: the command answers with the ordinary record, without a message, and files
  // no new request.
  auto enrolled = run(state.identity.begin_enrollment());
  ASSERT_TRUE(enrolled) << enrolled.error().display();
  EXPECT_EQ(enrolled->message, std::nullopt);
  EXPECT_TRUE(enrolled->enrolled);
  EXPECT_EQ(requests_to("POST", "/public/join-requests"), 0u);
}

TEST_F(Snapshot, CancelWithdrawsTheRequestAndClearsTheKeys) {
  Environment env = environment();
  use_helper_stand_in(env, {SocketStandIn::reply(idle_helper_reply)});
  AppState& state = make(std::move(env));
  ASSERT_TRUE(run(state.identity.begin_enrollment()));
  // Taken before the cancellation, because the stored request is gone afterwards and the path
  // checked below needs its number.
  const std::string id = (*enrollment::load(paths_))->request_id;
  auto cancelled = run(state.identity.cancel_enrollment());
  ASSERT_TRUE(cancelled) << cancelled.error().display();
  // Back to the record of a device that was never enrolled, apart from the confirmation. The
  // private key is deleted too, so a new request begins with a new one.
  EXPECT_EQ(cancelled->to_json(), record({{"message", quoted("设备申请已取消，可以随时重新申请。")}}));
  EXPECT_FALSE(std::filesystem::exists(paths_.device_dir / "device-key.pem"));
  EXPECT_EQ(requests_to("POST", "/public/join-requests/" + id + "/cancel"), 1u);
  // With no request left, a second cancellation is an error and not a silent success.
  auto nothing = run(state.identity.cancel_enrollment());
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().display(), "没有可取消的设备申请");
}

// ---- snapshots racing a slow proxy start --------------------------------------------------------------

TEST_F(Snapshot, SnapshotsWaitForASlowStartAndNeverDeadlock) {
  const std::string active_reply = R"({"ok":true,"active":true,"nodeId":"node-a"})";
  Environment env = environment();
  // The first exchange takes 800 ms, long enough for the snapshots to pile up behind it; later
  // ones are answered at once.
  auto& helper =
      use_helper_stand_in(env, {SocketStandIn::slow_reply(active_reply, 800ms), SocketStandIn::reply(active_reply)});
  AppState& state = make(std::move(env));

  // Tasks on the runtime add records while the test thread reads their number, so both sides take
  // this mutex.
  std::mutex mutex;
  std::vector<AccessStatus> records;
  auto keep = [&](AccessStatus r) {
    std::lock_guard lock(mutex);
    records.push_back(std::move(r));
  };
  // The start holds the operation lock over its slow helper exchange and builds its record after
  // letting the lock go, as the user's start does.
  rt_->spawn([](AppState& s, decltype(keep) keep) -> runtime::Task<void> {
    // A placeholder, needed because the result is declared outside the locked block so that it
    // outlives the guard.
    AppResult<proxy::ProxyStatus> started = error::fail("");
    {
      // The inner block ends the guard's life before the record is built, so the waiting snapshots
      // are free to go on by then.
      auto guard = co_await probe(s.proxy_supervision).operation_lock.acquire();
      started = co_await proxy::start_cached(s.helper, "manual-start");
    }
    keep(co_await s.status_with_message(started.value_or(proxy::ProxyStatus{}), std::nullopt, {.cached_only = true}));
  }(state, keep));
  // Once the helper has seen the request, the start is known to hold the operation lock. Snapshots
  // spawned earlier might get in first and read the state before the start.
  for (int k = 0; k < 400 && helper.requests().empty(); ++k) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(helper.requests().size(), 1u);

  constexpr int snapshots = 16;
  for (int k = 0; k < snapshots; ++k)
    rt_->spawn([](AppState& s, decltype(keep) keep) -> runtime::Task<void> { keep(co_await s.status()); }(state, keep));
  // Turns a deadlock into a failed assertion after ten seconds instead of a test that hangs.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mutex);
      // Sixteen snapshots and the record of the start itself make 17.
      if (records.size() == snapshots + 1) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(records.size(), snapshots + 1u) << "a snapshot never finished";
  for (const auto& r : records) EXPECT_TRUE(r.proxy_active);  // every snapshot read after the start
  auto requests = helper.requests();
  // One start and 16 status requests. The start's own record was built from the status in hand and
  // adds no exchange, and the snapshots do not share one another's answer.
  ASSERT_EQ(requests.size(), snapshots + 1u);
  EXPECT_EQ(requests[0], R"({"action":"startCached","reason":"manual-start"})");
  for (int k = 1; k <= snapshots; ++k) EXPECT_EQ(requests[k], R"({"action":"status"})");
}

TEST_F(Snapshot, RecordWithTheHelperStatusInHandNeedsNoOperationLock) {
  Environment env = environment();
  use_helper_stand_in(env, {SocketStandIn::reply(idle_helper_reply)});
  AppState& state = make(std::move(env));
  // Held by the test for both halves, in the way a running start or stop would hold it.
  auto held = probe(state.proxy_supervision).operation_lock.try_acquire();
  ASSERT_TRUE(held);
  auto built = rt_->block_on(
      runtime::with_timeout(state.status_with_message(proxy::ProxyStatus{}, std::nullopt, {.cached_only = true}), 2s));
  // Two layers again: the outer value says that the runtime ran the task, the inner one that the
  // record was ready before the time limit.
  ASSERT_TRUE(built);
  EXPECT_TRUE(*built) << "building the record waited for the operation lock";
  // A record that must read the helper waits until the lock is free, then finishes.
  auto waiting = rt_->block_on(runtime::with_timeout(state.status(), 300ms));
  ASSERT_TRUE(waiting);
  // Empty inside means that 300 ms passed without a record, so the snapshot was still waiting for
  // the lock.
  EXPECT_FALSE(*waiting);
  held.reset();
  // The abandoned snapshot must not have kept its place in the queue, or this one would wait
  // behind it for good.
  EXPECT_TRUE(rt_->block_on(state.status()));
}

}  // namespace
