// Network recovery and probe construction of the Engine against the stand-in core: a soft reset
// through the controller, the fall-through to the signed caches, and what stays when nothing
// usable is there.
#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "kv/files.hpp"
#include "kv/time.hpp"

namespace kv::helper {
namespace {

using namespace kv::testing;

class EngineRecoveryTest : public EngineTest {
 protected:
  void SetUp() override {
    // Has to run first, since it clears the variables that are set below.
    EngineTest::SetUp();
    ::setenv("FAKE_SING_BOX_REQUEST_LOG", requests.c_str(), 1);
    ::setenv("FAKE_SING_BOX_CUES", cues.c_str(), 1);
    // With no cues the core gives its normal answers. Tests write cues while the core is running,
    // and they apply to the requests that follow.
    kv::testing::write_file(cues, "");
  }
  // An `exp` of 0 stands for the fixture's expiry, an hour ahead.
  void start(const std::string& node, std::uint64_t exp = 0) {
    auto started = engine->start_with_validation(envelope(node, exp), "test-start", ConfigCheck::skip);
    ASSERT_TRUE(started) << started.error().message;
  }
  // Puts a grant where recovery looks for a newer one before it turns to the signed cache.
  void stage(const kv::json::Json& value) {
    ASSERT_TRUE(kv::files::persist_private_json(state("pending-bootstrap.json"), value));
  }
  std::size_t resets() {
    // A log file that doesn't exist yet counts as no requests.
    const std::string all = kv::testing::exists_no_follow(requests) ? read_file(requests) : "";
    std::size_t n = 0;
    for (auto at = all.find("DELETE /connections"); at != std::string::npos; at = all.find("DELETE", at + 1)) ++n;
    return n;
  }

  std::string requests = dir / "requests";
  std::string cues = dir / "cues";
};

TEST_F(EngineRecoveryTest, NothingIsDoneWhileNotWantedOrWithoutACore) {
  // No core has been started at this point; there is nothing to recover, and that counts as
  // success.
  EXPECT_TRUE(engine->recover_network({.restart_requested = false, .restart_allowed = true}));
  start("node-a");
  ASSERT_TRUE(engine->set_desired_enabled(false));
  // Now a core has been started but the proxy is no longer wanted, which outweighs even an
  // explicit restart request.
  EXPECT_TRUE(engine->recover_network({.restart_requested = true, .restart_allowed = true}));
  EXPECT_EQ(resets(), 0u);
  EXPECT_EQ(engine->generation(), 1u);
}

TEST_F(EngineRecoveryTest, AcceptedResetKeepsTheCoreAndUpdatesTheDnsLease) {
  start("node-a");
  // The start already logged captures, so the test compares with this count: one more means the
  // lease was written again after the reset.
  const std::size_t captures = count("system DNS captured by temporary service");
  auto recovered = engine->recover_network({.restart_requested = false, .restart_allowed = true});
  ASSERT_TRUE(recovered) << recovered.error().message;
  EXPECT_EQ(resets(), 1u);
  // A restart was allowed, but the accepted reset made it unnecessary.
  EXPECT_EQ(engine->generation(), 1u);
  EXPECT_EQ(count("system DNS captured by temporary service"), captures + 1);
  EXPECT_EQ(count("component=network network recovery reset outbound sessions; awaiting data-plane verification"), 1u);
  expect_running("node-a", expiry);
}

TEST_F(EngineRecoveryTest, RejectedResetFallsThroughToTheCacheRules) {
  start("node-a");
  for (const char* status : {"401 Unauthorized", "204"}) {  // "204" alone lacks the space after the code
    kv::testing::write_file(cues, std::string("DELETE/connections status ") + status + "\n");
    // With restarts forbidden, the refused reset ends in the cooldown error and the core stays up,
    // so the next status can be tried on the same core.
    auto cooling = engine->recover_network({.restart_requested = false, .restart_allowed = false});
    ASSERT_FALSE(cooling);
    EXPECT_EQ(cooling.error().message, "network recovery restart cooldown; current TUN preserved");
  }
  // One entry for each of the two statuses: both answers count as a refusal.
  EXPECT_EQ(count("component=network soft recovery failed; checking signed restart cache: local core rejected "
                  "network recovery"),
            2u);
  EXPECT_EQ(engine->generation(), 1u);
  // Allowed to restart: the signed cache (same grant, not rejected) starts in a new core.
  auto restarted = engine->recover_network({.restart_requested = false, .restart_allowed = true});
  ASSERT_TRUE(restarted) << restarted.error().message;
  // The last cue is still in the file, so this reset was refused as well. That is why a new core
  // starts although no restart was requested.
  EXPECT_EQ(engine->generation(), 2u);
  EXPECT_EQ(count("network recovery restarted core with a verified signed cache; awaiting data-plane verification"),
            1u);
  EXPECT_EQ(count("phase=core-spawn reason=network-recovery"), 1u);
  expect_running("node-a", expiry);
}

// A controller that takes the reset but never answers fails it with the system's read time-out.
TEST_F(EngineRecoveryTest, SilentControllerFailsTheResetWithTheSystemsReadTimeout) {
  start("node-a");
  kv::testing::write_file(cues, "DELETE/connections slow 2000\n");
  auto cooling = engine->recover_network({.restart_requested = false, .restart_allowed = false});
  ASSERT_FALSE(cooling);
  // Error 11 is what Linux reports when a socket read runs into its receive time-out. It shows
  // that the Engine gave up waiting and didn't get a refusal.
  EXPECT_EQ(count("component=network soft recovery failed; checking signed restart cache: Resource temporarily "
                  "unavailable (os error 11)"),
            1u);
}

TEST_F(EngineRecoveryTest, ExpiringLiveGrantSkipsTheResetAndRestartsFromTheStagedFileFirst) {
  // Twenty seconds are enough to start a core, but too few for recovery to keep relying on this
  // grant.
  start("node-a", kv::unix_time() + 20);
  const auto staged = envelope("node-b");
  stage(staged);
  auto recovered = engine->recover_network({.restart_requested = false, .restart_allowed = true});
  ASSERT_TRUE(recovered) << recovered.error().message;
  // Resetting connections under a grant about to expire would gain nothing, so no request is sent,
  // and the restart happens without being asked for.
  EXPECT_EQ(resets(), 0u);
  expect_running("node-b", expiry);
  // After a successful start the staged grant takes the place of the signed cache and its pending
  // file is gone, so it isn't picked up a second time.
  EXPECT_EQ(kv::json::parse(read_file(state("signed-bootstrap.json"))), staged);
  EXPECT_FALSE(exists_no_follow(state("pending-bootstrap.json")));
}

TEST_F(EngineRecoveryTest, AfterARejectionTheSameGrantIsNotUsedButAnotherIs) {
  ::setenv("FAKE_SING_BOX_RUN_STDOUT", "ERROR outbound/hysteria2: authentication failed, status code: 401\n", 1);
  start("node-a");
  // The core's output reaches the log on another thread; without this wait the flag below could be
  // read too early.
  ASSERT_TRUE(log_eventually_contains("authentication failed, status code: 401"));
  ASSERT_TRUE(engine->authentication_rejected());
  // The signed cache holds the very grant the server refused, so a restart from it would fail the
  // same way. Nothing else is staged, and the running core is kept.
  auto waiting = engine->recover_network({.restart_requested = false, .restart_allowed = true});
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().message, "network recovery waiting for a usable signed grant; current TUN preserved");
  EXPECT_EQ(resets(), 0u);
  EXPECT_EQ(engine->generation(), 1u);
  expect_running("node-a", expiry);

  // Node and policy stay the same; an expiry 60 seconds later is enough to count as a different
  // grant.
  const auto renewed = envelope("node-a", expiry + 60);  // another grant for the same node
  stage(renewed);
  auto recovered = engine->recover_network({.restart_requested = false, .restart_allowed = true});
  ASSERT_TRUE(recovered) << recovered.error().message;
  expect_running("node-a", expiry + 60);
  EXPECT_EQ(kv::json::parse(read_file(state("signed-bootstrap.json"))), renewed);
}

TEST_F(EngineRecoveryTest, NoUsableCandidateLeavesEverythingAsItWas) {
  start("node-a", kv::unix_time() + 20);
  // Both candidates are too close to expiry: 20 seconds for the live and cached grant, 25 for the
  // staged one.
  stage(envelope("node-b", kv::unix_time() + 25));
  const std::string signed_before = read_file(state("signed-bootstrap.json"));
  auto waiting = engine->recover_network({.restart_requested = true, .restart_allowed = true});
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().message, "network recovery waiting for a usable signed grant; current TUN preserved");
  EXPECT_EQ(engine->generation(), 1u);
  EXPECT_TRUE(lease_installed());
  // A failed attempt must not consume or promote anything: the cache keeps its bytes and the
  // staged file stays for a later try.
  EXPECT_EQ(read_file(state("signed-bootstrap.json")), signed_before);
  EXPECT_TRUE(exists_no_follow(state("pending-bootstrap.json")));
}

TEST_F(EngineRecoveryTest, ProbeIsBuiltOnlyForTheActualManagedOutbound) {
  auto missing = engine->health_probe();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "managed outbound is missing");
  start("node-a");
  auto probe = engine->health_probe();
  ASSERT_TRUE(probe) << probe.error().message;
  // The probe carries the generation of the core it was built for, so a caller can recognise a
  // result that belongs to a replaced core.
  EXPECT_EQ(probe->instance(), engine->generation());
  EXPECT_EQ(probe->managed_tag(), "company-proxy");
  // The stand-in core answers the probe through its controller.
  auto result = probe->check({{"one.invalid", "https://one.invalid/generate_204"}});
  EXPECT_TRUE(result.dns && result.https) << result.detail;

  // Changes the outbound's type in the runtime config but keeps its tag. The core itself isn't
  // touched, so the refusal shows that the probe is built from this file, and that a matching tag
  // alone isn't enough: a direct outbound would answer without the proxy.
  auto running = kv::json::parse(read_file(runtime("sing-box.json")));
  for (auto& outbound : (*running)["outbounds"])
    if (outbound["tag"] == "company-proxy") outbound["type"] = "direct";
  kv::testing::write_file(runtime("sing-box.json"), running->dump());
  auto direct = engine->health_probe();
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message, "health probe requires the actual managed proxy outbound");
}

}  // namespace
}  // namespace kv::helper
