// The property both Base64 fuzzers check: a text the decoder accepts is exactly the encoder's
// text for its bytes, every refusal is one of the decoder's texts, and any bytes survive an
// encode and decode.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kv/base64.hpp"

namespace kv::fuzz {

inline void check(bool condition) {
  if (!condition) std::abort();
}

inline bool known_error(const std::string& m) {
  return m == "Invalid padding" || m.starts_with("Invalid symbol ") || m.starts_with("Invalid last symbol ") ||
         m.starts_with("Invalid input length: ");
}

template <class Decode, class Encode>
void base64_round_trip(const std::uint8_t* data, std::size_t size, Decode decode, Encode encode) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = decode(text);
  if (decoded) {
    check(encode(*decoded) == text);
  } else {
    check(known_error(decoded.error().message));
  }
  auto back = decode(encode(text));
  check(back.has_value() && *back == text);
}

}  // namespace kv::fuzz
