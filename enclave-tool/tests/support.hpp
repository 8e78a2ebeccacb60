// Test support for the key tool: file helpers, an in-memory key store and a scripted
// presence check that record what the code under test asked of them.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../common/tests/temp_dir.hpp"
#include "platform/key_store.hpp"
#include "platform/user_presence.hpp"

namespace kv::testing {

// Creates the parent directories first, because opening the stream would not create them. Existing
// content is replaced, and writing by size keeps embedded zero bytes.
inline void write_file(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as an empty string, so the result alone does not tell a
// missing file from an empty one.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ScriptedPresence final : public kv::enclave::platform::UserPresence {
 public:
  bool allow = true;
  std::vector<std::string> reasons;
  Result<void> confirm(std::string_view reason) override {
    // Recorded before the answer is chosen, so a refused request also appears in reasons.
    reasons.emplace_back(reason);
    if (!allow) return kv::fail(std::string(kv::enclave::platform::presence_not_confirmed));
    return {};
  }
};

// Keys and certificates in memory; knobs make the platform fail where a test needs it.
class MemoryKeyStore final : public kv::enclave::platform::KeyStore {
 public:
  // Keeps a reference without owning it, so the presence object must outlive the store.
  explicit MemoryKeyStore(kv::enclave::platform::UserPresence& presence) : presence_(presence) {}

  // Copies of this struct share one EVP_PKEY through the shared_ptr, so the map entry and a local
  // copy refer to the same key.
  struct Stored {
    std::shared_ptr<EVP_PKEY> key;
    kv::enclave::platform::KeyAccess access;
    std::string token;
  };
  std::map<std::string, Stored> keys;               // by tag
  std::map<std::string, std::string> certificates;  // label -> DER
  std::map<std::string, Stored> sealed;             // sealed reference -> key
  // While set, each makes its matching call return this text as the error before the maps are read
  // or changed.
  std::optional<std::string> find_error, delete_error, add_error;
  // The fixed answer of has_identity, which consults neither keys nor certificates.
  bool identity_exists = true;
  // Counts successful create_key and create_sealed_key calls; put_key leaves it alone, so tests
  // can tell generated keys from planted ones.
  int created = 0;

  Result<std::optional<kv::enclave::platform::PrivateKey>> find_key(std::string_view tag) override {
    if (find_error) return kv::fail(*find_error);
    auto found = keys.find(std::string(tag));
    // An unknown tag is a success holding an empty optional, distinct from the failure that
    // find_error produces.
    if (found == keys.end()) return std::optional<kv::enclave::platform::PrivateKey>();
    return std::optional<kv::enclave::platform::PrivateKey>(handle(found->second));
  }
  Result<kv::enclave::platform::PrivateKey> create_key(std::string_view tag,
                                                       kv::enclave::platform::KeyAccess access) override {
    auto key = kv::enclave::platform::generate_p256_key();
    if (!key) return std::unexpected(key.error());
    ++created;
    Stored stored{std::shared_ptr<EVP_PKEY>(key->release(), EVP_PKEY_free), access,
                  std::string(kv::enclave::platform::secure_token)};
    // Replaces a key already under this tag. Handles given out earlier stay usable because each
    // holds its own reference.
    keys[std::string(tag)] = stored;
    return handle(stored);
  }
  Result<void> delete_certificates(std::string_view label) override {
    if (delete_error) return kv::fail(*delete_error);
    // Erasing an absent label does nothing, so deletion succeeds whether or not a certificate was
    // there.
    certificates.erase(std::string(label));
    return {};
  }
  Result<void> add_certificate(std::string_view label, std::string_view der) override {
    if (add_error) return kv::fail(*add_error);
    certificates[std::string(label)] = std::string(der);
    return {};
  }
  Result<bool> has_identity(std::string_view) override { return identity_exists; }
  Result<kv::enclave::platform::SealedKey> create_sealed_key(kv::enclave::platform::KeyAccess access) override {
    auto key = kv::enclave::platform::generate_p256_key();
    if (!key) return std::unexpected(key.error());
    ++created;
    Stored stored{std::shared_ptr<EVP_PKEY>(key->release(), EVP_PKEY_free), access,
                  std::string(kv::enclave::platform::secure_token)};
    std::string reference = "memory-sealed-reference-" + std::to_string(sealed.size());
    // Pads to a fixed 48 characters: the first reference is 25 characters long and gains 23 dots.
    // The number stays unique as long as no entry is removed from sealed, since it comes from the
    // map's size.
    reference.resize(48, '.');
    sealed[reference] = stored;
    return kv::enclave::platform::SealedKey{handle(stored), reference};
  }
  Result<kv::enclave::platform::PrivateKey> open_sealed_key(std::string_view reference) override {
    auto found = sealed.find(std::string(reference));
    if (found == sealed.end()) return kv::fail("sealed reference does not open");
    return handle(found->second);
  }
  Result<std::string> sign(const kv::enclave::platform::PrivateKey& key, std::string_view message,
                           const kv::enclave::platform::AuthContext* context) override {
    // Only UserPresence keys ask for confirmation, and a refusal returns before any signature is
    // made. A null context is asked with an empty reason.
    if (key.access() == kv::enclave::platform::KeyAccess::UserPresence) {
      auto confirmed = presence_.confirm(context ? std::string_view(context->reason) : "");
      if (!confirmed) return std::unexpected(confirmed.error());
    }
    return kv::enclave::platform::ecdsa_sha256_sign(key.evp(), message);
  }

  // Puts a key under a tag with the given token (e.g. one imported from outside).
  void put_key(const std::string& tag, std::string token) {
    auto key = kv::enclave::platform::generate_p256_key();
    // Stored with PrivateKeyUsage, so signing with this key never reaches the presence check.
    keys[tag] = Stored{std::shared_ptr<EVP_PKEY>(key->release(), EVP_PKEY_free),
                       kv::enclave::platform::KeyAccess::PrivateKeyUsage, std::move(token)};
  }

 private:
  static kv::enclave::platform::PrivateKey handle(const Stored& stored) {
    // The handle releases one reference when destroyed, so one is added here first. Without it,
    // dropping a handle would free the key still held by the map.
    EVP_PKEY_up_ref(stored.key.get());
    return kv::enclave::platform::PrivateKey(kv::enclave::platform::EvpKey(stored.key.get()), stored.access,
                                             stored.token);
  }
  kv::enclave::platform::UserPresence& presence_;
};

}  // namespace kv::testing
