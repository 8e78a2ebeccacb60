/*
 * Finds the line and column of a byte offset by rescanning the text from its start, so the cost
 * grows with the offset.
 */
#include "kv/json_position.hpp"

#include <algorithm>

namespace kv::json {

Position position_of(std::string_view text, std::size_t offset) {
  Position p;
  // An offset past the end reports the end's position.
  offset = std::min(offset, text.size());
  for (std::size_t k = 0; k < offset; ++k) {
    if (text[k] == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  return p;
}

std::string at_position(std::string_view text, std::size_t offset) {
  Position p = position_of(text, offset);
  return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

}  // namespace kv::json
