// Which interface the routing table sends a target address through. The system form asks the
// kernel through "ip -o route get" (run directly, never through a shell); the tests' fake answers
// from a table. Lookups run on the calling thread; one object serves one thread at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kv/error.hpp"

namespace kv::helper::platform::route_lookup {

class RouteLookup {
 public:
  virtual ~RouteLookup() = default;
  // The interface name, or an error: the system's text when the lookup cannot start,
  // "cannot verify captured route to {target}" when it fails,
  // "route interface is missing for {target}" when its answer names no interface.
  virtual kv::Result<std::string> interface(std::string_view target, bool ipv6) = 0;
};

inline constexpr std::string_view default_ip_program = "/sbin/ip";

class IpRouteLookup final : public RouteLookup {
 public:
  explicit IpRouteLookup(std::string program = std::string(default_ip_program)) : program_(std::move(program)) {}
  kv::Result<std::string> interface(std::string_view target, bool ipv6) override;

 private:
  std::string program_;
};

// The interface named in "ip -o route get" output: the word after the first "dev".
std::optional<std::string> interface_in_output(std::string_view output);

}  // namespace kv::helper::platform::route_lookup
