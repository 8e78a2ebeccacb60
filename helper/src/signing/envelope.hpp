// Authority-signed envelopes: the container every accepted proxy configuration arrives in, and the
// verifier that checks one against the installed Ed25519 public key and hands back its payload value.
// A verifier is immutable after `from_pem`; copies share the key. Every function here is pure apart
// from reading the key file, so any thread may verify at any time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "kv/base64.hpp"
#include "kv/error.hpp"
#include "kv/json.hpp"
#include "kv/json_record.hpp"
#include "kv/minisign.hpp"
#include "kv/time.hpp"

namespace kv::helper {

using Json = kv::json::Json;

struct Bootstrap;

inline constexpr std::string_view envelope_format = "qz-signed-v1";
inline constexpr std::string_view envelope_alg = "EdDSA";
inline constexpr std::string_view envelope_typ = "QZ-SIGNED-V1";
inline constexpr std::string_view kind_bootstrap = "proxy-client-bootstrap";
inline constexpr std::string_view kind_deployment = "proxy-client-deployment";

inline constexpr std::size_t max_protected_bytes = 4096;
inline constexpr std::size_t max_payload_bytes = 2097152;
inline constexpr std::size_t max_signature_bytes = 256;
inline constexpr std::size_t max_decoded_bytes = 2097152;

// The DER prefix of an Ed25519 SubjectPublicKeyInfo; the 32 key bytes follow it.
inline constexpr std::array<unsigned char, 12> ed25519_spki_prefix = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03,
                                                                      0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};

struct SignedEnvelope {
  std::string format;
  std::string protected_;  // "protected" in JSON
  std::string payload;
  std::string signature;

  static constexpr std::string_view json_name = "SignedEnvelope";
  static constexpr auto json_unknown = kv::json::Unknown::Ignore;
  static constexpr auto json_fields() {
    return std::tuple{kv::json::required("format", &SignedEnvelope::format),
                      kv::json::required("protected", &SignedEnvelope::protected_),
                      kv::json::required("payload", &SignedEnvelope::payload),
                      kv::json::required("signature", &SignedEnvelope::signature)};
  }
};

struct EnvelopeHeader {
  std::string alg;
  std::string kid;
  std::string typ;

  static constexpr std::string_view json_name = "EnvelopeHeader";
  static constexpr auto json_unknown = kv::json::Unknown::Ignore;
  static constexpr auto json_fields() {
    return std::tuple{kv::json::required("alg", &EnvelopeHeader::alg), kv::json::required("kid", &EnvelopeHeader::kid),
                      kv::json::required("typ", &EnvelopeHeader::typ)};
  }
};

// URL-safe Base64 text → JSON text → T (a record, or a free `Json` value whose repeated keys keep
// their last value). Decoder and reader texts pass through unchanged.
template <class T>
Result<T> decode_url_json(std::string_view text) {
  auto bytes = kv::base64::decode_url(text);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() > max_decoded_bytes) return kv::fail("signed bootstrap is too large");
  if constexpr (std::is_same_v<T, Json>) {
    return kv::json::parse(*bytes);
  } else {
    return kv::json::read_text<T>(*bytes);
  }
}

// Pure RFC 8032 Ed25519, shared with the desktop application's update check.
using kv::ed25519_verify;

// First 8 bytes of the SHA-256 of a 44-byte SubjectPublicKeyInfo, as 16 lowercase hex digits.
std::string key_id_of_spki(std::string_view spki);

// Whether a bootstrap's grant must still be valid at the time of the check.
enum class GrantExpiry { ignore, enforce };

class EnvelopeVerifier {
 public:
  // Reads a PEM-layout public key file: marker lines ("-----" first) skipped, other lines trimmed
  // and joined, standard Base64 of exactly the 44-byte Ed25519 SubjectPublicKeyInfo.
  static Result<EnvelopeVerifier> from_pem(const std::string& path);
  // The same from the key file's text (for callers that already hold it).
  static Result<EnvelopeVerifier> from_pem_text(std::string_view text);

  // Checks an envelope and returns a copy of its payload's `value` for the expected kind.
  Result<Json> verify_value(const Json& envelope, std::string_view kind) const;

  // Checks a "proxy-client-bootstrap" envelope field by field with its grant and policy digest.
  // `now` is whole unix seconds; the grant's `exp` must lie after it when expiry is enforced.
  Result<Bootstrap> verify_with_expiry(const Json& envelope, GrantExpiry expiry,
                                       std::uint64_t now = kv::unix_time()) const;

  const std::array<unsigned char, 32>& public_key() const { return key_->public_key; }
  const std::string& key_id() const { return key_->key_id; }

 private:
  struct Key {
    std::array<unsigned char, 32> public_key{};
    std::string key_id;
  };
  explicit EnvelopeVerifier(std::shared_ptr<const Key> key) : key_(std::move(key)) {}

  std::shared_ptr<const Key> key_;
};

}  // namespace kv::helper
