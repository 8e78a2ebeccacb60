/*
 * Adds to a policy what the management hosts need to bypass the proxy: a direct outbound, a route
 * rule sending the hosts to it and a DNS rule resolving them through a server reached by IP
 * address. The entry point first looks for such a DNS server and fails without one, then edits a
 * copy and moves it over the caller's document once all edits have succeeded. Each addition is
 * looked for by value before it is made, so a second run changes nothing.
 */
#include "rendering/management_policy.hpp"

#include <algorithm>
#include <string_view>

#include "kv/settings.hpp"
#include "rendering/policy_text.hpp"

namespace kv::helper::management_policy {
namespace {

using json::Json;

constexpr const char* no_direct_dns =
    "Vevavu management needs an IP-addressed direct DNS transport in the signed policy";

// The address must be a literal IP, because a host name would itself need a lookup first. A
// `detour` of any value disqualifies the server, since its queries would then leave through
// another outbound.
bool is_direct_dns_server(const Json& server) {
  if (!server.is_object()) return false;
  if (member_is(server, "type", "fakeip") || member_is(server, "type", "local")) return false;
  if (server.contains("detour")) return false;
  const Json* address = member(server, "server");
  return address && address->is_string() && parse_ip(address->get_ref<const std::string&>()).has_value();
}

Result<std::string> direct_dns_tag(const Json& dns) {
  const Json* servers = member(dns, "servers");
  if (!servers || !servers->is_array()) return fail(no_direct_dns);
  auto it = std::find_if(servers->begin(), servers->end(), is_direct_dns_server);
  if (it == servers->end()) return fail(no_direct_dns);
  // Only the first direct server is considered: if it has no string tag the search fails instead
  // of moving on to a later one.
  const Json* tag = member(*it, "tag");
  if (!tag || !tag->is_string()) return fail(no_direct_dns);
  return tag->get<std::string>();
}

bool contains(const Json& list, const Json& value) { return std::find(list.begin(), list.end(), value) != list.end(); }

Result<void> adapt_in_place(Json& root, const std::string& dns_tag) {
  const Json hosts = management_hosts();
  const Json outbound = {{"type", "direct"}, {"tag", management_outbound_tag}};

  Json* outbounds = member(root, "outbounds");
  if (!outbounds || !outbounds->is_array()) return fail("outbounds missing");
  auto found = std::find_if(outbounds->begin(), outbounds->end(),
                            [](const Json& o) { return member_is(o, "tag", management_outbound_tag); });
  // An outbound already holding the reserved tag is accepted only when it equals ours member for
  // member; one extra option on it is a conflict.
  if (found == outbounds->end()) {
    outbounds->push_back(outbound);
  } else if (*found != outbound) {
    return fail("reserved Vevavu management outbound conflicts with policy");
  }

  Json* route = member(root, "route");
  if (!route || !route->is_object()) return fail("route missing");
  if (!route->contains("auto_detect_interface")) (*route)["auto_detect_interface"] = true;

  Json* rules = member(*route, "rules");
  if (!rules || !rules->is_array()) return fail("route rules missing");
  const Json route_rule = {{"domain", hosts}, {"action", "route"}, {"outbound", management_outbound_tag}};
  if (!contains(*rules, route_rule)) {
    // Indexes 0 and 1 are where network_policy puts its DNS hijack and UDP reject rules, so this
    // rule goes in at index 2, ahead of the policy's own rules. A list of zero or one rules just
    // gets it appended.
    auto& list = rules->get_ref<Json::array_t&>();
    list.insert(list.size() < 2 ? list.end() : list.begin() + 2, route_rule);
  }

  // direct_dns_tag has already found a `servers` array in this member, so it is known to be an
  // object here.
  Json& dns = root["dns"];
  if (!dns.contains("rules")) dns["rules"] = Json::array();
  Json& dns_rules = dns["rules"];
  if (!dns_rules.is_array()) return fail("DNS rules missing");
  const Json dns_rule = {{"domain", hosts}, {"action", "route"}, {"server", dns_tag}};
  if (!contains(dns_rules, dns_rule)) {
    auto& list = dns_rules.get_ref<Json::array_t&>();
    // Rules are tried in order, so standing first keeps an earlier policy rule from claiming these
    // hosts.
    list.insert(list.begin(), dns_rule);
  }
  return {};
}

}  // namespace

std::vector<std::string> management_hosts() {
  std::vector<std::string> hosts;
  std::string_view list = settings::management_hosts;
  // Empty items are dropped: "a,,b" gives "a" and "b". Without a further comma the rest becomes
  // empty, which ends the loop.
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view host = list.substr(0, comma);
    if (!host.empty()) hosts.emplace_back(host);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return hosts;
}

Result<void> adapt(Json& config) {
  const Json* dns = member(config, "dns");
  if (!dns) return {};
  auto tag = direct_dns_tag(*dns);
  if (!tag) return std::unexpected(tag.error());
  // adapt_in_place can fail after it has already added the outbound, for example when `route` is
  // missing, so it works on a copy.
  Json copy = config;
  if (auto r = adapt_in_place(copy, *tag); !r) return r;
  config = std::move(copy);
  return {};
}

}  // namespace kv::helper::management_policy
