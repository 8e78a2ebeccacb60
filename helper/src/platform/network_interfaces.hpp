// The kernel's view of this machine's network, as the dynamic store presents it: default routes of
// the main routing table, the addresses of interfaces that are up, and from them the network state
// entities (one "service" per interface, named after it). Also the interface naming rules of this
// platform. Every function is thread-safe; read_kernel reads the calling thread's network namespace.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kv/error.hpp"
#include "platform/dynamic_store.hpp"

namespace kv::helper::platform::network_interfaces {

struct DefaultRoute {
  bool ipv6 = false;
  std::string interface;
  std::string router;  // empty for a route straight onto the link
  std::uint32_t metric = 0;
};

struct Address {
  std::string interface;
  bool ipv6 = false;
  std::string address;  // standard text form, without zone or prefix
};

struct Snapshot {
  std::vector<DefaultRoute> default_routes;  // in the kernel's order
  std::vector<Address> addresses;            // of interfaces that are up and not loopback
};

kv::Result<Snapshot> read_kernel();

// The state dictionary of a snapshot. Per family ("IPv4", "IPv6"):
//   "State:/Network/Global/<family>": the default route with the lowest metric (the first of equal
//     ones) as {"PrimaryInterface", "PrimaryService" (the interface name), "Router" (when present)};
//   "State:/Network/Service/<interface>/<family>": {"InterfaceName", "Addresses"} for every
//     interface holding addresses of that family.
dynamic_store::Value state_entries(const Snapshot& snapshot);

// state_entries of read_kernel, the default state source of the Linux store.
kv::Result<dynamic_store::Value> read_state();

// A TUN interface of a proxy or VPN: "utun…" or "tun…" (sing-box and most VPNs on Linux name
// theirs "tun" and a number). Such an interface carries no physical path.
bool is_tun_interface(std::string_view name);

// An interface name another VPN uses: "utun", "tun", "ppp" or "ipsec", then one or more decimal
// digits and nothing else.
bool is_vpn_interface(std::string_view name);

}  // namespace kv::helper::platform::network_interfaces
