/*
 * Turns the controller's cumulative byte counters into upload and download rates and publishes
 * them for other threads. Each cycle takes the managed tag, fetches that tag's counters, lets the
 * tracker subtract the sample before, and writes the result to the shared record. Without a tag,
 * or after a failed fetch, tracker and record are both reset, so no rate is computed across such a
 * gap.
 */
#include "engine/live_traffic.hpp"

#include <limits>
#include <thread>

#include "base/threads.hpp"
#include "engine/engine.hpp"
#include "kv/saturating.hpp"
#include "kv/time.hpp"

namespace kv::helper {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

using kv::saturating_add;

std::uint64_t rate(std::uint64_t total, std::uint64_t elapsed_ms) {
  // Clamps instead of wrapping when the product would not fit. 2500 bytes in 500 ms give 2500000 /
  // 500 = 5000 bytes per second.
  const std::uint64_t scaled = total > max_u64 / 1000 ? max_u64 : total * 1000;
  return scaled / elapsed_ms;
}

}  // namespace

LiveTraffic TrafficTracker::update(ConnectionCounters counters, Instant now, std::uint64_t unix_now) {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  std::chrono::nanoseconds since{0};
  if (previous_at_ && now > *previous_at_) since = now - *previous_at_;
  // A first sample, or one less than 250 ms after the last, reports zero rates but still becomes
  // the new baseline below.
  if (previous_at_ && since >= 250ms) {
    for (const auto& [id, totals] : counters) {
      auto before = previous_.find(id);
      // Without a baseline the connection's whole total would count as this interval's traffic.
      if (before == previous_.end()) continue;
      if (totals.first > before->second.first) up = saturating_add(up, totals.first - before->second.first);
      if (totals.second > before->second.second) down = saturating_add(down, totals.second - before->second.second);
    }
  }
  previous_ = std::move(counters);
  previous_at_ = now;
  // Seconds and remainder are converted apart: 1.2345 s becomes 1000 + 234 = 1234 ms.
  const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  std::uint64_t elapsed_ms = static_cast<std::uint64_t>(whole_seconds.count()) * 1000 +
                             static_cast<std::uint64_t>((since - whole_seconds).count()) / 1'000'000;
  // Keeps the division in rate defined when there is no earlier sample; both sums are 0 then.
  if (elapsed_ms == 0) elapsed_ms = 1;
  return LiveTraffic{rate(up, elapsed_ms), rate(down, elapsed_ms), unix_now};
}

LiveTraffic TrafficTracker::update(ConnectionCounters counters) {
  return update(std::move(counters), std::chrono::steady_clock::now(), kv::unix_time());
}

void TrafficTracker::clear() {
  previous_.clear();
  previous_at_.reset();
}

MetricsSampler::MetricsSampler(std::shared_ptr<ManagedTagSlot> managed_tag, std::shared_ptr<SharedLiveTraffic> traffic,
                               RotatingLogger logger, Fetch fetch)
    : managed_tag_(std::move(managed_tag)),
      traffic_(std::move(traffic)),
      logger_(std::move(logger)),
      fetch_(std::move(fetch)) {}

void MetricsSampler::cycle() {
  auto tag = managed_tag_->get();
  if (!tag) {
    tracker_.clear();
    traffic_->write(LiveTraffic{});
    return;
  }
  auto counters = fetch_(*tag);
  if (!counters) {
    tracker_.clear();
    traffic_->write(LiveTraffic{});
    // Logged only on the first failure in a row; failing_ also triggers the single recovery
    // message.
    if (!failing_) logger_.event("metrics", "local metrics unavailable: " + counters.error().message);
    failing_ = true;
    return;
  }
  traffic_->write(tracker_.update(std::move(*counters)));
  if (failing_) logger_.event("metrics", "local sing-box metrics controller recovered");
  failing_ = false;
}

void start_metrics_sampler(const SocketAddress& controller, std::string secret,
                           std::shared_ptr<ManagedTagSlot> managed_tag, std::shared_ptr<SharedLiveTraffic> traffic,
                           RotatingLogger logger) {
  auto fetch = [controller, secret = std::move(secret)](const std::string& tag) {
    return fetch_proxy_connections(controller, secret, tag);
  };
  spawn_detached([sampler = std::make_shared<MetricsSampler>(std::move(managed_tag), std::move(traffic),
                                                             std::move(logger), std::move(fetch))] {
    for (;;) {
      // Sleeping first puts the earliest sample one second after the start, and the earliest real
      // rate one cycle later.
      std::this_thread::sleep_for(1s);
      sampler->cycle();
    }
  });
}

}  // namespace kv::helper
