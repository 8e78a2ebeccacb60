/*
 * Drives the engine through repeated passes, split so that slow work happens outside the engine
 * lock. A pass first samples the sleep offset and network path, then under the lock runs the
 * hooks, feeds those observations to the recovery record, and carries out recovery or upkeep. When
 * a probe is due it is prepared under the lock but run after release; `verify` then locks again to
 * record the verdict. A false result from either half ends the thread's loop.
 */
#include "worker/engine_monitor.hpp"

#include <thread>

#include "base/shutdown.hpp"
#include "base/threads.hpp"
#include "kv/files.hpp"
#include "platform/dynamic_store.hpp"
#include "platform/network_interfaces.hpp"
#include "platform/sleep_offset.hpp"

namespace kv::helper {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t wake_threshold_ns = 1'000'000'000;

// Fills in only the empty members, so a test can replace one and keep the rest. Afterwards no
// member is empty and the monitor can call them unchecked.
MonitorEnvironment with_defaults(MonitorEnvironment environment) {
  if (!environment.now) environment.now = [] { return std::chrono::steady_clock::now(); };
  if (!environment.sleep_offset) environment.sleep_offset = platform::sleep_offset::now;
  if (!environment.sleep) environment.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  if (!environment.path) {
    std::shared_ptr<platform::dynamic_store::Store> store =
        platform::dynamic_store::linux_store({.system_state = platform::network_interfaces::read_state});
    // The closure shares ownership of the store, so one store serves every snapshot and lives as
    // long as the environment.
    environment.path = [store] { return network_path::path(*store); };
  }
  if (!environment.check) environment.check = [](const Probe& probe) { return probe.check(); };
  if (!environment.stopping) environment.stopping = [] { return SHUTDOWN_REQUESTED.load(); };
  return environment;
}

// A path that cannot be read becomes the unknown state instead of an error, so the pass still goes
// on.
PathState snapshot(const MonitorEnvironment& environment) {
  auto path = environment.path();
  return path ? std::move(*path) : PathState::unknown();
}

// The generation counts as an instance only while the core is both running and wanted: active at
// generation 7 gives 7, but nothing once it is no longer desired.
std::optional<std::uint64_t> instance_of(const Engine& engine, const EngineStatus& status) {
  if (status.active && engine.desired_enabled()) return engine.generation();
  return std::nullopt;
}

std::string flag(bool value) { return value ? "true" : "false"; }

}  // namespace

// The initializers depend on the member order: the defaults must be filled in before the clock and
// sleep offset are read. Taking the offset here keeps sleep from before construction from counting
// as a wake.
EngineMonitor::EngineMonitor(std::shared_ptr<SharedEngine> engine, std::shared_ptr<WorkerHooks> hooks,
                             MonitorEnvironment environment)
    : engine_(std::move(engine)),
      hooks_(std::move(hooks)),
      environment_(with_defaults(std::move(environment))),
      recovery_(environment_.now()),
      previous_offset_(environment_.sleep_offset()) {}

bool EngineMonitor::sleep_and_pass() {
  environment_.sleep(3s);
  return pass();
}

// Logs a message only when it differs from the last one, so a lasting failure does not repeat
// every pass: errors A, A, B, A give three lines.
void EngineMonitor::note_waiting(Engine& engine, const kv::Error& error) {
  if (waiting_ == error.message) return;
  engine.logger().event("monitor", "sing-box automatic recovery waiting: " + error.message);
  waiting_ = error.message;
}

// Carries out a Reset or Restart; an error means the pass goes on to the waiting line.
std::optional<kv::Error> EngineMonitor::recover(Engine& engine, RecoveryAction action, const PathState& path,
                                                Recovery::Instant now) {
  const std::uint64_t before = engine.generation();
  engine.logger().event("network", "network recovery action=" + to_text(std::optional(action)) +
                                       " reason=" + std::string(recovery_.reason()) +
                                       " instance=" + std::to_string(before) + " path=" + to_text(path));
  auto recovered = engine.recover_network(
      {.restart_requested = action == RecoveryAction::Restart, .restart_allowed = recovery_.restart_allowed(now)});
  // Success needs more than an accepted call: the core must also be active afterwards. The engine
  // then stays marked as recovering, since nothing has been verified yet.
  if (recovered) {
    auto after = engine.status();
    if (!after) return after.error();
    if (after->active) {
      recovery_.recovery_applied(before, engine.generation(), now);
      engine.set_recovering(true);
      return std::nullopt;
    }
  }
  // A failed attempt may still have replaced the core, which shows as a changed generation, so
  // that is recorded before the failure.
  if (engine.generation() != before) recovery_.restart_seen(engine.generation(), now);
  auto after = engine.status();
  if (!after) return after.error();
  recovery_.recovery_failed(after->active ? std::optional(engine.generation()) : std::nullopt, now);
  engine.set_recovering(recovery_.pending());
  if (!recovered) return recovered.error();
  return std::nullopt;
}

// Keeps a wanted core running with its DNS capture in place.
std::optional<kv::Error> EngineMonitor::upkeep(Engine& engine, bool active) {
  if (active) {
    if (engine.dns_lease_intact()) return std::nullopt;
    // The settings are installed again from the configuration file in the runtime directory; a
    // failed read is returned and retried on a later pass.
    auto running =
        kv::files::read_file(engine.config().runtimeDirectory + "/" + std::string(runtime_configuration_file));
    if (!running) return running.error();
    if (auto installed = engine.install_network_settings(*running); !installed) return installed.error();
    return std::nullopt;
  }
  if (!engine.desired_enabled()) return std::nullopt;
  if (auto started = engine.start_cached("automatic-recovery"); !started) return started.error();
  return std::nullopt;
}

bool EngineMonitor::pass() {
  const std::uint64_t offset = environment_.sleep_offset();
  // The first comparison guards the unsigned subtraction, which would wrap to a huge value if the
  // offset went down. Growth of exactly 1'000'000'000 ns is not a wake; one more is.
  const bool wake = offset > previous_offset_ && offset - previous_offset_ > wake_threshold_ns;
  const PathState path = snapshot(environment_);
  // Declared outside the locked block so that the probe outlives the guard and runs after the lock
  // is released.
  std::optional<Kept> kept;
  {
    auto guard = engine_->lock();
    // Shutdown is checked after the lock is obtained, because it may have been requested during
    // the wait.
    if (!guard || environment_.stopping()) return false;
    Engine& engine = **guard;
    // `runtime_started` runs only if `apply_ready` succeeded. A failure of either is logged and
    // does not stop the pass.
    auto applied = hooks_->apply_ready(engine, false);
    if (applied) applied = hooks_->runtime_started(engine);
    if (!applied) engine.logger().event("client-update", "deployment activation failed: " + applied.error().message);

    // Holds the first error of the pass; once set, the remaining upkeep and probe steps are
    // skipped.
    std::optional<kv::Error> waiting;
    const auto now = environment_.now();
    auto status = engine.status();
    if (!status) {
      waiting = status.error();
    } else {
      hooks_->ready(engine);
      const bool due =
          recovery_.observe(instance_of(engine, *status), path, wake, engine.authentication_rejected(), now);
      engine.set_recovering(recovery_.pending());
      auto action = recovery_.next_action(due, now);
      if (action == RecoveryAction::Reset || action == RecoveryAction::Restart)
        waiting = recover(engine, *action, path, now);
      if (!waiting) waiting = upkeep(engine, status->active);
      if (!waiting && recovery_.probe_due(now)) {
        auto probe = engine.health_probe();
        if (probe) {
          kept.emplace(Kept{std::move(*probe), path});
        } else {
          // A probe that cannot be prepared counts as a failed one.
          recovery_.probe_failed(now);
          engine.set_recovering(recovery_.pending());
          waiting = probe.error();
        }
      }
    }
    if (waiting) note_waiting(engine, *waiting);
  }
  if (kept && !verify(*kept)) return false;
  // Stores the offset read at the start of the pass, so sleep during the pass or its probe still
  // shows up in the next comparison.
  previous_offset_ = offset;
  return true;
}

// Runs the kept probe without any lock and applies its verdict only to the core and path it was
// measured on.
bool EngineMonitor::verify(const Kept& kept) {
  const ProbeResult result = environment_.check(kept.probe);
  const PathState second = snapshot(environment_);
  auto guard = engine_->lock();
  if (!guard || environment_.stopping()) return false;
  Engine& engine = **guard;
  const auto now = environment_.now();
  auto status = engine.status();
  if (!status) {
    recovery_.observe(std::nullopt, second, false, engine.authentication_rejected(), now);
    engine.set_recovering(recovery_.pending());
    return true;
  }
  // A verdict from generation 7 is dropped if the core is now at 8, and likewise if the path
  // changed during the probe. The new state is observed instead, with wake false because the pass
  // has already reported any wake.
  if (!(status->active && engine.desired_enabled() && engine.generation() == kept.probe.instance() &&
        second == kept.path)) {
    recovery_.observe(instance_of(engine, *status), second, false, engine.authentication_rejected(), now);
    engine.set_recovering(recovery_.pending());
    return true;
  }
  // Read before the verdict is recorded, so the log lines describe the state the probe was run in.
  const bool was_verifying = recovery_.verifying() != Recovery::Verifying::none;
  const bool passed = result.dns && result.https;
  if (passed)
    recovery_.probe_succeeded(now);
  else
    recovery_.probe_failed(now);
  engine.set_recovering(recovery_.pending());
  // A routine pass stays silent; failures and probes that verify a recovery are logged.
  if (!passed || was_verifying) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(result.elapsed).count();
    engine.logger().event("health", "data-plane probe instance=" + std::to_string(kept.probe.instance()) +
                                        " verifying=" + flag(was_verifying) + " dns=" + flag(result.dns) +
                                        " https=" + flag(result.https) + " elapsed_ms=" + std::to_string(elapsed) +
                                        " pending=" + flag(recovery_.pending()) + " " + result.detail);
  }
  if (passed && was_verifying) engine.logger().event("network", "network recovery verified managed HTTPS and DNS");
  // Clearing the remembered message lets the same error be logged again if it returns later.
  if (passed && waiting_) {
    waiting_.reset();
    engine.logger().event("monitor", "sing-box automatic recovery succeeded");
  }
  return true;
}

void start_engine_monitor(std::shared_ptr<SharedEngine> engine, std::shared_ptr<WorkerHooks> hooks) {
  spawn_detached([monitor = std::make_shared<EngineMonitor>(std::move(engine), std::move(hooks))] {
    while (monitor->sleep_and_pass()) {
    }
  });
}

}  // namespace kv::helper
