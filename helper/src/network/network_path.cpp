/*
 * Turns dynamic store dictionaries into a comparable path snapshot and into a yes-or-no check for
 * other VPNs. Both start from a fresh session and share the same small readers, which separate a
 * store failure or a malformed dictionary from data that is merely absent. The snapshot follows
 * the primary service of each address family and collects text entries. The VPN check instead
 * scans the address entities of all services and stops at the first conflict.
 */
#include "network/network_path.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "kv/utf8.hpp"
#include "platform/network_interfaces.hpp"

namespace kv::helper {
namespace {

namespace store = kv::helper::platform::dynamic_store;

constexpr std::size_t longest_text = 2047;
constexpr std::string_view invalid_dictionary = "invalid macOS network dictionary";
// Matches the IPv4 and IPv6 entities of every service; [^/]+ stands for exactly one path
// component, the service id.
constexpr std::string_view service_pattern = "State:/Network/Service/[^/]+/IPv[46]";

// A physical path never runs over a tunnel or loopback interface.
bool carries_physical_path(std::string_view interface) {
  return !platform::network_interfaces::is_tun_interface(interface) && !interface.starts_with("lo");
}

bool usable_ipv4(const in_addr& address) {
  // The shifts need host byte order. Rejected are the all-zero address, loopback (127), link-local
  // (0xA9FE is 169.254) and multicast, whose top four bits are 0xE.
  const std::uint32_t a = ntohl(address.s_addr);
  return a != 0 && (a >> 24) != 127 && (a >> 16) != 0xA9FE && (a >> 28) != 0xE;
}

bool usable_ipv6(const in6_addr& address) {
  static const in6_addr loopback = IN6ADDR_LOOPBACK_INIT;
  const auto* b = address.s6_addr;
  const bool unspecified = std::all_of(b, b + 16, [](std::uint8_t x) { return x == 0; });
  // Link-local is the /10 prefix fe80, so only the top two bits of the second byte count: 0x9a &
  // 0xc0 is 0x80 and matches, while 0xc0 & 0xc0 is 0xc0 and does not.
  const bool link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  return !unspecified && !IN6_ARE_ADDR_EQUAL(&address, &loopback) && b[0] != 0xff && !link_local;
}

// An address text, its zone suffix cut off, that names a usable unicast address.
bool usable_address(std::string_view text) {
  // Without a '%', find returns npos and substr keeps the whole text. The copy also supplies the
  // terminating null that inet_pton needs.
  const std::string address(text.substr(0, text.find('%')));
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return usable_ipv4(v4);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) return usable_ipv6(v6);
  return false;
}

std::string entry(std::initializer_list<std::string_view> fields) {
  std::string text;
  for (const auto field : fields) {
    // An empty later field still gets its colon, so a route without a router reads "IPv4:en0:S:"
    // and keeps its four-field form.
    if (!text.empty()) text += ':';
    text += field;
  }
  return text;
}

// Adds the entries of one family; leaves early (without failing) wherever data is missing.
kv::Result<void> add_family_entries(store::Session& session, std::string_view family,
                                    std::vector<std::string>& entries) {
  using network_path::copy, network_path::field, network_path::string;
  auto global = copy(session, "State:/Network/Global/" + std::string(family));
  if (!global) return std::unexpected(global.error());
  // No global entry means the family has no primary service, so it adds nothing and the other
  // family still counts.
  if (!*global) return {};
  auto primary = field(**global, "PrimaryInterface");
  if (!primary) return std::unexpected(primary.error());
  const auto interface = string(*primary);
  if (!interface || !carries_physical_path(*interface)) return {};
  // Dereferenced without a check because field fails only for a value that is no dictionary, and
  // the PrimaryInterface lookup has already ruled that out.
  const auto service = string(*field(**global, "PrimaryService"));
  if (!service) return {};
  const auto router = string(*field(**global, "Router")).value_or("");
  // Added before the addresses are read, so the path still counts as Online when the service has
  // no address data.
  entries.push_back(entry({family, *interface, *service, router}));

  auto addresses_of = copy(session, "State:/Network/Service/" + *service + "/" + std::string(family));
  if (!addresses_of) return std::unexpected(addresses_of.error());
  if (!*addresses_of) return {};
  auto addresses = field(**addresses_of, "Addresses");
  if (!addresses) return std::unexpected(addresses.error());
  if (*addresses == nullptr || !(*addresses)->is_array()) return {};
  for (const auto& address : **addresses) {
    if (auto text = string(&address)) entries.push_back(entry({family, *interface, *text}));
  }
  return {};
}

// Whether one service entity is a VPN interface holding a usable address.
kv::Result<bool> connected_vpn(const store::Value& entity) {
  using network_path::field, network_path::string;
  auto name_field = field(entity, "InterfaceName");
  if (!name_field) return std::unexpected(name_field.error());
  const auto name = string(*name_field);
  // The interface is judged before its addresses, so ordinary interfaces leave here whatever
  // addresses they hold.
  if (!name || !platform::network_interfaces::is_vpn_interface(*name)) return false;
  const auto* addresses = *field(entity, "Addresses");
  if (addresses == nullptr || !addresses->is_array()) return false;
  // One usable address is enough. An interface with only link-local addresses, or none, does not
  // count as connected.
  return std::ranges::any_of(*addresses, [](const store::Value& address) {
    return address.is_string() && usable_address(address.get_ref<const std::string&>());
  });
}

}  // namespace

std::string to_text(const PathState& state) {
  switch (state.kind) {
    case PathState::Kind::Unknown:
      return "Unknown";
    case PathState::Kind::Offline:
      return "Offline";
    case PathState::Kind::Online:
      break;
  }
  std::string text = "Online([";
  for (std::size_t i = 0; i < state.entries.size(); ++i) {
    if (i > 0) text += ", ";
    text += '"';
    for (const char c : state.entries[i]) {
      // Quotes and backslashes get a backslash in front, so an entry cannot appear to end early in
      // the log.
      if (c == '"' || c == '\\') text += '\\';
      text += c;
    }
    text += '"';
  }
  return text + "])";
}

}  // namespace kv::helper

namespace kv::helper::network_path {

kv::Result<std::optional<store::Value>> copy(store::Session& session, std::string_view key) {
  auto value = session.copy_value(key);
  if (value) return std::optional<store::Value>(std::move(*value));
  // Code 0 and no_key both mean absence and give a successful result holding nullopt. Callers must
  // therefore test the result first and the optional second.
  if (value.error().code == 0 || value.error().code == store::status::no_key) return std::nullopt;
  return kv::fail("macOS physical network snapshot failed (" + std::to_string(value.error().code) + ")");
}

// The pointer refers into `value`, so it must not outlive that dictionary or be used after it
// changes.
kv::Result<const store::Value*> field(const store::Value& value, std::string_view key) {
  if (!value.is_object()) return kv::fail(std::string(invalid_dictionary));
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

// Accepts the null pointer that field gives for an absent member, so the two calls can be chained.
// The returned text is a copy and does not depend on the dictionary.
std::optional<std::string> string(const store::Value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  if (text.size() > longest_text || !kv::utf8::is_valid(text)) return std::nullopt;
  return text;
}

kv::Result<PathState> path(store::Store& dynamic_store) {
  auto session = dynamic_store.create_session(path_session_name);
  if (!session) return kv::fail("cannot read macOS physical network state");
  std::vector<std::string> entries;
  for (const std::string_view family : {"IPv4", "IPv6"}) {
    // A failure in either family fails the whole snapshot, so an unreadable store is not mistaken
    // for being offline.
    if (auto added = add_family_entries(**session, family, entries); !added) {
      return std::unexpected(added.error());
    }
  }
  // Sorting must come first, because std::unique drops only adjacent duplicates. It also makes two
  // snapshots with the same entries compare equal whatever order the store returned.
  std::ranges::sort(entries);
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  // A family whose primary interface is a tunnel or loopback adds no entries, so Offline means no
  // physical path, not necessarily no connectivity.
  if (entries.empty()) return PathState::offline();
  return PathState::online(std::move(entries));
}

kv::Result<void> ensure_no_connected_vpn(store::Store& dynamic_store) {
  auto session = dynamic_store.create_session(vpn_session_name);
  if (!session) {
    return kv::fail("cannot inspect existing macOS VPN connections: " + session.error().message);
  }
  auto snapshot = (*session)->copy_multiple(service_pattern);
  if (!snapshot) {
    return kv::fail("cannot inspect existing macOS VPN connections: " + snapshot.error().text);
  }
  if (!snapshot->is_object()) {
    return kv::fail("cannot inspect existing macOS VPN: invalid network snapshot");
  }
  for (const auto& entity : *snapshot) {
    auto connected = connected_vpn(entity);
    // A malformed entity stops the check with an error rather than being passed over, so success
    // means that every entity was examined.
    if (!connected) return std::unexpected(connected.error());
    if (*connected) return kv::fail(std::string(vpn_conflict));
  }
  return {};
}

}  // namespace kv::helper::network_path
