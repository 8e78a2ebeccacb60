// Device keys: one P-256 key per device id and purpose in the key store, found by its
// application tag; the key-information lines; and the installation of an issued certificate
// under its fixed label after checking it belongs to the key. Single-threaded, like the tool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "der.hpp"
#include "kv/error.hpp"
#include "platform/key_store.hpp"
#include "tool.hpp"

namespace kv::enclave {

Bytes application_tag(std::string_view device_id, std::string_view purpose);
// "Kestrelvane " + the role with an upper-case first letter + " " + the device id.
std::string certificate_label(std::string_view role, std::string_view device_id);

Result<std::optional<platform::PrivateKey>> find_key(const Tool& tool, std::string_view device_id,
                                                     std::string_view purpose);
Result<platform::PrivateKey> create_or_find_key(const Tool& tool, std::string_view device_id, std::string_view purpose);

// The five key-information lines, each ended by a line feed.
Result<std::string> print_key_info(const Tool& tool, std::string_view device_id, std::string_view purpose);

// Stores the certificate and returns its label followed by a line feed.
Result<std::string> install_certificate(const Tool& tool, std::string_view device_id, std::string_view purpose,
                                        std::string_view role, const std::string& certificate_path);

// The DER bytes of a PEM certificate text: lines beginning with "-----" dropped, the rest joined
// and decoded as standard Base64 ("invalid PEM certificate" otherwise).
Result<Bytes> pem_certificate_body(std::string_view text);
// The same for a file, which must hold UTF-8 text.
Result<Bytes> certificate_data(const std::string& path);

// A public key's bytes: the X9.63 point of an EC key, the SubjectPublicKeyInfo of any other.
Result<Bytes> key_bytes(const EVP_PKEY* key);

}  // namespace kv::enclave
