// Standard and URL-safe Base64. The decoders give the exact texts callers pass on:
// "Invalid symbol {byte}, offset {n}.", "Invalid input length: {n}",
// "Invalid last symbol {byte}, offset {n}.", "Invalid padding".
// Standard: "=" padding required and canonical. URL-safe: no padding at all, and the bits of the
// last character that carry no data must be zero. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "kv/error.hpp"

namespace kv::base64 {

std::string encode_standard(std::string_view bytes);  // with "=" padding
std::string encode_url(std::string_view bytes);       // without padding
Result<std::string> decode_standard(std::string_view text);
Result<std::string> decode_url(std::string_view text);
// Whether every byte is one of the URL-safe alphabet's (A-Z, a-z, 0-9, "-", "_"), whatever the
// locale: the form of the random tokens and intents this system hands around.
bool in_url_alphabet(std::string_view text);

}  // namespace kv::base64
