// The temporary DNS service that sends the system's DNS queries to the core's TUN gateway, and the
// check that default traffic really leaves through that TUN. A DnsLease is used only under the
// Engine lock; it is movable, not copyable, and removes its value when it goes.
#pragma once

#include <netinet/in.h>

#include <memory>
#include <string>
#include <string_view>

#include "kv/error.hpp"
#include "platform/dynamic_store.hpp"
#include "platform/route_lookup.hpp"

namespace kv::helper::dns_lease {

inline constexpr std::string_view session_name = "Kestrelvane Vevavu DNS";
inline constexpr std::string_view service_id = "cn.kestrelvane.access";

// "State:/Network/Service/cn.kestrelvane.access/DNS"
std::string lease_key();

class DnsLease {
 public:
  // Adds the settings for the gateway as a temporary value of a new session and verifies them.
  // Nothing stays in the store when this fails.
  static kv::Result<DnsLease> install(platform::dynamic_store::Store& store, in_addr gateway);

  // The settings dictionary: the gateway as the only server, matching `match_domain`.
  static platform::dynamic_store::Value settings(in_addr gateway, std::string_view match_domain);

  // Rewrites the value for a new gateway; refuses (and writes nothing) while verify fails.
  kv::Result<void> update(in_addr gateway);
  // Whether the store still holds exactly this lease's settings. Changes nothing.
  kv::Result<void> verify() const;

  DnsLease(DnsLease&&) noexcept = default;
  DnsLease& operator=(DnsLease&& other) noexcept;
  DnsLease(const DnsLease&) = delete;
  DnsLease& operator=(const DnsLease&) = delete;
  ~DnsLease();  // removes the value; never fails

 private:
  DnsLease() = default;
  void drop() noexcept;

  std::string supplemental_match_domain_;
  std::unique_ptr<platform::dynamic_store::Session> store_;
  std::string key_;
  platform::dynamic_store::Value settings_;
};

// Refuses a configuration whose default traffic would bypass the TUN: the gateway and the public
// resolver 1.1.1.1 (and 2606:4700:4700::1111 when the TUN captures IPv6) must all be routed
// through one TUN interface. `captures_ipv6` is the answer of network_policy::captures_ipv6 for the
// rendered configuration; its error is returned before any lookup.
kv::Result<void> verify_routes(platform::route_lookup::RouteLookup& routes, in_addr gateway,
                               const kv::Result<bool>& captures_ipv6);

// Dotted decimal text of an IPv4 address.
std::string dotted(in_addr address);

}  // namespace kv::helper::dns_lease
