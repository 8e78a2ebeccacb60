/*
 * Checks Ed25519 signatures by splitting the text formats into lines, base64-decoding them to
 * fixed-size byte fields and handing those to one OpenSSL call. verify() parses, checks the
 * message's signature and then the trusted comment, while Signature::read() checks the comment
 * first and keeps what a later message check needs. Both routes share parse_signature,
 * verify_trusted and verify_message, so they report the same errors. A Stream feeds its pieces
 * into a running BLAKE2b-512 digest and checks the signature over that digest when finish() is
 * called.
 */
#include "kv/minisign.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "kv/base64.hpp"

namespace kv {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The lines of a text, each without its line end ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // The views point into the caller's text, which must outlive them. A final line break adds no
  // empty line: "a\nb\n" gives two lines, and an empty text gives none.
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Without this stop, npos + 1 would wrap to 0, remove nothing and repeat the last line
    // forever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

bool ed25519_verify(const std::array<unsigned char, 32>& public_key, std::string_view message,
                    std::string_view signature) {
  if (signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Ed25519 does its own hashing, so OpenSSL wants a null digest type here and the whole message
  // in one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // OpenSSL answers 1 for a valid signature and 0 or a negative value otherwise, so comparing with
  // 1 keeps an error from passing as success.
  return EVP_DigestVerify(ctx.get(), bytes_of(signature), signature.size(), bytes_of(message), message.size()) == 1;
}

namespace minisign {

// BLAKE2b-512 taken piece by piece; a failure of the library shows when the digest is asked for.
class Blake2b {
 public:
  Blake2b() : ctx_(EVP_MD_CTX_new()) { ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_blake2b512(), nullptr) == 1; }
  // Once a step has failed, ok_ stays false and later pieces are skipped, so callers need to look
  // only at finish().
  void add(std::string_view piece) { ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), piece.data(), piece.size()) == 1; }
  Result<std::string> finish() {
    unsigned char digest[64];
    unsigned int length = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1 || length != sizeof digest)
      return fail("BLAKE2b-512 is unavailable");
    return std::string(reinterpret_cast<const char*>(digest), length);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
  bool ok_ = false;
};

Result<PublicKey> parse_public_key(std::string_view text) {
  auto lines = lines_of(text);
  std::string_view key_line;
  if (lines.size() == 1)
    key_line = lines[0];
  else if (lines.size() == 2 && lines[0].starts_with("untrusted comment: "))
    key_line = lines[1];
  else
    return fail("invalid minisign public key: expected a comment line and a key line");
  auto raw = base64::decode_standard(key_line);
  if (!raw) return fail("invalid minisign public key: " + raw.error().message);
  // The 42 bytes are the algorithm (2), the key id (8) and the key (32), hence the offsets 2 and
  // 10 below.
  if (raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
    return fail("invalid minisign public key: not an Ed25519 key");
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

namespace {

// A ".minisig" text taken apart: the algorithm, the key id, the signature over the message and the
// trusted comment with its own signature.
struct SignatureParts {
  std::string line;  // the decoded signature line: algorithm (2), key id (8), signature (64)
  std::string global;
  // A view into the signature text given to parse_signature, so these parts must not outlive it.
  std::string_view trusted;
  std::string_view algorithm() const { return std::string_view(line).substr(0, 2); }
  bool prehashed() const { return algorithm() == "ED"; }
  std::string_view signature() const { return std::string_view(line).substr(10, 64); }
};

Result<SignatureParts> parse_signature(const PublicKey& key, std::string_view signature_text) {
  auto lines = lines_of(signature_text);
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment: ") || !lines[2].starts_with("trusted comment: "))
    return fail("invalid minisign signature: expected four lines");
  auto signature = base64::decode_standard(lines[1]);
  // The exact size, 2 + 8 + 64 = 74, lets the accessors and the key id comparison use fixed
  // offsets without further checks.
  if (!signature || signature->size() != 74) return fail("invalid minisign signature: bad signature line");
  auto global = base64::decode_standard(lines[3]);
  if (!global || global->size() != 64) return fail("invalid minisign signature: bad trusted comment signature");
  SignatureParts parts{std::move(*signature), std::move(*global),
                       lines[2].substr(std::string_view("trusted comment: ").size())};
  if (parts.algorithm() != "Ed" && parts.algorithm() != "ED") return fail("unsupported minisign signature algorithm");
  if (std::memcmp(key.key_id.data(), parts.line.data() + 2, key.key_id.size()) != 0)
    return fail("the signature was made with another key");
  return parts;
}

// The global signature covers the message's signature followed by the trusted comment.
Result<void> verify_trusted(const PublicKey& key, const SignatureParts& parts) {
  // The input is the 64 signature bytes and then the comment without its prefix or line end, so a
  // comment moved to another signature fails.
  std::string global_input(parts.signature());
  global_input.append(parts.trusted);
  if (!ed25519_verify(key.key, global_input, parts.global)) return fail("trusted comment verification failed");
  return {};
}

// The signature over the message: the message itself, or its digest in the pre-hashed form.
Result<void> verify_message(const std::array<unsigned char, 32>& key, bool prehashed, std::string_view signature,
                            std::string_view message) {
  // Declared outside the branch because signed_bytes points into it until the verification below.
  std::string digest;
  std::string_view signed_bytes = message;
  if (prehashed) {
    Blake2b hash;
    hash.add(message);
    auto hashed = hash.finish();
    if (!hashed) return std::unexpected(hashed.error());
    digest = std::move(*hashed);
    signed_bytes = digest;
  }
  if (!ed25519_verify(key, signed_bytes, signature)) return fail("signature verification failed");
  return {};
}

}  // namespace

Result<void> verify(const PublicKey& key, std::string_view message, std::string_view signature_text) {
  auto parts = parse_signature(key, signature_text);
  if (!parts) return std::unexpected(parts.error());
  if (auto checked = verify_message(key.key, parts->prehashed(), parts->signature(), message); !checked) return checked;
  return verify_trusted(key, *parts);
}

Result<std::string> trusted_comment(const PublicKey& key, std::string_view signature_text) {
  auto signature = Signature::read(key, signature_text);
  if (!signature) return std::unexpected(signature.error());
  return signature->trusted_comment();
}

Result<Signature> Signature::read(const PublicKey& key, std::string_view signature_text) {
  auto parts = parse_signature(key, signature_text);
  if (!parts) return std::unexpected(parts.error());
  if (auto trusted = verify_trusted(key, *parts); !trusted) return std::unexpected(trusted.error());
  // The signature and comment are copied, so the result no longer depends on the caller's text.
  return Signature(key, std::string(parts->signature()), parts->prehashed(), std::string(parts->trusted));
}

Result<void> Signature::verify(std::string_view message) const {
  return verify_message(key_, prehashed_, signature_, message);
}

Result<Signature::Stream> Signature::stream() const {
  if (!prehashed_) return fail("the legacy signature form cannot be checked piece by piece");
  return Stream(key_, signature_, std::make_unique<Blake2b>());
}

Signature::Stream::Stream(std::array<unsigned char, 32> key, std::string signature, std::unique_ptr<Blake2b> digest)
    : key_(key), signature_(std::move(signature)), digest_(std::move(digest)) {}
// Defaulted here, where Blake2b is complete: the header only declares it, and unique_ptr needs the
// full type to delete it.
Signature::Stream::Stream(Stream&&) noexcept = default;
Signature::Stream& Signature::Stream::operator=(Stream&&) noexcept = default;
Signature::Stream::~Stream() = default;

// A moved-from Stream has no digest left, so add() and finish() may be called only on the one it
// moved to.
void Signature::Stream::add(std::string_view piece) { digest_->add(piece); }

Result<void> Signature::Stream::finish() {
  auto digest = digest_->finish();
  if (!digest) return std::unexpected(digest.error());
  // The pieces are already hashed; passing true would hash the digest a second time and the
  // signature would not match.
  return verify_message(key_, false, signature_, *digest);
}

}  // namespace minisign
}  // namespace kv
