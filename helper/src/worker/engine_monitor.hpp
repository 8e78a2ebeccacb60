// The engine monitor: the worker's background thread that keeps a wanted proxy working without
// any request. Every 3 s it runs the deployment hooks, notices a changed network path, a wake from
// sleep or a rejected grant, has the Engine reset or restart the core as the `Recovery` record
// decides, restarts a wanted core that stopped, repairs the DNS capture, and verifies the data
// plane with a health probe. It holds the engine lock for each half of a pass, never across the
// sleep, a path snapshot or a probe. The `Recovery` record is the thread's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/proxy_health.hpp"
#include "kv/error.hpp"
#include "network/network_path.hpp"
#include "network/network_recovery.hpp"
#include "worker/shared_engine.hpp"
#include "worker/worker_hooks.hpp"

namespace kv::helper {

// The clocks, the path observer and the probe the monitor works with; tests replace them.
struct MonitorEnvironment {
  std::function<Recovery::Instant()> now;               // empty: steady_clock
  std::function<std::uint64_t()> sleep_offset;          // empty: platform::sleep_offset::now
  std::function<void(std::chrono::nanoseconds)> sleep;  // empty: this_thread::sleep_for
  std::function<Result<PathState>()> path;              // empty: the machine's physical path
  std::function<ProbeResult(const Probe&)> check;       // empty: Probe::check
  std::function<bool()> stopping;                       // empty: SHUTDOWN_REQUESTED
};

class EngineMonitor {
 public:
  EngineMonitor(std::shared_ptr<SharedEngine> engine, std::shared_ptr<WorkerHooks> hooks,
                MonitorEnvironment environment = {});

  // One pass after the 3 s pause; false when the engine lock is poisoned or the worker is shutting
  // down (the thread then ends: a core stopped by the shutdown must not be started again).
  bool pass();
  // Sleeps 3 s, then `pass`.
  bool sleep_and_pass();

  const Recovery& recovery() const { return recovery_; }

 private:
  struct Kept {
    Probe probe;
    PathState path;
  };
  std::optional<kv::Error> recover(Engine& engine, RecoveryAction action, const PathState& path, Recovery::Instant now);
  std::optional<kv::Error> upkeep(Engine& engine, bool active);
  void note_waiting(Engine& engine, const kv::Error& error);
  bool verify(const Kept& kept);

  std::shared_ptr<SharedEngine> engine_;
  std::shared_ptr<WorkerHooks> hooks_;
  MonitorEnvironment environment_;
  Recovery recovery_;
  std::uint64_t previous_offset_ = 0;
  std::optional<std::string> waiting_;
};

// Starts the monitor thread for the life of the process; a thread that cannot be created ends it.
void start_engine_monitor(std::shared_ptr<SharedEngine> engine, std::shared_ptr<WorkerHooks> hooks);

}  // namespace kv::helper
