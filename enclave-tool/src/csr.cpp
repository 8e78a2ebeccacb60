/*
 * Encodes the request information around the key's public point, has the key store sign exactly
 * those bytes, and wraps information, algorithm identifier and signature in an outer sequence.
 */
#include "csr.hpp"

namespace kv::enclave {

Result<Bytes> request_public_point(const std::optional<std::string>& point) {
  if (!point) return kv::fail("unable to obtain Secure Enclave public key");
  if (point->size() != 65 || (*point)[0] != '\x04') return kv::fail("unexpected Secure Enclave public key format");
  return *point;
}

Result<Bytes> create_csr(platform::KeyStore& store, const platform::PrivateKey& key, std::string_view common_name) {
  auto point = request_public_point(key.public_point());
  if (!point) return std::unexpected(point.error());
  const ObjectIdentifiers& ids = object_identifiers();
  const Bytes subject = sequence({set({sequence({ids.oid_common_name, der(0x0C, common_name)})})});
  // INTEGER 0, encoded as 02 01 00, is the version number of a PKCS#10 request.
  const Bytes version = der(0x02, Bytes(1, '\0'));
  // The attributes field is written even when empty, as A0 00.
  const Bytes no_attributes = der(0xA0, "");
  const Bytes request_info = sequence({version, subject, ec_public_key_info(*point), no_attributes});
  auto signature = store.sign(key, request_info, nullptr);
  if (!signature) return std::unexpected(signature.error());
  return sequence({request_info, sequence({ids.oid_ecdsa_sha256}), bit_string(*signature)});
}

}  // namespace kv::enclave
