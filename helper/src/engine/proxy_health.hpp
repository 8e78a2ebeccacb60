// The data-plane health probe: proves through the core's loopback controller that the proxy
// carries traffic (a DNS answer through the proxy's resolver and an HTTPS delay test through the
// managed outbound). A `Probe` is a self-contained value built under the engine lock and checked
// on the monitor thread without any lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/socket_address.hpp"
#include "kv/error.hpp"
#include "kv/json.hpp"

namespace kv::helper {

// A connectivity-check endpoint: a host and the HTTPS URL of "/generate_204" on it.
struct ProbeTarget {
  std::string host;
  std::string url;
};

// The first two hosts of the build's probe-host setting, tried in order.
std::vector<ProbeTarget> probe_targets();

struct ProbeResult {
  std::string detail;
  std::chrono::nanoseconds elapsed{0};
  bool dns = false;
  bool https = false;
};

class Probe {
 public:
  static Result<Probe> create(std::uint64_t instance, const SocketAddress& controller, std::string secret,
                              std::string managed_tag);

  ProbeResult check() const;
  ProbeResult check(const std::vector<ProbeTarget>& targets) const;
  // The parsed JSON of a "GET {path}" reply, within 5 s and 32 KiB.
  Result<kv::json::Json> request(std::string_view path) const;

  std::uint64_t instance() const { return instance_; }
  const std::string& managed_tag() const { return managed_tag_; }

 private:
  Probe(std::string secret, std::string tag, SocketAddress controller, std::uint64_t instance)
      : controller_secret_(std::move(secret)),
        managed_tag_(std::move(tag)),
        controller_(controller),
        instance_(instance) {}

  std::string controller_secret_;
  std::string managed_tag_;
  SocketAddress controller_;
  std::uint64_t instance_;
};

namespace proxy_health {

inline constexpr std::size_t reply_limit = 32'768;

// Percent-encoding with RFC 3986's unreserved set left as it is.
std::string encode(std::string_view text);
// The error's text, or "ok".
std::string result_text(const std::optional<kv::Error>& error);

}  // namespace proxy_health
}  // namespace kv::helper
