/*
 * Turns a bootstrap's proxy policy into the JSON text that sing-box is to run with.
 * render_sing_box copies the policy, swaps the placeholders of the managed outbound for real node
 * and credential values, writes the local cache and controller settings, and rewrites legacy DNS,
 * rule-set and sniffing options into their newer form before two further policy passes. The
 * migration steps edit one shared Json tree in a fixed order, because some of them read what
 * earlier ones wrote. A setting that a step refuses to convert ends the run with an error, and no
 * partial config is returned.
 */
#include "rendering/core_config.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <vector>

#include "kv/utf8.hpp"
#include "kv/uuid.hpp"
#include "rendering/management_policy.hpp"
#include "rendering/network_policy.hpp"
#include "rendering/policy_text.hpp"
#include "signing/envelope.hpp"

namespace kv::helper::core_config {
namespace {

using json::Json;
using TagSet = std::set<std::string>;

// A missing version passes; a present one must be the integer 1 and is removed, as it belongs to
// the policy and not to the core's own options.
Result<void> check_schema_version(Json& root) {
  const Json* version = member(root, "schema_version");
  if (!version) return {};
  if (!is_integer(*version, 1)) return fail("unsupported Vevavu policy schema_version");
  root.erase("schema_version");
  return {};
}

TagSet direct_tags(const Json& root) {
  TagSet tags;
  const Json* outbounds = member(root, "outbounds");
  if (!outbounds || !outbounds->is_array()) return tags;
  for (const Json& outbound : *outbounds) {
    // Exactly two members means a bare direct outbound. One with a further option, such as a bind
    // interface, dials differently, so detours to it must be kept and its tag is left out.
    if (outbound.is_object() && outbound.size() == 2 && member_is(outbound, "type", "direct")) {
      const Json* tag = member(outbound, "tag");
      if (tag && tag->is_string()) tags.insert(tag->get<std::string>());
    }
  }
  return tags;
}

Result<void> migrate_download_detours(Json& root, const TagSet& direct) {
  Json* route = member(root, "route");
  Json* rule_sets = route ? member(*route, "rule_set") : nullptr;
  if (!rule_sets || !rule_sets->is_array()) return {};
  for (Json& set : *rule_sets) {
    if (!member_is(set, "type", "remote")) continue;
    // The old key is removed even when its value turns out to be empty, which means no detour was
    // asked for.
    auto detour = take_member(set, "download_detour");
    if (!detour) continue;
    if (!detour->is_string()) return fail("invalid rule-set download detour");
    const auto& tag = detour->get_ref<const std::string&>();
    if (tag.empty()) continue;
    const Json* client = member(set, "http_client");
    // Missing, null and {} all count as unset; any other client would be overwritten below, so it
    // is reported instead.
    if (client && !client->is_null() && *client != Json::object()) {
      return fail("rule-set http_client conflicts with download_detour");
    }
    // A detour "proxy" becomes {"detour": "proxy"}, while the tag of a bare direct outbound
    // selects the "go" engine and names no detour.
    set["http_client"] = direct.contains(tag) ? Json{{"engine", "go"}} : Json{{"detour", tag}};
  }
  return {};
}

// Uses a non-empty `route.final`, or else the tag of the first outbound. Gives nullopt when
// neither is there, which makes a legacy DNS server without its own detour fail.
std::optional<std::string> default_outbound_tag(const Json& root) {
  const Json* route = member(root, "route");
  const Json* final_tag = route ? member(*route, "final") : nullptr;
  if (final_tag && final_tag->is_string() && !final_tag->get_ref<const std::string&>().empty()) {
    return final_tag->get<std::string>();
  }
  const Json* outbounds = member(root, "outbounds");
  if (outbounds && outbounds->is_array() && !outbounds->empty()) {
    const Json* tag = member(outbounds->front(), "tag");
    if (tag && tag->is_string()) return tag->get<std::string>();
  }
  return std::nullopt;
}

// A legacy DNS address split by its grammar.
struct LegacyAddress {
  std::string scheme;
  std::string host;
  std::optional<std::string> port;
  // Keeps its leading slash. Even a lone trailing slash sets it, and write_transport then refuses
  // the address unless the scheme allows a path.
  std::optional<std::string> path;
};

bool path_allowed(std::string_view scheme) { return scheme == "https" || scheme == "h3"; }

Result<LegacyAddress> split_address(std::string_view address) {
  static constexpr std::array<std::string_view, 6> schemes = {"udp", "tcp", "tls", "quic", "https", "h3"};
  LegacyAddress out;
  std::string_view rest = address;
  if (auto sep = address.find("://"); sep != std::string_view::npos) {
    out.scheme = std::string(address.substr(0, sep));
    rest = address.substr(sep + 3);
  } else {
    // An address without a scheme, such as a bare IP, means plain UDP.
    out.scheme = "udp";
  }
  if (std::find(schemes.begin(), schemes.end(), out.scheme) == schemes.end()) {
    return fail("unsupported legacy DNS transport: " + out.scheme);
  }
  std::string_view authority = rest;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    out.path = std::string(rest.substr(slash));
  }
  // Brackets keep the colons of an IPv6 host apart from the port: "[::1]:53" gives host "::1" and
  // port "53".
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("invalid DNS IPv6 address");
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (after.starts_with(':')) out.port = std::string(after.substr(1));
  } else if (std::count(authority.begin(), authority.end(), ':') == 1) {
    auto colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    out.port = std::string(authority.substr(colon + 1));
  } else {
    out.host = std::string(authority);
  }
  // An '@' would mean user information before the host, which the new server fields have no place
  // for.
  if (out.host.empty() || out.host.find('@') != std::string::npos) return fail("invalid legacy DNS host");
  return out;
}

Result<void> write_transport(Json& server, std::string_view address) {
  auto parts = split_address(address);
  if (!parts) return std::unexpected(parts.error());
  server["type"] = parts->scheme;
  server["server"] = parts->host;
  // Without a port in the address nothing is written, which leaves the choice to the core's
  // default for the transport.
  if (parts->port) {
    auto port = parse_unsigned_decimal(*parts->port, 65535);
    if (!port) return std::unexpected(port.error());
    server["server_port"] = *port;
  }
  if (parts->path) {
    if (!path_allowed(parts->scheme)) return fail("DNS path requires HTTPS");
    server["path"] = *parts->path;
  }
  return {};
}

// References to locals of migrate_dns_servers, so it must not outlive that call. `strategies` is
// the one part that conversion writes to.
struct LegacyContext {
  const TagSet& direct;
  const std::optional<std::string>& default_tag;
  const std::optional<Json>& fakeip;
  StrategyTable& strategies;
};

// Rewrites one server in place from a single address string to typed fields. On failure it may be
// left half converted, which is harmless because migrate_ipv4_compatibility works on a copy.
Result<void> convert_legacy_server(Json& server, LegacyContext& ctx) {
  auto address_value = take_member(server, "address");
  if (!address_value || !address_value->is_string()) return fail("legacy DNS server needs an address");
  const std::string address = address_value->get<std::string>();

  // A fakeip server makes up its answers and contacts no upstream, so it needs no outbound.
  if (address != "fakeip") {
    std::optional<std::string> detour;
    const Json* own = member(server, "detour");
    if (own && own->is_string() && !own->get_ref<const std::string&>().empty()) {
      detour = own->get<std::string>();
    } else {
      // The legacy form used the default outbound silently; it is looked up here so that it can be
      // written out below.
      detour = ctx.default_tag;
    }
    if (!detour) return fail("legacy DNS needs an explicit or default outbound");
    // A detour to a bare direct outbound is expressed by having none; any other tag is stored
    // explicitly, including one that came from the default.
    if (ctx.direct.contains(*detour)) {
      server.erase("detour");
    } else {
      server["detour"] = *detour;
    }
  }

  // Strategies move from servers to the rules that use them. The value is kept under the server's
  // tag until all servers are converted; a server without a tag is filed under "", and a repeated
  // tag keeps the last value.
  if (auto strategy = take_member(server, "strategy")) {
    const Json* tag = member(server, "tag");
    ctx.strategies[tag && tag->is_string() ? tag->get<std::string>() : std::string()] = std::move(*strategy);
  }

  // The resolver tag and its strategy were two flat fields and become one object, for example
  // {"server": "local", "strategy": "ipv4_only"}.
  if (auto resolver = take_member(server, "address_resolver")) {
    Json domain_resolver = {{"server", std::move(*resolver)}};
    if (auto address_strategy = take_member(server, "address_strategy")) {
      domain_resolver["strategy"] = std::move(*address_strategy);
    }
    server["domain_resolver"] = std::move(domain_resolver);
  }

  if (member(server, "address_fallback_delay")) {
    return fail("legacy DNS fallback delay requires explicit migration");
  }

  if (address == "fakeip") {
    server["type"] = "fakeip";
    if (!ctx.fakeip) return fail("missing legacy fakeip options");
    // The ranges used to sit in one shared `dns.fakeip` block, so they are copied into each fakeip
    // server. A range that is not set there stays unset.
    for (const char* range : {"inet4_range", "inet6_range"}) {
      if (const Json* value = member(*ctx.fakeip, range)) server[range] = *value;
    }
    return {};
  }
  if (address == "local") {
    server["type"] = "local";
    return {};
  }
  return write_transport(server, address);
}

// A recorded legacy strategy for the server a rule or `final` names, unless it is "".
const Json* recorded_strategy(const Json* server_tag, const StrategyTable& strategies) {
  if (!server_tag || !server_tag->is_string()) return nullptr;
  auto it = strategies.find(server_tag->get<std::string>());
  if (it == strategies.end() || it->second == Json("")) return nullptr;
  // Points into the table, so it is valid only as long as the entry is.
  return &it->second;
}

// Converts the servers first and then hands their recorded strategies to the rules and to the
// global setting. A config that is already in the new form passes with little change.
Result<void> migrate_dns_servers(Json& root, const TagSet& direct) {
  Json* dns = member(root, "dns");
  if (!dns || !dns->is_object()) return {};
  const std::optional<std::string> default_tag = default_outbound_tag(root);
  // Takes the old block out of `dns` but keeps its value for the fakeip servers converted below.
  const std::optional<Json> fakeip = take_member(*dns, "fakeip");
  StrategyTable strategies;
  LegacyContext ctx{direct, default_tag, fakeip, strategies};

  if (Json* servers = member(*dns, "servers"); servers && servers->is_array()) {
    for (Json& server : *servers) {
      if (!server.is_object()) return fail("invalid DNS server");
      // A server with a type is already in the new form, so only a detour to a bare direct
      // outbound is dropped.
      if (server.contains("type")) {
        const Json* detour = member(server, "detour");
        if (detour && detour->is_string() && direct.contains(detour->get<std::string>())) {
          server.erase("detour");
        }
        continue;
      }
      if (auto r = convert_legacy_server(server, ctx); !r) return r;
    }
  }

  // This has to wait for the server loop, since a rule may name any server and the table is
  // complete only now.
  if (Json* rules = member(*dns, "rules"); rules && rules->is_array()) {
    for (Json& rule : *rules) apply_strategy(rule, strategies);
  }
  // The strategy of the final server becomes the global one, replacing a value already there. If
  // server "a" is final with "ipv4_only", rules using "a" receive the same value above, and
  // migrate_address_filters later removes it from them as inherited.
  if (const Json* strategy = recorded_strategy(member(*dns, "final"), strategies)) {
    (*dns)["strategy"] = *strategy;
  }
  return {};
}

// Both "any" and ["any"] are accepted. A list with more entries counts as conditional, even if
// "any" is among them.
bool routes_any_outbound(const Json& outbound) {
  if (outbound == Json("any")) return true;
  return outbound.is_array() && outbound.size() == 1 && outbound[0] == Json("any");
}

Result<Json> default_resolver_from(const Json& rule) {
  // What may remain once `outbound` and `action` are gone. Any other key, such as a domain match,
  // limits the rule to some queries, and a default resolver cannot express that.
  static const std::set<std::string> allowed = {"server", "strategy", "rewrite_ttl", "disable_cache", "client_subnet"};
  Json resolver = rule;
  resolver.erase("outbound");
  if (auto action = take_member(resolver, "action"); action && *action != Json("route")) {
    return fail("unsupported outbound DNS action");
  }
  bool only_allowed = std::all_of(resolver.items().begin(), resolver.items().end(),
                                  [](const auto& item) { return allowed.contains(item.key()); });
  if (!resolver.contains("server") || !only_allowed) {
    return fail("conditional outbound DNS rule cannot become a default resolver");
  }
  return resolver;
}

// Moves a rule for any outbound out of the DNS rules and into `route.default_domain_resolver`. For
// example, {"outbound": "any", "server": "local"} leaves the list and the resolver becomes
// {"server": "local"}.
Result<void> migrate_outbound_dns_rules(Json& root) {
  Json* dns = member(root, "dns");
  Json* rules = dns ? member(*dns, "rules") : nullptr;
  if (!rules || !rules->is_array()) return {};
  Json::array_t kept;
  std::optional<Json> resolver;
  for (const Json& rule : *rules) {
    const Json* outbound = member(rule, "outbound");
    if (!outbound) {
      kept.push_back(rule);
      continue;
    }
    // The rule must come before all kept rules and be the only one of its kind. A rule ahead of it
    // could have answered some lookups first, and a default resolver would lose that order.
    if (!routes_any_outbound(*outbound) || !kept.empty() || resolver) {
      return fail("conditional outbound DNS rules need explicit domain resolver migration");
    }
    auto taken = default_resolver_from(rule);
    if (!taken) return std::unexpected(taken.error());
    resolver = std::move(*taken);
  }
  *rules = std::move(kept);
  if (!resolver) return {};
  Json* route = member(root, "route");
  if (!route || !route->is_object()) return fail("missing route");
  // An identical resolver that is already set is no conflict, so only a differing one fails.
  if (const Json* existing = member(*route, "default_domain_resolver"); existing && *existing != *resolver) {
    return fail("conflicting default DNS resolvers");
  }
  (*route)["default_domain_resolver"] = std::move(*resolver);
  return {};
}

// True for a rule that matches on `ip_cidr` alone, apart from its `type`. A missing or empty list
// does not qualify.
bool is_ip_only_rule(const Json& rule) {
  const Json* cidr = member(rule, "ip_cidr");
  if (!cidr || (cidr->is_array() && cidr->empty())) return false;
  return std::all_of(rule.items().begin(), rule.items().end(),
                     [](const auto& item) { return item.key() == "ip_cidr" || item.key() == "type"; });
}

// Tags of inline rule-sets, sorted by what at least one of their rules does. The same tag can be
// in both groups.
struct RuleSetClasses {
  TagSet address_filter;
  TagSet ip_only;
};

RuleSetClasses classify_rule_sets(const Json& root) {
  RuleSetClasses out;
  const Json* route = member(root, "route");
  const Json* sets = route ? member(*route, "rule_set") : nullptr;
  if (!sets || !sets->is_array()) return out;
  for (const Json& set : *sets) {
    const Json* tag = member(set, "tag");
    const Json* rules = member(set, "rules");
    // Only inline sets carry their rules in the config. Other sets end up in neither group, so a
    // DNS rule naming one is judged by its own fields alone.
    if (!member_is(set, "type", "inline") || !tag || !tag->is_string() || !rules || !rules->is_array()) continue;
    if (std::any_of(rules->begin(), rules->end(), has_dns_address_filter)) {
      out.address_filter.insert(tag->get<std::string>());
    }
    if (std::any_of(rules->begin(), rules->end(), is_ip_only_rule)) out.ip_only.insert(tag->get<std::string>());
  }
  return out;
}

// `rule_set` may be one string or a list; entries that are not strings are skipped.
std::vector<std::string> rule_set_names(const Json& rule) {
  std::vector<std::string> names;
  const Json* sets = member(rule, "rule_set");
  if (!sets) return names;
  if (sets->is_string()) names.push_back(sets->get<std::string>());
  if (sets->is_array()) {
    for (const Json& name : *sets) {
      if (name.is_string()) names.push_back(name.get<std::string>());
    }
  }
  return names;
}

bool any_in(const std::vector<std::string>& names, const TagSet& set) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return set.contains(n); });
}

// Splits one rule into a query and a test of its answer. At position 2, {"rule_set": "geo",
// "server": "a"} becomes an "evaluate" rule with server "a" and tag "access-dns-response-2",
// followed by a "respond" rule with rule_set "geo" and match_response set to that tag.
Result<void> split_response_rule(const Json& rule, std::size_t position, TagSet& used_tags, Json::array_t& out) {
  // Any further predicate would have to be placed on one of the two new rules, and this code does
  // not decide which.
  bool plain = std::all_of(rule.items().begin(), rule.items().end(), [](const auto& item) {
    return item.key() == "rule_set" || item.key() == "strategy" || dns_action_field(item.key());
  });
  const Json* action = member(rule, "action");
  if ((action && *action != Json("route")) || !rule.contains("server") || !plain) {
    return fail("mixed DNS response filter has additional predicates; explicit migration required");
  }
  // The position makes the tag unique among generated ones; the loop below extends it while a tag
  // from the policy has the same name.
  std::string tag = "access-dns-response-" + std::to_string(position);
  while (used_tags.contains(tag)) tag += "-next";
  used_tags.insert(tag);

  // Starts as the whole rule and loses each action field that moves to `evaluate`, so the matching
  // part stays here.
  Json respond = rule;
  Json evaluate = Json::object();
  for (const auto& item : rule.items()) {
    if (!dns_action_field(item.key())) continue;
    evaluate[item.key()] = item.value();
    respond.erase(item.key());
  }
  evaluate["action"] = "evaluate";
  evaluate["tag"] = tag;
  // Limits the lookup to types whose answers can carry IP addresses, which HTTPS records do as
  // hints.
  evaluate["query_type"] = Json::array({"A", "AAAA", "HTTPS"});
  respond["action"] = "respond";
  respond["match_response"] = tag;
  // The order matters: the answer must have been fetched under its tag before the second rule can
  // match on it.
  out.push_back(std::move(evaluate));
  out.push_back(std::move(respond));
  return {};
}

// Rewrites DNS rules that filter on answer addresses through an inline rule-set. It first clears
// strategies that only repeat the global one, so none is carried into the split rules.
Result<void> migrate_address_filters(Json& root) {
  const RuleSetClasses classes = classify_rule_sets(root);
  Json* dns = member(root, "dns");
  Json* rules = dns ? member(*dns, "rules") : nullptr;
  if (!rules || !rules->is_array()) return {};

  const Json* strategy = member(*dns, "strategy");
  // With no global strategy this is "", so any non-empty strategy on a rule is refused.
  const Json global = strategy ? *strategy : Json("");
  for (Json& rule : *rules) {
    if (auto r = remove_inherited_dns_strategy(rule, global); !r) return r;
  }

  // Gathers the tags of all rules before any is generated, so a new tag cannot clash with a rule
  // further down.
  TagSet used_tags;
  for (const Json& rule : *rules) {
    const Json* tag = member(rule, "tag");
    if (tag && tag->is_string()) used_tags.insert(tag->get<std::string>());
  }

  Json::array_t out;
  for (std::size_t position = 0; position < rules->size(); ++position) {
    const Json& rule = (*rules)[position];
    const Json* match_response = member(rule, "match_response");
    const Json* match_source = member(rule, "rule_set_ip_cidr_match_source");
    // These rules already match on a fetched response, or compare the set's addresses with the
    // source, so they are copied unchanged.
    if ((match_response && *match_response != Json(false)) || (match_source && *match_source == Json(true))) {
      out.push_back(rule);
      continue;
    }
    const auto names = rule_set_names(rule);
    if (any_in(names, classes.address_filter)) {
      // Splitting is tried only if a named set has a rule made up of `ip_cidr` alone. Sets that
      // just mix addresses with other predicates are refused.
      if (!any_in(names, classes.ip_only)) return fail("mixed DNS rule-set needs explicit query predicate migration");
      if (auto r = split_response_rule(rule, position, used_tags, out); !r) return r;
      continue;
    }
    // An address filter written on the rule itself is not split, unlike one that comes from a
    // rule-set.
    if (has_dns_address_filter(rule)) {
      return fail("DNS address filter requires explicit evaluate/match_response migration");
    }
    out.push_back(rule);
  }
  *rules = std::move(out);
  return {};
}

bool has_route_sniff_rule(const Json& root) {
  const Json* route = member(root, "route");
  const Json* rules = route ? member(*route, "rules") : nullptr;
  if (!rules || !rules->is_array()) return false;
  return std::any_of(rules->begin(), rules->end(), [](const Json& rule) {
    // A single member means the sniff action is unconditional. A rule limited to some inbounds, or
    // with its own timeout, does not stand in for the inbound option.
    return rule.is_object() && rule.size() == 1 && member_is(rule, "action", "sniff");
  });
}

Result<void> migrate_sniffing(Json& root) {
  Json* inbounds = member(root, "inbounds");
  if (!inbounds || !inbounds->is_array() || inbounds->empty()) return {};
  const bool sniff_rule = has_route_sniff_rule(root);
  const Json* dns = member(root, "dns");
  // Read after the DNS steps, so a strategy taken over from the final legacy server counts too.
  const bool ipv4_only = dns && member_is(*dns, "strategy", "ipv4_only");
  for (Json& inbound : *inbounds) {
    if (!inbound.is_object()) return fail("invalid inbound");
    const Json* sniff = member(inbound, "sniff");
    if (sniff && *sniff == Json(true)) {
      const Json* override_destination = member(inbound, "sniff_override_destination");
      // Overriding the destination is accepted only under a global "ipv4_only" strategy; otherwise
      // the run stops rather than drop the option silently.
      if (override_destination && *override_destination == Json(true) && !ipv4_only) {
        return fail("配置启用了 sniff_override_destination；当前官方核心无法等价迁移，已停止转换，不能静默删除此行为");
      }
      if (!sniff_rule) return fail("legacy inbound sniff needs an equivalent route sniff action");
    }
    // Reached with sniffing off, or on and covered by the route rule, so the old keys can go. A
    // timeout is refused in either case.
    inbound.erase("sniff");
    inbound.erase("sniff_override_destination");
    if (take_member(inbound, "sniff_timeout")) return fail("legacy sniff timeout needs explicit migration");
  }
  return {};
}

}  // namespace

Result<void> migrate_ipv4_compatibility(Json& config) {
  // The steps edit in place and can stop halfway, so they run on a copy and the caller's config
  // changes only on full success.
  Json copy = config;
  if (auto r = migrate_inner(copy); !r) return r;
  config = std::move(copy);
  return {};
}

// The order is part of the contract. DNS servers come first because they supply the rule and
// global strategies. Outbound rules follow, so that a strategy moves into the default resolver
// before migrate_address_filters strips or refuses it. Sniffing comes last because it reads the
// final global strategy.
Result<void> migrate_inner(Json& config) {
  if (auto r = check_schema_version(config); !r) return r;
  // Computed once, as none of the steps below changes the outbounds.
  const TagSet direct = direct_tags(config);
  if (auto r = migrate_download_detours(config, direct); !r) return r;
  if (auto r = migrate_dns_servers(config, direct); !r) return r;
  if (auto r = migrate_outbound_dns_rules(config); !r) return r;
  if (auto r = migrate_address_filters(config); !r) return r;
  return migrate_sniffing(config);
}

void apply_strategy(Json& rule, const StrategyTable& strategies) {
  if (!rule.is_object()) return;
  // Logical rules hold further rules, and each level may name its own server.
  if (Json* nested = member(rule, "rules"); nested && nested->is_array()) {
    for (Json& inner : *nested) apply_strategy(inner, strategies);
  }
  const Json* recorded = recorded_strategy(member(rule, "server"), strategies);
  // A strategy that the rule already has wins over the one recorded for its server.
  if (recorded && !rule.contains("strategy")) rule["strategy"] = *recorded;
}

// Removes a strategy that is empty or equal to the global one, also in nested rules. A differing
// one fails, because dropping it would change which addresses are returned.
Result<void> remove_inherited_dns_strategy(Json& rule, const Json& global_strategy) {
  if (!rule.is_object()) return {};
  if (const Json* strategy = member(rule, "strategy")) {
    if (*strategy != Json("") && *strategy != global_strategy) {
      return fail("DNS rule strategy differs from global strategy; explicit migration required");
    }
    rule.erase("strategy");
  }
  if (Json* nested = member(rule, "rules"); nested && nested->is_array()) {
    for (Json& inner : *nested) {
      if (auto r = remove_inherited_dns_strategy(inner, global_strategy); !r) return r;
    }
  }
  return {};
}

bool has_dns_address_filter(const Json& rule) {
  if (!rule.is_object()) return false;
  for (const char* key : {"ip_cidr", "ip_is_private", "ip_accept_any"}) {
    const Json* value = member(rule, key);
    // Null, false and an empty list switch a filter off, so they count as not set.
    if (value && !value->is_null() && *value != Json(false) && !(value->is_array() && value->empty())) return true;
  }
  const Json* nested = member(rule, "rules");
  return nested && nested->is_array() && std::any_of(nested->begin(), nested->end(), has_dns_address_filter);
}

// Separates what a DNS rule does from what it matches. split_response_rule moves these fields to
// the "evaluate" rule and treats nearly every other name as an extra predicate, so a new action
// field has to be added here.
bool dns_action_field(std::string_view name) {
  static constexpr std::array<std::string_view, 11> fields = {"race",
                                                              "action",
                                                              "server",
                                                              "timeout",
                                                              "strategy",
                                                              "rewrite_ttl",
                                                              "speculative",
                                                              "disable_cache",
                                                              "client_subnet",
                                                              "remove_client_subnet",
                                                              "disable_optimistic_cache"};
  return std::find(fields.begin(), fields.end(), name) != fields.end();
}

}  // namespace kv::helper::core_config

namespace kv::helper {
namespace {

using json::Json;

constexpr const char* placeholders_invalid = "managed proxy placeholders are invalid";
constexpr const char* naive_invalid = "Naive credential or transport is invalid";

bool naive_password_shape(std::string_view password) {
  return password.size() == 43 && std::all_of(password.begin(), password.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

// Confirms that the policy holds the expected placeholders before any is overwritten. It must run
// before the fill functions, which also rely on its check that `tls` is an object.
Result<void> check_placeholders(const Json& outbound, std::string_view type, std::uint32_t schema) {
  const bool known = type == "vless" || type == "naive" || type == "hysteria2";
  const Json* port = member(outbound, "server_port");
  const Json* tls = member(outbound, "tls");
  // Port 0 is the placeholder for the port; a real number there is refused.
  bool ok = known && member_is(outbound, "server", "@proxy.server") && port && is_integer(*port, 0) && tls &&
            tls->is_object() && member_is(*tls, "server_name", "@proxy.server_name");
  if (type == "hysteria2") ok = ok && member_is(outbound, "password", "@proxy.grant");
  if (type == "vless") {
    ok = ok && schema >= 3 && member_is(outbound, "uuid", "@proxy.uuid") &&
         member_is(outbound, "flow", "xtls-rprx-vision");
  }
  if (!ok) return fail(placeholders_invalid);
  return {};
}

Result<void> fill_naive(Json& outbound, const Bootstrap& bootstrap) {
  if (!bootstrap.credential) return fail("Naive credential is missing");
  const ProxyCredential& credential = *bootstrap.credential;
  // All checks come before the first write. The schema must be exactly 4, whereas VLESS accepts 3
  // and above.
  if (bootstrap.schemaVersion != 4 || credential.username.size() != 36 || !naive_password_shape(credential.password)) {
    return fail(naive_invalid);
  }
  const Json* quic = member(outbound, "quic");
  // `quic` must be present and false; leaving it out is an error too.
  if (!member_is(outbound, "username", "@proxy.username") || !member_is(outbound, "password", "@proxy.password") ||
      !udp_over_tcp_enabled(member(outbound, "udp_over_tcp")) || !quic || *quic != Json(false)) {
    return fail(naive_invalid);
  }
  outbound["username"] = credential.username;
  outbound["password"] = credential.password;
  return {};
}

Result<void> fill_vless(Json& outbound, const Bootstrap& bootstrap) {
  if (!bootstrap.credential) return fail("VLESS credential is missing");
  if (!kv::is_hyphenated_uuid(bootstrap.credential->uuid)) return fail("VLESS credential is invalid");
  if (!bootstrap.node.reality) return fail("REALITY endpoint is missing");
  const Json* public_key = member(*bootstrap.node.reality, "publicKey");
  if (!public_key || !public_key->is_string()) return fail("REALITY key is missing");
  const Json* short_id = member(*bootstrap.node.reality, "shortId");
  if (!short_id || !short_id->is_string()) return fail("REALITY short ID is missing");
  outbound["uuid"] = bootstrap.credential->uuid;
  // Replaces a `reality` block from the policy as a whole, so nothing of it is merged in.
  outbound["tls"]["reality"] = Json{{"enabled", true}, {"public_key", *public_key}, {"short_id", *short_id}};
  return {};
}

Result<void> fill_hysteria2(Json& outbound, const Bootstrap& bootstrap) {
  outbound["password"] = bootstrap.grant;
  std::string_view grant = bootstrap.grant;
  const auto first_dot = grant.find('.');
  if (first_dot == std::string_view::npos) return fail("proxy grant claims are missing");
  std::string_view piece = grant.substr(first_dot + 1);
  // Keeps the second dot-separated part: for "h.c.s" the rest is "c.s" and the piece is "c".
  // Without a second dot the whole rest is used.
  piece = piece.substr(0, piece.find('.'));
  auto claims = decode_url_json<GrantClaims>(piece);
  if (!claims) return std::unexpected(claims.error());
  // A rate missing from the claims leaves the policy's own value in place.
  if (claims->up_mbps) outbound["up_mbps"] = *claims->up_mbps;
  if (claims->down_mbps) outbound["down_mbps"] = *claims->down_mbps;
  return {};
}

// The object member `key` of `parent`, created empty when missing; nullptr when it is no object.
Json* object_member(Json& parent, const char* key) {
  // `parent` must already be an object. An existing value of another kind is left as it is and
  // reported by nullptr.
  if (!parent.contains(key)) parent[key] = Json::object();
  Json& value = parent[key];
  return value.is_object() ? &value : nullptr;
}

// Writes the settings that belong to this machine over those from the policy. Other keys in the
// same objects are kept.
Result<void> set_local_settings(Json& config, const std::string& cache_file, std::string_view controller_address,
                                std::string_view controller_secret) {
  Json* experimental = object_member(config, "experimental");
  if (!experimental) return fail("proxy experimental settings must be an object");
  Json* cache = object_member(*experimental, "cache_file");
  if (!cache) return fail("proxy cache_file settings must be an object");
  (*cache)["enabled"] = true;
  (*cache)["path"] = utf8::decode_lossy(cache_file);
  (*cache)["cache_id"] = "kestrelvane-access";

  Json* clash = object_member(*experimental, "clash_api");
  if (!clash) return fail("proxy clash_api settings must be an object");
  (*clash)["external_controller"] = std::string(controller_address);
  (*clash)["secret"] = std::string(controller_secret);
  (*clash)["access_control_allow_origin"] = Json::array();
  (*clash)["access_control_allow_private_network"] = false;
  // Keeps the policy from making the controller fetch or serve a web interface.
  for (const char* key : {"external_ui", "external_ui_download_url", "external_ui_download_detour"}) clash->erase(key);
  return {};
}

Result<void> fill_managed_outbound(Json& config, const Bootstrap& bootstrap) {
  Json* outbounds = member(config, "outbounds");
  if (!outbounds || !outbounds->is_array()) return fail("proxy policy outbounds are invalid");
  // Takes the first outbound with the managed tag; a later one with the same tag keeps its
  // placeholders.
  auto found = std::find_if(outbounds->begin(), outbounds->end(),
                            [&](const Json& o) { return member_is(o, "tag", bootstrap.managedOutboundTag); });
  if (found == outbounds->end()) return fail("managed proxy outbound is missing");
  Json& outbound = *found;
  const Json* type_value = member(outbound, "type");
  // A missing or non-string type becomes "", which check_placeholders refuses as unknown.
  const std::string type = type_value && type_value->is_string() ? type_value->get<std::string>() : std::string();

  if (auto r = check_placeholders(outbound, type, bootstrap.schemaVersion); !r) return r;
  outbound["server"] = bootstrap.node.host;
  outbound["server_port"] = bootstrap.node.port;
  // The last branch can only be hysteria2, because check_placeholders lets no fourth type through.
  Result<void> filled = type == "naive"   ? fill_naive(outbound, bootstrap)
                        : type == "vless" ? fill_vless(outbound, bootstrap)
                                          : fill_hysteria2(outbound, bootstrap);
  if (!filled) return filled;
  outbound["tls"]["server_name"] = bootstrap.node.serverName;
  return {};
}

}  // namespace

// Accepts true, or an object with `enabled` true and a version that is missing, null or from 0 to
// 2. Version 3, a negative number or a fraction gives false.
bool udp_over_tcp_enabled(const Json* value) {
  if (!value) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (!value->is_object() || !(member(*value, "enabled") && *member(*value, "enabled") == Json(true))) return false;
  const Json* version = member(*value, "version");
  if (!version || version->is_null()) return true;
  // The JSON library stores signed and unsigned integers as separate kinds, so each is read with
  // its own type before comparing.
  return version->is_number_unsigned()
             ? version->get<std::uint64_t>() < 3
             : version->is_number_integer() && version->get<std::int64_t>() >= 0 && version->get<std::int64_t>() < 3;
}

Result<std::string> render_sing_box(const Bootstrap& bootstrap, const std::string& cache_file,
                                    std::string_view controller_address, std::string_view controller_secret) {
  Json config = bootstrap.policy;
  if (!config.is_object()) return fail("proxy policy must be an object");
  // Schema 1 policies must carry their version. For other schemas it is optional, and
  // check_schema_version deals with it during migration.
  if (bootstrap.schemaVersion == 1) {
    auto version = take_member(config, "schema_version");
    if (!version || !is_integer(*version, 1)) return fail("proxy policy schema version is invalid");
  }
  if (auto r = fill_managed_outbound(config, bootstrap); !r) return std::unexpected(r.error());
  if (auto r = set_local_settings(config, cache_file, controller_address, controller_secret); !r) {
    return std::unexpected(r.error());
  }
  // Runs after the outbound is filled, and the two passes below then see the migrated form.
  if (auto r = core_config::migrate_ipv4_compatibility(config); !r) return std::unexpected(r.error());
  if (auto r = network_policy::adapt_ipv4_compatibility(config); !r) return std::unexpected(r.error());
  if (auto r = management_policy::adapt(config); !r) return std::unexpected(r.error());
  // The text contains the credentials and the controller secret in the clear, so callers must not
  // log it as it stands.
  return json::dump_compact(config);
}

}  // namespace kv::helper
