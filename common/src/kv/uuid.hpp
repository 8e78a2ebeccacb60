// Shape checks of hexadecimal text and UUIDs as they arrive from files, services and
// configurations. Pure, thread-safe.
#pragma once

#include <string_view>

namespace kv {

// 0-9, a-f or A-F.
bool is_hex_digit(char c);
// Every character a hexadecimal digit (true for empty text).
bool all_hex(std::string_view text);
// 36 characters: hexadecimal digits in the groups 8-4-4-4-12 joined by hyphens, either case.
bool is_hyphenated_uuid(std::string_view text);

}  // namespace kv
