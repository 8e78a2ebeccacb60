/*
 * Builds the JSON documents tests use as a proxy policy and as the bootstrap around it.
 * sample_policy makes a common outbound, adds the fields its type needs and places it in a full
 * configuration. sample_bootstrap starts from bootstrap_value in signer.cpp, which embeds and
 * hashes the policy, then replaces the grant and adds the credential and REALITY settings.
 */
#include "sample_policy.hpp"

#include <string>

#include "kv/crypto.hpp"
#include "signer.hpp"

namespace kv::testing {

using kv::json::Json;

// An unknown type is not rejected: it yields an outbound with the common fields only. The route's
// final entry names the outbound by its tag, so the two "company-proxy" strings must stay equal.
Json sample_policy(std::string_view type) {
  Json managed = {{"type", std::string(type)},
                  {"tag", "company-proxy"},
                  {"server", "@proxy.server"},
                  {"server_port", 0},
                  {"tls", {{"enabled", true}, {"server_name", "@proxy.server_name"}}}};
  if (type == "hysteria2") managed["password"] = "@proxy.grant";
  if (type == "vless") {
    managed["uuid"] = "@proxy.uuid";
    managed["flow"] = "xtls-rprx-vision";
  }
  if (type == "naive") {
    managed["username"] = "@proxy.username";
    managed["password"] = "@proxy.password";
    managed["udp_over_tcp"] = true;
    managed["quic"] = false;
  }
  return Json{
      {"log", {{"level", "info"}}},
      {"inbounds",
       Json::array({{{"type", "tun"}, {"tag", "tun-in"}, {"auto_route", true}, {"address", {"172.19.0.1/30"}}}})},
      {"outbounds", Json::array({managed, {{"type", "direct"}, {"tag", "direct"}}})},
      {"route", {{"final", "company-proxy"}, {"rules", Json::array({{{"action", "sniff"}}})}}},
      {"dns", {{"servers", Json::array({{{"type", "udp"}, {"server", "192.0.2.53"}, {"tag", "dns-direct"}}})}}}};
}

Json sample_bootstrap(const Json& policy, std::string_view node_id, std::uint64_t grant_exp,
                      std::string_view device_id) {
  // The edits below leave the policy alone, so the policySha256 computed here still matches it.
  Json value = bootstrap_value(policy, node_id, grant_exp);
  // These claims replace the whole grant from bootstrap_value, so did, exp and nid are repeated
  // beside the two bandwidths.
  Json claims{{"did", std::string(device_id.empty() ? test_device_id : device_id)},
              {"exp", grant_exp},
              {"nid", std::string(node_id)},
              {"up_mbps", sample_up_mbps},
              {"down_mbps", sample_down_mbps}};
  value["grant"] = grant_token(claims);
  value["credential"] = {{"uuid", std::string(sample_uuid)},
                         {"username", std::string(sample_naive_username)},
                         {"password", std::string(sample_naive_password)},
                         {"expiresAt", "2026-01-02T00:00:00Z"}};
  // Added inside the existing node object, which keeps its id, host and port.
  value["node"]["reality"] = {{"publicKey", std::string(sample_reality_key)},
                              {"shortId", std::string(sample_short_id)}};
  return value;
}

}  // namespace kv::testing
