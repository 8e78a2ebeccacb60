// Shape checks of hexadecimal text and UUIDs as they arrive from files, services and
// configurations. Pure, thread-safe.
#pragma once

#include <string_view>

namespace kv {

// The value of a hexadecimal digit (0-15), or -1 for any other character.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// 0-9, a-f or A-F.
constexpr bool is_hex_digit(char c) { return hex_value(c) >= 0; }
// Every character a hexadecimal digit (true for empty text).
bool all_hex(std::string_view text);
// Exactly 64 hexadecimal digits, either case: a SHA-256 digest or revision as text.
inline bool is_hex64(std::string_view text) { return text.size() == 64 && all_hex(text); }
// 36 characters: hexadecimal digits in the groups 8-4-4-4-12 joined by hyphens, either case.
bool is_hyphenated_uuid(std::string_view text);

}  // namespace kv
