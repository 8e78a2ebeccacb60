// When the running proxy needs network recovery and which kind: the engine monitor feeds one
// `Recovery` record every pass with what it saw (core instance, physical path, wake, rejected
// grant) and with the outcome of the actions and probes it ran, and asks it what to do next.
// No I/O, no locks: the record belongs to the monitor thread alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "network/network_path.hpp"

namespace kv::helper {

enum class RecoveryAction { Probe, Reset, Restart };

// "Probe", "Reset", "Restart"; an optional one as Some(Reset), or None.
std::string to_text(RecoveryAction action);
std::string to_text(const std::optional<RecoveryAction>& action);

namespace recovery_reason {
inline constexpr std::string_view periodic = "periodic-health-check";
inline constexpr std::string_view path_changed = "network-path-changed";
inline constexpr std::string_view wake = "system-wake";
inline constexpr std::string_view rejected = "authentication-rejected";
inline constexpr std::string_view probe_failed = "data-plane-probe-failed";
}  // namespace recovery_reason

class Recovery {
 public:
  using Clock = std::chrono::steady_clock;
  using Instant = Clock::time_point;
  enum class Verifying { none, after_reset, after_restart };

  explicit Recovery(Instant now);

  // Takes in what the monitor observed; true when a recovery action is due now.
  bool observe(std::optional<std::uint64_t> instance, PathState path, bool wake, bool authentication_rejected,
               Instant now);
  std::optional<RecoveryAction> next_action(bool due, Instant now) const;
  bool probe_due(Instant now) const;

  void recovery_applied(std::uint64_t before, std::uint64_t after, Instant now);
  void restart_seen(std::uint64_t generation, Instant now);
  void recovery_failed(std::optional<std::uint64_t> instance, Instant now);
  void probe_succeeded(Instant now);
  void probe_failed(Instant now);

  // Whether a restart may run now: none yet, or the last one at least 60 whole seconds ago.
  bool restart_allowed(Instant now) const;

  std::optional<std::uint64_t> instance() const { return instance_; }
  const PathState& path() const { return path_; }
  std::string_view reason() const { return reason_; }
  bool pending() const { return pending_; }
  bool escalate() const { return escalate_; }
  Verifying verifying() const { return verifying_; }
  std::uint32_t restart_failures() const { return restart_failures_; }
  std::uint32_t probe_failures() const { return probe_failures_; }
  std::optional<Instant> last_restart() const { return last_restart_; }
  Instant not_before() const { return not_before_; }
  Instant probe_after() const { return probe_after_; }

  // min(10 s * 2^min(n, 5), 300 s).
  static std::chrono::seconds backoff(std::uint32_t failures);

 private:
  void raise(std::string_view reason, Instant now);

  std::optional<std::uint64_t> instance_;
  PathState path_;
  Instant changed_at_;
  Instant not_before_;
  Instant probe_after_;
  std::optional<Instant> last_restart_;
  std::string_view reason_ = recovery_reason::periodic;
  std::uint32_t restart_failures_ = 0;
  std::uint32_t probe_failures_ = 0;
  bool pending_ = false;
  bool escalate_ = false;
  Verifying verifying_ = Verifying::none;
};

}  // namespace kv::helper
