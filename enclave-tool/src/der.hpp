// DER encoding helpers, the object identifiers of an EC P-256 certificate request, and the PEM
// writer. Only definite lengths are written. Pure functions on byte strings; thread-safe.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kv::enclave {

using Bytes = std::string;  // raw bytes

Bytes der_length(std::size_t n);
Bytes der(unsigned char tag, std::string_view content);
Bytes joined(std::initializer_list<std::string_view> parts);
Bytes sequence(std::initializer_list<std::string_view> elements);
Bytes set(std::initializer_list<std::string_view> elements);  // kept in the given order
Bytes bit_string(std::string_view bytes);                     // no unused bits
Bytes oid(std::string_view content);

// Complete DER elements (tag, length, content).
struct ObjectIdentifiers {
  Bytes oid_common_name;    // 2.5.4.3
  Bytes oid_ec_public_key;  // 1.2.840.10045.2.1
  Bytes oid_prime256v1;     // 1.2.840.10045.3.1.7
  Bytes oid_ecdsa_sha256;   // 1.2.840.10045.4.3.2
};
const ObjectIdentifiers& object_identifiers();

// The SubjectPublicKeyInfo of an uncompressed P-256 point (0x04, X, Y).
Bytes ec_public_key_info(std::string_view point);

// "-----BEGIN {type}-----", standard Base64 in lines of 64, "-----END {type}-----", each line
// ended by a line feed.
std::string pem(std::string_view bytes, std::string_view type);

}  // namespace kv::enclave
