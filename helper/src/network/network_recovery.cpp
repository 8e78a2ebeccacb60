/*
 * Keeps the timing and escalation state that turns observations into recovery steps. `observe`
 * takes in a pass and says whether a recovery is due, and `next_action` turns that answer into a
 * step. The caller reports the outcome through `recovery_applied`, `restart_seen` or
 * `recovery_failed`; a later probe then either clears the pending recovery or escalates from a
 * reset to a restart.
 */
#include "network/network_recovery.hpp"

#include <algorithm>
#include <limits>

#include "kv/saturating.hpp"

namespace kv::helper {
namespace {

using namespace std::chrono_literals;

// Whole seconds from `since` to `now`; zero when `since` lies after now.
std::int64_t whole_seconds(Recovery::Instant since, Recovery::Instant now) {
  if (since >= now) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
}

// Holds at the maximum because a wrap to zero would shrink the backoff to its 10 s start.
std::uint32_t saturating_increment(std::uint32_t value) {
  return value == std::numeric_limits<std::uint32_t>::max() ? value : value + 1;
}

}  // namespace

std::string to_text(RecoveryAction action) {
  switch (action) {
    case RecoveryAction::Probe:
      return "Probe";
    case RecoveryAction::Reset:
      return "Reset";
    case RecoveryAction::Restart:
      return "Restart";
  }
  return "Probe";
}

std::string to_text(const std::optional<RecoveryAction>& action) {
  return action ? "Some(" + to_text(*action) + ")" : std::string("None");
}

Recovery::Recovery(Instant now) : changed_at_(now), not_before_(now), probe_after_(now + 10s) {}

std::chrono::seconds Recovery::backoff(std::uint32_t failures) {
  return kv::doubled_up_to(std::chrono::seconds(10), failures, std::chrono::seconds(300));
}

// Restarts the settling time and drops both a running backoff and an unfinished verification. Only
// a view of `reason` is kept, so pass a string with static storage.
void Recovery::raise(std::string_view reason, Instant now) {
  pending_ = true;
  reason_ = reason;
  changed_at_ = now;
  not_before_ = now;
  verifying_ = Verifying::none;
}

bool Recovery::observe(std::optional<std::uint64_t> instance, PathState path, bool wake, bool authentication_rejected,
                       Instant now) {
  // An instance that appears, vanishes or changes number replaces the whole record, including the
  // failure counts and the last restart.
  if (!(instance && instance_ && *instance == *instance_)) {
    if (!instance && !instance_) return false;
    *this = Recovery(now);
    instance_ = instance;
    path_ = std::move(path);
    if (!instance) return false;
  } else if (path.kind != PathState::Kind::Unknown && path != path_) {
    path_ = std::move(path);
    raise(recovery_reason::path_changed, now);
    restart_failures_ = 0;
    escalate_ = false;
  }
  // A rejection counts only while nothing is pending, so one repeated on every pass cannot keep
  // pushing the settling time ahead.
  if (wake) {
    raise(recovery_reason::wake, now);
  } else if (authentication_rejected && !pending_) {
    raise(recovery_reason::rejected, now);
  }
  if (path_.kind == PathState::Kind::Offline) {
    pending_ = true;
    return false;
  }
  // Whole seconds are truncated, so a change 2.9 s ago counts as 2 and still waits. An escalated
  // recovery also needs the restart gap.
  return pending_ && verifying_ == Verifying::none && whole_seconds(changed_at_, now) >= 3 && now >= not_before_ &&
         (!escalate_ || restart_allowed(now));
}

bool Recovery::restart_allowed(Instant now) const { return !last_restart_ || whole_seconds(*last_restart_, now) >= 60; }

std::optional<RecoveryAction> Recovery::next_action(bool due, Instant now) const {
  if (!instance_ || path_.kind == PathState::Kind::Offline) return std::nullopt;
  if (due) return escalate_ ? RecoveryAction::Restart : RecoveryAction::Reset;
  if (verifying_ != Verifying::none) return RecoveryAction::Probe;
  if (pending_) return std::nullopt;
  if (now >= probe_after_) return RecoveryAction::Probe;
  return std::nullopt;
}

// True exactly when `next_action(false, now)` gives Probe; the two conditions must change
// together.
bool Recovery::probe_due(Instant now) const {
  return instance_ && path_.kind != PathState::Kind::Offline &&
         (verifying_ != Verifying::none || (!pending_ && now >= probe_after_));
}

// Storing `after` keeps the next `observe` from taking the new number for a foreign instance and
// clearing the record. Equal numbers mean a reset in place.
void Recovery::recovery_applied(std::uint64_t before, std::uint64_t after, Instant now) {
  instance_ = after;
  pending_ = true;
  if (after == before) {
    verifying_ = Verifying::after_reset;
  } else {
    last_restart_ = now;
    verifying_ = Verifying::after_restart;
  }
}

void Recovery::restart_seen(std::uint64_t generation, Instant now) {
  instance_ = generation;
  pending_ = true;
  last_restart_ = now;
  verifying_ = Verifying::after_restart;
}

void Recovery::recovery_failed(std::optional<std::uint64_t> instance, Instant now) {
  instance_ = instance;
  pending_ = true;
  verifying_ = Verifying::none;
  restart_failures_ = saturating_increment(restart_failures_);
  // The count is raised first, so successive failures wait 20, 40, 80, 160 and then 300 s.
  not_before_ = now + backoff(restart_failures_);
}

void Recovery::probe_succeeded(Instant now) {
  restart_failures_ = 0;
  probe_failures_ = 0;
  pending_ = false;
  escalate_ = false;
  verifying_ = Verifying::none;
  probe_after_ = now + 30s;
  reason_ = recovery_reason::periodic;
}

void Recovery::probe_failed(Instant now) {
  switch (verifying_) {
    case Verifying::after_reset:
      escalate_ = true;
      verifying_ = Verifying::none;
      not_before_ = now;
      return;
    case Verifying::after_restart:
      pending_ = true;
      escalate_ = true;
      verifying_ = Verifying::none;
      restart_failures_ = saturating_increment(restart_failures_);
      not_before_ = now + backoff(restart_failures_);
      return;
    case Verifying::none:
      probe_failures_ = saturating_increment(probe_failures_);
      probe_after_ = now + 5s;
      // The first failure is retried after 5 s; a second one without a success between them raises
      // a recovery, and periodic probes stop while it is pending.
      if (probe_failures_ >= 2) raise(recovery_reason::probe_failed, now);
      return;
  }
}

}  // namespace kv::helper
