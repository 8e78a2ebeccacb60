/*
 * Pins down Base64 decoding and encoding in the standard and URL alphabets, down to the exact
 * error texts. Decoding cases are table rows built by ok() and bad(); one parameterized test picks
 * the decoder by the row's alphabet and compares either the bytes or the message. Separate tests
 * cover encoding with round trips and the check of the URL alphabet. Messages give the offending
 * byte in decimal and its offset from zero, so "symbol 61" is "=".
 */
#include "kv/base64.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kv::base64 {
namespace {

enum class Alphabet { Standard, Url };

struct DecodeCase {
  Alphabet alphabet;
  std::string text;
  std::string result;  // the bytes, or the error text when `fails`
  bool fails = false;
};

// GoogleTest prints parameters through this operator, so a failing row shows its alphabet and
// input.
std::ostream& operator<<(std::ostream& os, const DecodeCase& c) {
  return os << (c.alphabet == Alphabet::Url ? "url " : "standard ") << '"' << c.text << '"';
}

DecodeCase ok(Alphabet a, std::string text, std::string bytes) { return {a, std::move(text), std::move(bytes), false}; }
DecodeCase bad(Alphabet a, std::string text, std::string error) { return {a, std::move(text), std::move(error), true}; }

class Base64Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Base64Decode, GivesTheBytesOrTheExactText) {
  const auto& c = GetParam();
  auto result = c.alphabet == Alphabet::Url ? decode_url(c.text) : decode_standard(c.text);
  if (c.fails) {
    ASSERT_FALSE(result) << "decoded to " << *result;
    EXPECT_EQ(result.error().message, c.result);
  } else {
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, c.result);
  }
}

constexpr auto U = Alphabet::Url;
constexpr auto S = Alphabet::Standard;

// This form takes no padding, not even where it would complete the group. Bits of the last
// character that do not fit a whole byte must be zero: "QQ" is 010000 010000, one byte and four
// zero bits, while "QR" ends in 010001 and is refused. A single character left over holds only six
// bits, hence the length error for "Q" and "QUFBQ".
INSTANTIATE_TEST_SUITE_P(
    Url, Base64Decode,
    ::testing::Values(
        ok(U, "", ""), ok(U, "QQ", "A"), ok(U, "QUE", "AA"), ok(U, "QUFB", "AAA"), ok(U, "QUFBQQ", "AAAA"),
        ok(U, "-_8", "\xFB\xFF"), ok(U, "Zm9vYmFy", "foobar"), bad(U, "QR", "Invalid last symbol 82, offset 1."),
        bad(U, "QUF", "Invalid last symbol 70, offset 2."), bad(U, "QUFBQR", "Invalid last symbol 82, offset 5."),
        bad(U, "QQ==", "Invalid padding"), bad(U, "QUE=", "Invalid padding"),
        bad(U, "ab+c", "Invalid symbol 43, offset 2."), bad(U, "ab/c", "Invalid symbol 47, offset 2."),
        bad(U, "QUFBab+c", "Invalid symbol 43, offset 6."), bad(U, "QQ\xC3\xA9", "Invalid symbol 195, offset 2."),
        bad(U, "Q", "Invalid input length: 1"), bad(U, "QUFBQ", "Invalid input length: 5"),
        // "=" where no padding can stand.
        bad(U, "=QQQ", "Invalid symbol 61, offset 0."), bad(U, "Q===", "Invalid symbol 61, offset 1."),
        bad(U, "QQ=Q", "Invalid symbol 61, offset 2."), bad(U, "QUFB=", "Invalid symbol 61, offset 4."),
        bad(U, "Q=QQQUFB", "Invalid symbol 61, offset 1."),
        // The first offending character in reading order...
        bad(U, "ab!cd\n", "Invalid symbol 33, offset 2."), bad(U, "ab!cd", "Invalid symbol 33, offset 2."),
        // ...except a stray byte that leaves one character over at the end.
        bad(U, "ab!c\n", "Invalid symbol 10, offset 4."), bad(U, "QUFB\n", "Invalid symbol 10, offset 4.")));

// Here padding must complete the last group of four, so "QQ" and "QQ=" fail where "QQ==" gives one
// byte. The padding is judged before the leftover bits: "QR=" reports the padding, "QR==" the
// symbol. An "=" that cannot be padding is reported as an invalid symbol.
INSTANTIATE_TEST_SUITE_P(
    Standard, Base64Decode,
    ::testing::Values(
        ok(S, "", ""), ok(S, "QQ==", "A"), ok(S, "QUE=", "AA"), ok(S, "QUFB", "AAA"), ok(S, "+/8=", "\xFB\xFF"),
        ok(S, "Zm9vYg==", "foob"), bad(S, "QQ", "Invalid padding"), bad(S, "QQ=", "Invalid padding"),
        bad(S, "QUE", "Invalid padding"), bad(S, "QR==", "Invalid last symbol 82, offset 1."),
        bad(S, "QUF=", "Invalid last symbol 70, offset 2."), bad(S, "QR=", "Invalid padding"),
        bad(S, "ab-c", "Invalid symbol 45, offset 2."), bad(S, "ab_c", "Invalid symbol 95, offset 2."),
        bad(S, "QQ===", "Invalid symbol 61, offset 2."), bad(S, "QUFB====", "Invalid symbol 61, offset 4."),
        bad(S, "Q===", "Invalid symbol 61, offset 1."), bad(S, "QQ==QUFB", "Invalid symbol 61, offset 2."),
        bad(S, "QUFB QQ==", "Invalid symbol 32, offset 4."), bad(S, "QUFBQ", "Invalid input length: 5")));

TEST(Base64Encode, MatchesTheTestVectorsAndRoundTrips) {
  struct Vector {
    std::string bytes, standard, url;
  };
  // The beginnings of "foobar" cover each remainder of the length modulo three, and so zero, one
  // and two padding characters. The last row reaches both characters in which the alphabets
  // differ, and its explicit length keeps the zero byte.
  const Vector vectors[] = {{"", "", ""},
                            {"f", "Zg==", "Zg"},
                            {"fo", "Zm8=", "Zm8"},
                            {"foo", "Zm9v", "Zm9v"},
                            {"foob", "Zm9vYg==", "Zm9vYg"},
                            {"fooba", "Zm9vYmE=", "Zm9vYmE"},
                            {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
                            {std::string("\xFB\xFF\x00", 3), "+/8A", "-_8A"}};
  for (const auto& v : vectors) {
    EXPECT_EQ(encode_standard(v.bytes), v.standard);
    EXPECT_EQ(encode_url(v.bytes), v.url);
    // No vector is "?", so a failed decoding shows as a mismatch.
    EXPECT_EQ(decode_standard(v.standard).value_or("?"), v.bytes);
    EXPECT_EQ(decode_url(v.url).value_or("?"), v.bytes);
  }
  // All 256 byte values; 256 is 85 * 3 + 1, so the text also ends in an incomplete group.
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(decode_url(encode_url(all)).value_or(""), all);
  EXPECT_EQ(decode_standard(encode_standard(all)).value_or(""), all);
}

// Tokens and intents are checked byte by byte: bytes above 0x7F are refused whatever the process's
// locale calls a letter (an 8-bit locale counts 0xC0-0xFF as letters).
TEST(Base64UrlAlphabet, TakesExactlyTheSixtyFourCharacters) {
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  EXPECT_TRUE(in_url_alphabet(""));
  EXPECT_TRUE(in_url_alphabet(alphabet));
  for (int c = 0; c < 256; ++c) {
    const char byte = static_cast<char>(c);
    // Built with a count, the text holds one character even for the zero byte.
    EXPECT_EQ(in_url_alphabet(std::string(1, byte)), alphabet.find(byte) != std::string_view::npos) << c;
    // The final "=" alone must cause the refusal when the byte before it is in the alphabet, so
    // the check has to reach the end.
    EXPECT_FALSE(in_url_alphabet("abc" + std::string(1, byte) + "=")) << c;
  }
}

}  // namespace
}  // namespace kv::base64
