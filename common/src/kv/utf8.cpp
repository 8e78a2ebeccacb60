/*
 * Walks byte strings as UTF-8 and returns verdicts, counts, new strings or views. Validation,
 * lossy decoding, splitting and Unicode trimming advance by step(), which reports a length of at
 * least one byte even for invalid input, so their loops end. length() and cut() count first bytes
 * of characters instead, which is right only for valid text. Returned views point into the
 * caller's text and must not outlive it.
 */
#include "kv/utf8.hpp"

namespace kv::utf8 {
namespace {

// Bytes above 0x7F would compare as negative wherever plain char is signed.
const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

bool is_valid(std::string_view bytes) {
  const auto* p = bytes_of(bytes);
  for (std::size_t k = 0; k < bytes.size();) {
    Step s = step(p + k, bytes.size() - k);
    if (!s.valid) return false;
    k += s.length;
  }
  return true;
}

std::string decode_lossy(std::string_view bytes) {
  const auto* p = bytes_of(bytes);
  std::string out;
  out.reserve(bytes.size());
  std::size_t run = 0;  // start of the valid bytes not yet copied
  for (std::size_t k = 0; k < bytes.size();) {
    Step s = step(p + k, bytes.size() - k);
    if (!s.valid) {
      out.append(bytes.data() + run, k - run);
      out += "\xEF\xBF\xBD";
      // Skips the invalid bytes: for "a\xFFb" the next run starts at 2, and the result is "a",
      // U+FFFD, "b".
      run = k + s.length;
    }
    k += s.length;
  }
  out.append(bytes.data() + run, bytes.size() - run);
  return out;
}

std::size_t length(std::string_view text) {
  std::size_t count = 0;
  // Continuation bytes have the form 10xxxxxx, so counting the others counts each character once.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

char32_t code_point(std::string_view character) {
  const auto* p = bytes_of(character);
  const std::size_t n = character.size();
  if (n <= 1) return n == 1 ? p[0] : 0;
  // The first of n bytes carries 7 - n bits of the value. For "\xC3\xA9", 0xC3 & 0x1F is 3, and (3
  // << 6) | 0x29 gives 0xE9.
  char32_t value = p[0] & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) value = (value << 6) | (p[k] & 0x3F);
  return value;
}

std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    Step s = step(bytes_of(text), text.size());
    if (!s.valid || !is_white_space(code_point(text.substr(0, s.length)))) break;
    text.remove_prefix(s.length);
  }
  while (!text.empty()) {
    // Steps back over at most three continuation bytes, the most a sequence can have, to find
    // where the last character starts.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (bytes_of(text)[start] & 0xC0) == 0x80) --start;
    Step s = step(bytes_of(text) + start, text.size() - start);
    // The sequence must reach the end exactly: in " \x80" the space is valid but one byte short of
    // the end, so nothing is trimmed.
    if (!s.valid || start + s.length != text.size() || !is_white_space(code_point(text.substr(start)))) break;
    text.remove_suffix(s.length);
  }
  return text;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = std::string_view::npos;  // of the part being read
  for (std::size_t k = 0; k < text.size();) {
    Step s = step(bytes_of(text) + k, text.size() - k);
    const bool white = s.valid && is_white_space(code_point(text.substr(k, s.length)));
    if (white && start != std::string_view::npos) {
      parts.push_back(text.substr(start, k - start));
      start = std::string_view::npos;
    } else if (!white && start == std::string_view::npos) {
      start = k;
    }
    k += s.length;
  }
  if (start != std::string_view::npos) parts.push_back(text.substr(start));
  return parts;
}

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080-U+009F are matched with their first byte, because 0x80-0x9F also occur inside
    // ordinary characters.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(space);
  // Blank text must stop here: substr() throws when given npos as its start.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && starts_with_ignoring_ascii_case(a, b);
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t k = 0; k < prefix.size(); ++k)
    if (ascii_lower(text[k]) != ascii_lower(prefix[k])) return false;
  return true;
}

std::string_view cut(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t k = 0; k < text.size(); ++k) {
    if ((static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) continue;
    // Tested before counting, so the cut falls between characters: for "\xC3\xA9x" and a count of
    // 1 it returns the first two bytes.
    if (seen == count) return text.substr(0, k);
    ++seen;
  }
  return text;
}

}  // namespace kv::utf8
