// Certificate files given to `install` come from outside: the PEM reader and the certificate
// parser behind it must take any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <openssl/x509.h>

#include "device_keys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto der = kv::enclave::pem_certificate_body(text);
  if (der) {
    const auto* cursor = reinterpret_cast<const unsigned char*>(der->data());
    X509_free(d2i_X509(nullptr, &cursor, static_cast<long>(der->size())));
  }
  return 0;
}
