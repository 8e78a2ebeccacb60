// Test-only signed-policy templates: a complete sing-box configuration whose managed outbound
// ("company-proxy") of a given type carries the placeholders the helper fills, and a matching
// bootstrap value with a credential, REALITY settings and bandwidth claims. Pure functions.
#pragma once

#include <cstdint>
#include <string_view>

#include "kv/json.hpp"

namespace kv::testing {

inline constexpr std::string_view sample_uuid = "5f0c6f4e-8b1d-4c2a-9e3f-A1B2C3D4E5F6";
inline constexpr std::string_view sample_naive_username = "d6a1c1d2-3e4f-4a5b-8c7d-9e0f1a2b3c4d";
inline constexpr std::string_view sample_naive_password = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";
inline constexpr std::string_view sample_reality_key = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0";
inline constexpr std::string_view sample_short_id = "0123abcd";
inline constexpr std::uint32_t sample_up_mbps = 50;
inline constexpr std::uint32_t sample_down_mbps = 200;

// `type` is "hysteria2", "vless" or "naive". The policy has one TUN inbound, the managed outbound
// first, a plain direct outbound, and a DNS section with an IP-addressed direct server.
kv::json::Json sample_policy(std::string_view type);

// A bootstrap value (schema version 4) for `policy` that passes every check before `grant_exp`:
// the sample credential, the node's REALITY settings and grant claims with both bandwidths, for
// the device `device_id` (by default the test device).
kv::json::Json sample_bootstrap(const kv::json::Json& policy, std::string_view node_id, std::uint64_t grant_exp,
                                std::string_view device_id = {});

}  // namespace kv::testing
