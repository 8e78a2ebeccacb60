/*
 * Builds a log line from its parts; only the text is cleaned, the component goes in as given.
 */
#include "kv/log_line.hpp"

#include "kv/utf8.hpp"

namespace kv {

std::string log_text(std::string_view text) {
  std::string clean = utf8::decode_lossy(text);
  for (char& c : clean)
    if (c == '\r' || c == '\n') c = ' ';
  // The limit counts characters, so the size of the cut gives the bytes to keep.
  clean.resize(utf8::cut(clean, log_text_limit).size());
  return clean;
}

std::string format_log_line(std::uint64_t unix_seconds, std::string_view component, std::string_view text) {
  std::string line = std::to_string(unix_seconds);
  line += " component=";
  line += component;
  line.push_back(' ');
  line += log_text(text);
  line.push_back('\n');
  return line;
}

}  // namespace kv
