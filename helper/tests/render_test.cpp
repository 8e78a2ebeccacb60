/*
 * Renders sample bootstraps into the proxy core's configuration and compares either the resulting
 * JSON or the error text. Each test starts from a valid sample for one outbound type, usually
 * changes one thing in it, and passes it to render(), which keeps the cache path, controller
 * address and secret constant. The parameterized suites cover the successful output of each type
 * and a table of accepted and refused variations. The single tests after them cover which outbound
 * is filled, which policy members survive, and how UDP over TCP is recognised.
 */
#include <functional>

#include <gtest/gtest.h>

#include "kv/json_record.hpp"
#include "policy_test_util.hpp"
#include "rendering/core_config.hpp"
#include "sample_policy.hpp"
#include "signer.hpp"

namespace kv::helper {
namespace {

using json::Json;

constexpr std::uint64_t far_future = 4102444800;  // 2100-01-01
const std::string cache_path = "/var/kestrelvane/state/sing-box-cache.db";

// A failed conversion is recorded and an empty Bootstrap returned, because the ASSERT macros
// cannot be used in a function that returns a value. The tests then go on and report their own
// mismatches too.
Bootstrap sample(std::string_view type) {
  auto bootstrap =
      json::from_value<Bootstrap>(testing::sample_bootstrap(testing::sample_policy(type), "node-1", far_future));
  EXPECT_TRUE(bootstrap.has_value()) << (bootstrap ? "" : bootstrap.error().message);
  return bootstrap ? *bootstrap : Bootstrap{};
}

Result<std::string> render(const Bootstrap& bootstrap) {
  return render_sing_box(bootstrap, cache_path, "127.0.0.1:9090", "controller-secret");
}

// Returns a reference into the bootstrap's own policy, so writes through it change what is
// rendered. It relies on the managed outbound being at index 0, and should not be held across an
// insertion into the outbounds array.
Json& managed(Bootstrap& b) { return b.policy["outbounds"][0]; }

Json rendered_outbound(const std::string& text, std::size_t index = 0) {
  return kv::testing::doc(text)["outbounds"][index];
}

class RenderEachType : public ::testing::TestWithParam<const char*> {};

TEST_P(RenderEachType, FillsEveryPlaceholderAndLocalSetting) {
  const std::string type = GetParam();
  const Bootstrap bootstrap = sample(type);
  auto text = render(bootstrap);
  ASSERT_TRUE(text) << text.error().message;

  EXPECT_TRUE(text->starts_with("{"));
  EXPECT_EQ(text->find('\n'), std::string::npos);
  // Searches the whole text and not just the outbound, so a placeholder left in any other part of
  // the policy fails too.
  EXPECT_EQ(text->find("@proxy."), std::string::npos) << *text;
  // Parsing and writing the text again must give identical bytes, which fails for extra white
  // space or another member order.
  EXPECT_EQ(json::dump_compact(kv::testing::doc(*text)), *text) << "compact text with sorted keys";
  // If the second rendering fails, value_or turns it into an empty string, which then shows up as
  // a plain mismatch.
  EXPECT_EQ(render(bootstrap).value_or(""), *text) << "the same inputs give the same bytes";

  const Json config = kv::testing::doc(*text);
  const Json outbound = config["outbounds"][0];
  EXPECT_EQ(outbound["type"], type);
  EXPECT_EQ(outbound["server"], "proxy.example.invalid");
  EXPECT_EQ(outbound["server_port"], 443);
  // The comparison above would also accept 443.0, since JSON numbers compare by value; this line
  // makes sure the port is written as an integer.
  EXPECT_TRUE(outbound["server_port"].is_number_integer());
  EXPECT_EQ(outbound["tls"]["server_name"], "proxy.example.invalid");
  EXPECT_EQ(outbound["tls"]["enabled"], true);
  // For this type the grant itself serves as the password, and the two bandwidth values come from
  // the claims inside the grant, not from a separate credential.
  if (type == "hysteria2") {
    EXPECT_EQ(outbound["password"], bootstrap.grant);
    EXPECT_EQ(outbound["up_mbps"], testing::sample_up_mbps);
    EXPECT_EQ(outbound["down_mbps"], testing::sample_down_mbps);
  }
  if (type == "vless") {
    EXPECT_EQ(outbound["uuid"], testing::sample_uuid);
    EXPECT_EQ(outbound["flow"], "xtls-rprx-vision");
    // Compares the whole object, so an additional member fails as well as a wrong one.
    EXPECT_EQ(
        outbound["tls"]["reality"],
        (Json{{"enabled", true}, {"public_key", testing::sample_reality_key}, {"short_id", testing::sample_short_id}}));
  }
  // Here user name and password come from the credential, and the transport must stay TCP with UDP
  // carried over it.
  if (type == "naive") {
    EXPECT_EQ(outbound["username"], testing::sample_naive_username);
    EXPECT_EQ(outbound["password"], testing::sample_naive_password);
    EXPECT_EQ(outbound["udp_over_tcp"], true);
    EXPECT_EQ(outbound["quic"], false);
  }
  EXPECT_EQ(config["experimental"]["cache_file"],
            (Json{{"enabled", true}, {"path", cache_path}, {"cache_id", "kestrelvane-access"}}));
  EXPECT_EQ(config["experimental"]["clash_api"], (Json{{"external_controller", "127.0.0.1:9090"},
                                                       {"secret", "controller-secret"},
                                                       {"access_control_allow_origin", Json::array()},
                                                       {"access_control_allow_private_network", false}}));
  // The adaptations ran, in order: TUN rules first, then the management rule.
  EXPECT_EQ(config["route"]["rules"][0], (Json{{"action", "hijack-dns"}, {"port", 53}}));
  // The management rule sits behind the rules put in front by the TUN step. Swapping the two steps
  // would move it, and this fixed index would no longer find it.
  EXPECT_EQ(config["route"]["rules"][2]["outbound"], "access-management-direct");
  EXPECT_EQ(config["outbounds"].back()["tag"], "access-management-direct");
}

INSTANTIATE_TEST_SUITE_P(Types, RenderEachType, ::testing::Values("hysteria2", "vless", "naive"));

// One row of the table: a valid sample of the given type, one edit to it and the outcome in a
// single string, so that accepted and refused inputs can share a test body.
struct RenderCase {
  const char* name;
  const char* type;
  std::function<void(Bootstrap&)> change;
  std::string expected;  // "error: <text>" or "renders"
};
void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

class RenderCases : public ::testing::TestWithParam<RenderCase> {};

TEST_P(RenderCases, RendersOrRefuses) {
  Bootstrap bootstrap = sample(GetParam().type);
  GetParam().change(bootstrap);
  // The copy is taken after the edit, so the comparison at the end sees only what rendering itself
  // might have changed.
  const Bootstrap before = bootstrap;
  auto text = render(bootstrap);
  EXPECT_EQ(text ? std::string("renders") : "error: " + text.error().message, GetParam().expected);
  EXPECT_EQ(bootstrap.policy, before.policy) << "rendering never changes the bootstrap";
}

// One text covers several mistakes: a server, port, TLS name or hysteria2 password that is not the
// expected placeholder, an unknown type, a wrong flow and a type not allowed in the bootstrap's
// version.
const std::string placeholders = "error: managed proxy placeholders are invalid";
// Covers both halves of the naive checks, the credential's form and the outbound's transport
// settings, so a row expecting it does not show by itself which half refused.
const std::string naive_invalid = "error: Naive credential or transport is invalid";

// The policy must hold placeholders, so port 443 is refused although it is the value that gets
// rendered. The "+" row has the full 43 characters but one outside the URL-safe base64 alphabet,
// and uuid[8] is where the first hyphen belongs. In the grant "a.b=c.d" the claims are the part
// between the dots, "b=c"; its "=" is byte 61 at offset 1, hence that error text. The last two
// rows show that errors of the later adaptation steps are passed on unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, RenderCases,
    ::testing::Values(
        RenderCase{"port_443", "hysteria2", [](Bootstrap& b) { managed(b)["server_port"] = 443; }, placeholders},
        RenderCase{"port_float_zero", "hysteria2", [](Bootstrap& b) { managed(b)["server_port"] = 0.0; }, placeholders},
        RenderCase{"server_with_space", "vless", [](Bootstrap& b) { managed(b)["server"] = "@proxy.server "; },
                   placeholders},
        RenderCase{"tls_without_server_name", "naive", [](Bootstrap& b) { managed(b)["tls"].erase("server_name"); },
                   placeholders},
        RenderCase{"tls_not_object", "hysteria2", [](Bootstrap& b) { managed(b)["tls"] = true; }, placeholders},
        RenderCase{"unknown_type", "hysteria2", [](Bootstrap& b) { managed(b)["type"] = "Hysteria2"; }, placeholders},
        RenderCase{"hysteria2_password_not_placeholder", "hysteria2",
                   [](Bootstrap& b) { managed(b)["password"] = "x"; }, placeholders},
        RenderCase{"vless_wrong_flow", "vless", [](Bootstrap& b) { managed(b)["flow"] = ""; }, placeholders},
        RenderCase{"vless_in_version_2", "vless", [](Bootstrap& b) { b.schemaVersion = 2; }, placeholders},
        RenderCase{"naive_in_version_3", "naive", [](Bootstrap& b) { b.schemaVersion = 3; }, naive_invalid},
        RenderCase{"version_1_needs_schema_version", "hysteria2", [](Bootstrap& b) { b.schemaVersion = 1; },
                   "error: proxy policy schema version is invalid"},
        RenderCase{"version_1_schema_version_float", "hysteria2",
                   [](Bootstrap& b) {
                     b.schemaVersion = 1;
                     // 1.0 equals 1 by value but is stored as a float, so the check has to look at
                     // the number's type as well.
                     b.policy["schema_version"] = 1.0;
                   },
                   "error: proxy policy schema version is invalid"},
        RenderCase{"version_1_with_schema_version", "hysteria2",
                   [](Bootstrap& b) {
                     b.schemaVersion = 1;
                     // The accepted counterpart of the two rows before: a version 1 bootstrap
                     // needs the integer 1 here, while version 2 renders without the member.
                     b.policy["schema_version"] = 1;
                   },
                   "renders"},
        RenderCase{"version_2_without_schema_version", "hysteria2", [](Bootstrap& b) { b.schemaVersion = 2; },
                   "renders"},
        RenderCase{"version_2_schema_version_2", "hysteria2", [](Bootstrap& b) { b.policy["schema_version"] = 2; },
                   "error: unsupported Vevavu policy schema_version"},
        RenderCase{"naive_udp_over_tcp_object", "naive",
                   [](Bootstrap& b) {
                     // The object form without a version is as good as a plain true.
                     managed(b)["udp_over_tcp"] = {{"enabled", true}};
                   },
                   "renders"},
        RenderCase{"naive_udp_over_tcp_version_2", "naive",
                   [](Bootstrap& b) {
                     managed(b)["udp_over_tcp"] = {{"enabled", true}, {"version", 2}};
                   },
                   "renders"},
        RenderCase{"naive_udp_over_tcp_version_null", "naive",
                   [](Bootstrap& b) {
                     // A null version is treated as if the member were absent, not as a wrong
                     // type.
                     managed(b)["udp_over_tcp"] = {{"enabled", true}, {"version", nullptr}};
                   },
                   "renders"},
        RenderCase{"naive_udp_over_tcp_version_3", "naive",
                   [](Bootstrap& b) {
                     // One above the version accepted two rows earlier, so this marks the upper
                     // limit.
                     managed(b)["udp_over_tcp"] = {{"enabled", true}, {"version", 3}};
                   },
                   naive_invalid},
        RenderCase{"naive_udp_over_tcp_version_negative", "naive",
                   [](Bootstrap& b) {
                     // A negative number must not slip through as being below the upper limit.
                     managed(b)["udp_over_tcp"] = {{"enabled", true}, {"version", -1}};
                   },
                   naive_invalid},
        RenderCase{"naive_udp_over_tcp_version_float", "naive",
                   [](Bootstrap& b) {
                     // Refused for its type alone, since its value lies within the accepted range.
                     managed(b)["udp_over_tcp"] = {{"enabled", true}, {"version", 1.0}};
                   },
                   naive_invalid},
        RenderCase{"naive_udp_over_tcp_false", "naive", [](Bootstrap& b) { managed(b)["udp_over_tcp"] = false; },
                   naive_invalid},
        RenderCase{"naive_udp_over_tcp_missing", "naive", [](Bootstrap& b) { managed(b).erase("udp_over_tcp"); },
                   naive_invalid},
        RenderCase{"naive_quic_missing", "naive", [](Bootstrap& b) { managed(b).erase("quic"); }, naive_invalid},
        RenderCase{"naive_quic_true", "naive", [](Bootstrap& b) { managed(b)["quic"] = true; }, naive_invalid},
        RenderCase{"naive_username_placeholder", "naive", [](Bootstrap& b) { managed(b)["username"] = "@proxy.uuid"; },
                   naive_invalid},
        RenderCase{"naive_password_plus", "naive",
                   [](Bootstrap& b) { b.credential->password = std::string(42, 'a') + "+"; }, naive_invalid},
        RenderCase{"naive_username_35_bytes", "naive", [](Bootstrap& b) { b.credential->username.pop_back(); },
                   naive_invalid},
        RenderCase{"naive_no_credential", "naive", [](Bootstrap& b) { b.credential.reset(); },
                   "error: Naive credential is missing"},
        RenderCase{"vless_no_credential", "vless", [](Bootstrap& b) { b.credential.reset(); },
                   "error: VLESS credential is missing"},
        RenderCase{"vless_uuid_underscore", "vless", [](Bootstrap& b) { b.credential->uuid[8] = '_'; },
                   "error: VLESS credential is invalid"},
        RenderCase{"vless_uuid_not_hex", "vless", [](Bootstrap& b) { b.credential->uuid[0] = 'g'; },
                   "error: VLESS credential is invalid"},
        RenderCase{"vless_no_reality", "vless", [](Bootstrap& b) { b.node.reality.reset(); },
                   "error: REALITY endpoint is missing"},
        RenderCase{"vless_reality_array", "vless", [](Bootstrap& b) { b.node.reality = Json::array(); },
                   "error: REALITY key is missing"},
        RenderCase{"vless_reality_key_number", "vless", [](Bootstrap& b) { (*b.node.reality)["publicKey"] = 1; },
                   "error: REALITY key is missing"},
        RenderCase{"vless_no_short_id", "vless", [](Bootstrap& b) { b.node.reality->erase("shortId"); },
                   "error: REALITY short ID is missing"},
        RenderCase{"hysteria2_grant_without_dot", "hysteria2", [](Bootstrap& b) { b.grant = "opaque"; },
                   "error: proxy grant claims are missing"},
        RenderCase{"hysteria2_grant_claims_not_base64", "hysteria2", [](Bootstrap& b) { b.grant = "a.b=c.d"; },
                   "error: Invalid symbol 61, offset 1."},
        RenderCase{"policy_not_object", "hysteria2", [](Bootstrap& b) { b.policy = Json::array(); },
                   "error: proxy policy must be an object"},
        RenderCase{"outbounds_object", "hysteria2", [](Bootstrap& b) { b.policy["outbounds"] = Json::object(); },
                   "error: proxy policy outbounds are invalid"},
        RenderCase{"outbounds_empty", "hysteria2", [](Bootstrap& b) { b.policy["outbounds"] = Json::array(); },
                   "error: managed proxy outbound is missing"},
        RenderCase{"other_managed_tag", "hysteria2", [](Bootstrap& b) { b.managedOutboundTag = "edge"; },
                   "error: managed proxy outbound is missing"},
        RenderCase{"experimental_array", "hysteria2", [](Bootstrap& b) { b.policy["experimental"] = Json::array(); },
                   "error: proxy experimental settings must be an object"},
        RenderCase{"cache_file_text", "hysteria2",
                   [](Bootstrap& b) { b.policy["experimental"] = {{"cache_file", "x"}}; },
                   "error: proxy cache_file settings must be an object"},
        RenderCase{"clash_api_number", "hysteria2", [](Bootstrap& b) { b.policy["experimental"] = {{"clash_api", 1}}; },
                   "error: proxy clash_api settings must be an object"},
        RenderCase{"tun_adaptation_error_passed_on", "hysteria2",
                   [](Bootstrap& b) { b.policy["inbounds"] = Json::array(); },
                   "error: desktop policy requires exactly one TUN inbound"},
        RenderCase{"management_error_passed_on", "hysteria2",
                   [](Bootstrap& b) { b.policy["dns"]["servers"][0]["server"] = "dns.example"; },
                   "error: Vevavu management needs an IP-addressed direct DNS transport in the signed policy"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Render, HysteriaClaimsWriteOnlyWhatIsPresent) {
  Bootstrap bootstrap = sample("hysteria2");
  managed(bootstrap)["up_mbps"] = 7;
  managed(bootstrap)["down_mbps"] = 9;
  // This grant has no up_mbps claim and a down_mbps claim of 0. The policy's 7 therefore stays,
  // while its 9 is overwritten with 0: presence decides, and zero is not taken for "not set".
  bootstrap.grant = testing::grant_token(Json{{"did", "d"}, {"exp", far_future}, {"nid", "node-1"}, {"down_mbps", 0}});
  auto text = render(bootstrap);
  ASSERT_TRUE(text) << text.error().message;
  const Json outbound = rendered_outbound(*text);
  EXPECT_EQ(outbound["up_mbps"], 7) << "an absent claim leaves the policy's member";
  EXPECT_EQ(outbound["down_mbps"], 0);
}

TEST(Render, OnlyTheFirstManagedOutboundIsFilled) {
  Bootstrap bootstrap = sample("hysteria2");
  Json second = managed(bootstrap);
  second["server_port"] = 8443;  // not even a valid placeholder: the second one is not looked at
  // The copy goes directly behind the original and has the same tag, so both match and only their
  // order decides which one is filled.
  bootstrap.policy["outbounds"].insert(bootstrap.policy["outbounds"].begin() + 1, second);
  auto text = render(bootstrap);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(rendered_outbound(*text, 0)["server"], "proxy.example.invalid");
  // The whole object must come out as it went in, with its placeholders and the port 8443.
  EXPECT_EQ(rendered_outbound(*text, 1), second);
}

TEST(Render, ManagedOutboundFoundByItsTag) {
  Bootstrap bootstrap = sample("vless");
  bootstrap.managedOutboundTag = "edge";
  Json& outbounds = bootstrap.policy["outbounds"];
  // The tag has to be changed before the insertion below, which moves the managed outbound from
  // index 0 to index 1.
  outbounds[0]["tag"] = "edge";
  // A direct outbound with another tag now comes first. Choosing by position would take it and
  // fail, since it has neither a server nor a uuid to fill.
  outbounds.insert(outbounds.begin(),
                   Json{{"type", "direct"}, {"tag", "company-proxy"}, {"domain_strategy", "ipv4_only"}});
  auto text = render(bootstrap);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(rendered_outbound(*text, 1)["uuid"], testing::sample_uuid);
}

TEST(Render, ControllerSettingsOverwriteThePolicy) {
  Bootstrap bootstrap = sample("hysteria2");
  // The policy brings its own controller address, secret, web interface settings and cache path,
  // together with two harmless members, default_mode and store_fakeip.
  bootstrap.policy["experimental"] = {{"clash_api",
                                       {{"external_ui", "ui"},
                                        {"external_ui_download_url", "https://x.invalid"},
                                        {"external_ui_download_detour", "direct"},
                                        {"secret", "policy-secret"},
                                        {"external_controller", "0.0.0.0:9090"},
                                        {"default_mode", "rule"}}},
                                      {"cache_file", {{"store_fakeip", true}, {"path", "/elsewhere"}}}};
  auto text = render(bootstrap);
  ASSERT_TRUE(text) << text.error().message;
  const Json experimental = kv::testing::doc(*text)["experimental"];
  // Comparing the whole object shows three effects at once: the address and secret are replaced by
  // the local ones, the three external_ui members are gone, and default_mode is kept.
  EXPECT_EQ(experimental["clash_api"], (Json{{"external_controller", "127.0.0.1:9090"},
                                             {"secret", "controller-secret"},
                                             {"access_control_allow_origin", Json::array()},
                                             {"access_control_allow_private_network", false},
                                             {"default_mode", "rule"}}));
  // Merged in the same way: the policy's path gives way to the local one, enabled and cache_id are
  // added, and store_fakeip survives.
  EXPECT_EQ(
      experimental["cache_file"],
      (Json{{"enabled", true}, {"path", cache_path}, {"cache_id", "kestrelvane-access"}, {"store_fakeip", true}}));
}

TEST(Render, CachePathThatIsNotUtf8BecomesReplacementCharacters) {
  // The byte FF never occurs in UTF-8, but a file path may contain it. It becomes U+FFFD, the
  // bytes EF BF BD, so the output stays valid JSON text. The literal is split because the "c" of
  // "cache" is a hex digit and would be read as part of the escape.
  auto text = render_sing_box(sample("hysteria2"),
                              "/tmp/\xff"
                              "cache.db",
                              "127.0.0.1:17446", "s");
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(kv::testing::doc(*text)["experimental"]["cache_file"]["path"],
            "/tmp/\xEF\xBF\xBD"
            "cache.db");
}

TEST(UdpOverTcp, EnabledOnlyInFixedForms) {
  struct Case {
    const char* value;
    bool expected;
  };
  // Accepted are the literal true, or an object whose enabled is the boolean true and whose
  // version, if given, is a suitable integer. So 1 does not stand in for true, neither alone nor
  // as enabled, and a version given as text, boolean or fraction is refused, as is an object
  // without enabled.
  for (const Case& c :
       {Case{"true", true}, Case{R"({"enabled":true})", true}, Case{R"({"enabled":true,"version":0})", true},
        Case{R"({"enabled":true,"version":2})", true}, Case{"false", false}, Case{"1", false},
        Case{R"({"enabled":1})", false}, Case{R"({"version":1})", false},
        Case{R"({"enabled":true,"version":"1"})", false}, Case{R"({"enabled":true,"version":true})", false},
        Case{R"({"enabled":true,"version":2.5})", false}}) {
    const Json value = kv::testing::doc(c.value);
    EXPECT_EQ(udp_over_tcp_enabled(&value), c.expected) << c.value;
  }
  // The argument is a pointer so that a missing member can be passed as null, which counts as not
  // enabled.
  EXPECT_FALSE(udp_over_tcp_enabled(nullptr));
}

}  // namespace
}  // namespace kv::helper
