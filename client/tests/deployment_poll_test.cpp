// The deployment report built from the helper's status, and the deployment follow-up against the
// stand-in access service (its long poll answered by the test) with a scripted helper socket.
#include "state/deployment_poll.hpp"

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

// 64 hexadecimal digits, the form needed for a revision; the same texts also serve as policy
// hashes in the report tests.
const std::string hex_a(64, 'a');
const std::string hex_b(64, 'b');
// Taken from the settings so that the expected texts hold on whichever platform the tests are
// built for.
const std::string platform(kv::settings::runtime_platform);

// The node and policy given here are those of the running proxy, as opposed to the ones named
// inside the deployment.
proxy::ProxyStatus status_with(std::optional<Json> runtime_update, bool active = false,
                               std::optional<std::string> node = std::nullopt,
                               std::optional<std::string> policy = std::nullopt) {
  proxy::ProxyStatus status;
  status.runtime_update = std::move(runtime_update);
  status.active = active;
  status.node_id = std::move(node);
  status.policy_sha256 = std::move(policy);
  return status;
}

// The version sits beside the deployment, not in it, and comes out as runtimeVersion 7 in the
// report.
Json deployment_update(Json deployment) { return Json{{"version", 7}, {"deployment", std::move(deployment)}}; }

// A deployment the helper applied: ids equal, node-a with policy hex_a.
Json applied(std::string_view phase) {
  // The configurationSha256 is a number and the error an object, which lets tests see that the
  // report passes both through whatever their type.
  return Json{{"phase", phase},           {"deploymentId", "d1"},  {"appliedDeploymentId", "d1"},
              {"nodeId", "node-a"},       {"policySha256", hex_a}, {"coordinatorVersion", 1},
              {"configurationSha256", 5}, {"error", {{"code", 1}}}};
}

// Equal statuses must give byte-identical text, because the follow-up tests below compare
// delivered bodies with a freshly built report.
TEST(DeploymentReport, ElevenMembersInNameOrderAndEqualInputsGiveEqualText) {
  // The phase goes in as ready and comes out as current, since the proxy is active with the same
  // node and policy as the applied deployment.
  const auto status = status_with(deployment_update(applied("ready")), true, "node-a", hex_a);
  const std::string text = kv::json::dump_compact(deployment_poll::report(status));
  EXPECT_EQ(text, R"({"appliedDeploymentId":"d1","configurationSha256":5,"coordinatorVersion":1,"deploymentId":"d1",)"
                  R"("error":{"code":1},"nodeId":"node-a","phase":"current","platform":")" +
                      platform + R"(","policySha256":")" + hex_a + R"(","proxyActive":true,"runtimeVersion":7})");
  EXPECT_EQ(kv::json::dump_compact(deployment_poll::report(status)), text);
}

TEST(DeploymentReport, WithoutRuntimeUpdateEverythingIsNullZeroOrPending) {
  // Three ways to have no deployment: no update at all, an update that is not an object, and an
  // object whose deployment is null.
  for (const std::optional<Json>& update :
       {std::optional<Json>{}, std::optional<Json>{Json("text")}, std::optional<Json>{Json{{"deployment", nullptr}}}}) {
    // The proxy is active, so its own node-a is still reported, while its missing policy becomes
    // null.
    const Json r = deployment_poll::report(status_with(update, true, "node-a", std::nullopt));
    EXPECT_EQ(r["phase"], "pending");
    EXPECT_EQ(r["coordinatorVersion"], 0u);
    EXPECT_EQ(r["runtimeVersion"], 0u);
    EXPECT_EQ(r["nodeId"], "node-a");
    EXPECT_TRUE(r["policySha256"].is_null());
    EXPECT_TRUE(r["appliedDeploymentId"].is_null() && r["deploymentId"].is_null());
    EXPECT_TRUE(r["error"].is_null() && r["configurationSha256"].is_null());
    EXPECT_EQ(r["proxyActive"], true);
    // Members without a value are present as null and not left out, so the count stays at eleven.
    EXPECT_EQ(r.size(), 11u);
  }
}

// One deployment with the state of the running proxy, and the phase the report should give for the
// pair.
struct PhaseCase {
  std::string name;
  Json deployment;
  bool active;
  std::optional<std::string> node;
  std::optional<std::string> policy;
  std::string phase;
};

TEST(DeploymentReport, ReadyAndCurrentAreRecomputedOtherPhasesPassUnchanged) {
  // Edits a copy of the deployment. A null value removes the key, so passing nullptr tests a
  // missing member and not one that holds null.
  auto with = [](Json d, const char* key, Json value) {
    if (value.is_null())
      d.erase(key);
    else
      d[key] = std::move(value);
    return d;
  };
  // For ready and current the applied id must be a text equal to the deployment id, or the result
  // is pending; two equal numbers do not count. After that an inactive proxy gives ready whatever
  // its node and policy, and an active one gives current if both match and pending if either
  // differs. Other texts, including "Ready" and " current", pass through as they are, and a phase
  // that is no text becomes pending.
  const std::vector<PhaseCase> cases = {
      {"ready, applied, running the deployment", applied("ready"), true, "node-a", hex_a, "current"},
      {"ready, applied, proxy down", applied("ready"), false, std::nullopt, std::nullopt, "ready"},
      {"current while the proxy is down", applied("current"), false, "node-b", hex_b, "ready"},
      {"current, other running policy", applied("current"), true, "node-a", hex_b, "pending"},
      {"current, other running node", applied("current"), true, "node-b", hex_a, "pending"},
      {"ready without applied id", with(applied("ready"), "appliedDeploymentId", nullptr), false, {}, {}, "pending"},
      {"ready with other applied id", with(applied("ready"), "appliedDeploymentId", "d2"), false, {}, {}, "pending"},
      {"ready, non-text ids",
       with(with(applied("ready"), "appliedDeploymentId", 1), "deploymentId", 1),
       false,
       {},
       {},
       "pending"},
      {"missing node matches only a missing running node", with(applied("ready"), "nodeId", nullptr), true,
       std::nullopt, hex_a, "current"},
      {"non-text node against a running node", with(applied("ready"), "nodeId", 3), true, "node-a", hex_a, "pending"},
      {"failed stays", applied("failed"), true, "node-a", hex_a, "failed"},
      {"other case stays", applied("Ready"), true, "node-a", hex_a, "Ready"},
      {"spaces stay", applied(" current"), false, {}, {}, " current"},
      {"phase not a text", with(applied("ready"), "phase", 4), true, "node-a", hex_a, "pending"},
      {"phase missing", with(applied("ready"), "phase", nullptr), true, "node-a", hex_a, "pending"},
  };
  for (const auto& c : cases) {
    const Json r = deployment_poll::report(status_with(deployment_update(c.deployment), c.active, c.node, c.policy));
    EXPECT_EQ(r["phase"], c.phase) << c.name;
  }
}

TEST(DeploymentReport, RunningIdentityWhileActiveDeploymentsOwnOtherwise) {
  // A failed phase is not recomputed, which leaves the odd node and policy values below as the
  // sole subject of the test.
  Json d = applied("failed");
  d["nodeId"] = 12;
  d["policySha256"] = Json::array({"x"});
  const Json active = deployment_poll::report(status_with(deployment_update(d), true, "node-z", std::nullopt));
  EXPECT_EQ(active["nodeId"], "node-z");
  // There is no falling back to the deployment's policy: an active proxy without one reports null
  // even though the deployment names one.
  EXPECT_TRUE(active["policySha256"].is_null());
  // Once the proxy is down its node-z and hex_b are ignored, and the deployment's values appear
  // with their JSON types unchanged.
  const Json idle = deployment_poll::report(status_with(deployment_update(d), false, "node-z", hex_b));
  EXPECT_EQ(idle["nodeId"], 12);
  EXPECT_EQ(idle["policySha256"], Json::array({"x"}));
}

// The same value is tried as coordinator version and as runtime version, since both follow one
// rule.
TEST(DeploymentReport, CountsAreUnsignedIntegersOrZero) {
  // The largest 64-bit unsigned value must survive without wrapping or rounding. A negative
  // number, a fraction, a numeric text, null and true all become 0 and do not fail the report.
  const std::vector<std::pair<Json, std::uint64_t>> cases = {
      {Json(1), 1},   {Json(18446744073709551615ull), 18446744073709551615ull},
      {Json(-1), 0},  {Json(2.5), 0},
      {Json("3"), 0}, {Json(nullptr), 0},
      {Json(true), 0}};
  for (const auto& [value, expected] : cases) {
    Json d = applied("failed");
    d["coordinatorVersion"] = value;
    Json update = deployment_update(d);
    update["version"] = value;
    const Json r = deployment_poll::report(status_with(update));
    EXPECT_EQ(r["coordinatorVersion"], expected) << value.dump();
    EXPECT_EQ(r["runtimeVersion"], expected) << value.dump();
    // Being managed follows from a positive count, so an unusable version also means the proxy is
    // not managed.
    EXPECT_EQ(deployment_poll::deployment_managed(status_with(update)), expected > 0) << value.dump();
  }
  EXPECT_FALSE(deployment_poll::deployment_managed(status_with(std::nullopt)));
  // A coordinatorVersion placed beside the deployment and not within it is not looked at.
  EXPECT_FALSE(deployment_poll::deployment_managed(status_with(Json{{"coordinatorVersion", 1}})));
}

// ---------------------------------------------------------------------------------------------
// The follow-up against the stand-in service.

constexpr std::uint64_t fixed_now = 1'900'000'000;
const std::string report_path = "/api/v1/proxy/client-update/report";
// Ends right after "revision=" so that a test can append the held revision, or nothing for the
// first poll.
const std::string wait_prefix = "/api/v1/proxy/client-update-wait?platform=" + platform + "&revision=";

// Each test runs single passes of the follow-up: it queues the long-poll answer with notice(),
// calls follow(), then inspects what the service and the helper received. Monotonic time moves
// through clock_, while the wall clock used for expiry stays at fixed_now.
class FollowUp : public StateHarness {
 protected:
  // Enrolled first (the helper socket answers only afterwards, so the script is the test's alone).
  AppState& enrolled(std::vector<SocketStandIn::Answer> helper = {SocketStandIn::reply(idle_helper_reply)}) {
    Environment env = environment();
    // The socket path is fixed before the state is made, but nothing listens on it until enrolment
    // is over.
    env.helper.socket = dir_ / "helper-stand-in.sock";
    AppState& state = make(std::move(env));
    enrol(state);
    helper_stand_in_ = std::make_unique<SocketStandIn>(state.environment.helper.socket, std::move(helper));
    helper_ = helper_stand_in_.get();
    return state;
  }
  // A managed proxy whose deployment in place expires `expires_in` seconds after the fixed now.
  static proxy::ProxyStatus managed(std::uint64_t expires_in, std::string_view phase = "pending") {
    // The expiry is an absolute time: 301 gives 1900000301. Coordinator version 1 is what makes
    // the proxy count as managed.
    Json d = {{"coordinatorVersion", 1}, {"phase", phase}, {"expiresAt", fixed_now + expires_in}};
    return status_with(deployment_update(d));
  }
  // Runs one pass to its end and returns its result, so the local environment and callback outlive
  // the task that uses them.
  AppResult<void> follow(AppState& state, proxy::ProxyStatus status) {
    deployment_poll::Environment env;
    env.unix_time = [] { return fixed_now; };
    // Forwards the service's verdict to the supervisor, which is how a notice reaches the revoked
    // flag.
    auto note_authority = [&state](bool can_proxy) { state.proxy_supervision.note_authority(can_proxy); };
    return run(deployment_poll::wait_for_client_update(state, state.intents_updates.deployment_cursor(), note_authority,
                                                       std::move(status), env));
  }
  // A failed ASSERT inside a helper leaves just the helper, so the calling test would go on after
  // it.
  void notice(Json body) { ASSERT_TRUE(service_.answer_long_poll("client-update", body)); }
  // A path without recorded bodies gives an empty list, which lets tests count reports before the
  // first one arrives.
  std::vector<std::string> deployment_reports() {
    return service_.bodies_of("POST", report_path).value_or(std::vector<std::string>{});
  }
  std::size_t polls(const std::string& revision) { return requests_to("GET", wait_prefix + revision); }
  // Works on a copy, so no lock is held while the test compares. A cursor that cannot be copied
  // reads the same as one without a revision.
  std::optional<std::string> revision(AppState& state) {
    auto cursor = state.intents_updates.deployment_cursor().copy();
    return cursor ? cursor->revision : std::nullopt;
  }

  SocketStandIn* helper_ = nullptr;
};

TEST_F(FollowUp, UnchangedReportIsRepeatedOnlyAfter119SecondsAndAChangeGoesAtOnce) {
  AppState& state = enrolled();
  // One second more than the 300 second limit, so the pass reports and polls but does not fetch a
  // deployment.
  const auto status = managed(301);
  notice({{"changed", false}, {"revision", hex_a}});
  ASSERT_TRUE(follow(state, status));
  EXPECT_EQ(deployment_reports(), std::vector<std::string>{kv::json::dump_compact(deployment_poll::report(status))});
  EXPECT_EQ(polls(""), 1u);  // nothing after "revision=" before the first answer
  // The revision from the answer is kept in the cursor and goes out with the next poll.
  EXPECT_EQ(revision(state), hex_a);
  EXPECT_EQ(requests_to("POST", "/api/v1/proxy/client-update"), 0u);

  for (auto step : {60s, 59s}) {  // 60 s, then 119 s after the delivery
    clock_.advance(step);
    notice({{"changed", false}, {"revision", hex_a}});
    ASSERT_TRUE(follow(state, status));
    // The report is held back at 60 and at 119 seconds, while the poll goes out on both passes, as
    // the count of two below shows.
    EXPECT_EQ(deployment_reports().size(), 1u);
  }
  EXPECT_EQ(polls(hex_a), 2u);
  // The clock now stands at 119 + 1 = 120 seconds after the delivery, the first moment tried at
  // which an unchanged report goes out again.
  clock_.advance(1s);
  notice({{"changed", false}, {"revision", hex_a}});
  ASSERT_TRUE(follow(state, status));
  EXPECT_EQ(deployment_reports().size(), 2u);

  notice({{"changed", false}, {"revision", hex_a}});
  // The clock has not moved since the last delivery; the different phase alone makes the report
  // text differ and be sent.
  ASSERT_TRUE(follow(state, managed(301, "downloading")));
  ASSERT_EQ(deployment_reports().size(), 3u);
  EXPECT_NE(deployment_reports()[2].find(R"("phase":"downloading")"), std::string::npos);
}

TEST_F(FollowUp, AFailedReportIsLoggedNotRecordedAndThePollStillRuns) {
  AppState& state = enrolled();
  // The scripted 503 applies once, so the second pass meets a service that accepts the report.
  ASSERT_TRUE(service_.script({{"endpoint", "mtls"},
                               {"method", "POST"},
                               {"path", report_path},
                               {"status", 503},
                               {"body", R"({"error":"report store down"})"},
                               {"once", true}}));
  notice({{"changed", false}, {"revision", hex_a}});
  // The pass as a whole succeeds: a refused report is written to the log and not returned as an
  // error.
  ASSERT_TRUE(follow(state, managed(301)));
  EXPECT_EQ(polls(""), 1u);
  EXPECT_NE(
      log_text().find("component=client-update deployment report deferred: 权威鉴权服务拒绝请求: report store down"),
      std::string::npos)
      << log_text();
  notice({{"changed", false}, {"revision", hex_a}});
  ASSERT_TRUE(follow(state, managed(301)));
  // The count includes the refused attempt. An unchanged status at the same clock time would have
  // been held back had the first report been recorded as delivered.
  EXPECT_EQ(deployment_reports().size(), 2u);
}

TEST_F(FollowUp, ExpiryWithin300SecondsOrUnknownFetchesAndStagesTheDeployment) {
  AppState& state = enrolled();
  // The content is arbitrary; the test needs it to reach the helper exactly as the service sent
  // it.
  const Json envelope = {{"format", "qz-signed-v1"}, {"payload", "p"}, {"signature", "s"}};
  ASSERT_TRUE(service_.set_deployment({{"revision", hex_b}, {"deployment", envelope}}));
  // The whole request is compared as text, so member order counts as well: action, bootstrap,
  // reason.
  const std::string stage_request = R"({"action":"stageDeployment","bootstrap":)" + kv::json::dump_compact(envelope) +
                                    R"(,"reason":"managed-update"})";
  std::size_t staged = 0;
  // The first status expires exactly at the limit of 300 seconds, which still counts as within it;
  // the second has no expiry at all.
  for (const auto& status : {managed(300), status_with(deployment_update({{"coordinatorVersion", 1}}))}) {
    // The notice says nothing changed, so the fetch that follows is due to the expiry alone.
    notice({{"changed", false}, {"revision", hex_a}});
    ASSERT_TRUE(follow(state, status));
    ++staged;
    // The service keeps bodies across passes, so after pass n there must be n identical requests.
    EXPECT_EQ(service_.bodies_of("POST", "/api/v1/proxy/client-update").value(),
              std::vector<std::string>(staged, R"({"platform":")" + platform + R"("})"));
    ASSERT_EQ(helper_->requests().size(), staged);
    EXPECT_EQ(helper_->requests().back(), stage_request);
    // The cursor holds the revision of the staged deployment, not the hex_a that the notice
    // carried.
    EXPECT_EQ(revision(state), hex_b);
  }
  EXPECT_NE(log_text().find("component=client-update signed deployment queued for background preparation"),
            std::string::npos);
}

TEST_F(FollowUp, RefusedStagingKeepsTheOldRevisionSoTheNextPassFetchesAgain) {
  // The helper answers but refuses, which is a different failure from a socket nobody listens on.
  AppState& state =
      enrolled({SocketStandIn::reply(R"({"ok":false,"active":false,"error":"invalid signed deployment"})")});
  ASSERT_TRUE(service_.set_deployment({{"revision", hex_b}, {"deployment", {{"x", 1}}}}));
  (void)state.intents_updates.deployment_cursor().lock().value()->revision.emplace(hex_a);
  // The expiry is an hour away, so here it is the changed flag of the notice that leads to
  // fetching.
  for (int pass = 1; pass <= 2; ++pass) {
    notice({{"changed", true}, {"revision", hex_b}});
    auto r = follow(state, managed(3600));
    ASSERT_FALSE(r);
    // The helper's own text reaches the caller without a prefix.
    EXPECT_EQ(r.error().display(), "invalid signed deployment");
    // The revision moves on only after staging succeeds. Storing hex_b here would make the next
    // poll claim a deployment the helper never took.
    EXPECT_EQ(revision(state), hex_a);
    EXPECT_EQ(polls(hex_a), static_cast<std::size_t>(pass));
  }
}

TEST_F(FollowUp, AHeldRevisionThatIsNotHexFailsAfterTheReportAndBeforeThePoll) {
  AppState& state = enrolled();
  // The first text is one digit short; the second has the right length of 64 but ends in a letter
  // that is not hexadecimal. The last report is cleared for each, as otherwise the second pass
  // would hold back the unchanged report.
  for (const std::string& bad : {std::string(63, 'a'), std::string(63, 'a') + "g"}) {
    (void)state.intents_updates.deployment_cursor().lock().value()->revision.emplace(bad);
    (void)state.intents_updates.deployment_cursor().lock().value()->last_report.reset();
    const auto before = deployment_reports().size();
    auto r = follow(state, managed(301));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "更新版本标识无效");
    EXPECT_EQ(deployment_reports().size(), before + 1);
    // The unusable revision never gets into a request address.
    EXPECT_EQ(polls(bad), 0u);
  }
}

TEST_F(FollowUp, CanProxyOfTheNoticeSetsOrClearsTheRevokedFlag) {
  AppState& state = enrolled();
  // The steps build on each other: a notice without canProxy keeps the flag as the step before
  // left it, once while set and once while cleared. Reordering them would change what the empty
  // steps show.
  const std::vector<std::pair<std::optional<bool>, bool>> steps = {
      {false, true}, {std::nullopt, true}, {true, false}, {std::nullopt, false}};
  for (const auto& [can_proxy, revoked] : steps) {
    Json body = {{"changed", false}, {"revision", hex_a}};
    // The member is left out entirely for nullopt, which is not the same as sending false.
    if (can_proxy) body["canProxy"] = *can_proxy;
    notice(body);
    ASSERT_TRUE(follow(state, managed(301)));
    EXPECT_EQ(probe(state.proxy_supervision).revoked.load(), revoked);
  }
}

TEST_F(FollowUp, PoisonedCursorFailsBeforeAnyRequest) {
  AppState& state = enrolled();
  // No notice is queued, since the pass has to end at the lock before it reaches the poll.
  poison(state.intents_updates.deployment_cursor());
  auto r = follow(state, managed(301));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "更新状态锁定失败");
  // The report comes before the poll in a pass, so an empty list shows that the cursor is checked
  // ahead of both.
  EXPECT_TRUE(deployment_reports().empty());
}

}  // namespace
}  // namespace kv::client
