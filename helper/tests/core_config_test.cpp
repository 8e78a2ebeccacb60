/*
 * Checks how a JSON policy in an older form is rewritten into the form the core now takes, and
 * which policies are refused instead of being converted by guesswork. The cases in the tables go
 * through one parameterized test, which migrates the input and compares the result with either the
 * expected document or an "error: " text. Small builders splice raw JSON fragments around a shared
 * outbound list, so that a case shows little beyond the part under test. They join plain text, so
 * brackets and leading commas must be right in the caller's fragment. The closing test calls the
 * address filter predicate directly, without a migration.
 */
#include "rendering/core_config.hpp"

#include <gtest/gtest.h>

#include "policy_test_util.hpp"

namespace kv::helper {
namespace {

using kv::testing::EditCase;

// Outbounds of most cases: a proxy first, then a plain direct outbound and a direct one with an
// extra member (which is not plain).
constexpr std::string_view outbounds =
    R"("outbounds":[{"type":"vless","tag":"proxy"},{"type":"direct","tag":"direct"},{"type":"direct","tag":"bound","bind_interface":"en0"}])";

// Wraps `rest` in an object after the shared outbounds. `rest` must hold at least one member and
// must not begin with a comma, since the comma is added here. Both input and expected text
// normally pass through this, which also checks that migration leaves the outbounds as they were.
std::string with_outbounds(std::string_view rest) {
  return "{" + std::string(outbounds) + "," + std::string(rest) + "}";
}

// `server` goes between the array's brackets as it stands, so it may be one object, several
// separated by commas, or a bare string for the invalid case. `extra_dns` lands after the closing
// bracket but still inside "dns", so it has to start with its own comma, as in `,"final":"a"`.
std::string dns_server(std::string_view server, std::string_view extra_dns = "") {
  return with_outbounds(R"("dns":{"servers":[)" + std::string(server) + "]" + std::string(extra_dns) + "}");
}

// Has no state of its own; it exists so that the suites below can share one test body. A new case
// needs only a new row, but its name must be unique within its suite because gtest builds the test
// name from it.
class MigrateTest : public ::testing::TestWithParam<EditCase> {};

// Documents and refusals share the `expected` field. A refusal has to match the whole message, so
// rewording an error in the migration means changing its rows here too.
TEST_P(MigrateTest, GivesExpectedDocumentOrRefusal) {
  EXPECT_EQ(kv::testing::edit(core_config::migrate_ipv4_compatibility, GetParam().input),
            kv::testing::normalized(GetParam().expected));
}

// Only the integer 1 is accepted and removed as a schema version: 2, "1" and 1.0 are all refused,
// while a missing version passes. For remote rule sets, a detour to the plain direct outbound
// turns into a client with engine "go", whereas "bound" has an extra member and so stays a named
// detour inside http_client. An empty http_client object can be filled in this way, but one with a
// timeout conflicts. The inline set keeps even the numeric detour 7, which shows that the type
// check applies to remote sets and not to this one.
INSTANTIATE_TEST_SUITE_P(
    SchemaAndRuleSets, MigrateTest,
    ::testing::Values(
        EditCase{"schema_version_1_removed", R"({"schema_version":1,"log":{}})", R"({"log":{}})"},
        EditCase{"schema_version_absent", R"({"log":{}})", R"({"log":{}})"},
        EditCase{"schema_version_2", R"({"schema_version":2})", "error: unsupported Vevavu policy schema_version"},
        EditCase{"schema_version_string", R"({"schema_version":"1"})",
                 "error: unsupported Vevavu policy schema_version"},
        EditCase{"schema_version_float", R"({"schema_version":1.0})",
                 "error: unsupported Vevavu policy schema_version"},
        EditCase{"detour_to_plain_direct",
                 with_outbounds(R"("route":{"rule_set":[{"type":"remote","tag":"r","download_detour":"direct"}]})"),
                 with_outbounds(R"("route":{"rule_set":[{"type":"remote","tag":"r","http_client":{"engine":"go"}}]})")},
        EditCase{
            "detour_to_direct_with_extra_member",
            with_outbounds(
                R"("route":{"rule_set":[{"type":"remote","tag":"r","download_detour":"bound","http_client":{}}]})"),
            with_outbounds(R"("route":{"rule_set":[{"type":"remote","tag":"r","http_client":{"detour":"bound"}}]})")},
        EditCase{
            "detour_empty_is_dropped",
            with_outbounds(R"("route":{"rule_set":[{"type":"remote","download_detour":"","http_client":{"x":1}}]})"),
            with_outbounds(R"("route":{"rule_set":[{"type":"remote","http_client":{"x":1}}]})")},
        EditCase{"inline_rule_set_untouched",
                 with_outbounds(R"("route":{"rule_set":[{"type":"inline","download_detour":7}]})"),
                 with_outbounds(R"("route":{"rule_set":[{"type":"inline","download_detour":7}]})")},
        EditCase{
            "detour_with_http_client",
            with_outbounds(
                R"("route":{"rule_set":[{"type":"remote","download_detour":"proxy","http_client":{"timeout":"5s"}}]})"),
            "error: rule-set http_client conflicts with download_detour"},
        EditCase{"detour_not_text", with_outbounds(R"("route":{"rule_set":[{"type":"remote","download_detour":1}]})"),
                 "error: invalid rule-set download detour"}),
    kv::testing::case_name);

INSTANTIATE_TEST_SUITE_P(
    LegacyServers, MigrateTest,
    ::testing::Values(
        EditCase{
            "https_with_final_proxy",
            with_outbounds(
                R"("route":{"final":"proxy"},"dns":{"servers":[{"tag":"doh","address":"https://192.0.2.1/dns-query"}]})"),
            with_outbounds(
                R"("route":{"final":"proxy"},"dns":{"servers":[{"tag":"doh","type":"https","server":"192.0.2.1","path":"/dns-query","detour":"proxy"}]})")},
        EditCase{"plain_address_direct_detour", dns_server(R"({"tag":"d","address":"192.0.2.53","detour":"direct"})"),
                 dns_server(R"({"tag":"d","type":"udp","server":"192.0.2.53"})")},
        EditCase{"plain_address_default_proxy", dns_server(R"({"tag":"d","address":"192.0.2.53"})"),
                 dns_server(R"({"tag":"d","type":"udp","server":"192.0.2.53","detour":"proxy"})")},
        EditCase{"bracketed_ipv6_with_port", dns_server(R"({"address":"tls://[2001:db8::1]:853"})"),
                 dns_server(R"({"type":"tls","server":"2001:db8::1","server_port":853,"detour":"proxy"})")},
        EditCase{"bare_ipv6_has_no_port", dns_server(R"({"address":"2001:db8::53"})"),
                 dns_server(R"({"type":"udp","server":"2001:db8::53","detour":"proxy"})")},
        EditCase{"h3_root_path", dns_server(R"({"address":"h3://dns.example/"})"),
                 dns_server(R"({"type":"h3","server":"dns.example","path":"/","detour":"proxy"})")},
        EditCase{"local_address", dns_server(R"({"address":"local","detour":"direct"})"),
                 dns_server(R"({"type":"local"})")},
        EditCase{
            "resolver_and_strategy_moved",
            dns_server(
                R"({"tag":"t","address":"tcp://dns.example:53","address_resolver":"local","address_strategy":"ipv4_only"})"),
            dns_server(
                R"({"tag":"t","type":"tcp","server":"dns.example","server_port":53,"detour":"proxy","domain_resolver":{"server":"local","strategy":"ipv4_only"}})")},
        EditCase{"address_strategy_alone_stays", dns_server(R"({"address":"local","address_strategy":"ipv4_only"})"),
                 dns_server(R"({"type":"local","detour":"proxy","address_strategy":"ipv4_only"})")},
        EditCase{
            "typed_server_loses_direct_detour",
            dns_server(
                R"({"type":"udp","server":"1.1.1.1","detour":"direct"},{"type":"udp","server":"1.0.0.1","detour":"bound"})"),
            dns_server(R"({"type":"udp","server":"1.1.1.1"},{"type":"udp","server":"1.0.0.1","detour":"bound"})")},
        EditCase{"fakeip_with_options",
                 dns_server(R"({"tag":"f","address":"fakeip"})",
                            R"(,"fakeip":{"enabled":true,"inet4_range":"198.18.0.0/15"})"),
                 dns_server(R"({"tag":"f","type":"fakeip","inet4_range":"198.18.0.0/15"})")},
        EditCase{"fakeip_without_options", dns_server(R"({"address":"fakeip"})"),
                 "error: missing legacy fakeip options"},
        EditCase{"unclosed_bracket", dns_server(R"({"address":"udp://[2001:db8::1"})"),
                 "error: invalid DNS IPv6 address"},
        EditCase{"port_too_large", dns_server(R"({"address":"tcp://192.0.2.1:99999"})"),
                 "error: number too large to fit in target type"},
        EditCase{"port_empty", dns_server(R"({"address":"tcp://192.0.2.1:"})"),
                 "error: cannot parse integer from empty string"},
        EditCase{"path_needs_https", dns_server(R"({"address":"udp://192.0.2.1/dns"})"),
                 "error: DNS path requires HTTPS"},
        EditCase{"host_with_at", dns_server(R"({"address":"tls://user@dns.example"})"),
                 "error: invalid legacy DNS host"},
        EditCase{"empty_host", dns_server(R"({"address":"https:///dns-query"})"), "error: invalid legacy DNS host"},
        EditCase{"unknown_scheme", dns_server(R"({"address":"dhcp://auto"})"),
                 "error: unsupported legacy DNS transport: dhcp"},
        EditCase{"no_address", dns_server(R"({"tag":"x"})"), "error: legacy DNS server needs an address"},
        EditCase{"server_not_object", dns_server(R"("1.1.1.1")"), "error: invalid DNS server"},
        EditCase{"fallback_delay", dns_server(R"({"address":"1.1.1.1","address_fallback_delay":"300ms"})"),
                 "error: legacy DNS fallback delay requires explicit migration"},
        EditCase{"no_outbound_to_use", R"({"dns":{"servers":[{"address":"1.1.1.1"}]}})",
                 "error: legacy DNS needs an explicit or default outbound"}),
    kv::testing::case_name);

// A strategy set on the final server moves up to the whole "dns" object. That is only equivalent
// if no rule relied on another one: with "a" final and ipv4_only, a rule sending to "b" with
// prefer_ipv6 would change its behaviour, so the document is refused. A rule's own strategy is
// dropped when it equals the global one, and the search for differing ones also reaches rules
// nested in a logical rule.
INSTANTIATE_TEST_SUITE_P(
    Strategies, MigrateTest,
    ::testing::Values(
        EditCase{"final_server_strategy_becomes_global",
                 dns_server(R"({"tag":"a","address":"1.1.1.1","strategy":"ipv4_only"})",
                            R"(,"final":"a","rules":[{"domain":["x"],"server":"a"}])"),
                 dns_server(R"({"tag":"a","type":"udp","server":"1.1.1.1","detour":"proxy"})",
                            R"(,"final":"a","strategy":"ipv4_only","rules":[{"domain":["x"],"server":"a"}])")},
        EditCase{
            "rule_to_other_strategy_refused",
            dns_server(
                R"({"tag":"a","address":"1.1.1.1","strategy":"ipv4_only"},{"tag":"b","address":"8.8.8.8","strategy":"prefer_ipv6"})",
                R"(,"final":"a","rules":[{"domain":["x"],"server":"b"}])"),
            "error: DNS rule strategy differs from global strategy; explicit migration required"},
        EditCase{"nested_rule_strategy_refused",
                 dns_server(
                     R"({"type":"local","tag":"l"})",
                     R"(,"rules":[{"type":"logical","rules":[{"domain":["x"],"strategy":"ipv6_only"}],"server":"l"}])"),
                 "error: DNS rule strategy differs from global strategy; explicit migration required"},
        EditCase{
            "rule_strategy_equal_to_global_removed",
            dns_server(R"({"type":"local","tag":"l"})",
                       R"(,"strategy":"ipv4_only","rules":[{"domain":["x"],"server":"l","strategy":"ipv4_only"}])"),
            dns_server(R"({"type":"local","tag":"l"})",
                       R"(,"strategy":"ipv4_only","rules":[{"domain":["x"],"server":"l"}])")}),
    kv::testing::case_name);

// RULES is a marker, not JSON, so this text must go through `any_rules` before it can be parsed.
// The marker is upper case so that the search for it does not stop at the "rules" key in front of
// it.
const std::string any_rule_base = dns_server(R"({"type":"local","tag":"l"})", R"(,"rules":RULES)");
// Puts `rules`, a complete array, in place of the five-character marker, then cuts off the
// document's last brace to add `route` before closing it again. `route` therefore brings its own
// leading comma, and passing an empty text gives a document with no route at all, which the last
// case of the suite needs.
std::string any_rules(std::string_view rules, std::string_view route = R"(,"route":{})") {
  std::string text = any_rule_base;
  text.replace(text.find("RULES"), 5, rules);
  return text.substr(0, text.size() - 1) + std::string(route) + "}";
}

// A rule matching outbound "any" can turn into the route's default resolver only if it comes
// first, is the sole such rule and has no further conditions. Its server and strategy move over
// and the rule itself disappears, leaving [] when it was alone. A null outbound is still refused,
// so the presence of the key counts and not just its value. A resolver already in the route is
// accepted when equal to the new one and is a conflict otherwise. The migration does not create a
// missing route; it reports an error.
INSTANTIATE_TEST_SUITE_P(
    OutboundRules, MigrateTest,
    ::testing::Values(
        EditCase{
            "first_any_rule_becomes_default_resolver",
            any_rules(R"([{"outbound":"any","server":"l"},{"domain":["x"],"server":"l"}])"),
            any_rules(R"([{"domain":["x"],"server":"l"}])", R"(,"route":{"default_domain_resolver":{"server":"l"}})")},
        EditCase{"array_any_with_route_action",
                 any_rules(R"([{"outbound":["any"],"action":"route","server":"l","strategy":"ipv4_only"}])"),
                 any_rules("[]", R"(,"route":{"default_domain_resolver":{"server":"l","strategy":"ipv4_only"}})")},
        EditCase{
            "equal_existing_resolver_kept",
            any_rules(R"([{"outbound":"any","server":"l"}])", R"(,"route":{"default_domain_resolver":{"server":"l"}})"),
            any_rules("[]", R"(,"route":{"default_domain_resolver":{"server":"l"}})")},
        EditCase{"any_rule_second", any_rules(R"([{"domain":["x"],"server":"l"},{"outbound":"any","server":"l"}])"),
                 "error: conditional outbound DNS rules need explicit domain resolver migration"},
        EditCase{"two_any_rules", any_rules(R"([{"outbound":"any","server":"l"},{"outbound":"any","server":"l"}])"),
                 "error: conditional outbound DNS rules need explicit domain resolver migration"},
        EditCase{"other_outbound", any_rules(R"([{"outbound":"proxy","server":"l"}])"),
                 "error: conditional outbound DNS rules need explicit domain resolver migration"},
        EditCase{"null_outbound", any_rules(R"([{"outbound":null,"server":"l"}])"),
                 "error: conditional outbound DNS rules need explicit domain resolver migration"},
        EditCase{"extra_member", any_rules(R"([{"outbound":"any","server":"l","domain":["x"]}])"),
                 "error: conditional outbound DNS rule cannot become a default resolver"},
        EditCase{"no_server", any_rules(R"([{"outbound":"any"}])"),
                 "error: conditional outbound DNS rule cannot become a default resolver"},
        EditCase{"reject_action", any_rules(R"([{"outbound":"any","server":"l","action":"reject"}])"),
                 "error: unsupported outbound DNS action"},
        EditCase{"conflicting_resolver",
                 any_rules(R"([{"outbound":"any","server":"l"}])", R"(,"route":{"default_domain_resolver":"other"})"),
                 "error: conflicting default DNS resolvers"},
        EditCase{"route_missing", any_rules(R"([{"outbound":"any","server":"l"}])", ""), "error: missing route"}),
    kv::testing::case_name);

// Both arguments are complete arrays, brackets included. The default set holds nothing but an
// address range, which can be tested only once an answer is known; passing `set_rules` with a
// domain as well makes the set mixed. DNS rules refer to the set by its tag "ips".
std::string filter_policy(std::string_view rules, std::string_view set_rules = R"([{"ip_cidr":["10.0.0.0/8"]}])") {
  return with_outbounds(R"("route":{"rule_set":[{"type":"inline","tag":"ips","rules":)" + std::string(set_rules) +
                        R"(}]},"dns":{"servers":[{"type":"local","tag":"l"}],"rules":)" + std::string(rules) + "}");
}

// Three rules that need no change, placed first so that the rule under test sits at index 3. This
// is where the 3 in the expected tag "access-dns-response-3" comes from. There are no outer
// brackets, so that callers can append a further rule.
const std::string three_rules =
    R"({"domain":["a"],"server":"l"},{"domain":["b"],"server":"l"},{"domain":["c"],"server":"l"})";

// A rule that uses an address-only set becomes two: the first evaluates the query on the server
// and tags the answer, the second matches the set against that tagged answer and responds. Their
// order matters, as the second refers to the first's tag. The tag ends in the rule's index; at
// index 1 with "access-dns-response-1" already taken, "-next" is added. Options such as
// disable_cache go with the evaluating half. Filters that are empty, false or null count as
// absent, and a rule that already has match_response is left alone. Extra conditions, a missing
// server or a filter written in the rule itself are refused.
INSTANTIATE_TEST_SUITE_P(
    AddressFilters, MigrateTest,
    ::testing::Values(
        EditCase{
            "ip_only_rule_set_split", filter_policy("[" + three_rules + R"(,{"rule_set":"ips","server":"l"}])"),
            filter_policy(
                "[" + three_rules +
                R"(,{"action":"evaluate","server":"l","tag":"access-dns-response-3","query_type":["A","AAAA","HTTPS"]},)"
                R"({"rule_set":"ips","action":"respond","match_response":"access-dns-response-3"}])")},
        EditCase{
            "taken_tag_gets_next",
            filter_policy(
                R"([{"domain":["a"],"server":"l","tag":"access-dns-response-1"},{"rule_set":["ips"],"server":"l","action":"route","disable_cache":true}])"),
            filter_policy(
                R"([{"domain":["a"],"server":"l","tag":"access-dns-response-1"},)"
                R"({"action":"evaluate","server":"l","disable_cache":true,"tag":"access-dns-response-1-next","query_type":["A","AAAA","HTTPS"]},)"
                R"({"rule_set":["ips"],"action":"respond","match_response":"access-dns-response-1-next"}])")},
        EditCase{"match_response_rule_untouched",
                 filter_policy(R"([{"rule_set":"ips","match_response":true,"ip_cidr":["1.0.0.0/8"],"server":"l"}])"),
                 filter_policy(R"([{"rule_set":"ips","match_response":true,"ip_cidr":["1.0.0.0/8"],"server":"l"}])")},
        EditCase{"empty_filters_pass",
                 filter_policy(R"([{"ip_cidr":[],"ip_is_private":false,"ip_accept_any":null,"server":"l"}])"),
                 filter_policy(R"([{"ip_cidr":[],"ip_is_private":false,"ip_accept_any":null,"server":"l"}])")},
        EditCase{"additional_predicate", filter_policy(R"([{"rule_set":"ips","server":"l","domain":["x"]}])"),
                 "error: mixed DNS response filter has additional predicates; explicit migration required"},
        EditCase{"split_without_server", filter_policy(R"([{"rule_set":"ips"}])"),
                 "error: mixed DNS response filter has additional predicates; explicit migration required"},
        EditCase{
            "mixed_rule_set",
            filter_policy(R"([{"rule_set":"ips","server":"l"}])", R"([{"ip_cidr":["10.0.0.0/8"],"domain":["x"]}])"),
            "error: mixed DNS rule-set needs explicit query predicate migration"},
        EditCase{"own_address_filter", filter_policy(R"([{"ip_cidr":["10.0.0.0/8"],"server":"l"}])"),
                 "error: DNS address filter requires explicit evaluate/match_response migration"},
        EditCase{"nested_address_filter",
                 filter_policy(R"([{"type":"logical","rules":[{"rules":[{"ip_is_private":true}]}],"server":"l"}])"),
                 "error: DNS address filter requires explicit evaluate/match_response migration"}),
    kv::testing::case_name);

// `inbound` is placed inside brackets, while `route_rules` must bring its own. `strategy` is a
// member of "dns" with a leading comma. The server list stays empty so that no server migration
// takes part in these cases.
std::string sniff_policy(std::string_view inbound, std::string_view route_rules, std::string_view strategy = "") {
  return with_outbounds(R"("inbounds":[)" + std::string(inbound) + R"(],"route":{"rules":)" + std::string(route_rules) +
                        R"(},"dns":{"servers":[])" + std::string(strategy) + "}");
}

// The inbound's sniff flag may go only when the route already has a sniff action that does the
// same; one limited by a "1s" timeout does not count. Overriding the destination is dropped when
// sniffing is off, or when the DNS strategy is ipv4_only. Otherwise it is refused with the Chinese
// message, which says that the setting has no equivalent in the current core and must not be
// removed silently. This text is compared in full, like the others.
INSTANTIATE_TEST_SUITE_P(
    Sniffing, MigrateTest,
    ::testing::Values(
        EditCase{"sniff_with_route_action", sniff_policy(R"({"type":"tun","sniff":true})", R"([{"action":"sniff"}])"),
                 sniff_policy(R"({"type":"tun"})", R"([{"action":"sniff"}])")},
        EditCase{"override_with_ipv4_only",
                 sniff_policy(R"({"type":"tun","sniff":true,"sniff_override_destination":true})",
                              R"([{"action":"sniff"}])", R"(,"strategy":"ipv4_only")"),
                 sniff_policy(R"({"type":"tun"})", R"([{"action":"sniff"}])", R"(,"strategy":"ipv4_only")")},
        EditCase{"override_without_sniff_removed",
                 sniff_policy(R"({"type":"tun","sniff_override_destination":true})", "[]"),
                 sniff_policy(R"({"type":"tun"})", "[]")},
        EditCase{"sniff_without_route_action",
                 sniff_policy(R"({"type":"tun","sniff":true})", R"([{"action":"sniff","timeout":"1s"}])"),
                 "error: legacy inbound sniff needs an equivalent route sniff action"},
        EditCase{
            "override_without_ipv4_only",
            sniff_policy(R"({"type":"tun","sniff":true,"sniff_override_destination":true})", R"([{"action":"sniff"}])"),
            "error: 配置启用了 sniff_override_destination；当前官方核心无法等价迁移，已停止转换，不能静默删除此行为"},
        EditCase{"sniff_timeout", sniff_policy(R"({"type":"tun","sniff_timeout":"300ms"})", "[]"),
                 "error: legacy sniff timeout needs explicit migration"},
        EditCase{"inbound_not_object", sniff_policy(R"("tun")", "[]"), "error: invalid inbound"}),
    kv::testing::case_name);

// The predicate looks at values and not just at keys: an empty range list and a false flag filter
// nothing, so they do not count.
TEST(CoreConfig, AddressFilterTest) {
  EXPECT_FALSE(core_config::has_dns_address_filter(kv::testing::doc(R"({"ip_cidr":[],"ip_is_private":false})")));
  EXPECT_TRUE(core_config::has_dns_address_filter(kv::testing::doc(R"({"ip_accept_any":true})")));
  // The search goes down through more than one level of nested rules, and a range given as a
  // single string counts just like a list.
  EXPECT_TRUE(
      core_config::has_dns_address_filter(kv::testing::doc(R"({"rules":[{"rules":[{"ip_cidr":"10.0.0.0/8"}]}]})")));
  // Nested rules are searched only when "rules" is an array; here it is an object, so the range
  // inside goes unnoticed and the answer is false.
  EXPECT_FALSE(core_config::has_dns_address_filter(kv::testing::doc(R"({"rules":{"ip_cidr":["10.0.0.0/8"]}})")));
}

}  // namespace
}  // namespace kv::helper
