// The latest live traffic sample of the running core: written by the traffic sampler, read by every
// control-socket reply. One mutex guards the three values; holders only copy them in or out.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

namespace kv::helper {

struct LiveTraffic {
  std::uint64_t upload_bytes_per_second = 0;
  std::uint64_t download_bytes_per_second = 0;
  std::optional<std::uint64_t> sampled_at;  // unix seconds; absent before the first valid sample

  bool operator==(const LiveTraffic&) const = default;
};

// The one shared record, created with zero rates and no sample time. Thread-safe.
class SharedLiveTraffic {
 public:
  LiveTraffic read() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void write(const LiveTraffic& value) {
    std::lock_guard lock(mutex_);
    value_ = value;
  }

 private:
  mutable std::mutex mutex_;
  LiveTraffic value_;
};

}  // namespace kv::helper
