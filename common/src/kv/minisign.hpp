// Ed25519 signature checks: the bare RFC 8032 verify, and minisign signatures (the legacy form
// over the message and the pre-hashed form over its BLAKE2b-512 digest, each with the signature
// over the trusted comment). Pure functions over OpenSSL's EVP interface; thread-safe.
#pragma once
#include <array>
#include <string>
#include <string_view>

#include "kv/error.hpp"

namespace kv {

// Pure Ed25519 (no pre-hashing). False for a signature that is not 64 bytes, a key that is no
// valid point, or a signature that does not verify.
bool ed25519_verify(const std::array<unsigned char, 32>& public_key, std::string_view message,
                    std::string_view signature);

namespace minisign {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// A minisign public key: the text of a ".pub" file (its comment line, then the key line) or the
// key line alone.
Result<PublicKey> parse_public_key(std::string_view text);

// Verifies the text of a ".minisig" file over `message`: algorithm "Ed" (the message itself) or
// "ED" (its BLAKE2b-512 digest), the key id, the signature, and the global signature over the
// trusted comment. The error says which of these failed.
Result<void> verify(const PublicKey& key, std::string_view message, std::string_view signature_text);

// The trusted comment of a ".minisig" text once the key id and the global signature (over the
// message's signature and the comment) verified; the message itself is not needed, so a signature
// can be judged before the file it signs is fetched.
Result<std::string> trusted_comment(const PublicKey& key, std::string_view signature_text);

}  // namespace minisign
}  // namespace kv
