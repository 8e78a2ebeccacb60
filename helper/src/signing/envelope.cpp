/*
 * Loads an Ed25519 public key and checks signed envelopes against it. from_pem reads the file and
 * hands its text to from_pem_text, which unwraps the Base64, insists on the Ed25519 key layout and
 * stores the raw key beside its id in one shared Key. verify_value uses both: the id tells whether
 * an envelope names this key, and the raw bytes check its signature. Failures come back as Result
 * errors, and the payload is decoded only once the signature has held.
 */
#include "signing/envelope.hpp"

#include <algorithm>

#include <openssl/evp.h>

#include "kv/crypto.hpp"
#include "kv/files.hpp"
#include "kv/utf8.hpp"

namespace kv::helper {
namespace {

// The Base64 body of a PEM-layout text: marker lines skipped, other lines trimmed and joined.
std::string pem_body(std::string_view text) {
  std::string body;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The test runs before trimming, so a marker counts only at the very start of its line; an
    // indented one joins the body, and "-" is no standard Base64 character.
    if (line.starts_with("-----")) continue;
    // Lines padded by an editor (any Unicode white space) still read.
    body += kv::utf8::trim(line);
  }
  return body;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

}  // namespace

std::string key_id_of_spki(std::string_view spki) {
  Sha256 digest = kv::sha256(spki);
  return kv::lower_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), 8));
}

namespace {
// A PEM public key is a few hundred bytes; anything far larger is not one.
constexpr std::size_t max_public_key_file_bytes = 64 * 1024;
}  // namespace

Result<EnvelopeVerifier> EnvelopeVerifier::from_pem(const std::string& path) {
  // The path comes from a configuration or a command line: a device or an endless file is not a key.
  auto read = kv::files::read_bounded(path, max_public_key_file_bytes);
  if (!read) return std::unexpected(read.error());
  // A refused file gets the same message as a wrong key, while a failed read keeps its own error.
  if (read->refused) return kv::fail("invalid Ed25519 signing public key");
  return from_pem_text(read->bytes);
}

Result<EnvelopeVerifier> EnvelopeVerifier::from_pem_text(std::string_view text) {
  if (!kv::utf8::is_valid(text)) return kv::fail("public key file is not valid UTF-8 text");
  auto der = kv::base64::decode_standard(pem_body(text));
  if (!der) return std::unexpected(der.error());
  const auto& prefix = ed25519_spki_prefix;
  // 12 prefix bytes plus 32 key bytes make 44. The length is tested first, so the comparison
  // cannot read past the end of a shorter result.
  if (der->size() != prefix.size() + 32 ||
      !std::equal(prefix.begin(), prefix.end(), reinterpret_cast<const unsigned char*>(der->data())))
    return kv::fail("invalid Ed25519 signing public key");
  auto key = std::make_shared<Key>();
  std::copy_n(reinterpret_cast<const unsigned char*>(der->data()) + prefix.size(), 32, key->public_key.begin());
  // The id hashes all 44 bytes, prefix included; hashing the bare 32 key bytes would give a
  // different id.
  key->key_id = key_id_of_spki(*der);
  return EnvelopeVerifier(std::move(key));
}

Result<Json> EnvelopeVerifier::verify_value(const Json& envelope, std::string_view kind) const {
  auto read = kv::json::from_value<SignedEnvelope>(envelope);
  if (!read) return std::unexpected(read.error());
  const SignedEnvelope& e = *read;
  // The limits count Base64 characters, not decoded bytes, and apply before any decoding.
  if (e.format != envelope_format || e.protected_.size() > max_protected_bytes ||
      e.payload.size() > max_payload_bytes || e.signature.size() > max_signature_bytes)
    return kv::fail("invalid signed bootstrap envelope");

  auto header = decode_url_json<EnvelopeHeader>(e.protected_);
  if (!header) return std::unexpected(header.error());
  if (header->alg != envelope_alg || header->typ != envelope_typ || header->kid != key_->key_id)
    return kv::fail("bootstrap signing key mismatch");

  auto signature = kv::base64::decode_url(e.signature);
  if (!signature) return std::unexpected(signature.error());
  // The signature covers the two Base64 texts as received, joined by a dot ("abc" and "def" give
  // "abc.def"); encoding the decoded JSON again could change the bytes.
  std::string signing_input;
  signing_input.reserve(e.protected_.size() + 1 + e.payload.size());
  signing_input.append(e.protected_).append(1, '.').append(e.payload);
  if (!ed25519_verify(key_->public_key, signing_input, *signature)) return kv::fail("bootstrap signature is invalid");

  auto payload = decode_url_json<Json>(e.payload);
  if (!payload) return std::unexpected(payload.error());
  if (!payload->is_object()) return kv::fail("signed envelope kind is invalid");
  auto found_kind = payload->find("kind");
  // The kind sits inside the signed payload, so a correctly signed deployment cannot pass as a
  // bootstrap.
  if (found_kind == payload->end() || !found_kind->is_string() || found_kind->get_ref<const std::string&>() != kind)
    return kv::fail("signed envelope kind is invalid");
  auto value = payload->find("value");
  if (value == payload->end()) return kv::fail("signed envelope value is missing");
  return std::move(*value);
}

}  // namespace kv::helper
