// The PKCS#10 certificate request for an EC P-256 key, built by hand in DER and signed with
// ECDSA-with-SHA-256 by the key store. Thread-compatible (uses the store it is given).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "der.hpp"
#include "kv/error.hpp"
#include "platform/key_store.hpp"

namespace kv::enclave {

// The 65-byte uncompressed point, or "unable to obtain Secure Enclave public key" (none) /
// "unexpected Secure Enclave public key format" (any other form).
Result<Bytes> request_public_point(const std::optional<std::string>& point);

// The DER bytes of a signed request whose subject is the one common name.
Result<Bytes> create_csr(platform::KeyStore& store, const platform::PrivateKey& key, std::string_view common_name);

}  // namespace kv::enclave
