// The latest live traffic sample of the running core and the sampler that produces it once a
// second from the core's controller. `SharedLiveTraffic` is written by the sampler thread and read
// by every control-socket reply under its one mutex (holders only copy the values in or out);
// `TrafficTracker` and `MetricsSampler` belong to the sampler thread alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/logger.hpp"
#include "base/socket_address.hpp"
#include "engine/metrics.hpp"
#include "kv/error.hpp"
#include "kv/thread_annotations.hpp"

namespace kv::helper {

class ManagedTagSlot;

struct LiveTraffic {
  std::uint64_t upload_bytes_per_second = 0;
  std::uint64_t download_bytes_per_second = 0;
  std::optional<std::uint64_t> sampled_at;  // unix seconds; absent before the first valid sample

  bool operator==(const LiveTraffic&) const = default;
};

// The one shared record, created with zero rates and no sample time. Thread-safe.
class SharedLiveTraffic {
 public:
  LiveTraffic read() const KV_EXCLUDES(mutex_) {
    kv::MutexLock lock(mutex_);
    return value_;
  }
  void write(const LiveTraffic& value) KV_EXCLUDES(mutex_) {
    kv::MutexLock lock(mutex_);
    value_ = value;
  }

 private:
  mutable kv::Mutex mutex_;
  LiveTraffic value_ KV_GUARDED_BY(mutex_);
};

// Rates from two successive samples of the controller's cumulative counters. Only connections
// present in both samples count; a counter that went down counts 0.
class TrafficTracker {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  LiveTraffic update(ConnectionCounters counters, Instant now, std::uint64_t unix_now);
  LiveTraffic update(ConnectionCounters counters);  // the real clocks
  void clear();

 private:
  ConnectionCounters previous_;
  std::optional<Instant> previous_at_;
};

// One cycle after another of the sampler thread; tests drive `cycle` directly.
class MetricsSampler {
 public:
  using Fetch = std::function<Result<ConnectionCounters>(const std::string& managed_tag)>;

  MetricsSampler(std::shared_ptr<ManagedTagSlot> managed_tag, std::shared_ptr<SharedLiveTraffic> traffic,
                 RotatingLogger logger, Fetch fetch);
  void cycle();

 private:
  std::shared_ptr<ManagedTagSlot> managed_tag_;
  std::shared_ptr<SharedLiveTraffic> traffic_;
  RotatingLogger logger_;
  Fetch fetch_;
  TrafficTracker tracker_;
  bool failing_ = false;
};

// Starts the sampler thread for the life of the process: a cycle every second against the
// controller. A thread that cannot be created ends the process.
void start_metrics_sampler(const SocketAddress& controller, std::string secret,
                           std::shared_ptr<ManagedTagSlot> managed_tag, std::shared_ptr<SharedLiveTraffic> traffic,
                           RotatingLogger logger);

}  // namespace kv::helper
