// Ed25519 signature checks: the bare RFC 8032 verify, and minisign signatures (the legacy form
// over the message and the pre-hashed form over its BLAKE2b-512 digest, each with the signature
// over the trusted comment). Pure functions over OpenSSL's EVP interface; thread-safe. A
// Signature::Stream belongs to one thread at a time.
#pragma once
#include <array>
#include <memory>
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

class Blake2b;  // the running digest of a Signature::Stream

// A ".minisig" text judged before its message is read: the key id is the key's and the trusted
// comment verified. The message is checked afterwards, whole or, in the pre-hashed form, piece by
// piece, so a large file need not be held in memory.
class Signature {
 public:
  // The errors are verify()'s.
  static Result<Signature> read(const PublicKey& key, std::string_view signature_text);

  const std::string& trusted_comment() const { return trusted_; }
  // The "ED" form, which signs the message's digest; the legacy "Ed" form signs the message itself,
  // which Ed25519 needs whole.
  bool prehashed() const { return prehashed_; }
  // The signature over the whole message: "signature verification failed" when it does not hold.
  Result<void> verify(std::string_view message) const;

  // The pre-hashed form's check of a message handed over in pieces, in order.
  class Stream {
   public:
    Stream(Stream&&) noexcept;
    Stream& operator=(Stream&&) noexcept;
    ~Stream();
    void add(std::string_view piece);
    // After the last piece; verify()'s error when the pieces are not the signed message.
    Result<void> finish();

   private:
    friend class Signature;
    Stream(std::array<unsigned char, 32> key, std::string signature, std::unique_ptr<Blake2b> digest);
    std::array<unsigned char, 32> key_;
    std::string signature_;
    std::unique_ptr<Blake2b> digest_;
  };
  // Fails for the legacy form, which cannot be checked piece by piece.
  Result<Stream> stream() const;

 private:
  Signature(const PublicKey& key, std::string signature, bool prehashed, std::string trusted)
      : key_(key.key), signature_(std::move(signature)), prehashed_(prehashed), trusted_(std::move(trusted)) {}
  std::array<unsigned char, 32> key_;
  std::string signature_;  // the 64 bytes over the message or its digest
  bool prehashed_;
  std::string trusted_;
};

}  // namespace minisign
}  // namespace kv
