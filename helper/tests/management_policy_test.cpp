/*
 * Checks the step that edits a JSON policy so that a fixed set of management hosts is reached
 * directly: it adds a direct outbound, a route rule that sends the hosts there, and a DNS rule
 * that resolves them through a server reached by IP address. Small builders assemble input and
 * expected documents as text from shared fragments, and one parameterized test runs each input
 * through the edit and compares the outcome, be it a document or a refusal. A separate test ties
 * the host list to the configured setting.
 */
#include "rendering/management_policy.hpp"

#include <gtest/gtest.h>

#include "kv/settings.hpp"
#include "policy_test_util.hpp"

namespace kv::helper {
namespace {

using kv::testing::EditCase;

// Takes the hosts from the same function the edit relies on, so the cases hold whatever names are
// configured. The list itself is checked only by the last test.
std::string hosts_json() { return json::dump_compact(json::Json(management_policy::management_hosts())); }

// A policy as the TUN adaptation leaves it, with the given DNS section (none when empty) and rules.
std::string policy(std::string_view dns,
                   std::string_view rules = R"([{"action":"hijack-dns","port":53},{"action":"reject"}])",
                   std::string_view extra_outbounds = "", std::string_view extra_route = "") {
  // Both extra fragments are spliced in behind an existing value, so a non-empty one must begin
  // with its own comma. The outer brace is left open until the DNS section has been added or left
  // out.
  std::string text = R"({"outbounds":[{"type":"vless","tag":"proxy"})" + std::string(extra_outbounds) +
                     R"(],"route":{"rules":)" + std::string(rules) + std::string(extra_route) + "}";
  if (!dns.empty()) text += R"(,"dns":)" + std::string(dns);
  return text + "}";
}

std::string route_rule() {
  return R"({"domain":)" + hosts_json() + R"(,"action":"route","outbound":"access-management-direct"})";
}
// The tag goes into the text unescaped, so it must not contain a quote or a backslash.
std::string dns_rule(std::string_view tag) {
  return R"({"domain":)" + hosts_json() + R"(,"action":"route","server":")" + std::string(tag) + R"("})";
}
// The leading comma is needed because this is appended after the proxy outbound. The edit accepts
// an outbound that already has this tag only if it has these two members and no others.
constexpr std::string_view mgmt_outbound = R"(,{"type":"direct","tag":"access-management-direct"})";
// Same rules as the default of policy, but without the brackets, so that a case can put others
// before or after them.
constexpr std::string_view two_rules = R"({"action":"hijack-dns","port":53},{"action":"reject"})";

// The expected result for a policy with the two TUN rules and the given servers.
std::string adapted(std::string_view servers, std::string_view tag, std::string_view more_rules = "",
                    std::string_view dns_rules_after = "") {
  // The route rule goes third, right behind the two TUN rules, and rules that stood after those
  // move back by one. For five rules the order becomes hijack, reject, the new rule, a, b, c. The
  // DNS rule opens its list, and interface detection is switched on.
  return policy(
      R"({"servers":)" + std::string(servers) + R"(,"rules":[)" + dns_rule(tag) + std::string(dns_rules_after) + "]}",
      "[" + std::string(two_rules) + "," + route_rule() + std::string(more_rules) + "]", mgmt_outbound,
      R"(,"auto_detect_interface":true)");
}

// Shared by the cases where no server qualifies, whether the list is missing, the DNS section
// isn't an object, or each entry was turned down.
const std::string no_direct_dns =
    "error: Vevavu management needs an IP-addressed direct DNS transport in the signed policy";
constexpr std::string_view udp53 = R"([{"type":"udp","server":"192.0.2.53","tag":"dns-direct"}])";

class ManagementAdaptTest : public ::testing::TestWithParam<EditCase> {};

TEST_P(ManagementAdaptTest, GivesExpectedDocumentOrRefusal) {
  // Refusals come back as text starting with "error: ", so one comparison covers both outcomes.
  EXPECT_EQ(kv::testing::edit(management_policy::adapt, GetParam().input),
            kv::testing::normalized(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ManagementAdaptTest,
    ::testing::Values(
        EditCase{"no_dns_unchanged", policy(""), policy("")},
        EditCase{"ipv4_udp_server", policy(R"({"servers":[{"type":"udp","server":"192.0.2.53","tag":"dns-direct"}]})"),
                 adapted(udp53, "dns-direct")},
        EditCase{
            "skips_unqualified_servers",
            policy(
                R"({"servers":["x",{"type":"local","server":"1.1.1.1","tag":"a"},{"type":"fakeip","server":"1.1.1.1","tag":"b"},)"
                R"({"type":"udp","server":"1.1.1.1","detour":null,"tag":"c"},{"type":"tls","server":"[2001:db8::53]","tag":"d"},)"
                R"({"type":"udp","server":"1.1.1.1:53","tag":"e"},{"type":"https","server":"dns.example","tag":"f"},)"
                R"({"type":"tcp","server":"2001:db8::53","tag":"g"}]})"),
            adapted(
                R"(["x",{"type":"local","server":"1.1.1.1","tag":"a"},{"type":"fakeip","server":"1.1.1.1","tag":"b"},)"
                R"({"type":"udp","server":"1.1.1.1","detour":null,"tag":"c"},{"type":"tls","server":"[2001:db8::53]","tag":"d"},)"
                R"({"type":"udp","server":"1.1.1.1:53","tag":"e"},{"type":"https","server":"dns.example","tag":"f"},)"
                R"({"type":"tcp","server":"2001:db8::53","tag":"g"}])",
                "g")},
        EditCase{"five_rules_route_rule_third",
                 policy(R"({"servers":[{"type":"udp","server":"192.0.2.53","tag":"dns-direct"}]})",
                        "[" + std::string(two_rules) + R"(,{"a":1},{"b":2},{"c":3}])"),
                 adapted(udp53, "dns-direct", R"(,{"a":1},{"b":2},{"c":3})")},
        EditCase{
            "short_rule_list_appends",
            policy(R"({"servers":[{"type":"udp","server":"192.0.2.53","tag":"t"}]})", R"([{"a":1}])"),
            policy(R"({"servers":[{"type":"udp","server":"192.0.2.53","tag":"t"}],"rules":[)" + dns_rule("t") + "]}",
                   R"([{"a":1},)" + route_rule() + "]", mgmt_outbound, R"(,"auto_detect_interface":true)")},
        EditCase{"existing_outbound_and_rules_kept_in_place",
                 policy(R"({"servers":[{"type":"udp","server":"192.0.2.53","tag":"t"}],"rules":[{"x":1},)" +
                            dns_rule("t") + "]}",
                        "[" + route_rule() + "," + std::string(two_rules) + "]", mgmt_outbound,
                        R"(,"auto_detect_interface":false)"),
                 policy(R"({"servers":[{"type":"udp","server":"192.0.2.53","tag":"t"}],"rules":[{"x":1},)" +
                            dns_rule("t") + "]}",
                        "[" + route_rule() + "," + std::string(two_rules) + "]", mgmt_outbound,
                        R"(,"auto_detect_interface":false)")},
        EditCase{"host_name_server_only", policy(R"({"servers":[{"type":"https","server":"dns.example","tag":"t"}]})"),
                 no_direct_dns},
        EditCase{"detour_disqualifies",
                 policy(R"({"servers":[{"type":"udp","server":"192.0.2.53","detour":"direct","tag":"t"}]})"),
                 no_direct_dns},
        EditCase{
            "numeric_tag_ends_search",
            policy(
                R"({"servers":[{"type":"udp","server":"192.0.2.53","tag":5},{"type":"udp","server":"192.0.2.54","tag":"t"}]})"),
            no_direct_dns},
        EditCase{"no_servers", policy(R"({"rules":[]})"), no_direct_dns},
        EditCase{"dns_not_object", policy(R"([])"), no_direct_dns},
        EditCase{"conflicting_outbound",
                 policy(R"({"servers":[{"type":"udp","server":"192.0.2.53","tag":"t"}]})", "[]",
                        R"(,{"type":"block","tag":"access-management-direct"})"),
                 "error: reserved Vevavu management outbound conflicts with policy"},
        EditCase{"outbound_with_extra_member",
                 policy(R"({"servers":[{"type":"udp","server":"192.0.2.53","tag":"t"}]})", "[]",
                        R"(,{"type":"direct","tag":"access-management-direct","bind_interface":"en0"})"),
                 "error: reserved Vevavu management outbound conflicts with policy"},
        EditCase{"outbounds_missing",
                 R"({"dns":{"servers":[{"type":"udp","server":"192.0.2.53","tag":"t"}]},"route":{"rules":[]}})",
                 "error: outbounds missing"},
        EditCase{"route_missing",
                 R"({"dns":{"servers":[{"type":"udp","server":"192.0.2.53","tag":"t"}]},"outbounds":[]})",
                 "error: route missing"},
        EditCase{"route_rules_missing",
                 R"({"dns":{"servers":[{"type":"udp","server":"192.0.2.53","tag":"t"}]},"outbounds":[],"route":{}})",
                 "error: route rules missing"},
        EditCase{"dns_rules_not_array",
                 policy(R"({"servers":[{"type":"udp","server":"192.0.2.53","tag":"t"}],"rules":{}})"),
                 "error: DNS rules missing"}),
    kv::testing::case_name);

TEST(ManagementPolicy, HostsAreTheThreeConfiguredInOrder) {
  const auto hosts = management_policy::management_hosts();
  // Has to be fatal, because the next line indexes three elements.
  ASSERT_EQ(hosts.size(), 3u);
  // The setting is one comma-separated string. Joining the parts must give it back exactly, so a
  // changed order or a stray space fails.
  EXPECT_EQ(hosts[0] + "," + hosts[1] + "," + hosts[2], std::string(settings::management_hosts));
}

}  // namespace
}  // namespace kv::helper
