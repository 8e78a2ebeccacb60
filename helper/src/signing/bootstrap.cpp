/*
 * Turns a signed envelope into a checked bootstrap and lists the secret texts in it that need
 * redaction. `verify_with_expiry` works in stages and returns the first error: envelope
 * verification, reading the record, field limits, the claims inside the grant, and last the policy
 * digest. A caller that gets a bootstrap therefore knows that its node, grant and policy agree
 * with each other. The functions keep no state between calls, and the current time is passed in.
 */
#include "signing/bootstrap.hpp"

#include <algorithm>

#include "kv/crypto.hpp"
#include "kv/uuid.hpp"

namespace kv::helper {
namespace {

constexpr std::size_t max_tag_bytes = 128;
constexpr std::size_t min_time_text_bytes = 20;
constexpr std::size_t max_host_bytes = 253;
constexpr std::size_t max_region_bytes = 64;
constexpr std::size_t max_grant_bytes = 16384;
constexpr std::size_t device_id_bytes = 36;

// U+0000-U+001F and U+007F-U+009F in valid UTF-8 (U+0080-U+009F are C2 80 to C2 9F).
bool has_control_character(std::string_view text) {
  for (std::size_t k = 0; k < text.size(); ++k) {
    auto c = static_cast<unsigned char>(text[k]);
    if (c < 0x20 || c == 0x7F) return true;
    // In valid UTF-8 the byte C2 only starts a two-byte character and its second byte is at least
    // 80, so the upper bound is enough: C2 9F is refused, C2 A0 (no-break space) passes.
    if (c == 0xC2 && k + 1 < text.size() && static_cast<unsigned char>(text[k + 1]) <= 0x9F) return true;
  }
  return false;
}

// A filter, not a full host name check: colons pass, so an IPv6 literal is accepted.
bool valid_host(std::string_view host) {
  return !host.empty() && host.size() <= max_host_bytes &&
         host.find_first_of(std::string_view("/\\ \n\r", 5)) == std::string_view::npos;
}

// The two times are checked for length only and are not parsed; expiry is judged later from the
// grant's `exp` claim.
bool fields_valid(const Bootstrap& b) {
  return b.schemaVersion >= 1 && b.schemaVersion <= 4 && b.engine == "sing-box" && !b.managedOutboundTag.empty() &&
         b.managedOutboundTag.size() <= max_tag_bytes && !has_control_character(b.managedOutboundTag) &&
         b.issuedAt.size() >= min_time_text_bytes && b.expiresAt.size() >= min_time_text_bytes &&
         valid_node_id(b.node.id) && valid_host(b.node.host) && valid_host(b.node.serverName) &&
         b.node.region.size() <= max_region_bytes && b.grant.size() <= max_grant_bytes && b.policySha256.size() == 64 &&
         std::all_of(b.policySha256.begin(), b.policySha256.end(), is_hex_digit);
}

// The policy is taken out of the value before the record is read so that a large policy is moved,
// not copied; the record reader accepts any JSON there, so its verdict is unchanged.
Result<Bootstrap> read_bootstrap(Json value) {
  Json policy;
  bool moved = false;
  if (value.is_object()) {
    if (auto found = value.find("policy"); found != value.end()) {
      policy = std::move(*found);
      *found = nullptr;
      moved = true;
    }
  }
  auto bootstrap = kv::json::from_value<Bootstrap>(value);
  // Without a policy member, or with a value that is not an object, nothing was moved and the
  // reader's own result stands.
  if (bootstrap && moved) bootstrap->policy = std::move(policy);
  return bootstrap;
}

}  // namespace

std::string default_managed_outbound_tag() { return std::string(default_managed_outbound_tag_text); }

bool valid_node_id(std::string_view id) {
  // Checked before the character set, which permits hyphens: "node-1" passes, "-node" and "node-"
  // do not.
  if (id.empty() || id.size() > 64 || id.front() == '-' || id.back() == '-') return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Decodes the second dot-separated part without checking the number of parts, the expiry or the
// node; `verify_with_expiry` does those checks.
Result<GrantClaims> grant_claims(std::string_view grant) {
  std::size_t first = grant.find('.');
  if (first == std::string_view::npos) return kv::fail("proxy grant claims are missing");
  std::string_view rest = grant.substr(first + 1);
  return decode_url_json<GrantClaims>(rest.substr(0, rest.find('.')));
}

Result<Bootstrap> EnvelopeVerifier::verify_with_expiry(const Json& envelope, GrantExpiry expiry,
                                                       std::uint64_t now) const {
  auto value = verify_value(envelope, kind_bootstrap);
  if (!value) return std::unexpected(value.error());
  auto bootstrap = read_bootstrap(std::move(*value));
  if (!bootstrap) return std::unexpected(bootstrap.error());
  if (!fields_valid(*bootstrap)) return kv::fail("bootstrap fields are invalid");

  std::string_view grant = bootstrap->grant;
  // Exactly two dots guarantee that both searches below find one, which the length calculation
  // relies on.
  if (std::count(grant.begin(), grant.end(), '.') != 2) return kv::fail("proxy grant is invalid");
  std::size_t first = grant.find('.');
  std::size_t second = grant.find('.', first + 1);
  // For "aa.bbb.cc" the dots are at 2 and 6, so 3 characters from position 3 are taken: "bbb".
  auto claims = decode_url_json<GrantClaims>(grant.substr(first + 1, second - first - 1));
  if (!claims) return std::unexpected(claims.error());
  if (claims->nid != bootstrap->node.id || claims->did.size() != device_id_bytes)
    return kv::fail("proxy grant does not match bootstrap");
  // The expiry second itself is too late: with `now` 1000, `exp` 1000 is refused and 1001 passes.
  // The message is the same as for a mismatch.
  if (expiry == GrantExpiry::enforce && claims->exp <= now) return kv::fail("proxy grant does not match bootstrap");

  // The hash covers the canonical text of the parsed policy, not the bytes received, so
  // `read_bootstrap` must have put the policy back by now.
  if (kv::sha256_hex(kv::json::canonical_json(bootstrap->policy)) != bootstrap->policySha256)
    return kv::fail("signed proxy policy digest mismatch");
  return bootstrap;
}

std::vector<Redaction> bootstrap_secrets(const Bootstrap& bootstrap) {
  std::vector<Redaction> secrets{{bootstrap.grant, "<redacted-grant>"}};
  // The credential is optional; without one only the grant is listed.
  if (bootstrap.credential) {
    secrets.push_back({bootstrap.credential->password, "<redacted-password>"});
    secrets.push_back({bootstrap.credential->uuid, "<redacted-uuid>"});
  }
  return secrets;
}

}  // namespace kv::helper
