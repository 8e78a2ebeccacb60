/*
 * Drives the envelope verifier from key file to verified value and compares either the result or
 * the exact error text. Most envelopes are built from a header text and a payload text that the
 * shared signer encodes and signs, and verifier() holds the matching public key. Cases alter a
 * text before signing, to reach the checks behind the signature, or alter the finished envelope,
 * to fail at the signature or earlier. In the tables an empty error text means that the input must
 * be accepted. The last tests call the decoder and the canonical writer directly, since both have
 * rules that are hard to see through a whole envelope.
 */
#include "signing/envelope.hpp"

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "../../common/tests/temp_dir.hpp"
#include "signed_fixture.hpp"

namespace kv::helper {
namespace {

using namespace kv::testing;

// ---------------------------------------------------------------------------------------------
// Public key files.

// RFC 8032 test 1 public key; its key id was computed apart from this code base
// (sha256 over the 44-byte SubjectPublicKeyInfo, first 8 bytes).
constexpr std::string_view rfc_key_pem_body = "MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPaoiMlrwIaaPcHURo=";
// Eight bytes give sixteen hex digits. The same id serves further down as the key id of a foreign
// key in an otherwise correct header.
constexpr std::string_view rfc_key_id = "d4e8408339ca0b45";

struct KeyFileCase {
  std::string name;
  std::string text;
  std::string error;  // "" when the RFC key must be read
  // GoogleTest finds this by argument-dependent lookup and prints the case name; without it a
  // failure would dump the raw bytes of the structure.
  friend void PrintTo(const KeyFileCase& c, std::ostream* os) { *os << c.name; }
};

// Returns a std::string because the table joins it to literals with `+`, which a string_view does
// not offer.
std::string body() { return std::string(rfc_key_pem_body); }

class KeyFiles : public ::testing::TestWithParam<KeyFileCase> {};

TEST_P(KeyFiles, ReadTheKeyOrGiveTheText) {
  const auto& c = GetParam();
  auto made = EnvelopeVerifier::from_pem_text(c.text);
  if (c.error.empty()) {
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(made->key_id(), rfc_key_id);
    // The first and last bytes of the raw key show that exactly the 32 key bytes were taken from
    // the 44 decoded ones, with the 12-byte prefix cut off.
    EXPECT_EQ(made->public_key()[0], 0xD7);
    EXPECT_EQ(made->public_key()[31], 0x1A);
  } else {
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message, c.error);
  }
}

// Lines that begin with five dashes are dropped whatever they say; the others are trimmed, joined
// and decoded as strict Base64. An indented marker is thus read as data, and the error points at
// the `=` (61) at offset 59, which is no longer at the end. Decoding is not enough: the bare raw
// key has 32 bytes and no prefix, and the trailing `A` makes 45 bytes out of 44.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyFiles,
    ::testing::Values(
        KeyFileCase{"Plain", "-----BEGIN PUBLIC KEY-----\n" + body() + "\n-----END PUBLIC KEY-----\n", ""},
        KeyFileCase{"NoFinalNewline", "-----BEGIN PUBLIC KEY-----\n" + body() + "\n-----END PUBLIC KEY-----", ""},
        KeyFileCase{"BareBody", body(), ""},
        KeyFileCase{"ExtraMarkersAnyLabelAnywhere",
                    "-----BEGIN X-----\n-----hello\n" + body().substr(0, 20) + "\n----- middle\n" + body().substr(20) +
                        "\n-----END Y-----\n-----\n",
                    ""},
        KeyFileCase{"CarriageReturnsAndBlankLines",
                    "\r\n-----BEGIN PUBLIC KEY-----\r\n\r\n" + body().substr(0, 30) + "\r\n" + body().substr(30) +
                        "\r\n-----END PUBLIC KEY-----\r\n",
                    ""},
        KeyFileCase{"IndentedLines",
                    "-----BEGIN PUBLIC KEY-----\n  \t" + body().substr(0, 10) + "  \n\t" + body().substr(10) +
                        "\x0b\n-----END PUBLIC KEY-----\n",
                    ""},
        KeyFileCase{"UnicodeWhiteSpaceAroundLines",
                    "-----BEGIN PUBLIC KEY-----\n\xc2\xa0" + body() + "\xe3\x80\x80\n-----END PUBLIC KEY-----\n", ""},
        KeyFileCase{"IndentedMarkerIsNotSkipped",
                    "-----BEGIN PUBLIC KEY-----\n" + body() + "\n -----END PUBLIC KEY-----\n",
                    "Invalid symbol 61, offset 59."},
        KeyFileCase{"SpaceInsideALine",
                    "-----BEGIN PUBLIC KEY-----\n" + body().substr(0, 8) + " " + body().substr(8) + "\n",
                    "Invalid symbol 32, offset 8."},
        KeyFileCase{"MissingPadding", body().substr(0, 59), "Invalid padding"},
        KeyFileCase{"Empty", "", "invalid Ed25519 signing public key"},
        KeyFileCase{"OnlyMarkers", "-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n",
                    "invalid Ed25519 signing public key"},
        KeyFileCase{"BareRawKey", "11qYAYKxCrfVS/7TyWQHOg7hcvPaoiMlrwIaaPcHURo=", "invalid Ed25519 signing public key"},
        // The X25519 SubjectPublicKeyInfo differs from Ed25519 only in the OID.
        KeyFileCase{"X25519Key", "MCowBQYDK2VuAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPaoiMlrwIaaPcHURo=",
                    "invalid Ed25519 signing public key"},
        KeyFileCase{"TrailingByte", "MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPaoiMlrwIaaPcHURoA",
                    "invalid Ed25519 signing public key"}),
    [](const auto& info) { return info.param.name; });

// RSA and P-256 keys, as their PEM files, are refused by the length and prefix check.
std::string pem_of_generated(const char* algorithm, const char* parameter) {
  // The function is variadic, so its last argument is not converted: an EC key expects a curve
  // name and an RSA key a size_t. Passing plain 2048 would hand over an int where a size_t is
  // read.
  EVP_PKEY* key = parameter ? EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm, parameter)
                            : EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm, static_cast<size_t>(2048));
  // A failed generation gives an empty string, which the size check in the test below turns into a
  // failure instead of a refusal for the wrong reason.
  if (!key) return {};
  unsigned char* der = nullptr;
  // With a null pointer passed in, i2d_PUBKEY allocates the buffer itself, so it has to be
  // released with OPENSSL_free.
  int length = i2d_PUBKEY(key, &der);
  std::string out;
  if (length > 0) out.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  // The Base64 stays on one long line, which the reader accepts because it joins the lines anyway.
  return "-----BEGIN PUBLIC KEY-----\n" + kv::base64::encode_standard(out) + "\n-----END PUBLIC KEY-----\n";
}

TEST(KeyFilesOfOtherAlgorithms, AreRefused) {
  for (auto pem : {pem_of_generated("EC", "P-256"), pem_of_generated("RSA", nullptr)}) {
    // The two marker lines alone come to 53 characters, so more than 100 proves that a real key is
    // inside.
    ASSERT_GT(pem.size(), 100u);
    auto made = EnvelopeVerifier::from_pem_text(pem);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message, "invalid Ed25519 signing public key");
  }
}

class KeyFileReading : public ::testing::Test {
 protected:
  kv::testing::TempDir dir_;
};

TEST_F(KeyFileReading, ReadsTheSignersFileAndMatchesItsKeyId) {
  std::string path = dir_ / "signing.pem";
  ASSERT_TRUE(signer().write_public_key(path));
  auto made = EnvelopeVerifier::from_pem(path);
  ASSERT_TRUE(made) << made.error().message;
  // Signer and verifier work out the id separately, one from its own key and one from the file.
  // They must agree, because the header check compares the two.
  EXPECT_EQ(made->key_id(), signer().key_id());
  EXPECT_EQ(made->key_id().size(), 16u);
  EXPECT_EQ(made->key_id().find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(KeyFileReading, MissingFileAndNonUtf8AreErrors) {
  auto missing = EnvelopeVerifier::from_pem(dir_ / "absent.pem");
  ASSERT_FALSE(missing);
  // Only this part of the system's message is compared, since the wording around it is not what
  // the test is about.
  EXPECT_NE(missing.error().message.find("No such file"), std::string::npos) << missing.error().message;

  std::string bad_path = dir_ / "bad.pem";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before from_pem opens it. The byte 0xff cannot occur in UTF-8 text.
  std::ofstream(bad_path, std::ios::binary) << body() + "\n\xff\n";
  auto bad = EnvelopeVerifier::from_pem(bad_path);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "public key file is not valid UTF-8 text");
}

TEST(VerifierCopies, ShareTheKey) {
  EnvelopeVerifier copy = verifier();
  // Comparing addresses, not contents, shows that a copy refers to the same stored key instead of
  // duplicating it.
  EXPECT_EQ(&copy.public_key(), &verifier().public_key());
  EXPECT_EQ(copy.key_id(), verifier().key_id());
}

// ---------------------------------------------------------------------------------------------
// verify_value.

const std::string good_value = R"({"x":[1,2],"y":"z"})";

std::string good_header() { return signer().header_text(); }
std::string good_payload() { return payload_text(kind_bootstrap, good_value); }

// Signs whatever texts it is given, valid or not, so a case can carry a faulty header or payload
// under a correct signature and reach the checks behind it.
Json signed_texts(const std::string& header, const std::string& payload) {
  return signer().envelope_texts(header, payload);
}

// Changes a finished envelope without signing it again, so the signature still covers the earlier
// content.
Json with_member(Json envelope, const std::string& key, Json value) {
  envelope[key] = std::move(value);
  return envelope;
}

// A header padded with trailing white space to `bytes` bytes of JSON text.
std::string header_of_size(std::size_t bytes) {
  // `bytes` must not be below the length of the plain header, which is 61; the subtraction is
  // unsigned and would wrap to a huge count. White space after the JSON is allowed, so the padded
  // header still parses.
  std::string h = good_header();
  h.append(bytes - h.size(), ' ');
  return h;
}

struct EnvelopeCase {
  std::string name;
  // The envelope is built when its test runs and not when the table is, so a signing error shows
  // up in the case it belongs to and the payloads of about 2 MiB exist only while needed.
  std::function<Json()> make;
  std::string error;  // "" when accepted
  std::string kind = std::string(kind_bootstrap);
  friend void PrintTo(const EnvelopeCase& c, std::ostream* os) { *os << c.name; }
};

class VerifyValue : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(VerifyValue, AcceptsOrGivesTheText) {
  const auto& c = GetParam();
  const Json envelope = c.make();
  // The copy shows that verification leaves the caller's envelope untouched, whether it is
  // accepted or refused.
  const Json before = envelope;
  auto value = verifier().verify_value(envelope, c.kind);
  EXPECT_EQ(envelope, before);
  if (c.error.empty()) {
    ASSERT_TRUE(value) << value.error().message;
  } else {
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message, c.error);
  }
}

// The header names the shared signer's key id, so the key check passes and only the signature
// gives the other key away. This is built during static initialisation and uses good_value through
// good_payload(), so it has to stay below that definition.
const Json another_key_envelope = [] {
  auto other = kv::testing::Signer::generate();
  return other.envelope_texts(header_text("EdDSA", signer().key_id(), "QZ-SIGNED-V1"), good_payload());
}();

// The cases follow the order of the checks: shape and member types, format and lengths, Base64,
// header, signature, then the payload's JSON, kind and value. Lengths are measured on the encoded
// text: a header of 3072 bytes encodes to exactly 4096 characters, and one more is refused before
// any decoding is tried.
INSTANTIATE_TEST_SUITE_P(
    Envelope, VerifyValue,
    ::testing::Values(
        EnvelopeCase{"Good", [] { return signed_texts(good_header(), good_payload()); }, ""},
        EnvelopeCase{"ExtraMemberIgnored",
                     [] { return with_member(signed_texts(good_header(), good_payload()), "comment", 5); }, ""},
        EnvelopeCase{"PositionalArray",
                     [] {
                       Json e = signed_texts(good_header(), good_payload());
                       // The members may also come as an array, in which case their position
                       // decides: format, protected, payload, signature.
                       return Json::array({e["format"], e["protected"], e["payload"], e["signature"]});
                     },
                     ""},
        EnvelopeCase{"NotAnObject", [] { return Json("qz"); },
                     "invalid type: string \"qz\", expected struct SignedEnvelope"},
        EnvelopeCase{"MissingSignature",
                     [] {
                       Json e = signed_texts(good_header(), good_payload());
                       e.erase("signature");
                       return e;
                     },
                     "missing field `signature`"},
        EnvelopeCase{"PayloadNotAString",
                     [] { return with_member(signed_texts(good_header(), good_payload()), "payload", 7); },
                     "invalid type: integer `7`, expected a string"},
        EnvelopeCase{"FormatUpperCase",
                     [] { return with_member(signed_texts(good_header(), good_payload()), "format", "QZ-SIGNED-V1"); },
                     "invalid signed bootstrap envelope"},
        EnvelopeCase{"FormatV2",
                     [] { return with_member(signed_texts(good_header(), good_payload()), "format", "qz-signed-v2"); },
                     "invalid signed bootstrap envelope"},
        EnvelopeCase{"Protected4096Bytes", [] { return signed_texts(header_of_size(3072), good_payload()); }, ""},
        EnvelopeCase{"Protected4097Bytes",
                     [] { return signer().envelope_encoded(b64(header_of_size(3072)) + "A", b64(good_payload())); },
                     "invalid signed bootstrap envelope"},
        EnvelopeCase{"Payload2MiB",
                     [] {
                       std::string p = good_payload();
                       // Three bytes become four characters, so this many bytes encode to exactly
                       // max_payload_bytes with no padding: for 2 MiB that is 1,572,864. The line
                       // feeds are white space after the JSON and do not change its value.
                       p.append(max_payload_bytes / 4 * 3 - p.size(), '\n');
                       return signed_texts(good_header(), p);
                     },
                     ""},
        EnvelopeCase{"PayloadOver2MiB",
                     [] {
                       std::string p = good_payload();
                       p.append(max_payload_bytes / 4 * 3 - p.size(), '\n');
                       // One character beyond the limit. The length is refused first, so the
                       // decoder never complains that such a text cannot be valid Base64.
                       return signer().envelope_encoded(b64(good_header()), b64(p) + "A");
                     },
                     "invalid signed bootstrap envelope"},
        EnvelopeCase{"Signature257Bytes",
                     [] {
                       Json e = signed_texts(good_header(), good_payload());
                       // A 64-byte signature takes 86 characters, and 86 + 171 = 257 is one more
                       // than the limit.
                       return with_member(e, "signature", e["signature"].get<std::string>() + std::string(171, 'A'));
                     },
                     "invalid signed bootstrap envelope"},
        EnvelopeCase{"Signature256BytesIsChecked",
                     [] {
                       Json e = signed_texts(good_header(), good_payload());
                       // At 86 + 170 = 256 characters the length passes and the text decodes, but
                       // to 192 bytes, so the refusal now comes from the signature check.
                       return with_member(e, "signature", e["signature"].get<std::string>() + std::string(170, 'A'));
                     },
                     "bootstrap signature is invalid"},
        EnvelopeCase{"PaddedProtected",
                     [] { return signer().envelope_encoded(b64(good_header()) + "==", b64(good_payload())); },
                     "Invalid padding"},
        EnvelopeCase{"PaddedPayload",
                     [] { return signer().envelope_encoded(b64(good_header()), b64(good_payload() + " ") + "="); },
                     "Invalid padding"},
        EnvelopeCase{"PaddedSignature",
                     [] {
                       Json e = signed_texts(good_header(), good_payload());
                       // The padding is refused although it is the right amount: 64 bytes would
                       // take `==`, as would the 61-byte header above. The payload case adds a
                       // space to reach 62 bytes, for which a single `=` is right.
                       return with_member(e, "signature", e["signature"].get<std::string>() + "==");
                     },
                     "Invalid padding"},
        EnvelopeCase{"StandardAlphabetProtected",
                     [] { return signer().envelope_encoded("+" + b64(good_header()).substr(1), b64(good_payload())); },
                     "Invalid symbol 43, offset 0."},
        EnvelopeCase{"HeaderMissingKid",
                     [] { return signed_texts(R"({"alg":"EdDSA","typ":"QZ-SIGNED-V1"})", good_payload()); },
                     "missing field `kid` at line 1 column 36"},
        EnvelopeCase{"HeaderDuplicateAlg",
                     [] {
                       // A repeated member in the header is an error, reported at the end of the
                       // second name: 15 characters up to the comma and 5 for `"alg"` give column
                       // 20. Inside the payload, by contrast, repeats are accepted and the last
                       // one counts.
                       return signed_texts(
                           R"({"alg":"EdDSA","alg":"EdDSA","kid":")" + signer().key_id() + R"(","typ":"QZ-SIGNED-V1"})",
                           good_payload());
                     },
                     "duplicate field `alg` at line 1 column 20"},
        EnvelopeCase{"HeaderTrailingCharacters", [] { return signed_texts(good_header() + " x", good_payload()); },
                     "trailing characters at line 1 column 63"},
        EnvelopeCase{"HeaderExtraMemberAndOtherOrder",
                     [] {
                       // Unknown members, another order and extra spaces do no harm as long as the
                       // text was signed in that form.
                       return signed_texts(R"({ "typ" : "QZ-SIGNED-V1", "crit": [], "kid":")" + signer().key_id() +
                                               R"(", "alg":"EdDSA"})",
                                           good_payload());
                     },
                     ""},
        EnvelopeCase{
            "HeaderAlg",
            [] { return signed_texts(header_text("ES256", signer().key_id(), "QZ-SIGNED-V1"), good_payload()); },
            "bootstrap signing key mismatch"},
        EnvelopeCase{
            "HeaderTypLowerCase",
            [] { return signed_texts(header_text("EdDSA", signer().key_id(), "qz-signed-v1"), good_payload()); },
            "bootstrap signing key mismatch"},
        EnvelopeCase{"HeaderKidUpperCase",
                     [] {
                       std::string kid = signer().key_id();
                       // Key ids are compared with regard to case. The cast is needed because
                       // toupper is undefined for negative values, which a plain char can hold.
                       for (auto& ch : kid) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                       if (kid == signer().key_id()) kid[0] = 'X';  // all digits: still differs
                       return signed_texts(header_text("EdDSA", kid, "QZ-SIGNED-V1"), good_payload());
                     },
                     "bootstrap signing key mismatch"},
        EnvelopeCase{
            "HeaderKidOfAnotherKey",
            [] { return signed_texts(header_text("EdDSA", std::string(rfc_key_id), "QZ-SIGNED-V1"), good_payload()); },
            "bootstrap signing key mismatch"},
        EnvelopeCase{"SignedByAnotherKey", [] { return another_key_envelope; }, "bootstrap signature is invalid"},
        EnvelopeCase{"Signature63Bytes",
                     [] {
                       Json e = signed_texts(good_header(), good_payload());
                       // The signed message is the two encoded texts joined by a dot. The
                       // signature is genuine and loses one byte before encoding, so 63 bytes
                       // decode cleanly and the length alone makes it fail.
                       std::string sig =
                           signer().sign(e["protected"].get<std::string>() + "." + e["payload"].get<std::string>());
                       return with_member(e, "signature", b64(sig.substr(0, 63)));
                     },
                     "bootstrap signature is invalid"},
        EnvelopeCase{"PayloadRespaced",
                     [] {
                       // The value is the same and only spaces were added after signing. It fails
                       // because the signature covers the encoded text as sent, not the meaning of
                       // the JSON.
                       Json e = signed_texts(good_header(), good_payload());
                       return with_member(e, "payload",
                                          b64(R"({"kind": "proxy-client-bootstrap", "value": )" + good_value + "}"));
                     },
                     "bootstrap signature is invalid"},
        EnvelopeCase{"HeaderReordered",
                     [] {
                       // The header holds the same three members and would pass the key check, but
                       // their order changed after signing, so the encoded text no longer matches
                       // the signature.
                       Json e = signed_texts(good_header(), good_payload());
                       return with_member(
                           e, "protected",
                           b64(R"({"kid":")" + signer().key_id() + R"(","alg":"EdDSA","typ":"QZ-SIGNED-V1"})"));
                     },
                     "bootstrap signature is invalid"},
        EnvelopeCase{"PayloadNotJson", [] { return signed_texts(good_header(), "{\"kind\":"); },
                     "EOF while parsing a value at line 1 column 8"},
        EnvelopeCase{"PayloadTrailingCharacters", [] { return signed_texts(good_header(), good_payload() + "}"); },
                     "trailing characters at line 1 column 62"},
        EnvelopeCase{"PayloadTrailingWhiteSpace",
                     [] { return signed_texts(good_header(), good_payload() + " \t\r\n"); }, ""},
        EnvelopeCase{"PayloadArray", [] { return signed_texts(good_header(), "[\"proxy-client-bootstrap\",1]"); },
                     "signed envelope kind is invalid"},
        EnvelopeCase{"KindMissing", [] { return signed_texts(good_header(), R"({"value":1})"); },
                     "signed envelope kind is invalid"},
        EnvelopeCase{"KindNotAString", [] { return signed_texts(good_header(), R"({"kind":1,"value":1})"); },
                     "signed envelope kind is invalid"},
        EnvelopeCase{"KindOtherCase",
                     [] { return signed_texts(good_header(), payload_text("Proxy-client-bootstrap", "1")); },
                     "signed envelope kind is invalid"},
        EnvelopeCase{"DeploymentGivenToBootstrapCheck",
                     [] { return signed_texts(good_header(), payload_text(kind_deployment, "1")); },
                     "signed envelope kind is invalid"},
        EnvelopeCase{"DeploymentKind", [] { return signed_texts(good_header(), payload_text(kind_deployment, "1")); },
                     "", std::string(kind_deployment)},
        EnvelopeCase{"ValueMissing", [] { return signed_texts(good_header(), R"({"kind":"proxy-client-bootstrap"})"); },
                     "signed envelope value is missing"},
        EnvelopeCase{"ValueNull", [] { return signed_texts(good_header(), payload_text(kind_bootstrap, "null")); },
                     ""}),
    [](const auto& info) { return info.param.name; });

TEST(VerifyValueResult, IsTheValueWithRepeatedKeysKeepingTheLast) {
  // `a` occurs twice at the top and `c` twice inside `b`, so the rule is tested at both depths.
  // The text is signed as written, repeats included, and they disappear only when it is parsed.
  auto envelope = signed_texts(good_header(), payload_text(kind_bootstrap, R"({"a":1,"b":{"c":1,"c":[2]},"a":3})"));
  auto value = verifier().verify_value(envelope, kind_bootstrap);
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ(kv::json::canonical_json(*value), R"({"a":3,"b":{"c":[2]}})");

  // A value that is present and null is accepted and returned as null, whereas a payload with no
  // value member is an error, as the table above shows.
  auto null_value =
      verifier().verify_value(signed_texts(good_header(), payload_text(kind_bootstrap, "null")), kind_bootstrap);
  ASSERT_TRUE(null_value);
  EXPECT_TRUE(null_value->is_null());
}

TEST(VerifyValueResult, KeyThatIsNoCurvePointFailsEverySignature) {
  // y = 2^255 - 20 is not below the field prime, so it is no valid encoding of a point.
  std::string spki(reinterpret_cast<const char*>(ed25519_spki_prefix.data()), ed25519_spki_prefix.size());
  spki += '\xec';
  // One byte before and one after these 30 make the 32 key bytes, so with the 12-byte prefix the
  // text has the 44 bytes that from_pem_text asks for.
  spki.append(30, '\xff');
  spki += '\x7f';
  auto bad = EnvelopeVerifier::from_pem_text(kv::base64::encode_standard(spki));
  // Reading looks at length and prefix, so it succeeds for this key and the refusal comes later,
  // from verify_value.
  ASSERT_TRUE(bad) << bad.error().message;
  // The header carries this key's own id; with the shared signer's id the case would stop at the
  // key mismatch and never reach the signature.
  auto envelope = signed_texts(header_text("EdDSA", bad->key_id(), "QZ-SIGNED-V1"), good_payload());
  auto value = bad->verify_value(envelope, kind_bootstrap);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().message, "bootstrap signature is invalid");
}

// ---------------------------------------------------------------------------------------------
// decode_url_json.

TEST(DecodeUrlJson, LimitsTheDecodedSize) {
  std::string at_limit = "1";
  // A number followed by spaces is valid JSON, so the text can be brought to exactly
  // max_decoded_bytes without affecting the parsed value. The limit is inclusive, and one more
  // space is refused.
  at_limit.append(max_decoded_bytes - 1, ' ');
  auto ok = decode_url_json<Json>(b64(at_limit));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, Json(1u));

  auto too_large = decode_url_json<Json>(b64(at_limit + " "));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message, "signed bootstrap is too large");
}

TEST(DecodeUrlJson, PassesDecoderAndReaderTextsThrough) {
  struct Case {
    std::string text;
    std::string error;
  };
  // `e30` is the encoding of `{}`. In `e31` the last symbol carries bits that belong to no byte,
  // so it is refused and not silently rounded. A count of 2 in an array is reported at its closing
  // bracket, column 13. `{} x` lacks every member too, yet the trailing text is what gets
  // reported.
  for (const auto& c : std::vector<Case>{
           {"A", "Invalid input length: 1"},
           {"e30=", "Invalid padding"},
           {"e31", "Invalid last symbol 49, offset 2."},
           {"e3 0", "Invalid symbol 32, offset 2."},
           {b64(R"({"alg":1,"kid":"k","typ":"t"})"), "invalid type: integer `1`, expected a string at line 1 column 8"},
           {b64(R"(["EdDSA","k"])"),
            "invalid length 2, expected struct EnvelopeHeader with 3 elements at line 1 column 13"},
           {b64("{} x"), "trailing characters at line 1 column 4"},
       }) {
    auto header = decode_url_json<EnvelopeHeader>(c.text);
    ASSERT_FALSE(header) << c.text;
    EXPECT_EQ(header.error().message, c.error) << c.text;
  }
  // As with the envelope, a header may be an array in the fixed order alg, kid, typ.
  auto positional = decode_url_json<EnvelopeHeader>(b64(R"(["EdDSA","k","t"])"));
  ASSERT_TRUE(positional) << positional.error().message;
  EXPECT_EQ(positional->kid, "k");
}

// ---------------------------------------------------------------------------------------------
// canonical_json.

TEST(CanonicalJson, WritesTheCanonicalText) {
  struct Case {
    std::string input;
    std::string canonical;
  };
  // Keys are sorted by their UTF-8 bytes, so the empty key comes first, `a` before `ab`, and `é`
  // after `z`. Integers stay integers while they fit 64 bits; 18446744073709551616 is one too
  // large and becomes 1.8446744073709552e+19. A number written with an exponent stays a floating
  // one, so `1e2` gives `100.0`, and `-0` keeps its sign as `-0.0`.
  for (const auto& c : std::vector<Case>{
           {R"({"b":[1,2.5,"x"],"a":{"z":null,"A":true}})", R"({"a":{"A":true,"z":null},"b":[1,2.5,"x"]})"},
           {"1e2", "100.0"},
           {"\"\\t\\u00e9\"", "\"\\t\xc3\xa9\""},
           {R"("\/\u007f\u001f\b\f\n\r\"\\")", "\"/\x7f\\u001f\\b\\f\\n\\r\\\"\\\\\""},
           {"[0.00001,0.000001,1e16,9999999999999998.0,1.5e-7,-0,-0.0,0.0,1E+2,12.50]",
            "[0.00001,1e-6,1e+16,9999999999999998.0,1.5e-7,-0.0,-0.0,0.0,100.0,12.5]"},
           {"[18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809,-1]",
            "[18446744073709551615,1.8446744073709552e+19,-9223372036854775808,-9.223372036854776e+18,-1]"},
           {R"({"ab":1,"a":2,"b":3,"":4,"é":5,"z":6})", R"({"":4,"a":2,"ab":1,"b":3,"z":6,"é":5})"},
           {" { \"k\" : [ ] , \"o\" : { } } ", R"({"k":[],"o":{}})"},
       }) {
    auto value = kv::json::parse(c.input);
    ASSERT_TRUE(value) << c.input;
    EXPECT_EQ(kv::json::canonical_json(*value), c.canonical) << c.input;
  }
}

}  // namespace
}  // namespace kv::helper
