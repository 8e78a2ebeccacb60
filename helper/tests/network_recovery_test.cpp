// Recovery decisions on an injected clock: the courses a running proxy goes through.
#include "network/network_recovery.hpp"

#include <gtest/gtest.h>

namespace kv::helper {
namespace {

using namespace std::chrono_literals;
using Instant = Recovery::Instant;

// Starting an hour in leaves room for earlier instants such as t0 - 1s.
const Instant t0{std::chrono::hours(1)};
const PathState wifi = PathState::online({"IPv4:en0:10.0.0.2"});
// Differs from wifi in interface and address, so moving between the two counts as a path change.
const PathState cable = PathState::online({"IPv4:en1:10.0.1.2"});

// A record that belongs to core 1 on wifi since t0.
Recovery running() {
  Recovery r(t0 - 1s);
  // The two flags after the path are wake and rejection, followed by the current time. The result
  // says whether a recovery is due now; first sight of a core only adopts it, so it is false.
  EXPECT_FALSE(r.observe(1, wifi, false, false, t0));
  return r;
}

TEST(Recovery, NoCoreOnEitherSideKeepsEverything) {
  Recovery r(t0);
  // Wake and rejection are both set, yet without a core they leave no pending recovery, and the
  // path is not stored either.
  EXPECT_FALSE(r.observe(std::nullopt, wifi, true, true, t0 + 5s));
  EXPECT_EQ(r.path(), PathState::unknown());
  EXPECT_FALSE(r.pending());
  EXPECT_EQ(r.next_action(false, t0 + 60s), std::nullopt);
}

TEST(Recovery, NewInstanceStoresThePathAndProbesTenSecondsLater) {
  Recovery r = running();
  EXPECT_EQ(r.path(), wifi);
  EXPECT_FALSE(r.pending());
  EXPECT_FALSE(r.observe(1, PathState::unknown(), false, false, t0 + 3s));
  EXPECT_EQ(r.path(), wifi);  // Unknown never counts as a change
  EXPECT_EQ(r.next_action(false, t0 + 9s), std::nullopt);
  EXPECT_FALSE(r.probe_due(t0 + 9s));
  EXPECT_EQ(r.next_action(false, t0 + 10s), RecoveryAction::Probe);
  EXPECT_TRUE(r.probe_due(t0 + 10s));
}

TEST(Recovery, PathChangeIsDueAfterTheThreeSecondDebounce) {
  Recovery r = running();
  // This is later than the first periodic probe at t0 + 10s, so the absence of an action below can
  // only come from the pending recovery.
  const Instant t = t0 + 20s;
  EXPECT_FALSE(r.observe(1, cable, false, false, t));
  EXPECT_EQ(r.reason(), recovery_reason::path_changed);
  EXPECT_TRUE(r.pending());
  EXPECT_FALSE(r.observe(1, cable, false, false, t + 2900ms));
  EXPECT_EQ(r.next_action(false, t + 2900ms), std::nullopt);  // pending: no periodic probe either
  EXPECT_TRUE(r.observe(1, cable, false, false, t + 3s));
  // The first argument passes on what observe returned: true asks for the recovery itself, false
  // leaves room for a periodic probe.
  EXPECT_EQ(r.next_action(true, t + 3s), RecoveryAction::Reset);
}

TEST(Recovery, WakeReplacesARejectionButARejectionReplacesNothing) {
  Recovery r = running();
  // On its own this rejection would be due at t0 + 4s; the wake one second later moves that to t0
  // + 5s.
  r.observe(1, wifi, false, true, t0 + 1s);
  EXPECT_EQ(r.reason(), recovery_reason::rejected);
  r.observe(1, wifi, true, true, t0 + 2s);
  EXPECT_EQ(r.reason(), recovery_reason::wake);
  EXPECT_FALSE(r.observe(1, wifi, false, true, t0 + 4s));  // debounce restarted at t0 + 2 s
  EXPECT_TRUE(r.observe(1, wifi, false, true, t0 + 5s));

  Recovery s = running();
  s.observe(1, cable, false, false, t0 + 1s);
  s.observe(1, cable, false, true, t0 + 2s);
  EXPECT_EQ(s.reason(), recovery_reason::path_changed);
  EXPECT_TRUE(s.observe(1, cable, false, true, t0 + 4s));  // debounce base unchanged
}

TEST(Recovery, OfflineWaitsWhateverElseIsSet) {
  Recovery r = running();
  EXPECT_FALSE(r.observe(1, PathState::offline(), true, true, t0 + 1s));
  EXPECT_TRUE(r.pending());
  EXPECT_FALSE(r.observe(1, PathState::offline(), false, false, t0 + 100s));
  // Even a caller that claims a recovery is due gets no action while the path is offline.
  EXPECT_EQ(r.next_action(true, t0 + 100s), std::nullopt);
  EXPECT_FALSE(r.probe_due(t0 + 100s));
  // The path coming back raises a change.
  r.observe(1, wifi, false, false, t0 + 101s);
  EXPECT_EQ(r.reason(), recovery_reason::path_changed);
  EXPECT_TRUE(r.observe(1, wifi, false, false, t0 + 104s));
}

TEST(Recovery, TwoFailedPeriodicProbesInARowRaiseARecovery) {
  Recovery r = running();
  // One failure only shortens the wait, with a retry after 5 s. The second starts the usual 3 s
  // debounce, so recovery is due at t0 + 18s.
  r.probe_failed(t0 + 10s);
  EXPECT_FALSE(r.pending());
  EXPECT_EQ(r.probe_after(), t0 + 15s);
  r.probe_failed(t0 + 15s);
  EXPECT_TRUE(r.pending());
  EXPECT_EQ(r.reason(), recovery_reason::probe_failed);
  EXPECT_TRUE(r.observe(1, wifi, false, false, t0 + 18s));
}

TEST(Recovery, GoodResetVerificationReturnsToPeriodicChecks) {
  Recovery r = running();
  r.observe(1, cable, false, false, t0 + 1s);
  ASSERT_TRUE(r.observe(1, cable, false, false, t0 + 4s));
  // The arguments are the generation before and after the action. Equal values mean a reset to
  // verify, different values a restart.
  r.recovery_applied(1, 1, t0 + 4s);
  EXPECT_EQ(r.verifying(), Recovery::Verifying::after_reset);
  EXPECT_TRUE(r.probe_due(t0 + 4s));  // the same pass verifies it
  EXPECT_EQ(r.next_action(false, t0 + 4s), RecoveryAction::Probe);
  r.probe_succeeded(t0 + 5s);
  EXPECT_FALSE(r.pending());
  EXPECT_EQ(r.reason(), recovery_reason::periodic);
  // A success schedules the next probe 30 s later, counted from t0 + 5s.
  EXPECT_EQ(r.probe_after(), t0 + 35s);
}

TEST(Recovery, FailedResetEscalatesToARestartAfterTheCooldown) {
  Recovery r = running();
  // A restart 30 s before the failed reset verification.
  r.observe(1, cable, false, false, t0 + 1s);
  ASSERT_TRUE(r.observe(1, cable, false, false, t0 + 4s));
  r.recovery_applied(1, 2, t0 + 4s);
  EXPECT_EQ(r.verifying(), Recovery::Verifying::after_restart);
  EXPECT_EQ(r.last_restart(), t0 + 4s);
  r.probe_succeeded(t0 + 5s);
  // Generation 2 was already adopted by recovery_applied, so this is a path change on a known
  // core. Treated as a new instance, it would lose the restart time that the cooldown depends on.
  r.observe(2, wifi, false, false, t0 + 30s);
  ASSERT_TRUE(r.observe(2, wifi, false, false, t0 + 34s));
  r.recovery_applied(2, 2, t0 + 34s);
  // A single failed verification is enough to escalate, unlike periodic probes, which need two
  // failures in a row.
  r.probe_failed(t0 + 34s);
  EXPECT_TRUE(r.escalate());
  EXPECT_FALSE(r.observe(2, wifi, false, false, t0 + 63s));  // 59 whole seconds since the restart
  EXPECT_FALSE(r.restart_allowed(t0 + 63s));
  EXPECT_TRUE(r.observe(2, wifi, false, false, t0 + 64s));
  EXPECT_EQ(r.next_action(true, t0 + 64s), RecoveryAction::Restart);
}

TEST(Recovery, FailedRestartVerificationsBackOffUpToFiveMinutes) {
  Recovery r = running();
  r.observe(1, cable, false, false, t0);
  Instant now = t0 + 3s;
  std::uint64_t generation = 1;
  // The wait doubles from 20 s with each failed restart; the fifth would be 320 s and is capped at
  // 300 s.
  for (auto expected : {20s, 40s, 80s, 160s, 300s, 300s}) {
    r.recovery_applied(generation, generation + 1, now);
    ++generation;
    r.probe_failed(now);
    EXPECT_EQ(r.not_before() - now, expected);
    EXPECT_TRUE(r.escalate());
    // Adding 60 s to the back-off also clears the cooldown since the restart made at the old value
    // of now.
    now += expected + 60s;
    EXPECT_TRUE(r.observe(generation, cable, false, false, now));
  }
}

TEST(Recovery, FailedActionBacksOffAndKeepsItsKind) {
  Recovery r = running();
  r.observe(1, cable, false, false, t0);
  ASSERT_TRUE(r.observe(1, cable, false, false, t0 + 3s));
  // The failure at t0 + 3s sets a 20 s back-off, so the retry is due at t0 + 23s. It stays a
  // Reset, because an action that could not be carried out does not escalate.
  r.recovery_failed(1, t0 + 3s);
  EXPECT_FALSE(r.observe(1, cable, false, false, t0 + 22s));
  EXPECT_TRUE(r.observe(1, cable, false, false, t0 + 23s));
  EXPECT_EQ(r.next_action(true, t0 + 23s), RecoveryAction::Reset);
  // A failed restart whose generation moved on is verified as a restart.
  r.restart_seen(2, t0 + 23s);
  EXPECT_EQ(r.instance(), std::optional<std::uint64_t>(2));
  EXPECT_EQ(r.verifying(), Recovery::Verifying::after_restart);
}

TEST(Recovery, NewInstanceClearsEverythingAndDefersTheProbe) {
  Recovery r = running();
  r.observe(1, cable, false, false, t0);
  // Going from 1 to 3 still counts as a restart; the generation need not rise by exactly one.
  r.recovery_applied(1, 3, t0 + 3s);
  r.probe_failed(t0 + 3s);
  ASSERT_TRUE(r.escalate());
  // Generation 7 is not the adopted 3, so this is a new core: the escalation and back-off of the
  // old one must not carry over, and its first probe is 10 s away.
  EXPECT_FALSE(r.observe(7, cable, false, false, t0 + 10s));
  EXPECT_FALSE(r.pending());
  EXPECT_FALSE(r.escalate());
  EXPECT_EQ(r.restart_failures(), 0u);
  EXPECT_EQ(r.last_restart(), std::nullopt);
  EXPECT_EQ(r.verifying(), Recovery::Verifying::none);
  EXPECT_EQ(r.probe_after(), t0 + 20s);
  // The core disappearing idles the record.
  EXPECT_FALSE(r.observe(std::nullopt, cable, false, false, t0 + 11s));
  EXPECT_EQ(r.instance(), std::nullopt);
  // The probe set for t0 + 20s is long past, but with no core there is nothing to probe.
  EXPECT_EQ(r.next_action(false, t0 + 60s), std::nullopt);
}

TEST(Recovery, ActionTexts) {
  EXPECT_EQ(to_text(std::optional(RecoveryAction::Reset)), "Some(Reset)");
  EXPECT_EQ(to_text(std::optional(RecoveryAction::Restart)), "Some(Restart)");
  EXPECT_EQ(to_text(std::optional<RecoveryAction>()), "None");
}

}  // namespace
}  // namespace kv::helper
