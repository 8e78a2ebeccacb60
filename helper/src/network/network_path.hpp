// Reads the network state of the dynamic store: a snapshot of the physical network path (for the
// monitor's recovery decisions) and the check that no other VPN holds a usable address before the
// proxy starts. Each call opens its own session; both may run on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kv/error.hpp"
#include "platform/dynamic_store.hpp"

namespace kv::helper {

// The physical network path as last observed. Entries are sorted by bytes, without duplicates, and
// present only for Online.
struct PathState {
  enum class Kind { Unknown, Offline, Online };
  Kind kind = Kind::Unknown;
  std::vector<std::string> entries;

  static PathState unknown() { return {}; }
  static PathState offline() { return {Kind::Offline, {}}; }
  static PathState online(std::vector<std::string> entries) { return {Kind::Online, std::move(entries)}; }
  bool operator==(const PathState&) const = default;
};

// "Unknown", "Offline" or Online(["IPv4:en0:10.0.0.2", "IPv4:en0:S:10.0.0.1"]) for logs.
std::string to_text(const PathState& state);

}  // namespace kv::helper

namespace kv::helper::network_path {

inline constexpr std::string_view path_session_name = "Vevavu physical network observer";
inline constexpr std::string_view vpn_session_name = "Vevavu VPN conflict observer";
inline constexpr std::string_view vpn_conflict = "另一套流量代理正在运行，请先关闭后再开启 Kestrelvane Vevavu";

// Route entries "family:interface:service:router" and address entries "family:interface:address"
// of the primary IPv4 and IPv6 services; Offline when there are none. Missing data is skipped;
// only store failures and values that are not dictionaries fail.
kv::Result<PathState> path(platform::dynamic_store::Store& store);

// Fails with `vpn_conflict` when a VPN-like interface (see network_interfaces::is_vpn_interface)
// holds a usable unicast address.
kv::Result<void> ensure_no_connected_vpn(platform::dynamic_store::Store& store);

// Inner steps.
// The value under the key, nullopt when there is none, or
// "macOS physical network snapshot failed ({code})".
kv::Result<std::optional<platform::dynamic_store::Value>> copy(platform::dynamic_store::Session& session,
                                                               std::string_view key);
// The member of a dictionary (nullptr when absent); "invalid macOS network dictionary" when the
// value is no dictionary.
kv::Result<const platform::dynamic_store::Value*> field(const platform::dynamic_store::Value& value,
                                                        std::string_view key);
// The text of a string value of at most 2047 bytes of UTF-8; nullopt for anything else.
std::optional<std::string> string(const platform::dynamic_store::Value* value);

}  // namespace kv::helper::network_path
