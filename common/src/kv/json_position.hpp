// Where in a JSON text a reading error stands, as its messages give it. Pure, thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kv::json {

// Line and column (columns count bytes, from 0 before the first byte of a line) of a byte offset.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};
Position position_of(std::string_view text, std::size_t offset);
std::string at_position(std::string_view text, std::size_t offset);  // " at line L column C"

}  // namespace kv::json
