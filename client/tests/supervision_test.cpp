// The supervision loop's schedule on an injected clock and sleeper, the on-demand maintenance and
// the status command's messages in and after the start-up window, proxy maintenance decisions
// against a scripted helper, and the small deciders of the proxy commands.
#include "supervision.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "access_status.hpp"
#include "kv/json.hpp"
#include "proxy_commands.hpp"
#include "sample_policy.hpp"
#include "state.hpp"
#include "state_support.hpp"

namespace kv::client {
namespace {

using namespace std::chrono_literals;
using kv::client::testing::SocketStandIn;
using kv::client::testing::StateHarness;
using kv::client::testing::TestClock;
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
            (Strings{"proxy@0", "sleep 10", "identity@10", "gitlab@10", "sleep 5",    // failed in the window
                     "proxy@15", "identity@15", "gitlab@15", "sleep 60",              // no 10 s pause again
                     "proxy@75", "identity@75", "gitlab@75", "sleep 5",               //
                     "proxy@80", "identity@80", "gitlab@80", "sleep 60",              //
                     "proxy@140", "identity@140", "gitlab@140", "sleep 60"}));
  LoopTrace late;
  late.fails_ = [](const std::string& step, std::int64_t at) { return step == "gitlab" && at >= 130; };
  auto t = late.run(rt, 4);
  // The pass at 130 s fails after the window: a full minute follows.
  EXPECT_EQ(t, (Strings{"proxy@0", "sleep 10", "identity@10", "gitlab@10", "sleep 60", "proxy@70", "identity@70",
                        "gitlab@70", "sleep 60", "proxy@130", "identity@130", "gitlab@130", "sleep 60"}));
}

}  // namespace
}  // namespace kv::client
