/*
 * Checks digests, hexadecimal text and random values. The one-shot digest is pinned to known
 * values, and the streamed one is then compared with it. Random results cannot be pinned, so their
 * length, characters and difference from each other are checked instead.
 */
#include "kv/crypto.hpp"

#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "kv/uuid.hpp"

namespace kv {
namespace {

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(lower_hex(sha256("abc")), sha256_hex("abc"));
}

TEST(Sha256Stream, AnySplitOfTheBytesGivesTheDigestOfTheWhole) {
  const std::string whole = "The quick brown fox jumps over the lazy dog";
  // Each list holds the ascending end offsets of the pieces: {5, 5, 20} adds bytes 0-4, an empty
  // piece, bytes 5-19 and then the rest. {0} starts with an empty piece and {whole.size()} ends
  // with one.
  const std::vector<std::vector<std::size_t>> cuts = {{}, {0}, {1}, {5, 5, 20}, {whole.size()}};
  for (const auto& at : cuts) {
    auto stream = Sha256Stream::start();
    ASSERT_TRUE(stream);
    std::size_t from = 0;
    for (std::size_t cut : at) {
      stream->add(std::string_view(whole).substr(from, cut - from));
      from = cut;
    }
    stream->add(std::string_view(whole).substr(from));
    EXPECT_EQ(lower_hex(stream->finish()), sha256_hex(whole)) << at.size();
  }
}

TEST(LowerHex, TwoDigitsPerByteHighHalfFirst) {
  // The explicit length keeps the zero byte, which would otherwise end the text at once.
  EXPECT_EQ(lower_hex(std::string("\x00\xAB\x10", 3)), "00ab10");
  EXPECT_EQ(lower_hex(std::string_view()), "");
  EXPECT_EQ(lower_hex("\xFF\x0f"), "ff0f");
}

TEST(RandomSecret, SixtyFourLowercaseHexDigitsThatDiffer) {
  std::set<std::string> seen;
  for (int k = 0; k < 4; ++k) {
    auto secret = random_secret();
    ASSERT_TRUE(secret);
    ASSERT_EQ(secret->size(), 64u);
    EXPECT_EQ(secret->find_first_not_of("0123456789abcdef"), std::string::npos) << *secret;
    seen.insert(*secret);
  }
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(random_bytes(0).value_or("x"), "");
  EXPECT_EQ(random_bytes(1000).value_or("").size(), 1000u);
}

TEST(RandomUuid, VersionFourLowercaseAndDifferent) {
  std::set<std::string> seen;
  for (int k = 0; k < 4; ++k) {
    auto id = random_uuid();
    ASSERT_TRUE(id);
    EXPECT_TRUE(kv::is_hyphenated_uuid(*id)) << *id;
    EXPECT_EQ(id->find_first_of("ABCDEF"), std::string::npos) << *id;
    // Index 14 is the version digit. Index 19 holds the variant, whose top bits 10 allow only 8,
    // 9, a and b.
    EXPECT_EQ((*id)[14], '4') << *id;
    EXPECT_NE(std::string_view("89ab").find((*id)[19]), std::string_view::npos) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 4u);
}

}  // namespace
}  // namespace kv
