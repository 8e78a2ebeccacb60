// The bootstrap of one proxy session (signed policy, node, credential, grant token), the grant's
// claims, and the one check that turns a signed envelope into a bootstrap the helper may use
// (`EnvelopeVerifier::verify_with_expiry`). Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/redaction.hpp"
#include "kv/json_record.hpp"
#include "signing/envelope.hpp"

namespace kv::helper {

inline constexpr std::string_view default_managed_outbound_tag_text = "company-proxy";

// "company-proxy": the outbound tag used when a bootstrap names none.
std::string default_managed_outbound_tag();

// 1 to 64 characters of "a"-"z", "0"-"9" and "-", neither first nor last being "-".
bool valid_node_id(std::string_view id);

struct ProxyCredential {
  std::string uuid;
  std::string username;
  std::string password;
  std::string expiresAt;

  static constexpr std::string_view json_name = "ProxyCredential";
  static constexpr auto json_fields() {
    using namespace kv::json;
    return std::tuple{defaulted("uuid", &ProxyCredential::uuid), defaulted("username", &ProxyCredential::username),
                      defaulted("password", &ProxyCredential::password),
                      required("expiresAt", &ProxyCredential::expiresAt)};
  }
};

struct BootstrapNode {
  std::string id;
  std::string host;
  std::uint16_t port = 0;
  std::string serverName;
  std::string region;
  std::optional<Json> reality;  // JSON null reads as absent

  static constexpr std::string_view json_name = "BootstrapNode";
  static constexpr auto json_fields() {
    using namespace kv::json;
    return std::tuple{required("id", &BootstrapNode::id),         required("host", &BootstrapNode::host),
                      required("port", &BootstrapNode::port),     required("serverName", &BootstrapNode::serverName),
                      required("region", &BootstrapNode::region), optional("reality", &BootstrapNode::reality, true)};
  }
};

struct Bootstrap {
  std::uint32_t schemaVersion = 0;
  std::string issuedAt;
  std::string expiresAt;
  std::string engine;
  std::string managedOutboundTag{default_managed_outbound_tag_text};
  std::string grant;
  std::optional<ProxyCredential> credential;  // JSON null reads as absent
  BootstrapNode node;
  std::string policySha256;
  Json policy;

  static constexpr std::string_view json_name = "Bootstrap";
  static constexpr auto json_fields() {
    using namespace kv::json;
    return std::tuple{required("schemaVersion", &Bootstrap::schemaVersion),
                      required("issuedAt", &Bootstrap::issuedAt),
                      required("expiresAt", &Bootstrap::expiresAt),
                      required("engine", &Bootstrap::engine),
                      defaulted("managedOutboundTag", &Bootstrap::managedOutboundTag),
                      required("grant", &Bootstrap::grant),
                      optional("credential", &Bootstrap::credential, true),
                      required("node", &Bootstrap::node),
                      required("policySha256", &Bootstrap::policySha256),
                      required("policy", &Bootstrap::policy)};
  }
};

struct GrantClaims {
  std::string did;
  std::optional<std::uint64_t> dv;
  std::uint64_t exp = 0;
  std::optional<std::uint32_t> max_conn;
  std::string nid;
  std::optional<std::uint64_t> pv;
  std::optional<std::uint32_t> up_mbps;
  std::optional<std::uint32_t> down_mbps;

  static constexpr std::string_view json_name = "GrantClaims";
  static constexpr auto json_unknown = kv::json::Unknown::Ignore;
  static constexpr auto json_fields() {
    using namespace kv::json;
    return std::tuple{required("did", &GrantClaims::did),
                      optional("dv", &GrantClaims::dv, true),
                      required("exp", &GrantClaims::exp),
                      optional("max_conn", &GrantClaims::max_conn, true),
                      required("nid", &GrantClaims::nid),
                      optional("pv", &GrantClaims::pv, true),
                      optional("up_mbps", &GrantClaims::up_mbps, true),
                      optional("down_mbps", &GrantClaims::down_mbps, true)};
  }
};

// The claims of a grant token: the piece after the first "." up to the next "." or the end.
// Unlike the bootstrap check it does not insist on exactly three pieces.
Result<GrantClaims> grant_claims(std::string_view grant);

// The secrets of a bootstrap's configuration: the grant ("<redacted-grant>") and, when there is a
// credential, its password ("<redacted-password>") and uuid ("<redacted-uuid>").
std::vector<Redaction> bootstrap_secrets(const Bootstrap& bootstrap);

}  // namespace kv::helper
