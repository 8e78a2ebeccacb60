/*
 * Turns bytes into Base64 text and back for two alphabets, through one shared encoder and one
 * shared decoder. The public functions only choose the alphabet or its reverse table, and the
 * padding rule. The reverse tables are built at compile time from the same strings the encoder
 * indexes, so both directions agree. The decoder accepts a single spelling for any given bytes,
 * which is why encoding its result gives the input back.
 */
#include "kv/base64.hpp"

#include <array>
#include <cstdint>

namespace kv::base64 {
namespace {

constexpr std::string_view standard_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Cannot collide with a real value, as those run from 0 to 63.
constexpr unsigned char invalid = 0xFF;
constexpr char pad = '=';

using Table = std::array<unsigned char, 256>;

// Inverts an alphabet: in the standard one 'A' maps to 0 and '/' to 63, while a byte outside it,
// '=' included, keeps the invalid mark.
constexpr Table make_table(std::string_view alphabet) {
  Table t{};
  for (auto& v : t) v = invalid;
  for (std::size_t k = 0; k < alphabet.size(); ++k)
    t[static_cast<unsigned char>(alphabet[k])] = static_cast<unsigned char>(k);
  return t;
}

constexpr Table standard_table = make_table(standard_alphabet);
constexpr Table url_table = make_table(url_alphabet);

enum class Padding { RequireCanonical, RequireNone };

std::string encode(std::string_view bytes, std::string_view alphabet, bool padded) {
  std::string out;
  // Four characters for each started group of three: 4 bytes give (4 + 2) / 3 * 4 = 8, exact with
  // padding and an upper bound without.
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::size_t k = 0;
  for (; k + 3 <= n; k += 3) {
    // "Man" packs to 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
    std::uint32_t v = (std::uint32_t{p[k]} << 16) | (std::uint32_t{p[k + 1]} << 8) | p[k + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  if (std::size_t rest = n - k; rest > 0) {
    // The missing low bytes count as zero, which the decoder insists on. "M" becomes 0x4D0000, so
    // 19 and 16: "TQ", followed by "==" when padded.
    std::uint32_t v = std::uint32_t{p[k]} << 16;
    if (rest == 2) v |= std::uint32_t{p[k + 1]} << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (padded) out.append(3 - rest, pad);
  }
  return out;
}

std::unexpected<Error> invalid_symbol(std::size_t offset, unsigned char byte) {
  return fail("Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".");
}

// Every group of four but the last is decoded plainly; the last group (one to four characters,
// the only place padding may stand) is judged on its own. Errors name the first offending
// character in reading order, except that a stray non-alphabet character at the very end of a
// text whose length leaves one character over (a trailing newline, say) is named first.
Result<std::string> decode(std::string_view text, const Table& table, Padding padding) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const std::size_t rem = n % 4;
  // In "Q!JD\n" this names the newline at offset 4, not the '!' at offset 1.
  if (rem == 1 && in[n - 1] != pad && table[in[n - 1]] == invalid) return invalid_symbol(n - 1, in[n - 1]);

  // A full last group is held back too, since it may contain padding: 8 characters give a body of
  // 4, and 9 give 8.
  const std::size_t body = n < 4 ? 0 : (rem == 0 ? n - 4 : n - rem);
  std::string out;
  out.reserve(n / 4 * 3 + 3);
  for (std::size_t k = 0; k < body; k += 4) {
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      unsigned char m = table[in[k + j]];
      if (m == invalid) return invalid_symbol(k + j, in[k + j]);
      v = (v << 6) | m;
    }
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
  }

  std::size_t morsels = 0;
  std::size_t pads = 0;
  std::size_t first_pad = 0;
  std::uint32_t bits = 0;
  unsigned char last_symbol = 0;
  for (std::size_t k = body; k < n; ++k) {
    unsigned char c = in[k];
    if (c == pad) {
      // Padding can only follow the first two characters of a group.
      if (k - body < 2) return invalid_symbol(k, c);
      if (pads == 0) first_pad = k;
      ++pads;
      continue;
    }
    // "QQ=Q" is refused for the '=' at offset 2, not for the 'Q' after it.
    if (pads > 0) return invalid_symbol(first_pad, pad);
    unsigned char m = table[c];
    if (m == invalid) return invalid_symbol(k, c);
    bits = (bits << 6) | m;
    last_symbol = c;
    ++morsels;
  }
  // A lone symbol carries six bits, too few for a byte: "QUJDQ" gives length 5.
  if (n > 0 && morsels < 2) return fail("Invalid input length: " + std::to_string(body + morsels));
  // With padding required, "QQ" and "QQ=" fail and "QQ==" passes.
  if (padding == Padding::RequireCanonical ? (pads + morsels) % 4 != 0 : pads > 0) return fail("Invalid padding");
  // Only the empty text gets this far without a symbol.
  if (morsels == 0) return out;

  // Two symbols hold 12 bits, one byte and 4 unused; three hold 18, two bytes and 2 unused. If
  // unused bits could be set, "QQ" and "QR" would both decode to "A".
  const std::size_t bytes = morsels * 6 / 8;
  const std::size_t unused = morsels * 6 - bytes * 8;
  if (bits & ((1u << unused) - 1)) {
    std::size_t offset = body + morsels - 1;
    return fail("Invalid last symbol " + std::to_string(last_symbol) + ", offset " + std::to_string(offset) + ".");
  }
  bits >>= unused;
  for (std::size_t j = bytes; j-- > 0;) out.push_back(static_cast<char>(bits >> (8 * j)));
  return out;
}

}  // namespace

std::string encode_standard(std::string_view bytes) { return encode(bytes, standard_alphabet, true); }
std::string encode_url(std::string_view bytes) { return encode(bytes, url_alphabet, false); }

Result<std::string> decode_standard(std::string_view text) {
  return decode(text, standard_table, Padding::RequireCanonical);
}

Result<std::string> decode_url(std::string_view text) { return decode(text, url_table, Padding::RequireNone); }

// Looks at characters only: the empty text passes, and so does "A", which decode_url refuses for
// its length.
bool in_url_alphabet(std::string_view text) {
  for (char c : text)
    if (url_table[static_cast<unsigned char>(c)] == invalid) return false;
  return true;
}

}  // namespace kv::base64
