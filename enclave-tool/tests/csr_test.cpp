/*
 * Checks the certificate request byte by byte, without the command line. create_csr gets a key
 * made by the in-memory store and signs through that store, so the presence script can make the
 * signing step fail; request_public_point is tried with points of its own. What comes before the
 * signature has a fixed size, which is why the first test can use constant offsets.
 */
#include "csr.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "kv/crypto.hpp"
#include "support.hpp"

namespace kv::enclave {
namespace {

using testing::MemoryKeyStore;
using testing::ScriptedPresence;

const std::string device_id = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(CreateCsrTest, BuildsTheFixedLayoutAndASignatureOpenSslAccepts) {
  ScriptedPresence presence;
  MemoryKeyStore store(presence);
  auto key = store.create_key("tag", platform::KeyAccess::PrivateKeyUsage);
  ASSERT_TRUE(key);
  auto request = create_csr(store, *key, device_id);
  ASSERT_TRUE(request) << request.error().message;

  // 166 bytes surround the signature: a 3-byte outer header, 148 of request info, 12 of algorithm
  // identifier and 3 to open the BIT STRING. A DER signature takes 8 to 72 bytes, from two
  // one-byte integers up to two of 33. The outer length is 163 + n, so 171 to 235, which needs the
  // long form with one length octet.
  const std::size_t n = request->size() - 166;
  EXPECT_GE(n, 8u);
  EXPECT_LE(n, 72u);
  const std::string hex = kv::lower_hex(*request);
  EXPECT_EQ(hex.substr(0, 6), "3081" + kv::lower_hex(std::string(1, static_cast<char>(163 + n))));
  EXPECT_EQ(hex.substr(6, 38), "308191020100302f312d302b06035504030c24");
  EXPECT_EQ(request->substr(22, 36), device_id);
  EXPECT_EQ(kv::lower_hex(request->substr(58, 26)), "3059301306072a8648ce3d020106082a8648ce3d030107034200");
  EXPECT_EQ(request->substr(84, 65), *key->public_point());
  // The BIT STRING length is n + 1, for the octet at 165 that counts unused bits.
  EXPECT_EQ(kv::lower_hex(request->substr(149, 16)),
            "a000300a06082a8648ce3d040302" + kv::lower_hex(std::string{'\x03', static_cast<char>(n + 1)}));
  EXPECT_EQ(request->at(165), '\0');

  const auto* cursor = reinterpret_cast<const unsigned char*>(request->data());
  X509_REQ* parsed = d2i_X509_REQ(nullptr, &cursor, static_cast<long>(request->size()));
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(X509_REQ_verify(parsed, X509_REQ_get0_pubkey(parsed)), 1);
  X509_REQ_free(parsed);
}

TEST(CreateCsrTest, ASignatureThePlatformRefusesLeavesNoRequest) {
  ScriptedPresence presence;
  presence.allow = false;
  MemoryKeyStore store(presence);
  auto key = store.create_key("tag", platform::KeyAccess::UserPresence);
  ASSERT_TRUE(key);
  auto request = create_csr(store, *key, device_id);
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().message, platform::presence_not_confirmed);
  // One prompt, so the refusal came at signing; creating the guarded key did not ask.
  EXPECT_EQ(presence.reasons, std::vector<std::string>{""});
}

struct PointCase {
  std::optional<std::string> point;
  const char* error;
};
void PrintTo(const PointCase& c, std::ostream* os) {
  if (!c.point) {
    *os << "no point";
  } else {
    *os << c.point->size() << " bytes from " << static_cast<int>((*c.point)[0]);
  }
}

class RequestPublicPointTest : public ::testing::TestWithParam<PointCase> {};

TEST_P(RequestPublicPointTest, AcceptsOnlyThe65ByteUncompressedPoint) {
  auto point = request_public_point(GetParam().point);
  if (GetParam().error == nullptr) {
    EXPECT_TRUE(point);
  } else {
    ASSERT_FALSE(point);
    EXPECT_EQ(point.error().message, GetParam().error);
  }
}

const char* const bad_format = "unexpected Secure Enclave public key format";

// A valid point is 0x04 and 64 bytes. One byte less, one more, and 65 bytes led by the
// compressed-form marks 02 and 03 are refused, because the request layout has a fixed place for
// this one form.
INSTANTIATE_TEST_SUITE_P(Points, RequestPublicPointTest,
                         ::testing::Values(PointCase{std::nullopt, "unable to obtain Secure Enclave public key"},
                                           PointCase{"\x04" + std::string(64, 'a'), nullptr},
                                           PointCase{"\x04" + std::string(63, 'a'), bad_format},
                                           PointCase{"\x04" + std::string(65, 'a'), bad_format},
                                           PointCase{"\x02" + std::string(64, 'a'), bad_format},
                                           PointCase{"\x03" + std::string(64, 'a'), bad_format}));

}  // namespace
}  // namespace kv::enclave
