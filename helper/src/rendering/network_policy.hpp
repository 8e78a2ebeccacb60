// The rules that make a signed policy safe to run as the machine's whole-system capture: one TUN
// inbound with automatic and strict routing, IPv4-only addresses, DNS hijack and a guard against
// UDP sent to the TUN's own addresses; plus two readers of an adapted document.
// Pure functions over the caller's document, thread-safe.
#pragma once

#include <string>
#include <vector>

#include "kv/error.hpp"
#include "kv/json.hpp"

namespace kv::helper::network_policy {

// Edits the document in place. On error the document is left exactly as it was.
Result<void> adapt_ipv4_compatibility(json::Json& config);

// The IPv4 address (dotted decimal) the system is told to use as its DNS server: the address after
// the first IPv4 address of the TUN inbound.
Result<std::string> dns_server(const json::Json& config);

// Whether the TUN inbound carries an IPv6 address.
Result<bool> captures_ipv6(const json::Json& config);

// Puts the UDP self-route rule for `host_prefixes` at index 1 of `rules` unless it stands there.
void protect_tun_udp_self_route(json::Json::array_t& rules, std::vector<std::string> host_prefixes);

}  // namespace kv::helper::network_policy
