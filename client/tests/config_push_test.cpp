// The configuration-push watcher: the query checks, the pause rule, and passes against the
// stand-in access service (its long polls answered by the test) with a scripted helper socket.
#include "state/config_push.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kv/settings.hpp"
#include "state_support.hpp"

namespace kv::client {
namespace {

using namespace kv::testing;

using kv::json::Json;
using namespace std::chrono_literals;

// Both are 64 hexadecimal digits, the length of a SHA-256 digest, and differ only in case, so
// lower-casing shows in a comparison.
const std::string hex_lower(64, 'c');
const std::string hex_upper(64, 'C');

// An absent value and an empty string stay distinct: no node gives the "missing" text, whereas ""
// gives the "invalid" one.
proxy::ProxyConfiguration cursor(std::optional<std::string> node, std::optional<std::string> policy,
                                 std::optional<std::string> configuration = std::nullopt) {
  proxy::ProxyConfiguration c;
  c.node_id = std::move(node);
  c.policy_sha256 = std::move(policy);
  c.configuration_sha256 = std::move(configuration);
  return c;
}

TEST(UpdateWaitQuery, ValuesAreCheckedAndOnlyThePolicyIsLowerCased) {
  struct Case {
    proxy::ProxyConfiguration cursor;
    std::string error;  // empty: accepted
    config_push::UpdateWaitQuery query;
  };
  const std::string zeros(config_push::placeholder_configuration_sha256);
  // The first two rows show the case rule: an upper-case policy comes out lower-cased, an
  // upper-case configuration digest unchanged, and an absent one becomes the placeholder. The rest
  // sit on the limits: a node of 64 characters passes and 65 fails, a digest of 63 fails, and so
  // does one ending in "g", which is no hexadecimal digit. With node and policy both absent, the
  // node is reported. "x&y=1" would add a parameter to the query if it got through.
  const std::vector<Case> cases = {
      {cursor("hk-1", hex_upper), "", {"hk-1", hex_lower, zeros}},
      {cursor(std::string(64, 'n'), hex_lower, hex_upper), "", {std::string(64, 'n'), hex_lower, hex_upper}},
      {cursor(std::nullopt, hex_lower), "运行中的流量代理缺少节点标识", {}},
      {cursor(std::nullopt, std::nullopt), "运行中的流量代理缺少节点标识", {}},
      {cursor("hk-1", std::nullopt), "运行中的流量代理缺少配置摘要", {}},
      {cursor(std::string(65, 'n'), hex_lower), "本机流量代理配置标识无效", {}},
      {cursor("", hex_lower), "本机流量代理配置标识无效", {}},
      {cursor("Hk-1", hex_lower), "本机流量代理配置标识无效", {}},
      {cursor("hk_1", hex_lower), "本机流量代理配置标识无效", {}},
      {cursor("hk.1", hex_lower), "本机流量代理配置标识无效", {}},
      {cursor("hk-1", std::string(63, 'c')), "本机流量代理配置标识无效", {}},
      {cursor("hk-1", std::string(63, 'c') + "g"), "本机流量代理配置标识无效", {}},
      {cursor("hk-1", hex_lower, std::string(63, 'c')), "本机流量代理配置版本无效", {}},
      {cursor("hk-1", hex_lower, "x&y=1"), "本机流量代理配置版本无效", {}},
  };
  for (const auto& c : cases) {
    auto q = config_push::update_wait_query(c.cursor);
    if (c.error.empty()) {
      ASSERT_TRUE(q) << q.error().display();
      EXPECT_EQ(*q, c.query);
    } else {
      ASSERT_FALSE(q) << c.cursor.node_id.value_or("-");
      EXPECT_EQ(q.error().display(), c.error);
    }
  }
}

// The limit belongs to the slow side: 4999 ms still counts as quick, exactly 5 s does not.
TEST(WatcherPause, FiveSecondsAfterAQuickPassOneSecondAfterASlowOne) {
  const state::Instant t0{};
  EXPECT_EQ(config_push::pause_after(t0, t0), 5s);
  EXPECT_EQ(config_push::pause_after(t0, t0 + 4999ms), 5s);
  EXPECT_EQ(config_push::pause_after(t0, t0 + 5s), 1s);
  EXPECT_EQ(config_push::pause_after(t0, t0 + 45s), 1s);
}

// ---------------------------------------------------------------------------------------------

std::string active_reply(const std::string& node, const std::string& policy,
                         const std::string& runtime_update = "null") {
  // runtime_update is spliced in as raw JSON, without quotes, so the default is a JSON null and
  // callers must pass a complete JSON value.
  return R"({"ok":true,"active":true,"recovering":false,"nodeId":")" + node + R"(","policySha256":")" + policy +
         R"(","runtimeUpdate":)" + runtime_update + "}";
}
// Compared with the received requests as whole strings, so key order and spacing count too.
const std::string status_request = R"({"action":"status"})";
const std::string stop_request = R"({"action":"stop","reason":"user-stop"})";
// The poll expected when the helper reports hk-1 with hex_lower and no configuration digest is
// known, hence the placeholder at the end.
const std::string update_wait = "/api/v1/proxy/update-wait?nodeId=hk-1&policySha256=" + hex_lower +
                                "&configurationSha256=" + std::string(config_push::placeholder_configuration_sha256);

// A test scripts the helper's replies in the order the pass will ask for them, queues the
// service's poll answers with push, then runs single passes. When the script runs out, its last
// reply serves further requests, which is why one reply is often enough.
class Watcher : public StateHarness {
 protected:
  // Enrolled first (the helper socket answers only afterwards, so the script is the test's alone).
  AppState& with_helper(std::vector<SocketStandIn::Answer> helper, bool enrol_it = true) {
    Environment env = environment();
    env.helper.socket = dir_ / "helper-stand-in.sock";
    AppState& state = make(std::move(env));
    if (enrol_it) enrol(state);
    helper_stand_in_ = std::make_unique<SocketStandIn>(state.environment.helper.socket, std::move(helper));
    helper_ = helper_stand_in_.get();
    (void)service_.clear_log();
    return state;
  }
  // Replaces the maintenance step with one that counts its runs and returns maintenance_result_,
  // which is success until a test changes it.
  config_push::Environment watcher_environment() {
    config_push::Environment env;
    env.maintain_proxy = [this](AppState&) -> runtime::Task<AppResult<void>> {
      ++maintenance_runs_;
      co_return maintenance_result_;
    };
    return env;
  }
  // env lives only in this call; that is enough because run returns after the pass has ended.
  AppResult<void> pass(AppState& state) {
    auto env = watcher_environment();
    return run(config_push::watch_once(state, env));
  }
  // The answer may be queued before the pass opens its poll. A failed assertion leaves only this
  // function, not the calling test.
  void push(Json body) { ASSERT_TRUE(service_.answer_long_poll("update", body)); }
  // Counts from the end of with_helper, which clears the log after enrolment; a log that cannot be
  // read counts as 0.
  std::size_t service_requests() {
    auto all = service_.log();
    return all ? all->size() : 0;
  }
  std::vector<std::string> helper_requests() { return helper_->requests(); }

  SocketStandIn* helper_ = nullptr;
  int maintenance_runs_ = 0;
  AppResult<void> maintenance_result_;
};

// The helper has a reply ready, so an empty request list means it was not asked, not that it could
// not answer.
TEST_F(Watcher, NotEnrolledAsksNeitherHelperNorService) {
  AppState& state = with_helper({SocketStandIn::reply(idle_helper_reply)}, false);
  ASSERT_TRUE(pass(state));
  EXPECT_TRUE(helper_requests().empty());
  EXPECT_EQ(service_requests(), 0u);
}

TEST_F(Watcher, UnreachableHelperFailsThePassWithTheHelperText) {
  Environment env = environment();  // its helper socket does not exist
  AppState& state = make(std::move(env));
  enrol(state);
  auto r = pass(state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "系统流量代理组件尚未安装或未运行");
  EXPECT_NE(log_text().find("component=proxy configuration push unavailable: 系统流量代理组件尚未安装或未运行"),
            std::string::npos);
}

TEST_F(Watcher, OnlyAPositiveIntegerCoordinatorHandsThePassToTheDeploymentFollowUp) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"deployment":{"coordinatorVersion":1,"expiresAt":99999999999}})", true},
      {R"({"deployment":{"coordinatorVersion":0}})", false},
      {R"({"deployment":{"coordinatorVersion":-1}})", false},
      {R"({"deployment":{"coordinatorVersion":"1"}})", false},
      {R"({"deployment":{}})", false},
      {"null", false}};
  // A managed case ends its helper use after one status, the others read it again under the lock.
  // One managed and five unmanaged cases therefore need 1 + 5 × 2 = 11 replies; one too many or
  // too few would shift every later case.
  std::vector<SocketStandIn::Answer> script;
  for (const auto& c : cases) {
    script.push_back(SocketStandIn::reply(active_reply("hk-1", hex_lower, c.first)));  // the pass's status
    if (!c.second) script.push_back(SocketStandIn::reply(active_reply("hk-1", hex_lower, c.first)));  // under the lock
  }
  AppState& state = with_helper(script);
  const std::string deployment_wait =
      "/api/v1/proxy/client-update-wait?platform=" + std::string(kv::settings::runtime_platform) + "&revision=";
  for (const auto& [update, managed] : cases) {
    if (managed)
      ASSERT_TRUE(service_.answer_long_poll("client-update", {{"changed", false}, {"revision", hex_lower}}));
    else
      push({{"changed", false}});
    // The service log keeps growing through the loop, so each case compares with the counts taken
    // just before its pass.
    const auto deployment_polls = requests_to("GET", deployment_wait);
    const auto update_polls = requests_to("GET", update_wait);
    ASSERT_TRUE(pass(state)) << update;
    EXPECT_EQ(requests_to("GET", deployment_wait), deployment_polls + (managed ? 1 : 0)) << update;
    EXPECT_EQ(requests_to("GET", update_wait), update_polls + (managed ? 0 : 1)) << update;
  }
  EXPECT_EQ(maintenance_runs_, 0);
  EXPECT_EQ(log_text().find("configuration push unavailable"), std::string::npos) << log_text();
}

TEST_F(Watcher, AnInactiveProxyHasNothingToWatch) {
  AppState& state = with_helper({SocketStandIn::reply(idle_helper_reply)});
  ASSERT_TRUE(pass(state));
  // The second status is the read under the lock; it also finds the proxy inactive, and the pass
  // succeeds without opening a poll.
  EXPECT_EQ(helper_requests(), std::vector<std::string>(2, status_request));
  EXPECT_EQ(service_requests(), 0u);
}

TEST_F(Watcher, TheRememberedConfigurationIsWhatThePollNames) {
  AppState& state = with_helper({SocketStandIn::reply(active_reply("hk-9", hex_upper))});
  // The helper reports hk-9 while the remembered start says hk-1, so the poll shows which source
  // wins. The remembered policy is still lower-cased and the configuration digest kept as it is.
  proxy::ProxyStatus started;
  started.node_id = "hk-1";
  started.policy_sha256 = hex_upper;
  started.configuration_sha256 = hex_upper;
  state.proxy_supervision.remember_configuration(started);
  push({{"changed", false}});
  ASSERT_TRUE(pass(state));
  EXPECT_EQ(requests_to("GET", "/api/v1/proxy/update-wait?nodeId=hk-1&policySha256=" + hex_lower +
                                   "&configurationSha256=" + hex_upper),
            1u);
}

TEST_F(Watcher, AChangeRunsTheMaintenanceStepAndLogsTheAuthoritysValues) {
  AppState& state = with_helper({SocketStandIn::reply(active_reply("hk-1", hex_lower))});
  // This answer carries no node, version or policy, so the log line must fill each with
  // "unavailable".
  push({{"changed", true}});
  ASSERT_TRUE(pass(state));
  EXPECT_EQ(maintenance_runs_, 1);
  push({{"changed", true},
        {"available", true},
        {"nodeId", "hk-2"},
        {"profileVersion", 42},
        {"policySha256", hex_upper}});
  ASSERT_TRUE(pass(state));
  EXPECT_EQ(maintenance_runs_, 2);
  const std::string log = log_text();
  EXPECT_NE(log.find("component=proxy authority configuration cache reconciliation completed node=unavailable "
                     "profile_version=unavailable policy=unavailable"),
            std::string::npos)
      << log;
  // The policy is cut to its first 12 characters with its case kept: 64 times C becomes
  // CCCCCCCCCCCC. The line break in the search text proves that nothing follows.
  EXPECT_NE(log.find("reconciliation completed node=hk-2 profile_version=42 policy=CCCCCCCCCCCC\n"), std::string::npos)
      << log;

  // A failing maintenance step still counts as a run, and its error becomes the result of the
  // pass.
  maintenance_result_ = error::fail("当前流量代理权限或节点不可用");
  push({{"changed", true}});
  auto r = pass(state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "当前流量代理权限或节点不可用");
  // Unchanged: no maintenance and no line.
  push({{"changed", false}, {"nodeId", "hk-3"}});
  ASSERT_TRUE(pass(state));
  // Two successful runs and the failed one make 3; the unchanged answer adds none.
  EXPECT_EQ(maintenance_runs_, 3);
  EXPECT_EQ(log_text().find("node=hk-3"), std::string::npos);
}

TEST_F(Watcher, WithdrawnProxyIsStoppedOnlyWhenNothingChangedDuringThePoll) {
  const std::string running = active_reply("hk-1", hex_lower);
  const std::string stopped = idle_helper_reply;
  // Pass 1: status, status under the lock, status again, stop. Pass 2: the same, but the second
  // read under the lock finds another policy. Pass 3: the user's generation moved.
  AppState& state =
      with_helper({SocketStandIn::reply(running), SocketStandIn::reply(running), SocketStandIn::reply(running),
                   SocketStandIn::reply(stopped), SocketStandIn::reply(running), SocketStandIn::reply(running),
                   SocketStandIn::reply(active_reply("hk-1", std::string(64, 'd'))), SocketStandIn::reply(running)});
  push({{"changed", true}, {"canProxy", false}});
  ASSERT_TRUE(pass(state));
  EXPECT_TRUE(probe(state.proxy_supervision).revoked.load());
  // The third status is read after the poll was answered. It still shows hk-1 and the same policy,
  // so the stop follows.
  EXPECT_EQ(helper_requests(),
            (std::vector<std::string>{status_request, status_request, status_request, stop_request}));
  EXPECT_NE(log_text().find("component=proxy authority disabled proxy or its assigned node"), std::string::npos);

  // Cleared by hand so that the second pass is judged on its own; the flag would otherwise still
  // be set from the first.
  probe(state.proxy_supervision).revoked = false;
  // available=false is the other way to withdraw the proxy. This time the read after the poll
  // shows a policy of 64 d instead of c, so the answer concerns a configuration no longer running
  // and the proxy is kept.
  push({{"changed", true}, {"available", false}});
  ASSERT_TRUE(pass(state));
  EXPECT_FALSE(probe(state.proxy_supervision).revoked.load());
  // Four requests from the first pass and three status reads from this one.
  EXPECT_EQ(helper_requests().size(), 7u);  // no stop
  EXPECT_EQ(maintenance_runs_, 0);
}

TEST_F(Watcher, AUserActionDuringThePollKeepsTheProxy) {
  AppState& state = with_helper({SocketStandIn::reply(active_reply("hk-1", hex_lower))});
  auto env = watcher_environment();
  std::optional<AppResult<void>> result;
  // The pass blocks until its poll is answered, so it needs its own thread while the test acts in
  // between.
  std::thread pass_thread([&] { result = rt_->block_on(config_push::watch_once(state, env)); });
  // Waits up to 200 × 25 ms = 5 s for the service to hold the poll. Changing the generation
  // earlier could come before the pass has noted it, and the change would then go unseen.
  for (int k = 0; k < 200; ++k) {
    if (service_.held_long_polls("update").value_or(0) == 1) break;
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_EQ(service_.held_long_polls("update").value_or(0), 1);
  probe(state.proxy_supervision).generation.fetch_add(1);  // the user started or stopped the proxy meanwhile
  push({{"changed", true}, {"canProxy", false}});
  // The other thread writes result, so it may be read only after the join.
  pass_thread.join();
  // The first check is that the pass finished, the second that it succeeded: keeping the proxy is
  // no error.
  ASSERT_TRUE(result && *result);
  EXPECT_FALSE(probe(state.proxy_supervision).revoked.load());
  // Three status reads and no stop, although the helper reported the same configuration
  // throughout; the generation alone made the difference.
  EXPECT_EQ(helper_requests(), std::vector<std::string>(3, status_request));
}

TEST_F(Watcher, AFailedStopStillLeavesTheRevokedFlagSet) {
  // The helper refuses the stop and there is no launcher beside it.
  AppState& state = with_helper({SocketStandIn::reply(active_reply("hk-1", hex_lower)),
                                 SocketStandIn::reply(active_reply("hk-1", hex_lower)),
                                 SocketStandIn::reply(active_reply("hk-1", hex_lower)),
                                 SocketStandIn::reply(R"({"ok":false,"active":true,"error":"core is busy"})")});
  push({{"changed", true}, {"available", false}});
  auto r = pass(state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "core is busy");
  // The flag records the authority's withdrawal, not the success of the stop, so it holds even
  // while the proxy is still running.
  EXPECT_TRUE(probe(state.proxy_supervision).revoked.load());
  EXPECT_NE(log_text().find("configuration push unavailable: core is busy"), std::string::npos);
}

TEST_F(Watcher, TheEndlessTaskPausesFiveSecondsAfterQuickPassesAndOneAfterSlowOnes) {
  (void)with_helper({SocketStandIn::reply(active_reply("hk-1", hex_lower))});
  std::vector<runtime::Duration> pauses;
  auto env = watcher_environment();
  // The first pass's maintenance step takes 45 s on the injected clock; the second is quick.
  env.maintain_proxy = [this](AppState&) -> runtime::Task<AppResult<void>> {
    // Only this call moves the clock. The first pass thus lasts 45 s and earns the 1 s pause; the
    // second sees no change, skips this step, lasts 0 s and earns 5 s.
    clock_.advance(45s);
    co_return AppResult<void>{};
  };
  // Pauses are recorded instead of waited for. The watcher has no end of its own, so the exception
  // at the second pause is what stops it.
  env.sleep = [&pauses](runtime::Duration pause) -> runtime::Task<void> {
    pauses.push_back(pause);
    if (pauses.size() == 2) throw std::runtime_error("enough passes");
    co_return;
  };
  // Both answers are queued before the watcher starts, and their order decides which pass is the
  // slow one.
  push({{"changed", true}});
  push({{"changed", false}});
  // The exception leaves block_on without a value, which is the expected outcome here.
  EXPECT_FALSE(rt_->block_on(config_push::watcher(state_, env)));
  EXPECT_EQ(pauses, (std::vector<runtime::Duration>{1s, 5s}));
}

}  // namespace
}  // namespace kv::client
