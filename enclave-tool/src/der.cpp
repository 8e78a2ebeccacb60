/*
 * Builds DER from the inside out: der puts a tag and a length in front of finished content, so
 * inner elements must be complete before the outer one is made. pem turns the finished bytes into
 * text.
 */
#include "der.hpp"

#include "kv/base64.hpp"

namespace kv::enclave {

// Below 128 the length is its own single byte. Otherwise the first byte is 0x80 plus the number of
// length bytes: 300 is 0x012C and gives 82 01 2C.
Bytes der_length(std::size_t n) {
  if (n < 0x80) return Bytes(1, static_cast<char>(n));
  Bytes big_endian;
  for (std::size_t rest = n; rest != 0; rest >>= 8) {
    big_endian.insert(big_endian.begin(), static_cast<char>(rest & 0xFF));
  }
  return static_cast<char>(0x80 | big_endian.size()) + big_endian;
}

Bytes der(unsigned char tag, std::string_view content) {
  Bytes out(1, static_cast<char>(tag));
  out += der_length(content.size());
  out += content;
  return out;
}

Bytes joined(std::initializer_list<std::string_view> parts) {
  Bytes out;
  for (std::string_view part : parts) out += part;
  return out;
}

Bytes sequence(std::initializer_list<std::string_view> elements) { return der(0x30, joined(elements)); }

Bytes set(std::initializer_list<std::string_view> elements) { return der(0x31, joined(elements)); }

// The leading zero byte counts as content, so a 65-byte point starts 03 42 00, 0x42 being 66.
Bytes bit_string(std::string_view bytes) { return der(0x03, Bytes(1, '\0') + Bytes(bytes)); }

Bytes oid(std::string_view content) { return der(0x06, content); }

const ObjectIdentifiers& object_identifiers() {
  static const ObjectIdentifiers constants{
      .oid_common_name = oid("\x55\x04\x03"),
      .oid_ec_public_key = oid("\x2A\x86\x48\xCE\x3D\x02\x01"),
      .oid_prime256v1 = oid("\x2A\x86\x48\xCE\x3D\x03\x01\x07"),
      .oid_ecdsa_sha256 = oid("\x2A\x86\x48\xCE\x3D\x04\x03\x02"),
  };
  return constants;
}

Bytes ec_public_key_info(std::string_view point) {
  const ObjectIdentifiers& ids = object_identifiers();
  return sequence({sequence({ids.oid_ec_public_key, ids.oid_prime256v1}), bit_string(point)});
}

std::string pem(std::string_view bytes, std::string_view type) {
  const std::string body = kv::base64::encode_standard(bytes);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  std::size_t at = 0;
  // A body of 100 characters gives lines of 64 and 36; an empty body still gives one empty line.
  do {
    out += body.substr(at, 64);
    out += '\n';
    at += 64;
  } while (at < body.size());
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

}  // namespace kv::enclave
