/*
 * Checks the small DER and PEM writers against literal bytes. Elements are strings that nest:
 * der() puts a tag and length before its content, and sequence, set and bit_string give elements
 * of the same form, so a wrong length in one would spoil those around it. The object identifiers
 * and the subject name are the same bytes the request tests expect.
 */
#include "der.hpp"

#include <gtest/gtest.h>

#include "kv/crypto.hpp"

namespace kv::enclave {
namespace {

std::string hex(std::string_view bytes) { return kv::lower_hex(bytes); }

struct LengthCase {
  std::size_t n;
  const char* expected;
};
void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.n; }

class DerLengthTest : public ::testing::TestWithParam<LengthCase> {};

TEST_P(DerLengthTest, UsesShortFormBelow128AndMinimalLongFormAbove) {
  EXPECT_EQ(hex(der_length(GetParam().n)), GetParam().expected);
}

// Below 128 the length is one octet. From 128 on, the first octet is 0x80 plus the number of
// octets that follow: 256 gives 82 01 00. The cases sit on both sides of the steps at 128, 256 and
// 65536.
INSTANTIATE_TEST_SUITE_P(Lengths, DerLengthTest,
                         ::testing::Values(LengthCase{0, "00"}, LengthCase{127, "7f"}, LengthCase{128, "8180"},
                                           LengthCase{255, "81ff"}, LengthCase{256, "820100"},
                                           LengthCase{65535, "82ffff"}, LengthCase{65536, "83010000"}));

TEST(DerTest, EmptyElements) {
  EXPECT_EQ(hex(der(0x30, "")), "3000");
  EXPECT_EQ(hex(bit_string("")), "030100");
  EXPECT_EQ(hex(sequence({})), "3000");
  EXPECT_EQ(hex(joined({})), "");
}

TEST(DerTest, ContentLongerThan127TakesTheLongForm) {
  const Bytes element = der(0x04, std::string(200, 'x'));
  EXPECT_EQ(hex(element.substr(0, 3)), "0481c8");
  EXPECT_EQ(element.size(), 203u);
}

TEST(DerTest, SetKeepsTheGivenOrder) {
  // set() does not sort, while DER wants the elements of a SET OF in ascending order, so a caller
  // with more than one has to order them. The subject name has one and is not affected.
  EXPECT_EQ(hex(set({der(0x02, "\x05"), der(0x02, "\x01")})), "3106020105020101");
}

TEST(DerTest, ObjectIdentifierConstantsAreCompleteElements) {
  const ObjectIdentifiers& ids = object_identifiers();
  EXPECT_EQ(hex(ids.oid_common_name), "0603550403");
  EXPECT_EQ(hex(ids.oid_ec_public_key), "06072a8648ce3d0201");
  EXPECT_EQ(hex(ids.oid_prime256v1), "06082a8648ce3d030107");
  EXPECT_EQ(hex(ids.oid_ecdsa_sha256), "06082a8648ce3d040302");
}

TEST(DerTest, SubjectNameOfA36CharacterCommonName) {
  const std::string name = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const ObjectIdentifiers& ids = object_identifiers();
  const Bytes subject = sequence({set({sequence({ids.oid_common_name, der(0x0C, name)})})});
  EXPECT_EQ(hex(subject.substr(0, 13)), "302f312d302b06035504030c24");
  EXPECT_EQ(subject.substr(13), name);
}

struct PemCase {
  std::size_t bytes;
  std::vector<std::size_t> line_lengths;
};
void PrintTo(const PemCase& c, std::ostream* os) { *os << c.bytes << " bytes"; }

class PemTest : public ::testing::TestWithParam<PemCase> {};

TEST_P(PemTest, CutsBase64IntoLinesOf64) {
  const std::string text = pem(std::string(GetParam().bytes, '\x5a'), "CERTIFICATE REQUEST");
  const std::string head = "-----BEGIN CERTIFICATE REQUEST-----\n";
  const std::string tail = "-----END CERTIFICATE REQUEST-----\n";
  ASSERT_TRUE(text.starts_with(head));
  ASSERT_TRUE(text.ends_with(tail));
  EXPECT_EQ(text.find('\r'), std::string::npos);
  std::string body = text.substr(head.size(), text.size() - head.size() - tail.size());
  std::vector<std::size_t> lengths;
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t end = body.find('\n', at);
    // Without this check a missing line feed would give npos, whose increment wraps to 0, and the
    // loop would start over for ever.
    ASSERT_NE(end, std::string::npos);
    lengths.push_back(end - at);
    at = end + 1;
  }
  EXPECT_EQ(lengths, GetParam().line_lengths);
}

// Three bytes give four characters: 48 bytes fill a line of 64, the 49th opens a line of 4 with
// its padding, and 237 give 316, four full lines and 60. No bytes still give one empty line.
INSTANTIATE_TEST_SUITE_P(Sizes, PemTest,
                         ::testing::Values(PemCase{0, {0}}, PemCase{48, {64}}, PemCase{49, {64, 4}},
                                           PemCase{237, {64, 64, 64, 64, 60}}));

TEST(DerTest, EcPublicKeyInfoLayout) {
  const std::string point = "\x04" + std::string(64, '\x11');
  const Bytes info = ec_public_key_info(point);
  EXPECT_EQ(hex(info.substr(0, 26)), "3059301306072a8648ce3d020106082a8648ce3d030107034200");
  EXPECT_EQ(info.substr(26), point);
}

}  // namespace
}  // namespace kv::enclave
