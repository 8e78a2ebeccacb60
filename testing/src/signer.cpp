/*
 * Creates or loads Ed25519 keys and produces the signed documents tests feed to the helper. All
 * signatures go through Signer::sign; the envelope, release and minisign methods differ in which
 * bytes they sign and how they encode the result. The free functions build unsigned values, which
 * a caller then passes to deployment or envelope. A value must be complete before it is signed, so
 * add_session comes before deployment.
 */
#include "signer.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "kv/base64.hpp"
#include "kv/crypto.hpp"
#include "kv/settings.hpp"

namespace kv::testing {

// Owns the OpenSSL key and is shared by all copies of a Signer, so the key is freed once, with the
// last copy. Freeing a null pkey does nothing, which lets the loading code return early.
struct Signer::Key {
  EVP_PKEY* pkey = nullptr;
  std::string spki;
  ~Key() { EVP_PKEY_free(pkey); }
};

namespace {

// Ends the whole test program, for failures after which no signature could be made; a file that
// cannot be loaded is reported as nullopt instead.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "test signer: %s failed\n", what);
  std::abort();
}

// Joins a fixed 12-byte prefix and the 32 raw key bytes into the 44-byte form. public_key_raw cuts
// at offset 12, so the prefix length and that offset must change together.
void fill_spki(EVP_PKEY* pkey, std::string& spki) {
  unsigned char raw[32];
  std::size_t length = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(pkey, raw, &length) != 1 || length != sizeof raw) die("public key export");
  static constexpr unsigned char prefix[] = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
  spki.assign(reinterpret_cast<const char*>(prefix), sizeof prefix);
  spki.append(reinterpret_cast<const char*>(raw), sizeof raw);
}

}  // namespace

Signer Signer::generate() {
  auto key = std::make_shared<Key>();
  key->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key->pkey) die("Ed25519 key generation");
  fill_spki(key->pkey, key->spki);
  return Signer(std::move(key));
}

std::optional<Signer> Signer::from_private_key_file(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return std::nullopt;
  auto key = std::make_shared<Key>();
  key->pkey = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  // Other key types are turned away here because fill_spki and sign rely on Ed25519's 32-byte keys
  // and 64-byte signatures. The key holder frees a key rejected this way.
  if (!key->pkey || EVP_PKEY_get_base_id(key->pkey) != EVP_PKEY_ED25519) return std::nullopt;
  fill_spki(key->pkey, key->spki);
  return Signer(std::move(key));
}

std::optional<Signer> Signer::release_key() {
  const std::string path = KV_RELEASE_PRIVATE_KEY_FILE;
  if (path.empty()) return std::nullopt;
  auto signer = from_private_key_file(path);
  // An empty path means there is no key, but a path that is set and cannot be loaded aborts, so a
  // broken build setup is not mistaken for an absent key.
  if (!signer) die("reading the test release key");
  return signer;
}

std::string Signer::public_key_raw() const { return key_->spki.substr(12); }

std::string Signer::spki_der() const { return key_->spki; }

std::string Signer::public_key_pem() const {
  // The 44 bytes become 60 Base64 characters, which fit on one PEM line of at most 64, so no
  // wrapping is needed.
  return "-----BEGIN PUBLIC KEY-----\n" + kv::base64::encode_standard(key_->spki) + "\n-----END PUBLIC KEY-----\n";
}

kv::Result<void> Signer::write_public_key(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << public_key_pem();
  // Closing flushes the buffer, so the check after it also catches a write that fails only at that
  // point.
  out.close();
  if (!out) return kv::fail("cannot write public key file " + path);
  return {};
}

std::string Signer::key_id() const {
  auto digest = kv::sha256(key_->spki);
  return kv::lower_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), 8));
}

std::string Signer::header_text() const {
  // Written as text so that the field order and spacing are fixed; these exact bytes are encoded
  // and signed.
  return R"({"alg":"EdDSA","kid":")" + key_id() + R"(","typ":"QZ-SIGNED-V1"})";
}

std::string Signer::sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so no digest is named, and OpenSSL signs it only in one call over
  // the whole message. A new context for each call lets threads share the key.
  if (!ctx || EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey) != 1) die("sign init");
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  if (EVP_DigestSign(ctx, signature, &length, reinterpret_cast<const unsigned char*>(message.data()), message.size()) !=
      1)
    die("signing");
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<const char*>(signature), length);
}

kv::minisign::PublicKey Signer::minisign_key() const {
  kv::minisign::PublicKey key;
  const auto digest = kv::sha256(key_->spki);
  // The minisign key id holds the same digest bytes that key_id prints as hex.
  std::copy_n(digest.begin(), key.key_id.size(), key.key_id.begin());
  const std::string raw = public_key_raw();
  std::copy(raw.begin(), raw.end(), key.key.begin());
  return key;
}

std::string Signer::minisign_text(std::string_view trusted_comment, std::string_view message) const {
  const auto key = minisign_key();
  // The line holds 2 + 8 + 64 = 74 bytes, which is 100 Base64 characters.
  std::string line = "Ed";
  line.append(reinterpret_cast<const char*>(key.key_id.data()), key.key_id.size());
  const std::string signature = sign(message);
  line += signature;
  // The second signature covers the first signature followed by the trusted comment, so changing
  // the comment alone makes verification fail.
  const std::string global = sign(signature + std::string(trusted_comment));
  return "untrusted comment: signature from a test key\n" + kv::base64::encode_standard(line) +
         "\ntrusted comment: " + std::string(trusted_comment) + "\n" + kv::base64::encode_standard(global) + "\n";
}

Json Signer::envelope_encoded(std::string_view protected_text, std::string_view payload_text) const {
  // The signature covers the encoded texts joined by a dot, not the JSON they stand for, so "ab"
  // and "cd" are signed as "ab.cd". Tests can therefore sign malformed parts correctly.
  std::string input(protected_text);
  input.append(1, '.').append(payload_text);
  return Json{{"format", "qz-signed-v1"},
              {"protected", std::string(protected_text)},
              {"payload", std::string(payload_text)},
              {"signature", kv::base64::encode_url(sign(input))}};
}

Json Signer::envelope_texts(std::string_view header_json, std::string_view payload_json) const {
  return envelope_encoded(kv::base64::encode_url(header_json), kv::base64::encode_url(payload_json));
}

Json Signer::envelope(std::string_view kind, const Json& value) const {
  Json payload{{"kind", std::string(kind)}, {"value", value}};
  // The payload is turned into text once, and that text is both carried and signed.
  return envelope_texts(header_text(), kv::json::dump_compact(payload));
}

Json Signer::release_envelope(std::string_view manifest_text) const {
  // Unlike an envelope, the signature here covers the manifest text itself, not its Base64 form.
  return Json{{"payload", kv::base64::encode_standard(manifest_text)},
              {"signature", kv::base64::encode_standard(sign(manifest_text))}};
}

Json Signer::deployment(const Json& value) const { return envelope("proxy-client-deployment", value); }

Json runtime_manifest(std::uint64_t version, std::uint64_t expires_at) {
  return Json{
      {"version", version},
      {"platform", std::string(kv::settings::runtime_platform)},
      {"interfaceVersion", 2},
      {"expiresAt", expires_at},
      {"files",
       Json::array({Json{{"name", "cn.kestrelvane.proxy-helper"}, {"size", 1024}, {"sha256", std::string(64, 'a')}},
                    Json{{"name", "sing-box"}, {"size", 2048}, {"sha256", std::string(64, 'b')}}})}};
}

Json deployment_value(const Signer& release, std::uint64_t version, std::uint64_t now, std::string_view tag) {
  // The manifest lasts 86400 seconds, one day, and so outlives the deployment, which expires after
  // 1800.
  const Json manifest = runtime_manifest(version, now + 86400);
  return deployment_value(release.release_envelope(kv::json::dump_compact(manifest)), version, now, tag);
}

Json deployment_value(const Json& release_envelope, std::uint64_t version, std::uint64_t now, std::string_view tag) {
  // The tag alone decides both ids: "a" hashes "deployment a" and "revision a", so they differ
  // from each other but repeat between calls. The session fields are null until add_session fills
  // them.
  return Json{{"schemaVersion", 1},
              {"deploymentId", kv::sha256_hex("deployment " + std::string(tag))},
              {"revision", kv::sha256_hex("revision " + std::string(tag))},
              {"deviceId", std::string(test_device_id)},
              {"platform", std::string(kv::settings::runtime_platform)},
              {"issuedAt", now},
              {"expiresAt", now + 1800},
              {"runtimeVersion", version},
              {"minimumRuntimeVersion", version},
              {"runtimeManifest", release_envelope},
              {"activation", "automatic"},
              {"requiredAfter", nullptr},
              {"canProxy", true},
              {"bootstrap", nullptr},
              {"configurationSha256", nullptr},
              {"policySha256", nullptr},
              {"nodeId", nullptr},
              {"probeUrl", "https://probe.invalid/"}};
}

// Nothing checks that the value is the one inside the envelope, so the caller must pass a matching
// pair. The policy digest is copied from the value, while the configuration digest is computed
// over the whole envelope, signature included; signing the bootstrap again with another key
// changes it.
void add_session(Json& deployment, const Json& bootstrap_envelope, const Json& bootstrap_value) {
  deployment["bootstrap"] = bootstrap_envelope;
  deployment["nodeId"] = bootstrap_value["node"]["id"];
  deployment["policySha256"] = bootstrap_value["policySha256"];
  deployment["configurationSha256"] = kv::sha256_hex(kv::json::canonical_json(bootstrap_envelope));
  deployment["canProxy"] = true;
}

// Takes the claims as raw text, so a test can also pass claims that are not valid JSON.
std::string grant_token_text(std::string_view claims_json) {
  return "eyJhbGciOiJFZERTQSJ9." + kv::base64::encode_url(claims_json) + ".c2lnbmF0dXJl";
}

std::string grant_token(const Json& claims) { return grant_token_text(kv::json::dump_compact(claims)); }

Json bootstrap_value(const Json& policy, std::string_view node_id, std::uint64_t grant_exp) {
  // grant_exp goes only into these claims; the issuedAt and expiresAt texts below are fixed and do
  // not follow it.
  Json claims{{"did", std::string(test_device_id)}, {"exp", grant_exp}, {"nid", std::string(node_id)}};
  return Json{{"schemaVersion", 4},
              {"issuedAt", "2026-01-01T00:00:00Z"},
              {"expiresAt", "2026-01-02T00:00:00Z"},
              {"engine", "sing-box"},
              {"grant", grant_token(claims)},
              {"node",
               {{"id", std::string(node_id)},
                {"host", "proxy.example.invalid"},
                {"port", 443},
                {"serverName", "proxy.example.invalid"},
                {"region", "test"}}},
              {"policySha256", kv::sha256_hex(kv::json::canonical_json(policy))},
              {"policy", policy}};
}

}  // namespace kv::testing
