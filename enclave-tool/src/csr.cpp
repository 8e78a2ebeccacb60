#include "csr.hpp"

namespace kv::enclave {

Result<Bytes> requestPublicPoint(const std::optional<std::string>& point) {
  if (!point) return kv::fail("unable to obtain Secure Enclave public key");
  if (point->size() != 65 || (*point)[0] != '\x04') return kv::fail("unexpected Secure Enclave public key format");
  return *point;
}

Result<Bytes> createCsr(platform::KeyStore& store, const platform::PrivateKey& key,
                        std::string_view commonName) {
  auto point = requestPublicPoint(key.public_point());
  if (!point) return std::unexpected(point.error());
  const ObjectIdentifiers& ids = objectIdentifiers();
  const Bytes subject = sequence({set({sequence({ids.oidCommonName, der(0x0C, commonName)})})});
  const Bytes version = der(0x02, Bytes(1, '\0'));
  const Bytes noAttributes = der(0xA0, "");
  const Bytes requestInfo = sequence({version, subject, ecPublicKeyInfo(*point), noAttributes});
  auto signature = store.sign(key, requestInfo, nullptr);
  if (!signature) return std::unexpected(signature.error());
  return sequence({requestInfo, sequence({ids.oidEcdsaSha256}), bitString(*signature)});
}

}  // namespace kv::enclave
