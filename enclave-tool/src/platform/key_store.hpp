// Stands in for the keychain and the secure key hardware: P-256 keys made and used through
// OpenSSL, found again by application tag, certificates kept under a label, and sealed references
// that reopen a key. On this platform the keys are software keys: private key material is stored
// wrapped (AES-256-GCM) with a per-user store key and bound to the account, never in the clear.
// A store instance is used by one thread; separate runs share only the files.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "kv/error.hpp"
#include "platform/user_presence.hpp"

namespace kv::enclave::platform {

// How a key may be used: freely once the account is open, or only after the user confirmed
// their presence for each signature.
enum class KeyAccess : unsigned char { PrivateKeyUsage = 1, UserPresence = 2 };

// The token of keys this store makes (the attribute that marks a key as held by the secure
// key store rather than imported).
inline constexpr std::string_view secure_token = "SecureEnclave";

struct EvpKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpKey = std::unique_ptr<EVP_PKEY, EvpKeyFree>;

class PrivateKey {
 public:
  PrivateKey(EvpKey key, KeyAccess access, std::string token);

  KeyAccess access() const { return access_; }
  // The token attribute; empty when the key carries none.
  const std::string& token() const { return token_; }
  const EVP_PKEY* evp() const { return key_.get(); }
  // The public point as stored (X9.63: 0x04, X, Y for an uncompressed P-256 key), or none.
  std::optional<std::string> public_point() const;

 private:
  EvpKey key_;
  KeyAccess access_;
  std::string token_;
};

// Opening a protected key with a context makes its signatures prompt with this reason.
struct AuthContext {
  std::string reason;
};

struct SealedKey {
  PrivateKey key;
  std::string sealed;  // opaque bytes that reopen the key for this account
};

class KeyStore {
 public:
  virtual ~KeyStore() = default;

  // The key stored under the tag; none when no key carries it.
  virtual Result<std::optional<PrivateKey>> find_key(std::string_view tag) = 0;
  // A new permanent key under the tag.
  virtual Result<PrivateKey> create_key(std::string_view tag, KeyAccess access) = 0;

  // Removes the certificates stored under the label; none stored is not an error.
  virtual Result<void> delete_certificates(std::string_view label) = 0;
  // Stores a DER certificate under the label.
  virtual Result<void> add_certificate(std::string_view label, std::string_view der) = 0;
  // Whether a stored private key pairs with the certificate's public key.
  virtual Result<bool> has_identity(std::string_view der) = 0;

  // A new key kept nowhere but in its sealed reference.
  virtual Result<SealedKey> create_sealed_key(KeyAccess access) = 0;
  virtual Result<PrivateKey> open_sealed_key(std::string_view sealed) = 0;

  // ECDSA P-256 over the SHA-256 of the message, DER ECDSA-Sig-Value. A key guarded by user
  // presence signs only after the user confirmed (the context's reason, if any, is shown).
  virtual Result<std::string> sign(const PrivateKey& key, std::string_view message, const AuthContext* context) = 0;
};

// --- OpenSSL building blocks shared by every store -----------------------------------------------

Result<EvpKey> generate_p256_key();
// DER ECDSA signature over SHA-256 of the message.
Result<std::string> ecdsa_sha256_sign(const EVP_PKEY* key, std::string_view message);
// The public point of an EC key (the encoded form OpenSSL keeps), or none for other key kinds.
std::optional<std::string> ec_public_point(const EVP_PKEY* key);

// --- The file-backed store of this platform -------------------------------------------------------

// Keeps everything under `directory` (mode 0700, files 0600): "store.key" (32 random bytes, the
// wrapping key), "keys/<hex tag>.key" (wrapped private keys), "certificates/<hex label>.der" and
// "sealed-references" (present once a sealed reference was handed out). Sealed references and
// wrapped keys are bound to `uid`. A store key is made only while nothing depends on one: once
// wrapped keys or sealed references exist, a missing store key is reported, never replaced.
class FileKeyStore final : public KeyStore {
 public:
  FileKeyStore(std::string directory, uid_t uid, UserPresence& presence);

  Result<std::optional<PrivateKey>> find_key(std::string_view tag) override;
  Result<PrivateKey> create_key(std::string_view tag, KeyAccess access) override;
  Result<void> delete_certificates(std::string_view label) override;
  Result<void> add_certificate(std::string_view label, std::string_view der) override;
  Result<bool> has_identity(std::string_view der) override;
  Result<SealedKey> create_sealed_key(KeyAccess access) override;
  Result<PrivateKey> open_sealed_key(std::string_view sealed) override;
  Result<std::string> sign(const PrivateKey& key, std::string_view message, const AuthContext* context) override;

 private:
  enum class StoreKey { OpenOnly, CreateIfNone };
  Result<std::string> store_key(StoreKey use);
  Result<bool> holds_wrapped_keys() const;
  Result<std::string> seal(const EVP_PKEY* key, KeyAccess access, std::string_view binding);
  Result<PrivateKey> unseal(std::string_view sealed, std::string_view binding);

  std::string directory_;
  uid_t uid_;
  UserPresence& presence_;
};

// Creates the directory and every missing parent, each new one with mode 0700, and sets the
// directory itself to 0700 also when it existed. A path that is not a directory is refused.
Result<void> make_private_directory(const std::string& path);

// The current user's home directory: $HOME when it is an absolute path, else the account's.
Result<std::string> home_directory();

}  // namespace kv::enclave::platform
