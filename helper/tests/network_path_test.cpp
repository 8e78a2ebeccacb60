// The path snapshot and the VPN conflict check against the in-memory store, the kernel state
// mapping, and the interface naming rules.
#include "network/network_path.hpp"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fake_dynamic_store.hpp"
#include "platform/network_interfaces.hpp"

using namespace kv::helper;

namespace {

using platform::dynamic_store::FakeStore;
using platform::dynamic_store::Value;

// Fills a fake store from a JSON dictionary of keys.
void fill(FakeStore& store, const char* entries) {
  const Value parsed = Value::parse(entries);
  // The parsed value has a name so that it lives as long as the loop that walks its members.
  for (const auto& [key, value] : parsed.items()) store.put(key, value);
}

// One store content and the path expected from it. An empty or unusable store is expected to give
// an offline state, not an error.
struct PathCase {
  const char* name;
  const char* store;
  PathState expected;
  // GoogleTest finds this by argument-dependent lookup and prints the case name in place of the
  // raw bytes of the struct.
  friend void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }
};

class PathSnapshot : public testing::TestWithParam<PathCase> {};

TEST_P(PathSnapshot, ListsTheSortedEntries) {
  FakeStore store;
  fill(store, GetParam().store);
  auto state = network_path::path(store);
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(*state, GetParam().expected) << to_text(*state);
  // Catches a way out of the snapshot that leaves its store session open.
  EXPECT_TRUE(store.open_sessions().empty());
}

// A usable primary yields family:interface:address for its addresses and
// family:interface:service:router once. A router that isn't text leaves the last part empty, as in
// "IPv4:en0:S:". Repeated and non-text addresses are dropped, and an address member that isn't an
// array is ignored. A tunnel or loopback primary gives no entries, nor does one without a service,
// even when some service holds an address. In BothFamilies the IPv6 address of eth0 is left out,
// since the IPv6 primary is eth1.
INSTANTIATE_TEST_SUITE_P(
    Cases, PathSnapshot,
    testing::Values(PathCase{"Empty", "{}", PathState::offline()},
                    PathCase{"TunnelPrimary",
                             R"({"State:/Network/Global/IPv4": {"PrimaryInterface": "utun3",
                       "PrimaryService": "S", "Router": "10.0.0.1"}})",
                             PathState::offline()},
                    PathCase{"LinuxTunPrimary",
                             R"({"State:/Network/Global/IPv4": {"PrimaryInterface": "tun0",
                       "PrimaryService": "tun0"}})",
                             PathState::offline()},
                    PathCase{"LoopbackPrimary",
                             R"({"State:/Network/Global/IPv6": {"PrimaryInterface": "lo0",
                       "PrimaryService": "S"}})",
                             PathState::offline()},
                    PathCase{"WiFi",
                             R"({"State:/Network/Global/IPv4": {"PrimaryInterface": "en0",
                       "PrimaryService": "S", "Router": "192.168.1.1"},
                     "State:/Network/Service/S/IPv4": {"Addresses": ["192.168.1.23"]}})",
                             PathState::online({"IPv4:en0:192.168.1.23", "IPv4:en0:S:192.168.1.1"})},
                    PathCase{"NoRouter",
                             R"({"State:/Network/Global/IPv4": {"PrimaryInterface": "en0",
                       "PrimaryService": "S", "Router": 7}})",
                             PathState::online({"IPv4:en0:S:"})},
                    PathCase{"DuplicatesAndNonStrings",
                             R"({"State:/Network/Global/IPv4": {"PrimaryInterface": "en0",
                       "PrimaryService": "S", "Router": "10.0.0.1"},
                     "State:/Network/Service/S/IPv4":
                       {"Addresses": ["10.0.0.2", 5, "10.0.0.2", {"a": 1}]}})",
                             PathState::online({"IPv4:en0:10.0.0.2", "IPv4:en0:S:10.0.0.1"})},
                    PathCase{"AddressesNotAnArray",
                             R"({"State:/Network/Global/IPv4": {"PrimaryInterface": "en0",
                       "PrimaryService": "S", "Router": "10.0.0.1"},
                     "State:/Network/Service/S/IPv4": {"Addresses": "10.0.0.2"}})",
                             PathState::online({"IPv4:en0:S:10.0.0.1"})},
                    PathCase{"NoService",
                             R"({"State:/Network/Global/IPv4": {"PrimaryInterface": "en0", "Router": "1"},
                     "State:/Network/Service/S/IPv4": {"Addresses": ["10.0.0.2"]}})",
                             PathState::offline()},
                    PathCase{"BothFamilies",
                             R"({"State:/Network/Global/IPv4": {"PrimaryInterface": "eth0",
                       "PrimaryService": "eth0", "Router": "10.0.0.1"},
                     "State:/Network/Global/IPv6": {"PrimaryInterface": "eth1",
                       "PrimaryService": "eth1", "Router": "fe80::1"},
                     "State:/Network/Service/eth0/IPv4": {"Addresses": ["10.0.0.2"]},
                     "State:/Network/Service/eth1/IPv6": {"Addresses": ["2001:db8::2"]},
                     "State:/Network/Service/eth0/IPv6": {"Addresses": ["2001:db8::9"]}})",
                             PathState::online({"IPv4:eth0:10.0.0.2", "IPv4:eth0:eth0:10.0.0.1",
                                                "IPv6:eth1:2001:db8::2", "IPv6:eth1:eth1:fe80::1"})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PathSnapshot, TextsLongerThan2047BytesCountAsAbsent) {
  FakeStore store;
  // At 2048 bytes the interface name is treated as missing, which leaves no primary and so an
  // offline path.
  store.put("State:/Network/Global/IPv4", Value{{"PrimaryInterface", std::string(2048, 'e')}, {"PrimaryService", "S"}});
  EXPECT_EQ(network_path::path(store), PathState::offline());
  // One byte less is accepted in full. This entry has no router either, so its text ends with a
  // bare colon.
  store.put("State:/Network/Global/IPv4", Value{{"PrimaryInterface", std::string(2047, 'e')}, {"PrimaryService", "S"}});
  EXPECT_EQ(network_path::path(store), PathState::online({"IPv4:" + std::string(2047, 'e') + ":S:"}));
  // The byte 0xff can't occur in UTF-8, so this name counts as missing too and isn't passed on
  // damaged.
  store.put("State:/Network/Global/IPv4", Value{{"PrimaryInterface", "en\xff"}, {"PrimaryService", "S"}});
  EXPECT_EQ(network_path::path(store), PathState::offline());
}

// Pairs a store content with a fault to inject and the full error text. Cases name just the fault
// they need and leave the others at their defaults, so a failure has one cause.
struct PathFailure {
  const char* name;
  const char* store;
  FakeStore::Faults faults;
  const char* message;
  friend void PrintTo(const PathFailure& c, std::ostream* os) { *os << c.name; }
};

class PathSnapshotFailure : public testing::TestWithParam<PathFailure> {};

TEST_P(PathSnapshotFailure, FailsWithTheText) {
  FakeStore store;
  fill(store, GetParam().store);
  store.set_faults(GetParam().faults);
  auto state = network_path::path(store);
  // Fatal, because the next line reads the error, which exists only when the call failed.
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().message, GetParam().message);
}

// An entry that is present but isn't a dictionary is an error, while a missing one merely counts
// as absent. A failing store puts its status code into the text, as in "(1001)". A session that
// can't be opened gives a fixed text, and the reason "down" doesn't appear in it.
INSTANTIATE_TEST_SUITE_P(
    Cases, PathSnapshotFailure,
    testing::Values(PathFailure{"GlobalNotADictionary",
                                R"({"State:/Network/Global/IPv4": ["en0"]})",
                                {},
                                "invalid macOS network dictionary"},
                    PathFailure{"ServiceNotADictionary",
                                R"({"State:/Network/Global/IPv6": {"PrimaryInterface": "en0",
                          "PrimaryService": "S"},
                        "State:/Network/Service/S/IPv6": "x"})",
                                {},
                                "invalid macOS network dictionary"},
                    PathFailure{"StoreFails", "{}", {.copy = 1001}, "macOS physical network snapshot failed (1001)"},
                    PathFailure{
                        "NoSession", "{}", {.create_session = "down"}, "cannot read macOS physical network state"}),
    [](const auto& info) { return std::string(info.param.name); });

// Of the status codes a read can return, this one means that the key isn't there, so it leads to
// an offline path where 1001 leads to an error.
TEST(PathSnapshot, NoSuchKeyCountsAsAbsent) {
  FakeStore store;
  store.set_faults({.copy = kv::helper::platform::dynamic_store::status::no_key});
  EXPECT_EQ(network_path::path(store), PathState::offline());
}

TEST(PathStateText, QuotesAndEscapesEntries) {
  EXPECT_EQ(to_text(PathState::unknown()), "Unknown");
  EXPECT_EQ(to_text(PathState::offline()), "Offline");
  // Quotes and backslashes inside an entry are escaped, so the text a"b\c is shown as a\"b\\c and
  // can't be mistaken for the end of the entry.
  EXPECT_EQ(to_text(PathState::online({"IPv4:en0:10.0.0.2", R"(a"b\c)"})),
            R"(Online(["IPv4:en0:10.0.0.2", "a\"b\\c"]))");
  EXPECT_NE(PathState::offline(), PathState::unknown());
  // A list that merely begins with the same entries is a different state, so a newly added address
  // shows up as a change.
  EXPECT_NE(PathState::online({"a"}), PathState::online({"a", "b"}));
}

// ---- VPN conflict check ----

const std::string conflict = "另一套流量代理正在运行，请先关闭后再开启 Kestrelvane Vevavu";

// Describes a single service: its interface name, its addresses and whether the two together have
// to be refused.
struct VpnCase {
  const char* name;
  const char* interface;
  const char* addresses;  // JSON value of "Addresses"; nullptr leaves it out
  bool conflicts;
  friend void PrintTo(const VpnCase& c, std::ostream* os) { *os << c.name; }
};

class VpnCheck : public testing::TestWithParam<VpnCase> {};

TEST_P(VpnCheck, RefusesOnlyAVpnWithAUsableAddress) {
  FakeStore store;
  Value entity{{"InterfaceName", GetParam().interface}};
  // Parsed as JSON, not built as a list, so that a case can also supply a plain string or mixed
  // types.
  if (GetParam().addresses) entity["Addresses"] = Value::parse(GetParam().addresses);
  store.put("State:/Network/Service/ABCD-1/IPv4", entity);
  // An ordinary interface with a usable address is present in each case. It must not cause a
  // refusal, and it must not hide the one caused by the other service.
  store.put("State:/Network/Service/E/IPv4", Value{{"InterfaceName", "en0"}, {"Addresses", {"192.168.1.23"}}});
  auto checked = network_path::ensure_no_connected_vpn(store);
  if (GetParam().conflicts) {
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, conflict);
  } else {
    EXPECT_TRUE(checked) << checked.error().message;
  }
  // Checked after both outcomes, since a refusal that returns early could leave the session open.
  EXPECT_TRUE(store.open_sessions().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, VpnCheck,
                         testing::Values(VpnCase{"Utun5LinkLocalOnly", "utun5", R"(["fe80::1%utun5"])", false},
                                         VpnCase{"Utun5UniqueLocal", "utun5", R"(["fe80::1%utun5", "fd00::2"])", true},
                                         VpnCase{"Ppp0", "ppp0", R"(["10.8.0.6"])", true},
                                         VpnCase{"Ipsec12", "ipsec12", R"(["10.8.0.6"])", true},
                                         VpnCase{"LinuxTun7", "tun7", R"(["10.8.0.6"])", true},
                                         VpnCase{"IpsecWithoutDigits", "ipsec", R"(["10.8.0.6"])", false},
                                         VpnCase{"UtunWithoutDigits", "utun", R"(["10.8.0.6"])", false},
                                         VpnCase{"UtunX", "utunX", R"(["10.8.0.6"])", false},
                                         VpnCase{"Utun1a", "utun1a", R"(["10.8.0.6"])", false},
                                         VpnCase{"PhysicalInterface", "en1", R"(["10.8.0.6"])", false},
                                         VpnCase{"AddressesMissing", "utun2", nullptr, false},
                                         VpnCase{"AddressesNotAnArray", "utun2", R"("10.8.0.6")", false},
                                         VpnCase{"UnusableOnly", "utun2",
                                                 R"(["0.0.0.0", "127.0.0.9", "169.254.3.4", "224.0.0.1",
                                "239.255.255.250", "::", "::1", "ff02::1", "fe80::2",
                                "febf::1", "not an address", "", 7])",
                                                 false},
                                         VpnCase{"UsableAfterUnusable", "utun2", R"(["127.0.0.1", 7, "100.64.0.1"])",
                                                 true},
                                         VpnCase{"UsableNextToRanges", "utun2", R"(["240.0.0.1"])", true},
                                         VpnCase{"UsableIpv6NextToLinkLocal", "utun2", R"(["fec0::1"])", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VpnCheck, IgnoresEntitiesOutsideTheServicePattern) {
  FakeStore store;
  const Value vpn{{"InterfaceName", "ppp0"}, {"Addresses", {"10.8.0.6"}}};
  // These three keys hold a value that would be refused under a matching key, so the check passes
  // only because of where they are stored: a DNS entity, a path with an extra part, and a global
  // entry.
  store.put("State:/Network/Service/cn.kestrelvane.access/DNS", vpn);
  store.put("State:/Network/Service/S/IPv4/Extra", vpn);
  store.put("State:/Network/Global/IPv4", vpn);
  EXPECT_TRUE(network_path::ensure_no_connected_vpn(store));
  // The same value under a service's IPv6 key is refused, although its address is IPv4: the family
  // in the key isn't compared with that of the address. This also proves that the value used above
  // is one that conflicts.
  store.put("State:/Network/Service/S/IPv6", vpn);
  EXPECT_FALSE(network_path::ensure_no_connected_vpn(store));
}

// Like the failure cases of the path snapshot, with entity as the JSON stored for one service.
struct VpnFailure {
  const char* name;
  FakeStore::Faults faults;
  const char* entity;
  const char* message;
  friend void PrintTo(const VpnFailure& c, std::ostream* os) { *os << c.name; }
};

class VpnCheckFailure : public testing::TestWithParam<VpnFailure> {};

TEST_P(VpnCheckFailure, FailsWithTheText) {
  FakeStore store;
  // Stored before the faults are switched on, so the setup is the same in each case and only the
  // check meets them.
  store.put("State:/Network/Service/S/IPv4", Value::parse(GetParam().entity));
  store.set_faults(GetParam().faults);
  auto checked = network_path::ensure_no_connected_vpn(store);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, GetParam().message);
}

// A session that can't be opened and a failed read share one prefix and add the store's own
// reason, unlike the path snapshot, which leaves the session's reason out. A result that isn't a
// dictionary as a whole has its own text, while a single entity of the wrong type gives the
// general dictionary error.
INSTANTIATE_TEST_SUITE_P(
    Cases, VpnCheckFailure,
    testing::Values(VpnFailure{"NoSession",
                               {.create_session = "store unavailable"},
                               "{}",
                               "cannot inspect existing macOS VPN connections: store unavailable"},
                    VpnFailure{"CopyFails",
                               {.copy_multiple = 1001},
                               "{}",
                               "cannot inspect existing macOS VPN connections: fake store failure 1001"},
                    VpnFailure{"NotADictionary",
                               {.multiple_result = Value::array()},
                               "{}",
                               "cannot inspect existing macOS VPN: invalid network snapshot"},
                    VpnFailure{"EntityNotADictionary", {}, R"(["ppp0"])", "invalid macOS network dictionary"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the kernel state as store entries, and naming rules ----

using platform::network_interfaces::Snapshot;

TEST(NetworkState, PrimaryIsTheLowestMetricAndServicesGroupAddresses) {
  Snapshot snapshot;
  // The fields are the IPv6 flag, interface, gateway and metric. For IPv4, eth0 beats eth1 by 100
  // to 600 although it is listed later, and is preferred to wlan0, which ties at 100 but comes
  // after it and has no gateway. The single IPv6 route makes ppp0 the primary of that family, and
  // its empty gateway leaves the Router member out.
  snapshot.default_routes = {{false, "eth1", "10.1.0.1", 600},
                             {false, "eth0", "10.0.0.1", 100},
                             {false, "wlan0", "", 100},
                             {true, "ppp0", "", 0}};
  // Addresses are grouped by interface and family in the order given, so the two IPv4 addresses of
  // eth0 end up in one service despite the IPv6 one between them. The interface name doubles as
  // the service name.
  snapshot.addresses = {{"eth0", false, "10.0.0.2"},
                        {"eth0", true, "fe80::2"},
                        {"eth0", false, "10.0.0.3"},
                        {"ppp0", true, "2001:db8::6"}};
  const Value expected = Value::parse(R"({
    "State:/Network/Global/IPv4":
      {"PrimaryInterface": "eth0", "PrimaryService": "eth0", "Router": "10.0.0.1"},
    "State:/Network/Global/IPv6": {"PrimaryInterface": "ppp0", "PrimaryService": "ppp0"},
    "State:/Network/Service/eth0/IPv4":
      {"InterfaceName": "eth0", "Addresses": ["10.0.0.2", "10.0.0.3"]},
    "State:/Network/Service/eth0/IPv6": {"InterfaceName": "eth0", "Addresses": ["fe80::2"]},
    "State:/Network/Service/ppp0/IPv6": {"InterfaceName": "ppp0", "Addresses": ["2001:db8::6"]}
  })");
  // Compares the whole object, so an extra key fails as well, such as a service for eth1 or wlan0,
  // which have no addresses.
  EXPECT_EQ(platform::network_interfaces::state_entries(snapshot), expected);
}

// Reads the state of the machine the test runs on, so only success and the shape of the result can
// be checked, not its content.
TEST(NetworkState, KernelSnapshotReads) {
  auto state = kv::helper::platform::network_interfaces::read_state();
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_TRUE(state->is_object());
}

TEST(InterfaceNames, TunAndVpnRules) {
  using platform::network_interfaces::is_tun_interface;
  using platform::network_interfaces::is_vpn_interface;
  // A prefix is enough for this rule: "tun" without a number and even "tunnel" count.
  for (const char* name : {"utun", "utun3", "tun0", "tun", "tunnel"}) {
    EXPECT_TRUE(is_tun_interface(name)) << name;
  }
  // The prefix has to stand at the start, which rules out "xtun0". ppp0 is no TUN by this rule,
  // though the next one counts it as a VPN.
  for (const char* name : {"en0", "eth0", "lo", "ppp0", "wlan0", "xtun0", ""}) {
    EXPECT_FALSE(is_tun_interface(name)) << name;
  }
  for (const char* name : {"utun0", "utun12", "tun7", "ppp0", "ipsec3"}) {
    EXPECT_TRUE(is_vpn_interface(name)) << name;
  }
  // Here digits must follow the prefix and run to the end. That excludes "utun" and "tun", which
  // the first rule accepts, as well as "tun0 " with its trailing space and "pppoe0", where letters
  // follow "ppp".
  for (const char* name : {"utun", "tun", "ppp", "ipsec", "utunX", "utun1a", "tun0 ", "eth0", "wg0", "pppoe0", ""}) {
    EXPECT_FALSE(is_vpn_interface(name)) << name;
  }
}

}  // namespace
