// UTF-8 helpers: validation, lossy decoding, cutting by characters, code points and trimming of
// white space. Pure, thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kv::utf8 {

bool is_valid(std::string_view bytes);
// Invalid sequences become U+FFFD (one per maximal invalid subpart, as the Unicode standard advises).
std::string decode_lossy(std::string_view bytes);
// Number of characters (code points) of valid UTF-8 text.
std::size_t length(std::string_view text);
// The first `count` characters of valid UTF-8 text.
std::string_view cut(std::string_view text, std::size_t count);

// Unicode White_Space (the characters a text editor may pad a line with).
bool is_white_space(char32_t c);
// The code point of one valid sequence: `character` holds exactly its bytes.
char32_t code_point(std::string_view character);
// Text without Unicode white space at either end. Invalid bytes are never white space, so text
// that is not valid UTF-8 is trimmed only up to its first invalid sequence on each side.
std::string_view trim(std::string_view text);
// The parts of the text between runs of Unicode white space, none empty (none at all for blank
// text). Invalid bytes are never white space: they stay inside a part.
std::vector<std::string_view> split_white_space(std::string_view text);
// ASCII white space: space, tab, LF, VT, FF, CR.
constexpr bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
// Text without ASCII white space at either end.
std::string_view trim_ascii(std::string_view text);
// A-Z to a-z; every other byte unchanged.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// The text with A-Z lowered; every other byte (UTF-8 included) unchanged.
std::string ascii_lowercase(std::string_view text);
// Equal when A-Z and a-z are taken as the same.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix);
// Whether the text holds a control character: U+0000-U+001F, U+007F or a C1 control
// U+0080-U+009F (written "\xC2\x80"-"\xC2\x9F").
bool has_control_character(std::string_view text);

// One step of decoding at p (avail > 0 bytes): a whole valid sequence, or the maximal subpart of
// one that cannot be completed (at least one byte), which lossy decoding replaces by U+FFFD.
struct Step {
  std::size_t length;
  bool valid;
};
inline Step step(const unsigned char* p, std::size_t avail) {
  const unsigned char c = p[0];
  if (c < 0x80) return {1, true};
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false};
  }
  for (std::size_t k = 1; k < n; ++k) {
    if (k >= avail || p[k] < lo || p[k] > hi) return {k, false};
    lo = 0x80;
    hi = 0xBF;
  }
  return {n, true};
}

}  // namespace kv::utf8
