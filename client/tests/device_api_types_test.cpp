/*
 * Turns JSON reply texts into typed records with read_text and checks which members are required,
 * which have defaults and what error text a bad reply gives. One record is also written back to
 * JSON, to fix its member order. Reading and endpoint checking are separate steps: the reader
 * enforces JSON types and integer ranges, while validated() later judges whether a host, port and
 * server name can be used. The tests share no state and can run in any order.
 */
#include "service/device_api_types.hpp"

#include <gtest/gtest.h>

namespace kv::client::device_api {
namespace {

using kv::json::read_text;

// Inside "device" only canProxy and canGit have to be sent. An absent proxyUsage still gives a
// record, with its counters at zero, and not an empty optional.
TEST(DeviceRecords, AMinimalPermissionReplyTakesEveryDefault) {
  auto read = read_text<DevicePermissions>(R"({"device": {"canProxy": true, "canGit": false}})");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_FALSE(read->is_admin);
  const auto& d = read->device;
  EXPECT_TRUE(d.can_proxy);
  EXPECT_FALSE(d.can_git);
  EXPECT_FALSE(d.can_gitlab_web);
  EXPECT_FALSE(d.cert_renewal_required);
  // These are optionals, so the test is for presence, not value. A proxy_available holding false
  // would fail here just as one holding true.
  EXPECT_FALSE(d.git_endpoint || d.git_lan_endpoint || d.proxy_node_id || d.proxy_policy_sha256 ||
               d.proxy_configuration_sha256 || d.proxy_available || d.cert_not_after);
  EXPECT_EQ(d.proxy_usage, ProxyUsage{});
}

// Unknown members are skipped at the top level, in the device and in the endpoint, so a server can
// add members without breaking this client. A null gitLanEndpoint reads as absent. The monthly
// counter is the largest 64-bit value, which would lose digits if it passed through a double.
TEST(DeviceRecords, AFullPermissionReplyReadsEveryMemberAndSkipsUnknownOnes) {
  auto read = read_text<DevicePermissions>(R"({
    "isAdmin": true, "future": {"anything": [1, null]},
    "device": {"canGitlabWeb": true, "canProxy": false, "canGit": true, "extra": null,
               "gitEndpoint": {"host": "git.example.test", "port": 443, "serverName": "git.example.test", "x": 1},
               "gitLanEndpoint": null, "proxyNodeId": "node-1", "proxyPolicySha256": "aa",
               "proxyConfigurationSha256": "bb", "proxyAvailable": false, "certNotAfter": "2030-01-01",
               "certRenewalRequired": true,
               "proxyUsage": {"monthBytes": 18446744073709551615, "todayBytes": 2, "bytesPerSecond": 3,
                              "downloadBytesPerSecond": 5, "sampledAt": "now"}}})");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_TRUE(read->is_admin);
  const auto& d = read->device;
  EXPECT_TRUE(d.can_gitlab_web && d.can_git && d.cert_renewal_required);
  EXPECT_EQ(d.git_endpoint, (GitEndpoint{"git.example.test", 443, "git.example.test"}));
  EXPECT_FALSE(d.git_lan_endpoint);
  EXPECT_EQ(d.proxy_node_id, "node-1");
  // Comparing the optional with false needs a value that is present and false; an absent member
  // would not match.
  EXPECT_EQ(d.proxy_available, false);
  // The fourth value is 0 because the reply leaves out uploadBytesPerSecond, which has a default,
  // unlike the three counters before it.
  EXPECT_EQ(d.proxy_usage, (ProxyUsage{18446744073709551615u, 2, 3, 0, 5, "now"}));
}

struct RefusedCase {
  std::string name;
  std::string reply;
  std::string error;  // the reader's text, without the position
  // GoogleTest finds this by argument-dependent lookup and prints the short case name in place of
  // the whole structure.
  friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
};

class PermissionReplyRefused : public ::testing::TestWithParam<RefusedCase> {};

// The assertion comes first because error() may be read only when the result holds no value.
TEST_P(PermissionReplyRefused, WithTheReadersText) {
  auto read = read_text<DevicePermissions>(GetParam().reply);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().message.starts_with(GetParam().error)) << read.error().message;
}

// A default covers an absent member, not a null one, so null is refused for isAdmin and proxyUsage
// though it is accepted for optional members. A wrong kind, such as "443" or 1.5, gives "invalid
// type"; a whole number out of range gives "invalid value", as with 65536, one above the 16-bit
// maximum, or -1. A repeated member is refused outright, so neither of two conflicting canGit
// values wins.
INSTANTIATE_TEST_SUITE_P(
    Cases, PermissionReplyRefused,
    ::testing::Values(
        RefusedCase{"MissingCanGit", R"({"device": {"canProxy": true}})", "missing field `canGit`"},
        RefusedCase{"MissingDevice", R"({"isAdmin": true})", "missing field `device`"},
        RefusedCase{"DuplicateMember", R"({"device": {"canProxy": true, "canGit": true, "canGit": false}})",
                    "duplicate field `canGit`"},
        RefusedCase{"NullDefaultedBoolean", R"({"isAdmin": null, "device": {"canProxy": true, "canGit": true}})",
                    "invalid type: null, expected a boolean"},
        RefusedCase{"NullProxyUsage", R"({"device": {"canProxy": true, "canGit": true, "proxyUsage": null}})",
                    "invalid type: null, expected struct ProxyUsage"},
        RefusedCase{"UsageWithoutTodayBytes",
                    R"({"device": {"canProxy": true, "canGit": true,
                        "proxyUsage": {"monthBytes": 1, "bytesPerSecond": 3}}})",
                    "missing field `todayBytes`"},
        RefusedCase{"NegativeCounter",
                    R"({"device": {"canProxy": true, "canGit": true,
                        "proxyUsage": {"monthBytes": -1, "todayBytes": 0, "bytesPerSecond": 0}}})",
                    "invalid value: integer `-1`, expected u64"},
        RefusedCase{"FractionalCounter",
                    R"({"device": {"canProxy": true, "canGit": true,
                        "proxyUsage": {"monthBytes": 1.5, "todayBytes": 0, "bytesPerSecond": 0}}})",
                    "invalid type: floating point `1.5`, expected u64"},
        RefusedCase{"PortTooLarge",
                    R"({"device": {"canProxy": true, "canGit": true,
                        "gitEndpoint": {"host": "h", "port": 65536, "serverName": "h"}}})",
                    "invalid value: integer `65536`, expected u16"},
        RefusedCase{"PortNegative",
                    R"({"device": {"canProxy": true, "canGit": true,
                        "gitEndpoint": {"host": "h", "port": -1, "serverName": "h"}}})",
                    "invalid value: integer `-1`, expected u16"},
        RefusedCase{"PortAsText",
                    R"({"device": {"canProxy": true, "canGit": true,
                        "gitEndpoint": {"host": "h", "port": "443", "serverName": "h"}}})",
                    "invalid type: string \"443\", expected u16"},
        RefusedCase{"BooleanAsText", R"({"device": {"canProxy": "true", "canGit": true}})",
                    "invalid type: string \"true\", expected a boolean"},
        RefusedCase{"NotAnObject", R"("device")", "invalid type: string \"device\", expected struct DevicePermissions"},
        RefusedCase{"DeviceNotAnObject", R"({"device": 5})",
                    "invalid type: integer `5`, expected struct PermissionDevice"}),
    [](const auto& info) { return info.param.name; });

// For bootstrap, required means present: null is kept as a JSON value, and only leaving the member
// out is an error.
TEST(DeviceRecords, OtherRepliesFollowTheSameRules) {
  auto session = read_text<ProxySessionResponse>(R"({"bootstrap": null})");
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->bootstrap.is_null());
  EXPECT_FALSE(session->configuration_sha256);
  auto missing = read_text<ProxySessionResponse>(R"({"configurationSha256": "x"})");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("missing field `bootstrap`"));

  auto certificate = read_text<IdentityCertificateResponse>(
      R"({"certificate": "C", "caCertificates": ["A", "B"], "certNotAfter": "T"})");
  ASSERT_TRUE(certificate);
  EXPECT_EQ(certificate->ca_certificates, (std::vector<std::string>{"A", "B"}));
  // One element of the wrong type fails the whole reply; the reader does not drop it and return a
  // shorter chain.
  auto bad_chain =
      read_text<IdentityCertificateResponse>(R"({"certificate": "C", "caCertificates": [1], "certNotAfter": "T"})");
  EXPECT_FALSE(bad_chain);

  auto update = read_text<ProxyUpdateStatus>(R"({"changed": true, "profileVersion": 7, "nodeId": null})");
  ASSERT_TRUE(update);
  EXPECT_EQ(update->profile_version, 7u);
  EXPECT_FALSE(update->node_id);

  // The revision is needed even when nothing has changed, so "changed": false alone is not a
  // complete notice.
  auto notice = read_text<ClientUpdateNotice>(R"({"changed": false})");
  ASSERT_FALSE(notice);
  EXPECT_TRUE(notice.error().message.starts_with("missing field `revision`"));

  // The deployment member stays free-form JSON and is looked up by key, while the record around it
  // must still be an object, as the refused list shows.
  auto deployment = read_text<ClientDeployment>(R"({"revision": "r", "deployment": {"b": [1], "a": 2}})");
  ASSERT_TRUE(deployment);
  EXPECT_EQ(deployment->deployment["a"], 2);
  auto wrong = read_text<ClientDeployment>("[]");
  ASSERT_FALSE(wrong);
}

// Writing is stricter than reading: members that may be missing in a reply are still written, with
// 0 for a rate and null for an unset sampledAt. The comparison is on text, so a changed member
// order fails it, and the largest 64-bit value must come out with all its digits.
TEST(DeviceRecords, ProxyUsageIsWrittenWithAllSixMembersInOrder) {
  EXPECT_EQ(kv::json::to_compact(ProxyUsage{}),
            R"({"monthBytes":0,"todayBytes":0,"bytesPerSecond":0,"uploadBytesPerSecond":0,)"
            R"("downloadBytesPerSecond":0,"sampledAt":null})");
  EXPECT_EQ(kv::json::to_compact(ProxyUsage{1, 2, 3, 4, 18446744073709551615u, "2025-01-01T00:00:00Z"}),
            R"({"monthBytes":1,"todayBytes":2,"bytesPerSecond":3,"uploadBytesPerSecond":4,)"
            R"("downloadBytesPerSecond":18446744073709551615,"sampledAt":"2025-01-01T00:00:00Z"})");
}

struct EndpointCase {
  std::string name;
  GitEndpoint endpoint;
  bool usable;
  friend void PrintTo(const EndpointCase& c, std::ostream* os) { *os << c.name; }
};

class EndpointValidation : public ::testing::TestWithParam<EndpointCase> {};

// A usable endpoint comes back unchanged. The failing rows share one text and one error kind, so a
// caller cannot tell from the error which part was wrong.
TEST_P(EndpointValidation, AcceptsOnlyUsableEndpoints) {
  const auto& c = GetParam();
  auto checked = c.endpoint.validated();
  // This has to stop the test on a mismatch, since the branches below read the value or the error
  // according to what the row expects.
  ASSERT_EQ(static_cast<bool>(checked), c.usable);
  if (c.usable) {
    EXPECT_EQ(*checked, c.endpoint);
  } else {
    EXPECT_EQ(checked.error().display(), "权威鉴权服务下发的 Git 节点地址无效");
    EXPECT_EQ(checked.error().kind(), AppError::Kind::Message);
  }
}

// Both names may have at most 253 characters, with 253 and 254 on either side of the limit for the
// host. Port 0 is refused and 65535 accepted. The check looks at characters, not at the structure
// of a name: "-a..b-" and a lone "." pass, and so does an IPv4 address, being digits and dots. The
// colons rule out an IPv6 address and a "git:443" form, and underscores, spaces, non-ASCII letters
// and empty names are refused as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, EndpointValidation,
    ::testing::Values(EndpointCase{"Ordinary", {"git.example.test", 443, "git.example.test"}, true},
                      EndpointCase{"Host253", {std::string(253, 'a'), 1, "s"}, true},
                      EndpointCase{"Host254", {std::string(254, 'a'), 1, "s"}, false},
                      EndpointCase{"ServerName254", {"h", 1, std::string(254, 'a')}, false},
                      EndpointCase{"PortZero", {"h", 0, "h"}, false},
                      EndpointCase{"Ipv4Host", {"10.0.0.1", 8443, "git.internal"}, true},
                      EndpointCase{"Ipv6Host", {"::1", 443, "h"}, false},
                      EndpointCase{"EmptyHost", {"", 443, "h"}, false},
                      EndpointCase{"EmptyServerName", {"h", 443, ""}, false},
                      EndpointCase{"EmptyLabelsAndHyphens", {"-a..b-", 65535, "."}, true},
                      EndpointCase{"UnderscoreServerName", {"h", 443, "git_lab"}, false},
                      EndpointCase{"ColonServerName", {"h", 443, "git:443"}, false},
                      EndpointCase{"SpaceInHost", {"git lab", 443, "h"}, false},
                      EndpointCase{"NonAsciiHost", {"gït.example", 443, "h"}, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kv::client::device_api
