/*
 * Rewrites a policy so that its single TUN inbound captures the machine's IPv4 traffic, then reads
 * facts back from the result. Adapting normalises the TUN addresses into one IPv4 list, collects
 * each as a host prefix, and places a DNS hijack rule and a UDP reject rule for those prefixes at
 * the head of the route rules. dns_server and captures_ipv6 expect that normalised `address`
 * array, so they belong after the adaptation.
 */
#include "rendering/network_policy.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "rendering/policy_text.hpp"

namespace kv::helper::network_policy {
namespace {

using json::Json;

// TUN options that narrow or redirect what is captured, by address, interface, user or package.
// adapt_tun refuses a policy that gives one of them a real value.
constexpr std::array<std::string_view, 16> refused_keys = {"route_address",
                                                           "route_address_set",
                                                           "route_exclude_address",
                                                           "route_exclude_address_set",
                                                           "inet4_route_address",
                                                           "inet6_route_address",
                                                           "inet4_route_exclude_address",
                                                           "inet6_route_exclude_address",
                                                           "include_interface",
                                                           "exclude_interface",
                                                           "include_uid",
                                                           "exclude_uid",
                                                           "include_uid_range",
                                                           "exclude_uid_range",
                                                           "include_package",
                                                           "exclude_package"};

constexpr std::string_view default_tun_address = "198.18.3.1/30";

bool is_tun(const Json& inbound) { return member_is(inbound, "type", "tun"); }

// Null, an empty array and an empty string count as not set. Anything else, including false, 0 or
// an empty object, counts as a value and makes a refused key fail.
bool is_harmless(const Json& value) {
  return value.is_null() || (value.is_array() && value.empty()) ||
         (value.is_string() && value.get_ref<const std::string&>().empty());
}

Json hijack_rule() { return Json{{"action", "hijack-dns"}, {"port", 53}}; }

// Merges the current and the two legacy address members into one list, in the order of the keys
// below. Taking each member out also removes the legacy names from the inbound, which later gets
// only `address` back. Each may be a string or an array of strings; an absent one is skipped.
Result<void> collect_addresses(Json& inbound, std::vector<std::string>& out) {
  for (const char* key : {"address", "inet4_address", "inet6_address"}) {
    auto value = take_member(inbound, key);
    if (!value) continue;
    if (value->is_string()) {
      out.push_back(value->get<std::string>());
    } else if (value->is_array()) {
      for (const Json& item : *value) {
        if (!item.is_string()) return fail("invalid TUN address");
        out.push_back(item.get<std::string>());
      }
    } else {
      return fail("invalid TUN addresses");
    }
  }
  return {};
}

// Checks one TUN address; returns whether it is IPv4.
Result<bool> check_address(std::string_view address) {
  auto slash = address.find('/');
  if (slash == std::string_view::npos) return fail("TUN address needs a prefix");
  auto ip = read_ip(address.substr(0, slash));
  if (!ip) return std::unexpected(ip.error());
  // The parser's limit of 255 only bounds the number; the limit for the address family follows on
  // the next check.
  auto prefix = parse_unsigned_decimal(address.substr(slash + 1), 255);
  if (!prefix) return std::unexpected(prefix.error());
  if (*prefix > (ip->v6 ? 126u : 30u)) return fail("TUN prefix must include a gateway address");
  return !ip->v6;
}

Result<void> adapt_tun(Json& inbound, std::vector<std::string>& host_prefixes) {
  const Json* auto_route = member(inbound, "auto_route");
  // Only the JSON boolean true will do; a missing member, false or the string "true" are all
  // refused.
  if (!auto_route || !auto_route->is_boolean() || !auto_route->get<bool>()) {
    return fail("desktop TUN requires auto_route; refusing a partially captured connection");
  }
  for (std::string_view key : refused_keys) {
    const Json* value = member(inbound, std::string(key));
    if (value && !is_harmless(*value)) {
      return fail("desktop TUN cannot use " + std::string(key) + "; use explicit sing-box route rules for exceptions");
    }
  }
  // With no name given, sing-box chooses the interface name itself.
  inbound.erase("interface_name");

  std::vector<std::string> addresses;
  if (auto r = collect_addresses(inbound, addresses); !r) return r;
  bool saw_ipv4 = false;
  // All addresses are checked before the IPv6 ones are dropped, so a malformed IPv6 entry still
  // fails the policy.
  for (const auto& address : addresses) {
    auto v4 = check_address(address);
    if (!v4) return std::unexpected(v4.error());
    saw_ipv4 = saw_ipv4 || *v4;
  }
  // Every entry has passed check_address by now, so a colon can only mean IPv6.
  std::erase_if(addresses, [](const std::string& a) { return a.find(':') != std::string::npos; });
  // A policy with only IPv6 addresses, or with none, still ends up with one IPv4 address, so
  // dns_server has something to work from.
  if (!saw_ipv4) addresses.emplace_back(default_tun_address);

  for (const auto& address : addresses) {
    auto ip = parse_ip(std::string_view(address).substr(0, address.find('/')));
    if (!ip) continue;  // checked above
    std::string host = ip->text() + (ip->v6 ? "/128" : "/32");
    if (std::find(host_prefixes.begin(), host_prefixes.end(), host) == host_prefixes.end()) {
      host_prefixes.push_back(std::move(host));
    }
  }
  inbound["address"] = addresses;
  inbound["strict_route"] = true;
  return {};
}

Result<void> adapt(Json& config) {
  Json* inbounds = member(config, "inbounds");
  if (!inbounds || !inbounds->is_array()) return fail("desktop policy needs TUN inbounds");
  std::vector<std::string> host_prefixes;
  std::size_t tun_count = 0;
  // Inbounds of other types pass through untouched. Edits are made as the loop goes, before the
  // count is known, which is why the public entry point runs this on a copy.
  for (Json& inbound : *inbounds) {
    if (!is_tun(inbound)) continue;
    ++tun_count;
    if (auto r = adapt_tun(inbound, host_prefixes); !r) return r;
  }
  if (tun_count != 1) return fail("desktop policy requires exactly one TUN inbound");

  Json* route = member(config, "route");
  if (!route || !route->is_object()) return fail("desktop policy needs route settings");
  if (!route->contains("rules")) (*route)["rules"] = Json::array();
  Json& rules = (*route)["rules"];
  if (!rules.is_array()) return fail("invalid route rules");
  auto& list = rules.get_ref<Json::array_t&>();
  // Compares with the front rule only, so a repeated run adds nothing, while an equal rule further
  // down does not count. It also guarantees the non-empty list that the next call needs.
  if (list.empty() || list.front() != hijack_rule()) list.insert(list.begin(), hijack_rule());
  protect_tun_udp_self_route(list, std::move(host_prefixes));
  return {};
}

// The first TUN inbound, when `inbounds` is an array holding one.
const Json* first_tun(const Json& config) {
  const Json* inbounds = member(config, "inbounds");
  if (!inbounds || !inbounds->is_array()) return nullptr;
  auto it = std::find_if(inbounds->begin(), inbounds->end(), is_tun);
  return it == inbounds->end() ? nullptr : &*it;
}

std::uint32_t to_u32(const IpAddress& ip) {
  return (std::uint32_t{ip.bytes[0]} << 24) | (std::uint32_t{ip.bytes[1]} << 16) | (std::uint32_t{ip.bytes[2]} << 8) |
         std::uint32_t{ip.bytes[3]};
}

std::string dotted(std::uint32_t value) {
  return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 0xff) + "." +
         std::to_string((value >> 8) & 0xff) + "." + std::to_string(value & 0xff);
}

// An adapted TUN address entry split at its first "/": (address text, prefix text).
Result<std::pair<std::string_view, std::string_view>> split_entry(const Json& entry) {
  if (!entry.is_string()) return fail("invalid TUN address");
  std::string_view text = entry.get_ref<const std::string&>();
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return fail("invalid TUN address");
  return std::pair{text.substr(0, slash), text.substr(slash + 1)};
}

}  // namespace

Result<void> adapt_ipv4_compatibility(Json& config) {
  Json copy = config;
  if (auto r = adapt(copy); !r) return r;
  config = std::move(copy);
  return {};
}

// `rules` must hold at least one rule, because the insertion point is one past the beginning. The
// comparison covers the whole rule, prefix order included; a rule at index 1 with other prefixes
// is kept and pushed down by the new one.
void protect_tun_udp_self_route(Json::array_t& rules, std::vector<std::string> host_prefixes) {
  Json rule = {{"network", "udp"}, {"ip_cidr", std::move(host_prefixes)}, {"action", "reject"}, {"method", "drop"}};
  if (rules.size() < 2 || rules[1] != rule) rules.insert(rules.begin() + 1, std::move(rule));
}

Result<std::string> dns_server(const Json& config) {
  const Json* tun = first_tun(config);
  if (!tun) return fail("TUN inbound is missing");
  const Json* addresses = member(*tun, "address");
  if (!addresses || !addresses->is_array()) return fail("adapted TUN addresses are missing");
  for (const Json& entry : *addresses) {
    auto parts = split_entry(entry);
    if (!parts) return std::unexpected(parts.error());
    auto ip = parse_ip(parts->first);
    // Entries that are IPv6 or no IP address at all are passed over here, whereas captures_ipv6
    // fails on unreadable address text.
    if (!ip || ip->v6) continue;
    auto prefix = parse_unsigned_decimal(parts->second, UINT32_MAX);
    if (!prefix) return std::unexpected(prefix.error());
    if (*prefix > 30) return fail("TUN prefix must include a DNS gateway");
    std::uint32_t address = to_u32(*ip);
    if (address == UINT32_MAX) return fail("TUN gateway overflow");
    std::uint32_t gateway = address + 1;
    // A /0 prefix would shift a 32-bit value by 32, which is undefined in C++. It needs no check
    // anyway, as every address lies inside it.
    if (*prefix != 0) {
      std::uint32_t mask = ~std::uint32_t{0} << (32 - *prefix);
      if ((gateway & mask) != (address & mask)) return fail("TUN gateway is outside its subnet");
    }
    return dotted(gateway);
  }
  return fail("IPv4 DNS gateway is missing");
}

// Reads every entry even after an IPv6 one is found, so a malformed entry anywhere is an error. A
// document adapted above holds only IPv4 addresses and gives false.
Result<bool> captures_ipv6(const Json& config) {
  const Json* tun = first_tun(config);
  const Json* addresses = tun ? member(*tun, "address") : nullptr;
  if (!addresses || !addresses->is_array()) return fail("adapted TUN addresses are missing");
  bool v6 = false;
  for (const Json& entry : *addresses) {
    auto parts = split_entry(entry);
    if (!parts) return std::unexpected(parts.error());
    auto ip = read_ip(parts->first);
    if (!ip) return std::unexpected(ip.error());
    v6 = v6 || ip->v6;
  }
  return v6;
}

}  // namespace kv::helper::network_policy
