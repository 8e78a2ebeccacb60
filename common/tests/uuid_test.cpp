/*
 * Exercises the hex-digit helpers and the hyphenated UUID check with accepted and rejected
 * spellings: either letter case passes, while a wrong length, a misplaced dash or a stray
 * character fails.
 */
#include "kv/uuid.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(HexDigits, OnlyTheSixteenDigitsInEitherCase) {
  for (char c : std::string("0123456789abcdefABCDEF")) EXPECT_TRUE(is_hex_digit(c)) << c;
  // Mostly the direct neighbours of the accepted ranges, such as '/' and ':' around the digits,
  // plus bytes above 0x7F, which are negative where char is signed.
  for (char c : std::string("gG-/:@` \x80\xff")) EXPECT_FALSE(is_hex_digit(c)) << int(c);
  EXPECT_TRUE(all_hex(""));
  EXPECT_TRUE(all_hex("00ffAB"));
  EXPECT_FALSE(all_hex("00fg"));
}

TEST(HyphenatedUuid, GroupsOfEightFourFourFourTwelve) {
  struct Case {
    std::string text;
    bool valid;
  };
  for (const Case& c :
       {Case{"123e4567-e89b-12d3-a456-426614174000", true}, Case{"123E4567-E89B-12D3-A456-426614174000", true},
        Case{"123e4567e89b12d3a456426614174000", false},       // simple form
        Case{"123e4567-e89b-12d3-a456-42661417400", false},    // one short
        Case{"123e4567-e89b-12d3-a456-4266141740000", false},  // one long
        Case{"123e4567-e89b-12d3-a456-42661417400g", false},
        Case{"123e4567ae89b-12d3-a456-426614174000", false},  // dash misplaced
        Case{"{23e4567-e89b-12d3-a456-426614174000", false}, Case{"", false}}) {
    EXPECT_EQ(is_hyphenated_uuid(c.text), c.valid) << c.text;
  }
}

}  // namespace
}  // namespace kv
