// The supervision loop's schedule on an injected clock and sleeper, the on-demand maintenance and
// the status command's messages in and after the start-up window, proxy maintenance decisions
// against a scripted helper, and the small deciders of the proxy commands.
#include "state/supervision.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kv/json.hpp"
#include "kv/settings.hpp"
#include "sample_policy.hpp"
#include "state/access_status.hpp"
#include "state/deployment_poll.hpp"
#include "state/proxy_commands.hpp"
#include "state/state.hpp"
#include "state_support.hpp"

namespace kv::client {
namespace {

using namespace std::chrono_literals;
using kv::testing::probe;
using kv::testing::SocketStandIn;
using kv::testing::StateHarness;
using kv::testing::TestClock;
using Json = kv::json::Json;
using Strings = std::vector<std::string>;

// ---- the loop's schedule ------------------------------------------------------------------------

struct EnoughPasses : std::runtime_error {
  EnoughPasses() : std::runtime_error("enough") {}
};

// Runs the loop with steps that record when they ran (seconds on the test clock) and fail where
// the test says, until `sleeps` pauses were taken. Returns the trace: "proxy@0", "sleep 10", ...
class LoopTrace {
 public:
  std::vector<std::string> run(runtime::Runtime& rt, std::size_t sleeps) {
    supervision::Loop loop;
    const char* names[] = {"proxy", "identity", "gitlab"};
    for (std::size_t k = 0; k < 3; ++k) {
      std::string name = names[k];
      loop.steps[k] = supervision::Step{names[k], [this, name]() -> runtime::Task<AppResult<void>> {
                                          const auto at = seconds();
                                          trace_.push_back(name + "@" + std::to_string(at));
                                          if (fails_(name, at)) co_return error::fail(name + " failed");
                                          co_return AppResult<void>{};
                                        }};
    }
    loop.sleep = [this, sleeps](runtime::Duration d) -> runtime::Task<void> {
      trace_.push_back("sleep " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
      clock_.advance(d);
      if (++taken_ == sleeps) throw EnoughPasses();
      co_return;
    };
    loop.in_startup_window = [this] { return seconds() < 120; };
    EXPECT_FALSE(rt.block_on(supervision::run(std::move(loop))));  // ended by the last pause
    return trace_;
  }
  // Which step fails at which whole second since start.
  std::function<bool(const std::string&, std::int64_t)> fails_ = [](const std::string&, std::int64_t) { return false; };
  // Whole seconds on the test clock since the loop began.
  std::int64_t seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - start_).count();
  }

 private:
  TestClock clock_;
  state::Instant start_ = clock_.now();
  std::vector<std::string> trace_;
  std::size_t taken_ = 0;
};

TEST(SupervisionLoop, FirstPassPausesTenSecondsAfterTheProxyStepThenEveryMinute) {
  runtime::Runtime rt;
  LoopTrace trace;
  EXPECT_EQ(trace.run(rt, 3), (Strings{"proxy@0", "sleep 10", "identity@10", "gitlab@10", "sleep 60", "proxy@70",
                                       "identity@70", "gitlab@70", "sleep 60"}));
}

TEST(SupervisionLoop, FailureInTheWindowRetriesAfterFiveSecondsAndLaterStepsStillRun) {
  runtime::Runtime rt;
  LoopTrace trace;
  // The identity step fails at 10 s, the proxy step at 75 s; the GitLab step always runs.
  trace.fails_ = [](const std::string& step, std::int64_t at) {
    return (step == "identity" && at == 10) || (step == "proxy" && at == 75);
  };
  EXPECT_EQ(trace.run(rt, 6),
            (Strings{"proxy@0",   "sleep 10",     "identity@10", "gitlab@10", "sleep 5",  // failed in the window
                     "proxy@15",  "identity@15",  "gitlab@15",   "sleep 60",              // no 10 s pause again
                     "proxy@75",  "identity@75",  "gitlab@75",   "sleep 5",               //
                     "proxy@80",  "identity@80",  "gitlab@80",   "sleep 60",              //
                     "proxy@140", "identity@140", "gitlab@140",  "sleep 60"}));
  LoopTrace late;
  late.fails_ = [](const std::string& step, std::int64_t at) { return step == "gitlab" && at >= 130; };
  auto t = late.run(rt, 4);
  // The pass at 130 s fails after the window: a full minute follows.
  EXPECT_EQ(t, (Strings{"proxy@0", "sleep 10", "identity@10", "gitlab@10", "sleep 60", "proxy@70", "identity@70",
                        "gitlab@70", "sleep 60", "proxy@130", "identity@130", "gitlab@130", "sleep 60"}));
}

// ---- the small deciders of the proxy commands ------------------------------------------------------

TEST(ProxyDeciders, StartMessageByActivityRecoveryAndPhase) {
  const std::string ready = "流量代理尚未开启，正在后台准备兼容的组件与配置；就绪后自动连接。";
  const std::string refused = "流量代理尚未开启：组件或配置检查未通过，请查看诊断日志；后台会继续准备。";
  const struct {
    bool active, recovering;
    std::optional<std::string> runtime_update;
    std::string text;
  } cases[] = {
      {true, false, R"({"deployment":{"phase":"failed"}})", "流量代理已开启。"},
      {true, true, std::nullopt, "流量代理已启动，正在恢复连接。"},
      {false, false, R"({"deployment":{"phase":"rolledBack"}})", refused},
      {false, true, R"({"deployment":{"phase":"failed"}})", refused},
      {false, false, R"({"deployment":{"phase":"deferred"}})", refused},
      {false, false, R"({"deployment":{"phase":"RolledBack"}})", ready},
      {false, false, R"({"deployment":{"phase":"pending"}})", ready},
      {false, false, R"({"deployment":{"phase":1}})", ready},
      {false, false, std::nullopt, ready},
  };
  for (const auto& c : cases) {
    std::optional<Json> update;
    if (c.runtime_update) update = kv::json::parse(*c.runtime_update).value();
    EXPECT_EQ(proxy_commands::start_message({.active = c.active, .recovering = c.recovering}, update), c.text)
        << c.runtime_update.value_or("-");
  }
}

// ---- proxy maintenance against a scripted helper ----------------------------------------------------

// A helper reply with the given members over an idle active proxy.
std::string helper_reply(const Json& members) {
  Json reply = {{"ok", true}, {"active", true}, {"recovering", false}};
  for (const auto& [key, value] : members.items()) reply[key] = value;
  return kv::json::dump_compact(reply);
}

class Maintenance : public StateHarness {
 protected:
  AppState& scripted(std::vector<SocketStandIn::Answer> script) {
    Environment env = environment();
    env.unix_time = [] { return wall; };
    use_helper_stand_in(env, std::move(script));
    AppState& state = make(std::move(env));
    enrol(state);
    helper_stand_in_->rescript({SocketStandIn::reply(kv::testing::idle_helper_reply)});
    EXPECT_TRUE(service_.clear_log());
    return state;
  }
  void assign(const Json& device) {
    Json full = {{"canProxy", true}, {"canGit", false}, {"canGitlabWeb", false}};
    for (const auto& [key, value] : device.items()) full[key] = value;
    script_permissions(Json{{"isAdmin", false}, {"device", full}});
  }
  static constexpr std::uint64_t wall = 1'900'000'000;
};

TEST_F(Maintenance, ProxyManagedBySignedDeploymentsIsLeftToThem) {
  AppState& state = scripted({});
  const struct {
    const char* version;
    std::size_t permission_requests;
  } cases[] = {{"1", 0}, {"0", 1}, {"-1", 1}, {"1.5", 1}, {"\"1\"", 1}};
  for (const auto& c : cases) {
    helper_stand_in_->rescript({SocketStandIn::reply(helper_reply(
        {{"runtimeUpdate", Json{{"deployment", {{"coordinatorVersion", kv::json::parse(c.version).value()}}}}}}))});
    ASSERT_TRUE(service_.clear_log());
    (void)run(state.proxy_supervision.maintain());
    EXPECT_EQ(requests_to("GET", "/api/v1/me"), c.permission_requests) << c.version;
  }
}

TEST_F(Maintenance, GrantWithinTheHourIsRefreshedOneSecondMoreIsNot) {
  AppState& state = scripted({});
  assign({{"proxyNodeId", "node-a"}, {"proxyPolicySha256", "p"}});
  for (const std::uint64_t ahead : {3601u, 3600u}) {
    helper_stand_in_->rescript({SocketStandIn::reply(
        helper_reply({{"nodeId", "node-a"}, {"policySha256", "p"}, {"grantExpiresAt", wall + ahead}}))});
    ASSERT_TRUE(service_.clear_log());
    auto done = run(state.proxy_supervision.maintain());
    EXPECT_EQ(requests_to("POST", "/api/v1/proxy/session"), ahead == 3600u ? 1u : 0u) << ahead;
    if (ahead == 3601u) {
      EXPECT_TRUE(done) << done.error().display();
    }
  }
  // A status without a grant expiry and nothing remembered: current.
  helper_stand_in_->rescript({SocketStandIn::reply(helper_reply({{"nodeId", "node-a"}, {"policySha256", "p"}}))});
  ASSERT_TRUE(service_.clear_log());
  EXPECT_TRUE(run(state.proxy_supervision.maintain()));
  EXPECT_EQ(requests_to("POST", "/api/v1/proxy/session"), 0u);
}

// With auto-connect on and the proxy down, a pass starts it from the helper's cache: no permission
// or session request, and the running configuration is remembered.
TEST_F(Maintenance, AutomaticCachedStartThatSucceedsIsRemembered) {
  AppState& state = scripted({});
  kv::testing::put(state.paths.proxy_auto_connect, "enabled\n");
  const Json running = {{"nodeId", "node-a"}, {"policySha256", "p"}, {"grantExpiresAt", wall + 7200}};
  helper_stand_in_->rescript(
      {SocketStandIn::reply(kv::testing::idle_helper_reply), SocketStandIn::reply(helper_reply(running))});

  auto done = run(state.proxy_supervision.maintain());

  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(helper_stand_in_->requests(),
            (Strings{R"({"action":"status"})", R"({"action":"startCached","reason":"auto-start"})"}));
  EXPECT_NE(log_text().find("component=proxy automatic start used cached signed bootstrap"), std::string::npos);
  EXPECT_EQ(requests_to("GET", "/api/v1/me"), 0u);
  EXPECT_EQ(requests_to("POST", "/api/v1/proxy/session"), 0u);
  const proxy::ProxyConfiguration remembered{wall + 7200, "node-a", "p", std::nullopt};
  EXPECT_EQ(probe(state.proxy_supervision).configuration.copy().value_or(std::nullopt), std::optional(remembered));
}

// A cached start that failed for a reason a fresh session cannot cure (the core never became
// ready) ends the pass with that error, without asking the service for anything.
TEST_F(Maintenance, AutomaticCachedStartThatFailsReadinessFetchesNoSession) {
  AppState& state = scripted({});
  kv::testing::put(state.paths.proxy_auto_connect, "enabled\n");
  helper_stand_in_->rescript(
      {SocketStandIn::reply(kv::testing::idle_helper_reply),
       SocketStandIn::reply(R"({"ok":false,"active":false,"error":"sing-box did not become ready within 30s"})")});

  auto done = run(state.proxy_supervision.maintain());

  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().display(), "sing-box did not become ready within 30s");
  EXPECT_EQ(helper_stand_in_->requests(),
            (Strings{R"({"action":"status"})", R"({"action":"startCached","reason":"auto-start"})"}));
  EXPECT_EQ(requests_to("GET", "/api/v1/me"), 0u);
  EXPECT_EQ(requests_to("POST", "/api/v1/proxy/session"), 0u);
}

// The running node or policy changed between the pass's two status reads (someone else's start
// that did not move the generation): the fresh session is neither applied nor staged.
TEST_F(Maintenance, ARunningConfigurationThatChangedBetweenTheTwoReadsIsLeftAlone) {
  AppState& state = scripted({});
  assign({{"proxyNodeId", "node-b"}, {"proxyPolicySha256", "q"}});  // not what runs: a session is fetched
  const Json first = {{"nodeId", "node-a"}, {"policySha256", "p"}};
  const struct {
    const char* name;
    Json second;
  } cases[] = {
      {"another node", {{"nodeId", "node-c"}, {"policySha256", "p"}}},
      {"another policy", {{"nodeId", "node-a"}, {"policySha256", "p2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A third request (a stage or a start) would be answered with the last reply and recorded.
    helper_stand_in_->rescript(
        {SocketStandIn::reply(helper_reply(first)), SocketStandIn::reply(helper_reply(c.second))});
    ASSERT_TRUE(service_.clear_log());

    auto done = run(state.proxy_supervision.maintain());

    EXPECT_TRUE(done) << done.error().display();
    EXPECT_EQ(requests_to("POST", "/api/v1/proxy/session"), 1u);
    // Status reads only (the session request reads the helper's state too): nothing staged or started.
    const Strings sent = helper_stand_in_->requests();
    EXPECT_GE(sent.size(), 2u);
    EXPECT_TRUE(std::ranges::all_of(sent, [](const std::string& r) { return r == R"({"action":"status"})"; }))
        << ::testing::PrintToString(sent);
    EXPECT_FALSE(probe(state.proxy_supervision).configuration.copy().value_or(std::nullopt));
  }
}

TEST_F(Maintenance, WithdrawnNodeStopsTheProxyAndKeepsTheCacheClosed) {
  AppState& state = scripted({});
  kv::testing::put(state.paths.proxy_auto_connect, "enabled\n");
  assign({{"proxyAvailable", false}});
  helper_stand_in_->rescript({SocketStandIn::reply(helper_reply({{"nodeId", "node-a"}})),
                              SocketStandIn::reply(kv::testing::idle_helper_reply)});
  auto done = run(state.proxy_supervision.maintain());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().display(), "当前流量代理权限或节点不可用");
  EXPECT_TRUE(probe(state.proxy_supervision).revoked.load());
  EXPECT_EQ(helper_stand_in_->requests(),
            (Strings{R"({"action":"status"})", R"({"action":"stop","reason":"user-stop"})"}));

  // The proxy is down now and auto-connect is on: no start from the cache while withdrawn.
  helper_stand_in_->rescript({SocketStandIn::reply(kv::testing::idle_helper_reply)});
  done = run(state.proxy_supervision.maintain());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().display(), "当前流量代理权限或节点不可用");
  EXPECT_EQ(helper_stand_in_->requests(),
            (Strings{R"({"action":"status"})", R"({"action":"stop","reason":"user-stop"})"}));

  // Permitted again: the flag is cleared.
  assign({{"proxyNodeId", "node-a"}});
  helper_stand_in_->rescript({SocketStandIn::reply(helper_reply({{"nodeId", "node-a"}}))});
  EXPECT_TRUE(run(state.proxy_supervision.maintain()));
  EXPECT_FALSE(probe(state.proxy_supervision).revoked.load());
}

TEST_F(Maintenance, DueEveryFiveSecondsInTheWindowThenEveryMinute) {
  // Without a helper every pass fails at its status read: a failure shows that a pass ran.
  AppState& state = make();
  const auto at = [&](std::chrono::milliseconds since_start) {
    clock_.advance(state.started_at() + since_start - clock_.now());
    return !run(state.proxy_supervision.maintain_if_due());
  };
  const struct {
    std::chrono::milliseconds since_start;
    bool ran;
  } cases[] = {{0ms, true},       {4'900ms, false},   {5'000ms, true},    {114'900ms, true}, {119'899ms, false},
               {119'900ms, true}, {120'000ms, false}, {179'899ms, false}, {179'900ms, true}};
  for (const auto& c : cases) EXPECT_EQ(at(c.since_start), c.ran) << c.since_start.count();

  // Another pass holds the guard: success at once, with its start recorded all the same.
  {
    auto held = probe(state.proxy_supervision).maintenance_lock.try_acquire();
    clock_.advance(61s);
    EXPECT_TRUE(run(state.proxy_supervision.maintain()));
    EXPECT_EQ(**probe(state.proxy_supervision).last_maintenance.lock(), clock_.now());
  }
  kv::testing::poison(probe(state.proxy_supervision).last_maintenance);
  auto poisoned = run(state.proxy_supervision.maintain_if_due());
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().display(), "流量代理维护状态锁定失败");
}

// ---- the user's start beside a revoked permission and a managed proxy ----------------------------

TEST_F(Maintenance, RevokedStartSkipsTheCacheAndWaitsForThePreparedDeployment) {
  AppState& state = scripted({});
  probe(state.proxy_supervision).revoked.store(true);
  helper_stand_in_->rescript({SocketStandIn::reply(
      helper_reply({{"active", false},
                    {"runtimeUpdate", Json{{"deployment", {{"coordinatorVersion", 3}, {"phase", "pending"}}}}}}))});
  auto started = run(state.proxy_supervision.start());
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(started->message, "流量代理尚未开启，正在后台准备兼容的组件与配置；就绪后自动连接。");
  EXPECT_EQ(helper_stand_in_->requests(), Strings{R"({"action":"status"})"});
  EXPECT_EQ(requests_to("POST", "/api/v1/proxy/session"), 0u);
  EXPECT_TRUE(probe(state.proxy_supervision).revoked.load());
  EXPECT_FALSE(**probe(state.proxy_supervision).stopped_by_user.lock());
  const std::string log = log_text();
  EXPECT_NE(log.find("component=proxy cached manual start unavailable; refreshing online: 流量代理授权需要重新确认"),
            std::string::npos);
  EXPECT_NE(log.find("component=client-update manual start is waiting for the prepared compatible deployment"),
            std::string::npos);

  // A cached start that a fresh session cannot cure ends the start: no status read, no session.
  probe(state.proxy_supervision).revoked.store(false);
  helper_stand_in_->rescript(
      {SocketStandIn::reply(R"({"ok":false,"active":false,"error":"sing-box did not become ready within 30s"})")});
  started = run(state.proxy_supervision.start());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().display(), "sing-box did not become ready within 30s");
  EXPECT_EQ(helper_stand_in_->requests(), Strings{R"({"action":"startCached","reason":"manual-start"})"});
  EXPECT_EQ(requests_to("POST", "/api/v1/proxy/session"), 0u);
}

// A refused start and a failed stop each take their generation and write only the lines of the
// phases they reached; the failed stop leaves the user's stop in force.
TEST_F(Maintenance, FailedCommandsWriteOnlyTheirFirstPhases) {
  AppState& state = make();  // not enrolled, no helper, no launcher
  auto started = run(state.proxy_supervision.start());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().display(), "设备尚未登记，不能开启流量代理");
  auto stopped = run(state.proxy_supervision.stop());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().display(), "系统流量代理组件尚未安装或未运行");
  EXPECT_EQ(probe(state.proxy_supervision).generation.load(), 2u);
  EXPECT_TRUE(**probe(state.proxy_supervision).stopped_by_user.lock());
  Strings lines;
  std::istringstream log(log_text());
  for (std::string line; std::getline(log, line);)
    if (auto at = line.find("component=proxy-action "); at != std::string::npos)
      lines.push_back(line.substr(at + 23, line.find(" elapsed_ms=") - at - 23));
  EXPECT_EQ(lines, (Strings{"action=start generation=1 phase=received", "action=start generation=1 phase=locked",
                            "action=stop generation=2 phase=received", "action=stop generation=2 phase=locked"}));
}

// A mandatory application update refuses the user's start before anything happens and the
// maintenance's start even without auto-connect; the stop works as ever.
TEST_F(Maintenance, MandatoryUpdateGatesStartsButNotTheStop) {
  save_mandatory_update_policy();
  AppState& state = scripted({});
  ASSERT_TRUE(state.intents_updates.update_policy.status().mandatory);
  const std::string gate = "请先升级 Vuduzi Rez；升级、查看状态和停止连接仍可使用";

  auto started = run(state.proxy_supervision.start());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().display(), gate);
  EXPECT_EQ(probe(state.proxy_supervision).generation.load(), 0u);
  EXPECT_EQ(log_text().find("component=proxy-action"), std::string::npos);
  EXPECT_TRUE(helper_stand_in_->requests().empty());

  auto maintained = run(state.proxy_supervision.maintain());
  ASSERT_FALSE(maintained);
  EXPECT_EQ(maintained.error().display(), gate);
  EXPECT_EQ(helper_stand_in_->requests(), Strings{R"({"action":"status"})"});

  auto stopped = run(state.proxy_supervision.stop());
  ASSERT_TRUE(stopped) << stopped.error().display();
  EXPECT_EQ(probe(state.proxy_supervision).generation.load(), 1u);
}

// The product's loop over the state's own steps: a proxy step that finds no helper is logged
// under "proxy" and, in the window, brings the next pass after 5 s.
TEST_F(Maintenance, LoopLogsAFailedStepUnderItsComponent) {
  Environment env = environment();
  std::vector<std::int64_t> sleeps;
  env.sleep = [&](runtime::Duration d) -> runtime::Task<void> {
    sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    clock_.advance(d);
    if (sleeps.size() == 2) throw EnoughPasses();
    co_return;
  };
  make(std::move(env));
  EXPECT_FALSE(rt_->block_on(supervision::supervision_loop(state_)));
  EXPECT_EQ(sleeps, (std::vector<std::int64_t>{10, 5}));
  EXPECT_NE(log_text().find("component=proxy maintenance failed: 系统流量代理组件尚未安装或未运行"), std::string::npos)
      << log_text();
}

// ---- the status command -------------------------------------------------------------------------------

// An enrolled device without a helper, a device record without the certificate's expiry, GitLab
// access switched on outside the office and its activation refused: the proxy, identity and GitLab
// steps each fail in their own way.
TEST_F(Maintenance, StatusCommandJoinsTheWarningsOfTheStepsItRuns) {
  AppState& state = make();
  enrol(state);
  ASSERT_TRUE(service_.script(
      Json{{"endpoint", "mtls"},
           {"method", "GET"},
           {"path", "/api/v1/me"},
           {"status", 200},
           {"body", R"({"isAdmin":false,"device":{"canProxy":true,"canGit":true,"canGitlabWeb":true}})"},
           {"headers", {{"Content-Type", "application/json"}}}}));
  ASSERT_TRUE(service_.script(Json{{"endpoint", "mtls"},
                                   {"method", "POST"},
                                   {"path", "/api/v1/gitlab-web/access/activate"},
                                   {"status", 500},
                                   {"body", R"({"error":"boom"})"},
                                   {"headers", {{"Content-Type", "application/json"}}}}));
  (void)probe(state.gitlab).access.replace(network::NetworkMode::External);
  ASSERT_TRUE(service_.clear_log());
  const std::string proxy = "流量代理暂不可用：系统流量代理组件尚未安装或未运行";
  const std::string identity = "设备证书续期暂不可用：权威鉴权服务未返回设备证书期限";
  const std::string gitlab = "GitLab 连接暂不可用：权威鉴权服务拒绝请求: boom";

  // In the window the unforced command runs only the proxy step, and only when it is due.
  EXPECT_EQ(run(supervision::poll(state)).message, proxy);
  clock_.advance(1s);
  EXPECT_EQ(run(supervision::poll(state)).message, "流量代理状态读取失败：系统流量代理组件尚未安装或未运行");
  EXPECT_EQ(requests_to("POST", "/api/v1/gitlab-web/access/activate"), 0u);

  // Forced: every step at once, after the lead text, and the legacy clean-up's warning last (it
  // cannot read the user id: "id" is not on this test's search path).
  clock_.advance(1s);
  EXPECT_EQ(run(supervision::reconcile(state)).message,
            "已重新检查 Git 与流量代理授权状态。 " + proxy + " " + identity + " " + gitlab +
                " Git 旧版配置清理暂不可用：无法读取当前用户 ID: No such file or directory (os error 2)");
  EXPECT_EQ(requests_to("POST", "/api/v1/gitlab-web/access/activate"), 1u);

  // After the window the unforced command runs all three steps.
  clock_.advance(128s);
  EXPECT_EQ(run(supervision::poll(state)).message, proxy + " " + identity + " " + gitlab);
  EXPECT_EQ(requests_to("POST", "/api/v1/gitlab-web/access/activate"), 2u);
  // The proxy pass is not due again for a minute: its warning is gone, the others stay.
  clock_.advance(10s);
  EXPECT_EQ(run(supervision::poll(state)).message, identity + " " + gitlab);
}

}  // namespace
}  // namespace kv::client
