// The engine monitor's passes against the stand-in core, on an injected clock, sleep offset, path
// observer and probe verdict.
#include "worker/engine_monitor.hpp"

#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "kv/files.hpp"
#include "platform/sleep_offset.hpp"

namespace kv::helper {
namespace {

using namespace kv::testing;

// Base of the injected clock: `pass_at(9s)` means this instant plus nine seconds. The monitor's
// time stands still between passes.
const Recovery::Instant monitor_t0{std::chrono::hours(2)};
const PathState monitor_wifi = PathState::online({"IPv4:en0:10.0.0.2"});
const PathState monitor_cable = PathState::online({"IPv4:en1:10.0.1.2"});

// Makes the deployment step fail whenever the monitor calls it, to see how the errors are logged
// and that the rest of the pass still runs.
class FailingDeployments : public WorkerHooks {
 public:
  Result<void> apply_ready(Engine&, bool) override { return kv::fail("deployment rejected"); }
};

// Tests start a core through `engine`, hand it over with `make_monitor()`, and then drive passes
// by hand. After the handover `engine` is null, so inherited helpers that use it, such as
// `expect_running`, are off limits; `log`, `count` and `envelope` still work.
class EngineMonitorTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ::setenv("FAKE_SING_BOX_PID_FILE", pid_file.c_str(), 1);
  }

  void start(const std::string& node) {
    auto started = engine->start_with_validation(envelope(node), "test-start", ConfigCheck::skip);
    ASSERT_TRUE(started) << started.error().message;
  }

  // Hands the Engine to the monitor; the test reaches it through `shared` from here on.
  void make_monitor(std::shared_ptr<WorkerHooks> hooks = default_worker_hooks()) {
    shared = std::make_shared<SharedEngine>(std::move(engine));
    MonitorEnvironment environment;
    // The lambdas read the fixture's fields at call time, so a test steers the next pass by
    // changing a field.
    environment.now = [this] { return now; };
    environment.sleep_offset = [this] { return offset; };
    environment.sleep = [](std::chrono::nanoseconds) {};
    environment.path = [this]() -> Result<PathState> { return path; };
    environment.check = [this](const Probe&) {
      ++probes;
      // Runs while the probe is under way. One test takes the engine lock here, so the monitor
      // must not hold it during a probe.
      if (during_probe) during_probe();
      return ProbeResult{"dns[0]=stand-in https[0]=stand-in", 12ms, verdict, verdict};
    };
    environment.stopping = [this] { return stopping; };
    monitor = std::make_unique<EngineMonitor>(shared, std::move(hooks), std::move(environment));
  }

  // The time counts from the base, not from the previous pass. A true result means the monitor
  // wants to go on.
  void pass_at(std::chrono::seconds after) {
    now = monitor_t0 + after;
    ASSERT_TRUE(monitor->pass());
  }

  // Counts core starts: 1 after the first start, 2 after a restart or replacement. The lock is
  // released at the end of the expression.
  std::uint64_t generation() { return (**shared->lock()).generation(); }
  // A failed status counts as inactive here, the opposite of `core_active` in the base fixture.
  bool active() {
    auto guard = shared->lock();
    auto status = (*guard)->status();
    return status && status->active;
  }

  std::string pid_file = dir / "core.pid";
  std::shared_ptr<SharedEngine> shared;
  std::unique_ptr<EngineMonitor> monitor;
  Recovery::Instant now = monitor_t0;
  // Nanoseconds, so five seconds to begin with. The tests act on its growth between passes.
  std::uint64_t offset = 5'000'000'000;
  PathState path = monitor_wifi;
  bool verdict = true;
  int probes = 0;
  std::function<void()> during_probe;
  bool stopping = false;
};

TEST_F(EngineMonitorTest, CoreKilledFromOutsideIsRestartedWithinTwoPasses) {
  start("node-a");
  make_monitor();
  const pid_t pid = std::atoi(read_file(pid_file).c_str());
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Wait until the killed core is a zombie, so the passes below see it exited.
  auto state_of = [pid] {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    // The process name is in parentheses and may itself contain one, hence the search from the
    // end; the state letter is two characters on, as in `12 (name) Z 1`. A missing or cut-off file
    // counts as exited.
    return close == std::string::npos || close + 2 >= stat.size() ? 'Z' : stat[close + 2];
  };
  for (int i = 0; i < 200 && state_of() != 'Z'; ++i) std::this_thread::sleep_for(10ms);
  // Passes run at 3 s and 6 s, and the second is skipped if the first already brought the core
  // back.
  for (int pass = 1; pass <= 2 && !(generation() == 2 && active()); ++pass) pass_at(std::chrono::seconds(3 * pass));
  EXPECT_EQ(generation(), 2u);
  EXPECT_TRUE(active());
  EXPECT_NE(log().find("sing-box exited status=signal: 9 node=Some(\"node-a\")"), std::string::npos);
  EXPECT_NE(log().find("phase=verify-cache reason=automatic-recovery"), std::string::npos);
}

TEST_F(EngineMonitorTest, WakeFromSleepResetsTheCoreAndTheSamePassVerifiesIt) {
  start("node-a");
  make_monitor();
  pass_at(0s);              // the record takes the new core
  offset += 1'000'000'000;  // exactly one second more: a late pass, not a sleep
  pass_at(3s);
  EXPECT_FALSE(monitor->recovery().pending());
  offset += 600'000'000'000;  // ten minutes asleep
  pass_at(6s);
  // This pass only records the wake; the reset follows in the next one, three seconds later.
  EXPECT_EQ(monitor->recovery().reason(), recovery_reason::wake);
  EXPECT_TRUE((**shared->lock()).recovering());
  EXPECT_EQ(count("network recovery action"), 0u);  // debounce
  pass_at(9s);
  EXPECT_EQ(count("component=network network recovery action=Some(Reset) reason=system-wake instance=1 "
                  "path=Online([\"IPv4:en0:10.0.0.2\"])"),
            1u);
  EXPECT_EQ(count("network recovery reset outbound sessions"), 1u);
  // The probe runs in the same pass as the reset, without waiting for the periodic schedule.
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(count("component=health data-plane probe instance=1 verifying=true dns=true https=true elapsed_ms=12 "
                  "pending=false dns[0]=stand-in https[0]=stand-in"),
            1u);
  EXPECT_EQ(count("component=network network recovery verified managed HTTPS and DNS"), 1u);
  // A reset closes connections but keeps the core, so the generation doesn't move.
  EXPECT_EQ(generation(), 1u);
  EXPECT_FALSE((**shared->lock()).recovering());
}

TEST_F(EngineMonitorTest, FailedResetVerificationEscalatesToARestartFromTheCache) {
  start("node-a");
  make_monitor();
  pass_at(0s);
  path = monitor_cable;
  // The first pass recorded the old path; this one sees the change and holds the action back until
  // the next pass.
  pass_at(3s);
  verdict = false;
  pass_at(6s);  // Reset, verified in the same pass: failed
  // The failed verification leaves a mark that turns the next action from a reset into a restart.
  EXPECT_TRUE(monitor->recovery().escalate());
  EXPECT_EQ(count("data-plane probe instance=1 verifying=true dns=false https=false"), 1u);
  verdict = true;
  pass_at(9s);  // Restart: no restart happened before, so it is allowed
  EXPECT_EQ(count("network recovery action=Some(Restart) reason=network-path-changed instance=1"), 1u);
  EXPECT_EQ(generation(), 2u);
  // The restarted core is instance 2 and is verified in the pass that started it.
  EXPECT_EQ(count("data-plane probe instance=2 verifying=true dns=true https=true"), 1u);
  EXPECT_FALSE(monitor->recovery().pending());
}

TEST_F(EngineMonitorTest, ProbeOfACoreReplacedMeanwhileIsDiscarded) {
  start("node-a");
  make_monitor();
  pass_at(0s);
  verdict = false;
  // Replaces the core while its probe is running, so the failing verdict belongs to instance 1
  // when the monitor gets it.
  during_probe = [this] {
    auto guard = shared->lock();
    ASSERT_TRUE((*guard)->start_with_validation(envelope("node-b"), "user", ConfigCheck::skip));
  };
  // The core was recorded at 0 s and its first periodic probe is due ten seconds later.
  pass_at(10s);
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(monitor->recovery().instance(), std::optional<std::uint64_t>(2));
  // The verdict was false, so a count of 0 proves it was thrown away and not charged to the new
  // core.
  EXPECT_EQ(monitor->recovery().probe_failures(), 0u);
  // The new core gets a full interval of its own: 10 s for this pass plus 10 s.
  EXPECT_EQ(monitor->recovery().probe_after(), monitor_t0 + 20s);
  EXPECT_EQ(count("data-plane probe"), 0u);
}

TEST_F(EngineMonitorTest, RepeatedWaitingIsLoggedOnceAndDeploymentErrorsEveryPass) {
  ASSERT_TRUE(engine->set_desired_enabled(true));  // wanted, but there is no cache to start from
  make_monitor(std::make_shared<FailingDeployments>());
  for (int pass = 1; pass <= 3; ++pass) pass_at(std::chrono::seconds(3 * pass));
  EXPECT_EQ(count("component=monitor sing-box automatic recovery waiting: "), 1u);
  EXPECT_EQ(count("component=client-update deployment activation failed: deployment rejected"), 3u);
  // Recovery was tried in each of the three passes; just the repeated waiting message is
  // suppressed.
  EXPECT_EQ(count("phase=verify-cache reason=automatic-recovery"), 3u);
  EXPECT_TRUE((**shared->lock()).recovering());

  // A cache appears: the core starts, its first probe passes and the waiting ends.
  auto value = envelope("node-a");
  ASSERT_TRUE(kv::files::persist_private_json(state("signed-bootstrap.json"), value));
  pass_at(12s);
  ASSERT_TRUE(active());
  pass_at(15s);  // the record takes the new core; its first probe is due 10 s later
  EXPECT_EQ(probes, 0);
  pass_at(25s);
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(count("component=monitor sing-box automatic recovery succeeded"), 1u);
  EXPECT_EQ(count("data-plane probe"), 0u);  // a passing periodic probe is not logged
}

TEST_F(EngineMonitorTest, ShutdownEndsTheMonitorWithoutStartingTheStoppedCoreAgain) {
  start("node-a");
  make_monitor();
  ASSERT_TRUE((**shared->lock()).stop_process());  // the worker's shutdown keeps the proxy wanted
  stopping = true;
  // `pass_at` would insist on a true result, so the clock is set directly. The core is still
  // wanted, and without `stopping` a pass would bring it back.
  now = monitor_t0 + 3s;
  EXPECT_FALSE(monitor->pass());
  EXPECT_FALSE(active());
  EXPECT_EQ(generation(), 1u);
}

TEST(SleepOffset, BootTimeMinusMonotonicNeverNegative) {
  // 10 s 5 ns minus 4 s 7 ns needs a borrow from the seconds: 6,000,000,000 - 2 = 5,999,999,998.
  EXPECT_EQ(platform::sleep_offset::offset_between({10, 5}, {4, 7}), 5'999'999'998u);
  // The reverse difference is negative and is clamped to 0 instead of wrapping around in the
  // unsigned result.
  EXPECT_EQ(platform::sleep_offset::offset_between({4, 7}, {10, 5}), 0u);
  // Seconds times 10^9 doesn't fit into 64 bits here, so the result stops at the maximum.
  EXPECT_EQ(platform::sleep_offset::offset_between({std::numeric_limits<time_t>::max(), 0}, {0, 0}),
            std::numeric_limits<std::uint64_t>::max());
  const auto first = platform::sleep_offset::now();
  // The offset comes from two clocks read one after the other, so a later value may come out
  // slightly smaller; one millisecond is allowed for that.
  EXPECT_GE(platform::sleep_offset::now() + 1'000'000, first);  // it only grows, give or take a read
}

}  // namespace
}  // namespace kv::helper
