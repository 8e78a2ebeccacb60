// Test-only signing authority: an Ed25519 key pair made at run time (the private key never leaves
// memory) or the test build's release key pair, its public key file, signed envelopes of any kind
// with any header, and runtime release documents, so tests can build the bootstraps, deployments
// and releases the helper verifies. A Signer may be copied and shared
// between threads; signing does not change it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kv/error.hpp"
#include "kv/json.hpp"
#include "kv/minisign.hpp"

namespace kv::testing {

using Json = kv::json::Json;

class Signer {
 public:
  // A fresh key pair from the OS random source.
  static Signer generate();
  // The release key pair the test build made when it was configured (its public half is built
  // into the helper); nullopt when the build was given a release key instead.
  static std::optional<Signer> release_key();
  // The Ed25519 private key of a PEM file; nullopt when it cannot be read as one.
  static std::optional<Signer> from_private_key_file(const std::string& path);

  // The 44-byte DER SubjectPublicKeyInfo and its PEM text ("-----BEGIN PUBLIC KEY-----" ...).
  std::string spki_der() const;
  std::string public_key_pem() const;
  kv::Result<void> write_public_key(const std::string& path) const;
  // The 32 raw public key bytes.
  std::string public_key_raw() const;
  // 16 lowercase hex digits: the first 8 bytes of the SHA-256 of the SubjectPublicKeyInfo.
  std::string key_id() const;
  // {"alg":"EdDSA","kid":<key id>,"typ":"QZ-SIGNED-V1"}
  std::string header_text() const;

  // 64-byte Ed25519 signature of the message.
  std::string sign(std::string_view message) const;

  // This key pair as a minisign key (key id: the first 8 bytes of the SHA-256 of its public key
  // info), and a ".minisig" text of the legacy form ("Ed": the message itself is signed) with the
  // trusted comment given.
  kv::minisign::PublicKey minisign_key() const;
  std::string minisign_text(std::string_view trusted_comment, std::string_view message) const;

  // {"format":"qz-signed-v1","protected":p,"payload":q,"signature":<signature of p "." q>}, with
  // p and q taken exactly as given (they need not be valid Base64).
  Json envelope_encoded(std::string_view protected_text, std::string_view payload_text) const;
  // The same with p and q the URL-safe Base64 of the given JSON texts.
  Json envelope_texts(std::string_view header_json, std::string_view payload_json) const;
  // A well-formed envelope of {"kind":kind,"value":value} under the default header.
  Json envelope(std::string_view kind, const Json& value) const;

  // A runtime release document {"payload":..., "signature":...}: the standard Base64 of the
  // manifest text exactly as given, and of the signature over those bytes.
  Json release_envelope(std::string_view manifest_text) const;
  // A signed deployment: the envelope of kind "proxy-client-deployment" holding `value`.
  Json deployment(const Json& value) const;

 private:
  struct Key;
  explicit Signer(std::shared_ptr<const Key> key) : key_(std::move(key)) {}
  std::shared_ptr<const Key> key_;
};

// The device id of the test bootstraps' grants and of the test deployments.
inline constexpr std::string_view test_device_id = "0f8c2a34-5b6d-4e7f-8a9b-0c1d2e3f4a5b";

// A runtime release manifest for this build's platform, interface version 2, with two plausible
// asset entries (helper, then core).
Json runtime_manifest(std::uint64_t version, std::uint64_t expires_at);

// A deployment value that verifies at `now` when `release` signs its runtime release and the
// deployment itself is signed with the helper's key: schema 1, ids made from `tag` (a short text),
// the test device, issued at `now` and expiring 30 minutes later, runtime version `version` (also
// the minimum), activation "automatic", proxy allowed, no session, probe "https://probe.invalid/".
Json deployment_value(const Signer& release, std::uint64_t version, std::uint64_t now, std::string_view tag = "a");
// The same around a given runtime release envelope (its manifest's version is `version`).
Json deployment_value(const Json& release_envelope, std::uint64_t version, std::uint64_t now, std::string_view tag);
// Puts a proxy session into a deployment value: the bootstrap envelope, its node id and policy
// digest (taken from `bootstrap_value`, the value inside the envelope) and a configuration digest.
void add_session(Json& deployment, const Json& bootstrap_envelope, const Json& bootstrap_value);

// A grant token "<header>.<URL-safe Base64 of the claims' compact text>.<signature>"; the outer
// pieces are fixed placeholders the helper never reads.
std::string grant_token(const Json& claims);
std::string grant_token_text(std::string_view claims_json);

// A bootstrap value that passes every check at times before `grant_exp`: node `node_id`, a device
// id of 36 bytes, and `policySha256` computed from `policy`.
Json bootstrap_value(const Json& policy, std::string_view node_id, std::uint64_t grant_exp);

}  // namespace kv::testing
