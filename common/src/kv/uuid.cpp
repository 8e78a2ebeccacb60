/*
 * Checks the shape of hexadecimal and UUID text character by character; the version and variant
 * digits of a UUID are not examined.
 */
#include "kv/uuid.hpp"

#include <algorithm>

namespace kv {

bool all_hex(std::string_view text) { return std::ranges::all_of(text, is_hex_digit); }

bool is_hyphenated_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const bool dash = k == 8 || k == 13 || k == 18 || k == 23;
    if (dash ? text[k] != '-' : !is_hex_digit(text[k])) return false;
  }
  return true;
}

}  // namespace kv
