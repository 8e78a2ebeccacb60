/*
 * Reads the kernel's default routes and interface addresses and turns them into the dictionary of
 * network state keys. `read_kernel` fills a snapshot, first with a netlink route dump for each
 * address family and then with the address list; `state_entries` reshapes it without further
 * system calls. `read_state` joins the two steps, and a failure in either source discards the
 * whole snapshot. The remaining functions classify interfaces by name alone.
 */
#ifdef __clang__
// NLMSG_OK compares the header's unsigned length with the int it is given.
#pragma clang diagnostic ignored "-Wsign-compare"
#endif

#include "platform/network_interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "kv/files.hpp"
#include "kv/unique_fd.hpp"

namespace kv::helper::platform::network_interfaces {
namespace {

using dynamic_store::Value;

// An unsupported family gives an empty string, which callers treat as having no address.
std::string address_text(int family, const void* bytes) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (::inet_ntop(family, bytes, text.data(), text.size()) == nullptr) return {};
  return text.data();
}

// Empty when no index was given or when the interface disappeared after the kernel reported its
// route.
std::string interface_name(int index) {
  std::array<char, IF_NAMESIZE> name{};
  if (index <= 0 || ::if_indextoname(static_cast<unsigned>(index), name.data()) == nullptr) {
    return {};
  }
  return name.data();
}

// Reads one attribute payload of exactly `size` bytes.
template <class T>
std::optional<T> attribute_value(const rtattr* attribute) {
  // A shorter payload is refused; of a longer one only the first `sizeof(T)` bytes are used.
  // Copying them avoids relying on the payload's alignment.
  if (RTA_PAYLOAD(attribute) < sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, RTA_DATA(attribute), sizeof(T));
  return value;
}

std::string gateway_text(int family, const rtattr* attribute) {
  const std::size_t size = family == AF_INET6 ? sizeof(in6_addr) : sizeof(in_addr);
  if (RTA_PAYLOAD(attribute) < size) return {};
  return address_text(family, RTA_DATA(attribute));
}

// A default route of the main table from one RTM_NEWROUTE message, if it is one.
std::optional<DefaultRoute> default_route(const nlmsghdr* header) {
  // The length must cover the route header before any of its fields are read.
  if (header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return std::nullopt;
  const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
  if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) return std::nullopt;
  // The header field has 8 bits; a table attribute carries the full 32-bit number and overrides
  // it. Attributes may come in any order, so the table is tested only after the loop.
  std::uint32_t table = route->rtm_table;
  int index = 0;
  DefaultRoute result;
  result.ipv6 = route->rtm_family == AF_INET6;
  int length = static_cast<int>(RTM_PAYLOAD(header));
  for (auto* attribute = RTM_RTA(route); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
    switch (attribute->rta_type) {
      case RTA_TABLE:
        table = attribute_value<std::uint32_t>(attribute).value_or(table);
        break;
      case RTA_OIF:
        index = attribute_value<int>(attribute).value_or(0);
        break;
      case RTA_GATEWAY:
        result.router = gateway_text(route->rtm_family, attribute);
        break;
      case RTA_PRIORITY:
        result.metric = attribute_value<std::uint32_t>(attribute).value_or(0);
        break;
      case RTA_MULTIPATH: {
        // Several next hops: the first one names the interface and router.
        if (RTA_PAYLOAD(attribute) < sizeof(rtnexthop)) break;
        const auto* hop = static_cast<const rtnexthop*>(RTA_DATA(attribute));
        // The hop's own length must cover its header and stay within the attribute, or the walk
        // below would run past the message.
        if (hop->rtnh_len < sizeof(rtnexthop) || hop->rtnh_len > RTA_PAYLOAD(attribute)) break;
        index = hop->rtnh_ifindex;
        // What remains after the 8-byte hop header are nested attributes: a length of 16 leaves 8
        // bytes, just enough for one IPv4 gateway with its 4-byte attribute header.
        int hop_length = static_cast<int>(hop->rtnh_len - RTNH_LENGTH(0));
        for (auto* inner = RTNH_DATA(hop); RTA_OK(inner, hop_length); inner = RTA_NEXT(inner, hop_length)) {
          if (inner->rta_type == RTA_GATEWAY) result.router = gateway_text(route->rtm_family, inner);
        }
        break;
      }
      default:
        break;
    }
  }
  if (table != RT_TABLE_MAIN) return std::nullopt;
  result.interface = interface_name(index);
  // A route whose interface cannot be named is dropped, since the state entries are built on that
  // name.
  if (result.interface.empty()) return std::nullopt;
  return result;
}

// Appends to `out` as messages arrive, so after a failure it may already hold some of the routes;
// `read_kernel` then drops them with its snapshot.
kv::Result<void> dump_default_routes(int family, std::vector<DefaultRoute>& out) {
  kv::UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (socket.get() < 0) return kv::files::os_failure("cannot open a routing socket", errno);
  struct {
    nlmsghdr header;
    rtmsg route;
  } request{};
  constexpr std::uint32_t sequence = 1;
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = sequence;
  request.route.rtm_family = static_cast<unsigned char>(family);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket.get(), &request, request.header.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof(kernel)) < 0) {
    return kv::files::os_failure("cannot ask for the routing table", errno);
  }
  // Aligned for `nlmsghdr` because the loop below reads message headers in place.
  alignas(nlmsghdr) std::array<char, 32768> buffer;
  // A dump can span several datagrams, each with several messages. Reaching the end of one only
  // means receiving again; the done message is what completes the dump.
  for (;;) {
    sockaddr_nl sender{};
    socklen_t sender_size = sizeof(sender);
    const ssize_t received =
        ::recvfrom(socket.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sender), &sender_size);
    if (received < 0) {
      if (errno == EINTR) continue;
      return kv::files::os_failure("cannot read the routing table", errno);
    }
    if (received == 0) return kv::fail("routing table dump ended early");
    if (sender.nl_pid != 0) continue;  // only the kernel answers a dump
    int length = static_cast<int>(received);
    for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
      // Skips messages that do not answer this request.
      if (header->nlmsg_seq != sequence) continue;
      if (header->nlmsg_type == NLMSG_DONE) return {};
      if (header->nlmsg_type == NLMSG_ERROR) {
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
          return kv::fail("routing table dump failed");
        }
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        // The kernel reports errors as negative numbers, hence the sign change. A system without
        // IPv6 simply has no such routes, so IPv4 results are still returned.
        if (family == AF_INET6 && -error->error == EAFNOSUPPORT) return {};  // no IPv6 here
        return kv::files::os_failure("routing table dump failed", -error->error);
      }
      if (header->nlmsg_type != RTM_NEWROUTE) continue;
      if (auto route = default_route(header)) out.push_back(std::move(*route));
    }
  }
}

kv::Result<void> read_addresses(std::vector<Address>& out) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return kv::files::os_failure("cannot list interface addresses", errno);
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface without an address is listed with a null pointer, which must be skipped before
    // the family is read.
    if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const int family = entry->ifa_addr->sa_family;
    std::string text;
    if (family == AF_INET) {
      text = address_text(family, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
    } else if (family == AF_INET6) {
      // Only the address bytes are converted, so a link-local address comes out without its
      // interface scope.
      text = address_text(family, &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr);
    } else {
      // The list also holds link-layer entries, which have no IP address to report.
      continue;
    }
    if (!text.empty()) out.push_back(Address{entry->ifa_name, family == AF_INET6, std::move(text)});
  }
  ::freeifaddrs(list);
  return {};
}

bool starts_with_any(std::string_view name, std::initializer_list<std::string_view> prefixes) {
  return std::ranges::any_of(prefixes, [&](std::string_view p) { return name.starts_with(p); });
}

}  // namespace

kv::Result<Snapshot> read_kernel() {
  Snapshot snapshot;
  for (const int family : {AF_INET, AF_INET6}) {
    if (auto done = dump_default_routes(family, snapshot.default_routes); !done) {
      return std::unexpected(done.error());
    }
  }
  if (auto done = read_addresses(snapshot.addresses); !done) return std::unexpected(done.error());
  return snapshot;
}

Value state_entries(const Snapshot& snapshot) {
  Value state = Value::object();
  for (const bool ipv6 : {false, true}) {
    const std::string family = ipv6 ? "IPv6" : "IPv4";
    const DefaultRoute* primary = nullptr;
    for (const auto& route : snapshot.default_routes) {
      // The lowest metric wins: with eth0 at 100 and wlan0 at 600, eth0 becomes primary. The
      // strict comparison keeps the first route on a tie.
      if (route.ipv6 == ipv6 && (primary == nullptr || route.metric < primary->metric)) {
        primary = &route;
      }
    }
    if (primary != nullptr) {
      // The interface name doubles as the service id, so "PrimaryService" leads to the matching
      // service keys built below.
      Value global = {{"PrimaryInterface", primary->interface}, {"PrimaryService", primary->interface}};
      // A route without a gateway, as on a point-to-point link, gets no router member.
      if (!primary->router.empty()) global["Router"] = primary->router;
      state["State:/Network/Global/" + family] = std::move(global);
    }
    for (const auto& address : snapshot.addresses) {
      if (address.ipv6 != ipv6) continue;
      // Indexing a missing key inserts null, which marks an interface's first address in this
      // family. A second IPv4 address on eth0 finds the entry and only extends its list.
      Value& service = state["State:/Network/Service/" + address.interface + "/" + family];
      if (service.is_null()) {
        service = {{"InterfaceName", address.interface}, {"Addresses", Value::array()}};
      }
      service["Addresses"].push_back(address.address);
    }
  }
  return state;
}

kv::Result<Value> read_state() {
  auto snapshot = read_kernel();
  if (!snapshot) return std::unexpected(snapshot.error());
  return state_entries(*snapshot);
}

// Tests the prefix alone, so "tunnel0" passes here although `is_vpn_interface` rejects it.
bool is_tun_interface(std::string_view name) { return starts_with_any(name, {"utun", "tun"}); }

bool is_vpn_interface(std::string_view name) {
  for (const std::string_view prefix : {"utun", "tun", "ppp", "ipsec"}) {
    if (!name.starts_with(prefix)) continue;
    const std::string_view digits = name.substr(prefix.size());
    // The first matching prefix decides. That is sound because no prefix in the list begins with
    // another: "utun3" does not start with "tun". Digits must follow, so "ppp0" passes while "ppp"
    // and "tun0a" do not.
    return !digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

}  // namespace kv::helper::platform::network_interfaces
