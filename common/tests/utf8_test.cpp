/*
 * Checks the UTF-8 helpers and the log line format built for single-line output. Tables pair raw
 * bytes with the expected result of decoding, trimming and splitting, with broken sequences among
 * them, and single checks cover cutting, code points and the log limits. Lengths and limits count
 * characters, not bytes, so the expected sizes differ for multi-byte text.
 */
#include "kv/utf8.hpp"

#include <gtest/gtest.h>

#include "kv/log_line.hpp"

namespace kv {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct LossyCase {
  std::string bytes;
  std::string text;
};

class Utf8Lossy : public ::testing::TestWithParam<LossyCase> {};

TEST_P(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  const auto& c = GetParam();
  EXPECT_EQ(utf8::decode_lossy(c.bytes), c.text);
  // Valid input is exactly what decoding leaves unchanged. This holds for the table because no
  // input contains U+FFFD itself.
  EXPECT_EQ(utf8::is_valid(c.bytes), c.bytes == c.text);
  EXPECT_TRUE(utf8::is_valid(utf8::decode_lossy(c.bytes)));
}

// In "a\xC3(" the bracket cannot continue the sequence, so only the lead byte is replaced and the
// bracket is kept. The literal before "A" is split because a hex escape takes in every hex digit
// that follows it. The NUL case needs an explicit length, as a plain literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(Cases, Utf8Lossy,
                         ::testing::Values(LossyCase{"", ""}, LossyCase{"abc", "abc"},
                                           LossyCase{"\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},
                                           LossyCase{"\xC3", R}, LossyCase{"a\xC3(", "a" + R + "("},
                                           LossyCase{"\xE2\x82", R},  // truncated three-byte sequence: one
                                           LossyCase{"\xE2\x82"
                                                     "A",
                                                     R + "A"},
                                           LossyCase{"\xF0\x9F\x98", R},  // truncated four-byte sequence: one
                                           LossyCase{"\xF0\x80\x80\x80", R + R + R + R},  // overlong: each byte
                                           LossyCase{"\xC0\xAF", R + R},
                                           LossyCase{"\xED\xA0\x80", R + R + R},          // surrogate
                                           LossyCase{"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
                                           LossyCase{"\xFF\xFE", R + R}, LossyCase{"\x80x", R + "x"},
                                           LossyCase{std::string("\0", 1), std::string("\0", 1)}));

TEST(Utf8Cut, CountsCharactersNotBytes) {
  // The characters take 1, 2, 4 and 1 bytes: 8 bytes but 4 characters, so cutting to 2 characters
  // keeps 3 bytes.
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a é 😀 z
  EXPECT_EQ(utf8::length(text), 4u);
  EXPECT_EQ(utf8::cut(text, 0), "");
  EXPECT_EQ(utf8::cut(text, 2), "a\xC3\xA9");
  EXPECT_EQ(utf8::cut(text, 3), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8::cut(text, 4), text);
  // A limit beyond the length returns the whole text.
  EXPECT_EQ(utf8::cut(text, 99), text);
}

struct TrimCase {
  std::string text;
  std::string unicode;  // trim
  std::string ascii;    // trim_ascii
};

class Utf8Trim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(Utf8Trim, RemovesWhiteSpaceAtBothEnds) {
  const auto& c = GetParam();
  EXPECT_EQ(utf8::trim(c.text), c.unicode);
  EXPECT_EQ(utf8::trim_ascii(c.text), c.ascii);
}

const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80", nel = "\xC2\x85", e_acute = "\xC3\xA9";

// trim_ascii stops at a no-break or ideographic space, which trim removes. In the last case trim
// must take the two bytes of the no-break space as one character and stop at the stray \x80 before
// it.
INSTANTIATE_TEST_SUITE_P(Cases, Utf8Trim,
                         ::testing::Values(TrimCase{"", "", ""}, TrimCase{" \t\r\n\v\f", "", ""},
                                           TrimCase{" a b ", "a b", "a b"},
                                           TrimCase{nbsp + "key" + ideographic, "key", nbsp + "key" + ideographic},
                                           TrimCase{nel + " x\t" + nel, "x", nel + " x\t" + nel},
                                           TrimCase{" " + e_acute + " ", e_acute, e_acute},
                                           // A lone lead or continuation byte is not white space and stops the trim.
                                           TrimCase{" \xC2", "\xC2", "\xC2"}, TrimCase{"\xA0 x", "\xA0 x", "\xA0 x"},
                                           TrimCase{"x\x80" + nbsp, "x\x80", "x\x80" + nbsp}));

TEST(Utf8Split, PartsBetweenRunsOfUnicodeWhiteSpace) {
  using Parts = std::vector<std::string_view>;
  // The expected views refer to literals or to the constants above, so they stay valid while the
  // table is used.
  const struct {
    std::string text;
    Parts parts;
  } cases[] = {
      {"", {}},
      {" \t" + nbsp + ideographic, {}},
      {"a", {"a"}},
      {"  ssh-ed25519\tAAAA  comment words ", {"ssh-ed25519", "AAAA", "comment", "words"}},
      {"key" + nbsp + "data" + ideographic + nel + "x", {"key", "data", "x"}},
      {e_acute + " " + e_acute, {e_acute, e_acute}},
      // Invalid bytes belong to the part they stand in, even a lone byte of a no-break space.
      {"a\xC2 b\xA0"
       "c",
       {"a\xC2",
        "b\xA0"
        "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::split_white_space(c.text), c.parts) << c.text;
}

TEST(Utf8CodePoint, DecodesEachLength) {
  EXPECT_EQ(utf8::code_point("A"), U'A');
  EXPECT_EQ(utf8::code_point(e_acute), U'\u00E9');
  EXPECT_EQ(utf8::code_point(ideographic), U'\u3000');
  EXPECT_EQ(utf8::code_point("\xF0\x9F\x98\x80"), U'\U0001F600');
  for (char32_t c : {U'\t', U' ', U'\u0085', U'\u00A0', U'\u2007', U'\u2029', U'\u3000'})
    EXPECT_TRUE(utf8::is_white_space(c));
  // U+200B and U+FEFF are invisible but do not have Unicode's white space property, so trimming
  // and splitting must leave them in place.
  for (char32_t c : {U'a', U'\u200B', U'\uFEFF', U'\u0000'}) EXPECT_FALSE(utf8::is_white_space(c));
}

TEST(LogLine, FormatsOneLine) {
  // CR and LF each become one space, hence two between a and b; only the closing newline remains,
  // which keeps an entry on one line.
  EXPECT_EQ(format_log_line(17, "helper", "a\r\nb"), "17 component=helper a  b\n");
  EXPECT_EQ(format_log_line(0, "engine", ""), "0 component=engine \n");
  EXPECT_EQ(format_log_line(5, "x", "bad \xFF byte"), "5 component=x bad " + R + " byte\n");
}

TEST(LogLine, CutsTextTo4096Characters) {
  std::string two_byte;
  for (int k = 0; k < 5000; ++k) two_byte += "\xC3\xA9";
  // 4096 characters of two bytes each are 8192 bytes; the limit would halve the text if it counted
  // bytes.
  EXPECT_EQ(log_text(two_byte).size(), 8192u);
  EXPECT_EQ(log_text(std::string(4096, 'a')).size(), 4096u);
  // Line breaks are replaced here too, and the one character over the limit is dropped.
  EXPECT_EQ(log_text(std::string(4097, '\n')), std::string(4096, ' '));
}

}  // namespace
}  // namespace kv
