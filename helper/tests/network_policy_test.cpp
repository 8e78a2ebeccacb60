/*
 * Checks that a JSON policy with one TUN inbound is rewritten to IPv4-only addressing with two
 * leading route rules, and that the DNS gateway and IPv6 capture can be read back from such a
 * document. Input and expected text are assembled from raw JSON fragments, run through the
 * adaptation, and compared as text, with refusals shown as "error: " plus the message. The readers
 * dns_server and captures_ipv6 work on the address list that adaptation leaves behind, so they are
 * tested on hand-written lists and also after a real adaptation, which has to come first there.
 */
#include "rendering/network_policy.hpp"

#include <gtest/gtest.h>

#include "policy_test_util.hpp"

namespace kv::helper {
namespace {

using kv::testing::doc;
using kv::testing::edit;

// Success and refusal both come back as one string, so a single comparison covers either outcome.
std::string adapt(std::string_view input) { return edit(network_policy::adapt_ipv4_compatibility, input); }

// The match with an existing rule is exact: a hijack-dns rule for port 53 that also has a network
// member does not count, and this one is still inserted ahead of it.
constexpr std::string_view hijack = R"({"action":"hijack-dns","port":53})";

std::string udp_rule(std::string_view cidrs) {
  return R"({"action":"reject","ip_cidr":)" + std::string(cidrs) + R"(,"method":"drop","network":"udp"})";
}

// The tun_members text is spliced in right after auto_route, so it must be empty or start with a
// comma. The rules text is a whole JSON value, which lets a case pass {} to provoke the refusal of
// rules that are not an array.
std::string tun_policy(std::string_view tun_members, std::string_view rules = "[]") {
  return R"({"inbounds":[{"type":"tun","auto_route":true)" + std::string(tun_members) + R"(}],"route":{"rules":)" +
         std::string(rules) + "}}";
}

// Unlike the rules argument of tun_policy, rest_rules has no brackets and starts with a comma,
// because it continues an array that already holds the two inserted rules. The strict_route member
// is absent from the input and comes from the adaptation.
std::string adapted_network(std::string_view tun_members, std::string_view cidrs, std::string_view rest_rules = "") {
  return R"({"inbounds":[{"auto_route":true)" + std::string(tun_members) +
         R"(,"strict_route":true,"type":"tun"}],"route":{"rules":[)" + std::string(hijack) + "," + udp_rule(cidrs) +
         std::string(rest_rules) + "]}}";
}

using AdaptCase = kv::testing::EditCase;

class TunAdaptTest : public ::testing::TestWithParam<AdaptCase> {};

// The expected text also goes through normalized(), so the layout of a fragment in the table need
// not match the serializer's output.
TEST_P(TunAdaptTest, GivesExpectedDocumentOrRefusal) {
  EXPECT_EQ(adapt(GetParam().input), kv::testing::normalized(GetParam().expected));
}

const std::string refused_route =
    "error: desktop TUN cannot use route_address; use explicit sing-box route rules for exceptions";
// Only a boolean true is accepted: a missing member, false and the string "true" all end here.
const std::string no_auto_route = "error: desktop TUN requires auto_route; refusing a partially captured connection";
// A /30 or /126 passes, while /31 and /127 are refused. IPv6 entries are checked too, even though
// they would be dropped from the result: a valid IPv4 /30 beside an IPv6 /127 still fails.
const std::string no_gateway = "error: TUN prefix must include a gateway address";
// Zero and two TUN inbounds share this message; a document without an inbounds member gets a
// different one.
const std::string one_tun = "error: desktop policy requires exactly one TUN inbound";

INSTANTIATE_TEST_SUITE_P(
    Cases, TunAdaptTest,
    ::testing::Values(
        AdaptCase{"only_ipv6_gets_default", tun_policy(R"(,"address":["fd00::1/126"])"),
                  adapted_network(R"(,"address":["198.18.3.1/30"])", R"(["198.18.3.1/32"])")},
        AdaptCase{
            "address_keys_fold_in_order",
            tun_policy(R"(,"address":["172.19.0.1/30"],"inet4_address":"10.0.0.1/24","inet6_address":["fd00::1/64"])"),
            adapted_network(R"(,"address":["172.19.0.1/30","10.0.0.1/24"])", R"(["172.19.0.1/32","10.0.0.1/32"])")},
        AdaptCase{"no_address_gets_default", tun_policy(""),
                  adapted_network(R"(,"address":["198.18.3.1/30"])", R"(["198.18.3.1/32"])")},
        AdaptCase{"host_prefix_listed_once", tun_policy(R"(,"address":["10.0.0.1/24","10.0.0.1/30"])"),
                  adapted_network(R"(,"address":["10.0.0.1/24","10.0.0.1/30"])", R"(["10.0.0.1/32"])")},
        AdaptCase{"plus_sign_prefix_kept", tun_policy(R"(,"address":"10.0.0.1/+24")"),
                  adapted_network(R"(,"address":["10.0.0.1/+24"])", R"(["10.0.0.1/32"])")},
        AdaptCase{"harmless_refused_keys_stay",
                  tun_policy(R"(,"route_address":[],"include_uid":null,"include_package":"")"),
                  adapted_network(
                      R"(,"address":["198.18.3.1/30"],"include_package":"","include_uid":null,"route_address":[])",
                      R"(["198.18.3.1/32"])")},
        AdaptCase{
            "interface_name_removed_other_members_kept",
            tun_policy(R"(,"interface_name":"utun9","mtu":9000,"stack":"system")"),
            adapted_network(R"(,"address":["198.18.3.1/30"],"mtu":9000,"stack":"system")", R"(["198.18.3.1/32"])")},
        AdaptCase{
            "other_inbounds_untouched",
            R"({"inbounds":[{"type":"mixed","listen_port":1080,"interface_name":"x"},{"type":"tun","auto_route":true}],"route":{}})",
            R"({"inbounds":[{"interface_name":"x","listen_port":1080,"type":"mixed"},{"address":["198.18.3.1/30"],"auto_route":true,"strict_route":true,"type":"tun"}],"route":{"rules":[)" +
                std::string(hijack) + "," + udp_rule(R"(["198.18.3.1/32"])") + "]}}"},
        AdaptCase{"own_rules_follow", tun_policy("", R"([{"action":"sniff"}])"),
                  adapted_network(R"(,"address":["198.18.3.1/30"])", R"(["198.18.3.1/32"])", R"(,{"action":"sniff"})")},
        AdaptCase{"near_hijack_rule_does_not_count",
                  tun_policy("", R"([{"action":"hijack-dns","port":53,"network":"udp"}])"),
                  adapted_network(R"(,"address":["198.18.3.1/30"])", R"(["198.18.3.1/32"])",
                                  R"(,{"action":"hijack-dns","network":"udp","port":53})")},
        AdaptCase{"refused_key_with_value", tun_policy(R"(,"route_address":["0.0.0.0/1"])"), refused_route},
        AdaptCase{
            "first_refused_key_in_order_named",
            tun_policy(R"(,"include_uid":[501],"route_exclude_address":"10.0.0.0/8")"),
            "error: desktop TUN cannot use route_exclude_address; use explicit sing-box route rules for exceptions"},
        AdaptCase{"refused_key_false", tun_policy(R"(,"exclude_package":false)"),
                  "error: desktop TUN cannot use exclude_package; use explicit sing-box route rules for exceptions"},
        AdaptCase{"auto_route_missing", R"({"inbounds":[{"type":"tun"}],"route":{}})", no_auto_route},
        AdaptCase{"auto_route_false", R"({"inbounds":[{"type":"tun","auto_route":false}],"route":{}})", no_auto_route},
        AdaptCase{"auto_route_string", R"({"inbounds":[{"type":"tun","auto_route":"true"}],"route":{}})",
                  no_auto_route},
        AdaptCase{"ipv4_prefix_31", tun_policy(R"(,"address":["172.19.0.1/31"])"), no_gateway},
        AdaptCase{"ipv6_prefix_127", tun_policy(R"(,"address":["172.19.0.1/30","fd00::1/127"])"), no_gateway},
        AdaptCase{"no_prefix", tun_policy(R"(,"address":["172.19.0.1"])"), "error: TUN address needs a prefix"},
        AdaptCase{"address_null", tun_policy(R"(,"address":null)"), "error: invalid TUN addresses"},
        AdaptCase{"address_number_element", tun_policy(R"(,"address":["10.0.0.1/24",7])"),
                  "error: invalid TUN address"},
        AdaptCase{"bad_ip", tun_policy(R"(,"address":["10.0.0/24"])"), "error: invalid IP address syntax"},
        AdaptCase{"empty_prefix", tun_policy(R"(,"address":["10.0.0.1/"])"),
                  "error: cannot parse integer from empty string"},
        AdaptCase{"letter_prefix", tun_policy(R"(,"address":["10.0.0.1/2x"])"), "error: invalid digit found in string"},
        AdaptCase{"huge_prefix", tun_policy(R"(,"address":["10.0.0.1/256"])"),
                  "error: number too large to fit in target type"},
        AdaptCase{"two_tuns",
                  R"({"inbounds":[{"type":"tun","auto_route":true},{"type":"tun","auto_route":true}],"route":{}})",
                  one_tun},
        AdaptCase{"no_tun", R"({"inbounds":[{"type":"mixed"}],"route":{}})", one_tun},
        AdaptCase{"no_inbounds", R"({"route":{}})", "error: desktop policy needs TUN inbounds"},
        AdaptCase{"no_route", R"({"inbounds":[{"type":"tun","auto_route":true}]})",
                  "error: desktop policy needs route settings"},
        AdaptCase{"rules_not_array", tun_policy("", "{}"), "error: invalid route rules"}),
    kv::testing::case_name);

// One sniff rule plus two inserted rules makes three. A second pass that failed to recognise its
// own rules would leave five.
TEST(NetworkPolicy, AdaptedRulesAreRecognisedNotInsertedAgain) {
  json::Json document = doc(tun_policy(R"(,"address":["172.19.0.1/30"])", R"([{"action":"sniff"}])"));
  ASSERT_TRUE(network_policy::adapt_ipv4_compatibility(document));
  ASSERT_TRUE(network_policy::adapt_ipv4_compatibility(document));
  EXPECT_EQ(document["route"]["rules"].size(), 3u);
}

// The addresses text is spliced in as a whole JSON value, so a case can also supply something that
// is not an array.
struct GatewayCase {
  const char* name;
  std::string addresses;  // the adapted TUN's `address` value
  std::string expected;   // gateway or "error: ..."
};

class DnsServerTest : public ::testing::TestWithParam<GatewayCase> {};

TEST_P(DnsServerTest, GivesGatewayOrRefusal) {
  // The mixed inbound comes first so that the lookup has to select by type instead of taking the
  // first element.
  json::Json document = doc(R"({"inbounds":[{"type":"mixed"},{"type":"tun","address":)" + GetParam().addresses + "}]}");
  auto gateway = network_policy::dns_server(document);
  EXPECT_EQ(gateway ? *gateway : "error: " + gateway.error().message, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DnsServerTest,
    ::testing::Values(GatewayCase{"next_address", R"(["172.19.0.1/30"])", "172.19.0.2"},
                      GatewayCase{"ipv6_skipped", R"(["fd00::1/64","198.18.3.1/30"])", "198.18.3.2"},
                      GatewayCase{"unparsable_host_skipped", R"(["host/30","10.1.2.3/8"])", "10.1.2.4"},
                      GatewayCase{"prefix_zero", R"(["10.0.0.1/0"])", "10.0.0.2"},
                      GatewayCase{"outside_subnet", R"(["10.0.0.255/24"])", "error: TUN gateway is outside its subnet"},
                      GatewayCase{"prefix_31", R"(["10.0.0.1/31"])", "error: TUN prefix must include a DNS gateway"},
                      GatewayCase{"overflow", R"(["255.255.255.255/0"])", "error: TUN gateway overflow"},
                      GatewayCase{"prefix_too_large", R"(["10.0.0.1/4294967296"])",
                                  "error: number too large to fit in target type"},
                      GatewayCase{"prefix_letter", R"(["10.0.0.1/x"])", "error: invalid digit found in string"},
                      GatewayCase{"no_ipv4", R"(["fd00::1/64"])", "error: IPv4 DNS gateway is missing"},
                      GatewayCase{"no_slash", R"(["10.0.0.1"])", "error: invalid TUN address"},
                      GatewayCase{"not_text", R"([5])", "error: invalid TUN address"},
                      GatewayCase{"not_array", R"("10.0.0.1/24")", "error: adapted TUN addresses are missing"}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty list, a list without a TUN and a document with no inbounds at all must be
// indistinguishable to the caller.
TEST(NetworkPolicy, DnsServerNeedsTunInbound) {
  for (const char* text : {R"({"inbounds":[]})", R"({"inbounds":[{"type":"mixed"}]})", R"({})"}) {
    auto gateway = network_policy::dns_server(doc(text));
    ASSERT_FALSE(gateway) << text;
    EXPECT_EQ(gateway.error().message, "TUN inbound is missing");
  }
}

TEST(NetworkPolicy, AdaptedDocumentYieldsGateway) {
  json::Json document = doc(tun_policy(R"(,"address":["fd00::1/126"])"));
  ASSERT_TRUE(network_policy::adapt_ipv4_compatibility(document));
  EXPECT_EQ(network_policy::dns_server(document).value_or("?"), "198.18.3.2");
  // The fallback true is the opposite of the expected value, so an error result cannot pass as
  // false.
  EXPECT_EQ(network_policy::captures_ipv6(document).value_or(true), false);
}

TEST(NetworkPolicy, CapturesIpv6) {
  struct Case {
    const char* addresses;
    std::string expected;
  };
  // Hosts are judged more strictly here than in dns_server: bogus/24 is an error instead of being
  // skipped. An empty array is valid and simply means no IPv6.
  for (const Case& c :
       {Case{"[]", "false"}, Case{R"(["10.0.0.1/24"])", "false"}, Case{R"(["10.0.0.1/24","fd00::1/64"])", "true"},
        Case{R"(["bogus/24"])", "error: invalid IP address syntax"},
        Case{R"(["10.0.0.1"])", "error: invalid TUN address"},
        Case{"null", "error: adapted TUN addresses are missing"}}) {
    auto result = network_policy::captures_ipv6(
        doc(std::string(R"({"inbounds":[{"type":"tun","address":)") + c.addresses + "}]}"));
    EXPECT_EQ(result ? (*result ? "true" : "false") : "error: " + result.error().message, c.expected) << c.addresses;
  }
  // A missing TUN inbound gives the same message as an address value that is not an array, whereas
  // dns_server tells the two apart.
  auto missing = network_policy::captures_ipv6(doc(R"({"inbounds":[{"type":"mixed"}]})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "adapted TUN addresses are missing");
}

}  // namespace
}  // namespace kv::helper
