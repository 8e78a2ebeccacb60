// DnsLease against the in-memory store, the route rules against a table of lookups, and the
// "ip route get" lookup against stand-in programs.
#include "network/dns_lease.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../common/tests/temp_dir.hpp"
#include "platform/fake_dynamic_store.hpp"
#include "platform/fake_route_lookup.hpp"
#include "platform/route_lookup.hpp"
#include "test_support.hpp"

using namespace kv::helper;

namespace {

using dns_lease::DnsLease;
using platform::dynamic_store::FakeStore;
using platform::dynamic_store::Value;

using kv::testing::ipv4;

// Spelled out instead of taken from lease_key(), so that a changed key is noticed by the
// comparison in the first test.
const std::string key = "State:/Network/Service/cn.kestrelvane.access/DNS";

TEST(DnsLease, InstallsExactlyTheTemporaryServiceForTheGateway) {
  FakeStore store;
  auto lease = DnsLease::install(store, ipv4("198.18.3.2"));
  ASSERT_TRUE(lease) << lease.error().message;
  EXPECT_EQ(dns_lease::lease_key(), key);
  // The whole dictionary is compared, so an added member fails the test just like a missing one.
  const Value expected = Value::parse(R"({
    "ServerAddresses": ["198.18.3.2"],
    "SupplementalMatchDomains": [""],
    "SupplementalMatchOrders": [0],
    "SupplementalMatchDomainsNoSearch": 1,
    "SearchOrder": 1})");
  EXPECT_EQ(store.get(key), expected);
  // A temporary value of the dynamic store is bound to the session that added it, so the system
  // drops it when the process ends without cleaning up. A permanent value would leave DNS pointing
  // at a gateway that is gone.
  EXPECT_TRUE(store.is_temporary(key));
  EXPECT_EQ(store.open_sessions(), std::vector<std::string>{"Kestrelvane Vevavu DNS"});
  EXPECT_TRUE(lease->verify());
}

TEST(DnsLease, DroppingRemovesTheServiceAndEndsTheSession) {
  FakeStore store;
  {
    auto lease = DnsLease::install(store, ipv4("198.18.3.2"));
    ASSERT_TRUE(lease);
    // Ownership passes to `moved`. The next line destroys the emptied lease by overwriting it with
    // an error, and the key must survive that.
    DnsLease moved = std::move(*lease);  // the moved-from lease must not remove anything
    lease = std::unexpected(kv::Error("gone"));
    EXPECT_TRUE(store.get(key));
  }
  // The scope has ended and with it `moved`, the real owner: its destructor takes the key out and
  // closes the session.
  EXPECT_FALSE(store.get(key));
  EXPECT_TRUE(store.open_sessions().empty());
}

TEST(DnsLease, MoveAssignmentDropsTheLeaseItReplaces) {
  // Two stores are needed because a lease always uses the same key, and a second install in one
  // store would be refused.
  FakeStore first_store;
  FakeStore second_store;
  auto first = DnsLease::install(first_store, ipv4("198.18.3.2"));
  auto second = DnsLease::install(second_store, ipv4("172.19.0.2"));
  ASSERT_TRUE(first && second);
  *first = std::move(*second);
  // The replaced lease must be released during the assignment; otherwise its key would stay behind
  // with no owner to remove it.
  EXPECT_FALSE(first_store.get(key));
  EXPECT_TRUE(second_store.get(key));
  EXPECT_TRUE(first->verify());
}

struct Tamper {
  const char* name;
  // A plain function pointer, so the lambdas given here cannot capture; they reach `key` because
  // it lives at namespace scope.
  void (*apply)(FakeStore&);
  const char* message;
  // GoogleTest finds this function by argument lookup and prints the case name in place of the raw
  // bytes of the struct.
  friend void PrintTo(const Tamper& c, std::ostream* os) { *os << c.name; }
};

class DnsLeaseTampered : public testing::TestWithParam<Tamper> {};

TEST_P(DnsLeaseTampered, VerifyAndUpdateReportItAndWriteNothing) {
  FakeStore store;
  auto lease = DnsLease::install(store, ipv4("198.18.3.2"));
  ASSERT_TRUE(lease);
  GetParam().apply(store);
  // Both snapshots are taken after the tampering, so the tampering's own write is not held against
  // the lease.
  const auto before = store.get(key);
  const auto writes = store.writes();

  auto verified = lease->verify();
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().message, GetParam().message);
  // The first address is the one already installed, the second is new. Neither may get past the
  // check: an update that needs no write must still notice that the service is no longer its own.
  for (const char* gateway : {"198.18.3.2", "198.18.7.2"}) {
    auto updated = lease->update(ipv4(gateway));
    ASSERT_FALSE(updated) << gateway;
    EXPECT_EQ(updated.error().message, GetParam().message);
  }
  // The counter catches what the value alone would miss, namely a write that puts back an
  // identical value.
  EXPECT_EQ(store.writes(), writes);
  EXPECT_EQ(store.get(key), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DnsLeaseTampered,
    testing::Values(Tamper{"ForeignWrite",
                           [](FakeStore& s) {
                             // A second session overwrites the lease's key. The key then exists
                             // with a foreign value, which is reported as replaced, whereas a
                             // missing key and a failed read share the more general message.
                             auto session = s.create_session("other program");
                             (void)(*session)->set_value(key, Value{{"ServerAddresses", {"8.8.8.8"}}});
                           },
                           "Vevavu DNS service was replaced; network capture is incomplete"},
                    Tamper{"KeyRemoved", [](FakeStore& s) { s.erase(key); }, "cannot allocate macOS DNS settings"},
                    Tamper{"StoreUnreadable",
                           [](FakeStore& s) {
                             s.set_faults({.copy = kv::helper::platform::dynamic_store::status::failed});
                           },
                           "cannot allocate macOS DNS settings"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DnsLease, UpdateWithTheSameGatewayWritesNothing) {
  FakeStore store;
  auto lease = DnsLease::install(store, ipv4("198.18.3.2"));
  ASSERT_TRUE(lease);
  // Counted after the install, which writes to the store itself.
  const auto writes = store.writes();
  EXPECT_TRUE(lease->update(ipv4("198.18.3.2")));
  EXPECT_EQ(store.writes(), writes);
}

TEST(DnsLease, UpdateRewritesTheGatewayAndStaysTemporary) {
  FakeStore store;
  auto lease = DnsLease::install(store, ipv4("198.18.3.2"));
  ASSERT_TRUE(lease);
  ASSERT_TRUE(lease->update(ipv4("172.19.0.2")));
  EXPECT_EQ(store.get(key), DnsLease::settings(ipv4("172.19.0.2"), ""));
  // Rewriting the value must not turn it into a permanent one that outlives the session.
  EXPECT_TRUE(store.is_temporary(key));
  // Passes only if the lease has also taken over the new gateway as the value it expects to find.
  EXPECT_TRUE(lease->verify());
}

TEST(DnsLease, FailedUpdateKeepsTheValueAndTheLease) {
  FakeStore store;
  auto lease = DnsLease::install(store, ipv4("198.18.3.2"));
  ASSERT_TRUE(lease);
  // Set only after the install, so the first write succeeds and the update is the one that fails.
  store.set_faults({.set = 1001});
  auto updated = lease->update(ipv4("172.19.0.2"));
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().message, "cannot update temporary macOS DNS service (SCError 1001)");
  store.set_faults({});
  EXPECT_EQ(store.get(key), DnsLease::settings(ipv4("198.18.3.2"), ""));
  // The lease must still expect 198.18.3.2. Had it switched to the new gateway before the write
  // failed, this check would report its own value as a foreign one.
  EXPECT_TRUE(lease->verify());
}

struct InstallFailure {
  const char* name;
  FakeStore::Faults faults;
  const char* message;
  friend void PrintTo(const InstallFailure& c, std::ostream* os) { *os << c.name; }
};

class DnsLeaseInstallFailure : public testing::TestWithParam<InstallFailure> {};

// The three cases stop the install at successive steps: opening the session, adding the key, and
// reading it back. In the last one the key has already been added, so the install has to undo its
// own work before returning the error.
TEST_P(DnsLeaseInstallFailure, LeavesNothingBehind) {
  FakeStore store;
  store.set_faults(GetParam().faults);
  auto lease = DnsLease::install(store, ipv4("198.18.3.2"));
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().message, GetParam().message);
  store.set_faults({});
  EXPECT_FALSE(store.get(key));
  EXPECT_TRUE(store.open_sessions().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DnsLeaseInstallFailure,
    testing::Values(
        InstallFailure{"NoSession", {.create_session = "store unavailable"}, "cannot allocate macOS DNS settings"},
        InstallFailure{"KeyTaken", {.add = 1005}, "cannot install temporary macOS DNS service (SCError 1005)"},
        InstallFailure{"VerifyFails", {.copy = 1001}, "cannot allocate macOS DNS settings"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DnsLease, SecondInstallWhileTheFirstLivesIsRefused) {
  FakeStore store;
  auto first = DnsLease::install(store, ipv4("198.18.3.2"));
  ASSERT_TRUE(first);
  auto second = DnsLease::install(store, ipv4("198.18.3.2"));
  ASSERT_FALSE(second);
  // The code 1005 is the store's answer for a key that exists. Install adds the key and does not
  // overwrite it, so two leases cannot share the service.
  EXPECT_EQ(second.error().message, "cannot install temporary macOS DNS service (SCError 1005)");
  // The refused install cleans up after itself, but must not remove the key, since it belongs to
  // the first lease.
  EXPECT_TRUE(first->verify());
}

// ---- route rules ----

using platform::route_lookup::FakeRouteLookup;

struct RouteCase {
  const char* name;
  // The key is the target together with its IPv6 flag, the value either an interface name or the
  // error that the lookup should return.
  std::vector<std::pair<std::pair<std::string, bool>, kv::Result<std::string>>> answers;
  // A result and not a plain bool, so that a failure to determine it can be handed in; the last
  // case uses this.
  kv::Result<bool> captures_ipv6;
  std::optional<std::string> error;  // nullopt: the check passes
  // The number of lookups shows where the check stopped, which the message alone does not: the
  // same bypass text appears after one, two and three lookups.
  std::size_t lookups;
  friend void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }
};

class VerifyRoutes : public testing::TestWithParam<RouteCase> {};

TEST_P(VerifyRoutes, FollowsTheRules) {
  FakeRouteLookup routes;
  for (const auto& [target, answer] : GetParam().answers) routes.answers.emplace(target, answer);
  auto verified = dns_lease::verify_routes(routes, ipv4("198.18.3.2"), GetParam().captures_ipv6);
  if (GetParam().error) {
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().message, *GetParam().error);
  } else {
    EXPECT_TRUE(verified) << verified.error().message;
  }
  EXPECT_EQ(routes.calls.size(), GetParam().lookups);
}

const std::pair<std::string, bool> gw{"198.18.3.2", false};
const std::pair<std::string, bool> v4{"1.1.1.1", false};
const std::pair<std::string, bool> v6{"2606:4700:4700::1111", true};
const std::string bypass = "configured default traffic bypasses the Vevavu TUN";

INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyRoutes,
    testing::Values(RouteCase{"CapturedIpv4", {{gw, "utun3"}, {v4, "utun3"}}, false, std::nullopt, 2},
                    RouteCase{"CapturedOnLinuxTun", {{gw, "tun0"}, {v4, "tun0"}}, false, std::nullopt, 2},
                    RouteCase{"CapturedIpv6", {{gw, "utun3"}, {v4, "utun3"}, {v6, "utun3"}}, true, std::nullopt, 3},
                    RouteCase{"GatewayOnPhysical", {{gw, "en0"}, {v4, "en0"}}, false, bypass, 1},
                    RouteCase{"ResolverOnOtherTun", {{gw, "utun4"}, {v4, "utun3"}}, false, bypass, 2},
                    RouteCase{"Ipv6Escapes", {{gw, "utun3"}, {v4, "utun3"}, {v6, "en0"}}, true, bypass, 3},
                    RouteCase{"LookupErrorUnchanged",
                              {{gw, kv::Result<std::string>(kv::fail("route interface is missing for "
                                                                     "198.18.3.2"))}},
                              false,
                              "route interface is missing for 198.18.3.2",
                              1},
                    RouteCase{"PolicyErrorFirst",
                              {},
                              kv::fail("adapted TUN addresses are missing"),
                              "adapted TUN addresses are missing",
                              0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the system lookup through "ip route get" ----

using platform::route_lookup::IpRouteLookup;

// A stand-in "ip" program: a shell script with the given body.
std::string stand_in(const kv::testing::TempDir& dir, const std::string& body) {
  const std::string path = dir / "ip";
  // The stream is a temporary that closes at the end of this statement. The script is therefore
  // complete on disk and no longer open for writing when it is run; Linux refuses to execute a
  // file that is still open for writing.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

struct LookupCase {
  const char* name;
  const char* script;
  bool ipv6;
  // Either the interface name or the exact error; the test compares the two results as a whole.
  kv::Result<std::string> expected;
  friend void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }
};

class IpLookup : public testing::TestWithParam<LookupCase> {};

TEST_P(IpLookup, ReadsTheInterfaceOrNamesTheTarget) {
  kv::testing::TempDir dir;
  IpRouteLookup routes(stand_in(dir, GetParam().script));
  // Must agree with the addresses written in the scripts and in the expected messages of the
  // cases.
  const std::string target = GetParam().ipv6 ? "2606:4700:4700::1111" : "198.18.3.2";
  EXPECT_EQ(routes.interface(target, GetParam().ipv6), GetParam().expected);
}

// The name is the word after "dev" on standard output; "dev" on standard error or followed by
// blanks alone gives no name. The two argument cases print only if the arguments match exactly,
// and otherwise exit with the failed test's status. "Fails" prints a usable line but exits with 2,
// so the exit status outweighs the output.
INSTANTIATE_TEST_SUITE_P(
    Cases, IpLookup,
    testing::Values(
        LookupCase{"Interface", R"(echo "198.18.3.2 dev tun0 src 198.18.3.1 uid 0 \    cache ")", false, "tun0"},
        LookupCase{"ArgumentsIpv4", R"([ "$*" = "-o route get 198.18.3.2" ] && echo "x dev ok4")", false, "ok4"},
        LookupCase{"ArgumentsIpv6", R"([ "$*" = "-o -6 route get 2606:4700:4700::1111" ] && echo "x dev ok6")", true,
                   "ok6"},
        LookupCase{"NoInterface", R"(echo "unreachable 198.18.3.2"; echo dev >&2)", false,
                   kv::fail("route interface is missing for 198.18.3.2")},
        LookupCase{"DevWithoutName", R"(printf '198.18.3.2 dev  \n')", false,
                   kv::fail("route interface is missing for 198.18.3.2")},
        LookupCase{"Fails", R"(echo "198.18.3.2 dev tun0"; exit 2)", false,
                   kv::fail("cannot verify captured route to 198.18.3.2")},
        LookupCase{"FailsIpv6", "exit 1", true, kv::fail("cannot verify captured route to 2606:4700:4700::1111")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IpLookup, ProgramThatCannotStartGivesTheSystemError) {
  IpRouteLookup routes("/nonexistent/ip");
  auto name = routes.interface("198.18.3.2", false);
  ASSERT_FALSE(name);
  // Only the system's text for a missing file is searched for, so the wording around it may
  // change. A program that cannot start is thus told apart from one that ran and failed.
  EXPECT_NE(name.error().message.find("No such file or directory"), std::string::npos) << name.error().message;
}

}  // namespace
