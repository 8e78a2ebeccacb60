// The device status report: its body and fingerprint, the 60-second repeat rule on the injected
// clock, and that the report never changes the status record, against the stand-in access service.
#include "state/status_report.hpp"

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

// Used both to pick out the sent reports and to script their answers. If it differed from the path
// of the real request, sent() would be empty.
const std::string device_report_path = "/api/v1/client/report";

// Sets the fields that the body and the fingerprint are built from; the rest of the record keeps
// its defaults.
AccessStatus status_of(network::NetworkMode mode, bool can_git, bool git_active, bool can_proxy, bool proxy_active,
                       std::optional<std::string> node) {
  AccessStatus s;
  s.network_mode = mode;
  s.can_git = can_git;
  s.git_active = git_active;
  s.can_proxy = can_proxy;
  s.proxy_active = proxy_active;
  s.proxy_node = std::move(node);
  return s;
}

TEST(StatusReportBody, MembersInNameOrderAndOnlyBothFlagsGiveOk) {
  struct Case {
    AccessStatus status;
    std::string git, proxy, network, node_json, print;
  };
  using network::NetworkMode;
  // The second and third cases split the flags both ways: permitted but inactive, and active but
  // not permitted. Each gives "disabled". The node is passed on even then, and a missing one is
  // null in the body but an empty last part in the fingerprint.
  const std::vector<Case> cases = {
      {status_of(NetworkMode::Office, true, true, true, true, "hk-1"), "ok", "ok", "office", R"("hk-1")",
       "office:ok:ok:hk-1"},
      {status_of(NetworkMode::External, true, false, false, true, "hk-1"), "disabled", "disabled", "external",
       R"("hk-1")", "external:disabled:disabled:hk-1"},
      {status_of(NetworkMode::External, false, true, true, false, std::nullopt), "disabled", "disabled", "external",
       "null", "external:disabled:disabled:"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_report::body(c.status),
              R"({"clientVersion":")" KV_PROJECT_VERSION R"(-dudiz0033","details":{"proxyNode":)" + c.node_json +
                  R"(},"gitStatus":")" + c.git + R"(","networkMode":")" + c.network + R"(","osName":")" +
                  std::string(kv::settings::os_name) + R"(","osVersion":")" +
                  std::string(kv::settings::runtime_platform) + R"(","proxyStatus":")" + c.proxy + R"("})");
    EXPECT_EQ(status_report::fingerprint(c.status), c.print);
  }
}

class StatusReport : public StateHarness {
 protected:
  AppState& enrolled() {
    Environment env = environment();
    // Puts the real report step into the environment. This has to happen before the environment is
    // moved into the state.
    env.steps.report_status = status_report::report_status;
    AppState& state = make(std::move(env));
    enrol(state);
    (void)probe(state).last_status_report.replace(std::nullopt);  // the enrolment's own snapshot reported
    (void)service_.clear_log();
    return state;
  }
  // Counts each POST that reached the service, including those it answered with an error. A log
  // that cannot be read looks like no report at all.
  std::vector<std::string> sent() {
    return service_.bodies_of("POST", device_report_path).value_or(std::vector<std::string>{});
  }
  // Runs the step to its end, so sent() can be checked straight afterwards.
  void report(AppState& state, const AccessStatus& status) {
    ASSERT_TRUE(rt_->block_on(status_report::report_status(state, status)));
  }
  // The answer is used for one request, after which the service replies normally again. A delay is
  // added to the script when it is above zero.
  void script_report(int status, const std::string& body, int delay_ms = 0) {
    Json script = {{"endpoint", "mtls"}, {"method", "POST"}, {"path", device_report_path},
                   {"status", status},   {"body", body},     {"once", true}};
    if (delay_ms > 0) script["delayMs"] = delay_ms;
    ASSERT_TRUE(service_.script(script));
  }
};

TEST_F(StatusReport, SameStateIsNotSentAgainWithin59SecondsAndAChangeGoesAtOnce) {
  AppState& state = enrolled();
  const auto office = status_of(network::NetworkMode::Office, true, true, true, true, "hk-1");
  report(state, office);
  ASSERT_EQ(sent(), std::vector<std::string>{status_report::body(office)});
  clock_.advance(59s);
  report(state, office);
  EXPECT_EQ(sent().size(), 1u);
  // Exactly 60 seconds after the first report. The snapshot held back at 59 seconds must not
  // restart the period, or this one would be held back too.
  clock_.advance(1s);
  report(state, office);
  EXPECT_EQ(sent(), std::vector<std::string>(2, status_report::body(office)));  // byte for byte the same

  // The network alone differs and the clock stands still, so it is the changed fingerprint that
  // lets this report through.
  const auto outside = status_of(network::NetworkMode::External, true, true, true, true, "hk-1");
  report(state, outside);
  ASSERT_EQ(sent().size(), 3u);
  EXPECT_EQ(sent()[2], status_report::body(outside));
  // Two layers: the outer optional is empty when the lock is poisoned, the inner one when nothing
  // has been recorded. The second half of the pair is the fingerprint.
  auto stored = probe(state).last_status_report.copy();
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->second, "external:ok:ok:hk-1");
}

TEST_F(StatusReport, AFailedReportIsNotRecordedSoTheNextSnapshotSendsAgain) {
  AppState& state = enrolled();
  const auto office = status_of(network::NetworkMode::Office, false, false, false, false, std::nullopt);
  // A 200 status is not enough: an empty body and one that is not JSON count as failures just as
  // the 503 does.
  for (const auto& [status, body] :
       std::vector<std::pair<int, std::string>>{{503, R"({"error":"down"})"}, {200, ""}, {200, "not json"}}) {
    script_report(status, body);
    report(state, office);
    auto stored = probe(state).last_status_report.copy();
    EXPECT_FALSE(stored && *stored) << status << " " << body;
  }
  // The clock has not moved, yet this unscripted fourth attempt goes out, because none of the
  // three failures was recorded. Its success is then stored.
  report(state, office);
  EXPECT_EQ(sent().size(), 4u);
  auto stored = probe(state).last_status_report.copy();
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->second, "office:disabled:disabled:");
}

// With the fingerprint unusable, the step cannot know what it last sent. It prefers a repeated
// report to silence, so two equal snapshots at the same instant give two requests.
TEST_F(StatusReport, PoisonedFingerprintSendsEverySnapshotWithoutRecording) {
  AppState& state = enrolled();
  poison(probe(state).last_status_report);
  const auto office = status_of(network::NetworkMode::Office, true, true, true, true, "hk-1");
  report(state, office);
  report(state, office);
  EXPECT_EQ(sent().size(), 2u);
}

TEST_F(StatusReport, TheRecordIsTheSameWhetherTheReportSucceedsFailsOrHangs) {
  AppState& state = enrolled();
  // Clearing the fingerprint makes each snapshot report again although nothing changed. Forcing
  // the permissions keeps all three records on a fresh read, so the outcome of the report is the
  // one thing that differs.
  auto snapshot = [&] {
    (void)probe(state).last_status_report.replace(std::nullopt);
    return run(state.status_with_message(std::nullopt, std::nullopt, {.force_permissions = true})).to_json();
  };
  const std::string answered = snapshot();
  EXPECT_EQ(sent().size(), 1u);
  script_report(503, R"({"error":"down"})");
  EXPECT_EQ(snapshot(), answered);
  // Inside the start-up window a hanging report is given up after 1 s.
  script_report(200, "{}", 5000);
  // Real time, because the injected clock does not drive the timeout. Less than four seconds
  // proves that the five-second answer was not waited for.
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(snapshot(), answered);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 4s);
  EXPECT_EQ(sent().size(), 3u);
}

}  // namespace
}  // namespace kv::client
