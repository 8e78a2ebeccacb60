// The real layers (kernel network state, "ip route get", the file-backed store) inside a network
// namespace this test builds: a veth pair carries the default routes, a TUN device the captured
// routes. Needs root and "ip netns".
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../common/tests/temp_dir.hpp"
#include "kv/process.hpp"
#include "network/dns_lease.hpp"
#include "network/network_path.hpp"
#include "platform/dynamic_store.hpp"
#include "platform/network_interfaces.hpp"
#include "platform/route_lookup.hpp"
#include "root_guard.hpp"
#include "test_support.hpp"

using namespace kv::helper;

namespace {

const std::string ip_program(platform::route_lookup::default_ip_program);

kv::Result<kv::process::Outcome> run_ip(std::vector<std::string> args) {
  kv::process::Spec spec;
  spec.program = ip_program;
  spec.args = std::move(args);
  spec.timeout = std::chrono::seconds(20);
  return kv::process::run(spec);
}

// A network namespace of its own, deleted at the end.
class Namespace {
 public:
  Namespace() : name_("kv-net-" + std::to_string(::getpid())) {
    run_ip({"netns", "delete", name_});  // a leftover of an earlier, killed run
    auto added = run_ip({"netns", "add", name_});
    created_ = added && added->success();
    if (!created_ && added) reason_ = added->err;
  }
  ~Namespace() {
    if (created_) run_ip({"netns", "delete", name_});
  }
  bool created() const { return created_; }
  const std::string& reason() const { return reason_; }
  const std::string& name() const { return name_; }

  // Runs "ip -n <namespace> <args...>" and expects success.
  void ip(std::initializer_list<std::string> args) const {
    std::vector<std::string> all{"-n", name_};
    all.insert(all.end(), args);
    auto outcome = run_ip(all);
    ASSERT_TRUE(outcome) << outcome.error().message;
    ASSERT_TRUE(outcome->success()) << testing::PrintToString(all) << ": " << outcome->err;
  }

 private:
  std::string name_;
  bool created_ = false;
  std::string reason_;
};

// Moves the calling thread (and what it starts) into the namespace until the scope ends.
class Inside {
 public:
  explicit Inside(const Namespace& ns) {
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = original_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
  }
  ~Inside() {
    if (entered_ && ::setns(original_, CLONE_NEWNET) != 0) std::abort();
    if (original_ >= 0) ::close(original_);
  }
  bool entered() const { return entered_; }

 private:
  int original_ = -1;
  bool entered_ = false;
};

using kv::testing::ipv4;

TEST(NetworkNamespace, RealLayersReportThePathCheckRoutesAndRefuseAVpn) {
  KV_SKIP_UNLESS_ROOT("building a network namespace");
  auto listed = run_ip({"netns", "list"});
  if (!listed || !listed->success()) GTEST_SKIP() << "ip netns is unavailable";
  Namespace ns;
  if (!ns.created()) GTEST_SKIP() << "ip netns add is unavailable: " << ns.reason();

  // The physical side: a veth pair with fixed addresses (no generated link-local ones).
  ns.ip({"link", "set", "lo", "up"});
  ns.ip({"link", "add", "veth0", "type", "veth", "peer", "name", "veth1"});
  ns.ip({"link", "set", "veth0", "addrgenmode", "none"});
  ns.ip({"link", "set", "veth1", "addrgenmode", "none"});
  ns.ip({"addr", "add", "10.200.0.2/24", "dev", "veth0"});
  ns.ip({"-6", "addr", "add", "2001:db8::2/64", "dev", "veth0", "nodad"});
  ns.ip({"link", "set", "veth0", "up"});
  ns.ip({"link", "set", "veth1", "up"});
  ns.ip({"route", "add", "default", "via", "10.200.0.1", "dev", "veth0"});
  ns.ip({"-6", "route", "add", "default", "via", "2001:db8::1", "dev", "veth0"});
  if (HasFatalFailure()) return;

  kv::testing::TempDir dir;
  auto store = kv::helper::platform::dynamic_store::linux_store(
      {.root = dir / "dynamic-store", .system_state = kv::helper::platform::network_interfaces::read_state});
  platform::route_lookup::IpRouteLookup routes;
  const auto physical = PathState::online({"IPv4:veth0:10.200.0.2", "IPv4:veth0:veth0:10.200.0.1",
                                           "IPv6:veth0:2001:db8::2", "IPv6:veth0:veth0:2001:db8::1"});
  const std::string bypass = "configured default traffic bypasses the Vevavu TUN";
  {
    Inside inside(ns);
    ASSERT_TRUE(inside.entered());
    auto state = network_path::path(*store);
    ASSERT_TRUE(state) << state.error().message;
    EXPECT_EQ(*state, physical) << to_text(*state);
    EXPECT_TRUE(network_path::ensure_no_connected_vpn(*store));
    auto verified = dns_lease::verify_routes(routes, ipv4("198.18.3.2"), false);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().message, bypass);
  }

  // The TUN side: the addresses sing-box gives its TUN and the routes that capture everything.
  ns.ip({"tuntap", "add", "dev", "tun0", "mode", "tun"});
  ns.ip({"addr", "add", "198.18.3.1/30", "dev", "tun0"});
  ns.ip({"link", "set", "tun0", "up"});
  ns.ip({"route", "add", "0.0.0.0/1", "dev", "tun0"});
  ns.ip({"route", "add", "128.0.0.0/1", "dev", "tun0"});
  if (HasFatalFailure()) return;
  {
    Inside inside(ns);
    ASSERT_TRUE(inside.entered());
    auto verified = dns_lease::verify_routes(routes, ipv4("198.18.3.2"), false);
    EXPECT_TRUE(verified) << verified.error().message;
    // IPv6 still leaves through the veth pair.
    auto verified6 = dns_lease::verify_routes(routes, ipv4("198.18.3.2"), true);
    ASSERT_FALSE(verified6);
    EXPECT_EQ(verified6.error().message, bypass);
    // The captured routes do not change the physical path.
    EXPECT_EQ(network_path::path(*store), physical);
    // A TUN holding an address counts as another VPN.
    auto checked = network_path::ensure_no_connected_vpn(*store);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, network_path::vpn_conflict);
  }

  ns.ip({"-6", "route", "add", "::/1", "dev", "tun0"});
  ns.ip({"-6", "route", "add", "8000::/1", "dev", "tun0"});
  if (HasFatalFailure()) return;
  {
    Inside inside(ns);
    ASSERT_TRUE(inside.entered());
    auto verified6 = dns_lease::verify_routes(routes, ipv4("198.18.3.2"), true);
    EXPECT_TRUE(verified6) << verified6.error().message;
  }

  ns.ip({"link", "del", "tun0"});
  if (HasFatalFailure()) return;
  {
    Inside inside(ns);
    ASSERT_TRUE(inside.entered());
    EXPECT_TRUE(network_path::ensure_no_connected_vpn(*store));
  }

  // A point-to-point VPN interface named as pppd names its own, holding an address.
  ns.ip({"tuntap", "add", "dev", "ppp0", "mode", "tun"});
  ns.ip({"addr", "add", "10.8.0.6/32", "dev", "ppp0"});
  ns.ip({"link", "set", "ppp0", "up"});
  if (HasFatalFailure()) return;
  {
    Inside inside(ns);
    ASSERT_TRUE(inside.entered());
    auto checked = network_path::ensure_no_connected_vpn(*store);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, network_path::vpn_conflict);
  }
}

}  // namespace
