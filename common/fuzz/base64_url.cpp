// URL-safe Base64: a text the decoder accepts is exactly the encoder's text for its bytes,
// and every refusal is one of the decoder's texts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kv/base64.hpp"

namespace {
void check(bool condition) {
  if (!condition) std::abort();
}
bool known_error(const std::string& m) {
  return m == "Invalid padding" || m.starts_with("Invalid symbol ") || m.starts_with("Invalid last symbol ") ||
         m.starts_with("Invalid input length: ");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = kv::base64::decode_url(text);
  if (decoded) {
    check(kv::base64::encode_url(*decoded) == text);
  } else {
    check(known_error(decoded.error().message));
  }
  auto encoded = kv::base64::encode_url(text);
  auto back = kv::base64::decode_url(encoded);
  check(back.has_value() && *back == text);
  return 0;
}
