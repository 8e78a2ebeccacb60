/*
 * Tests which signed bootstraps are accepted at a fixed time, how grant claims are read and which
 * node ids are valid. The table tests change a good value, sign the result afresh and compare the
 * exact error text, so a refusal comes from the rule under test and not from a broken signature.
 * Where the spelling of the policy matters, its JSON text is spliced in by hand, because a parsed
 * value would lose spacing, number spelling and duplicate members. Digests of hard values are
 * checked against a separate Python program, so those tests need python3 on the machine.
 */
#include "signing/bootstrap.hpp"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "../../common/tests/temp_dir.hpp"
#include "kv/crypto.hpp"
#include "signed_fixture.hpp"

namespace kv::helper {
namespace {

using namespace kv::testing;

// Handed to the verifier in place of the clock, so the results do not depend on the day of the
// run. Grants are dated relative to it: now + 3600 is 1'800'003'600.
constexpr std::uint64_t now = 1'800'000'000;
// Exactly 36 bytes long; the Did35Bytes and Did37Bytes cases cut or add one character to leave
// that length.
const std::string device_id = "0f8c2a34-5b6d-4e7f-8a9b-0c1d2e3f4a5b";

// The policy the good bootstrap carries. Tests that write it in another form compare the parsed
// result with this value, so a change here must be repeated in the hand-written policy text of
// DigestIgnoresMemberOrderAndSpacing.
Json base_policy() {
  return Json{{"outbounds", Json::array({Json{{"type", "hysteria2"}, {"tag", "company-proxy"}}})},
              {"route", Json{{"final", "company-proxy"}}}};
}

Json base_value() { return kv::testing::bootstrap_value(base_policy(), "node-1", now + 3600); }

// The three claims the good grant needs. An exp of now or less is refused when expiry is enforced,
// and nid must equal the node id of the bootstrap.
Json claims(std::string_view nid, std::uint64_t exp) {
  return Json{{"did", device_id}, {"exp", exp}, {"nid", std::string(nid)}};
}

// Sets the node id and a grant for the same node, so only the id rule decides.
void set_node(Json& v, const std::string& id) {
  v["node"]["id"] = id;
  v["grant"] = kv::testing::grant_token(claims(id, now + 3600));
}

// Takes the claims as raw text, because a Json object cannot hold a duplicate member and the tests
// need control over the exact column of an error.
void set_claims_text(Json& v, std::string_view text) { v["grant"] = kv::testing::grant_token_text(text); }

// Signs the value after the test has changed it, so the envelope is good whatever the value holds
// and only the checks behind the signature can refuse it.
Result<Bootstrap> verify(const Json& value, bool enforce = true) {
  return verifier().verify_with_expiry(signer().envelope(kind_bootstrap, value),
                                       enforce ? GrantExpiry::enforce : GrantExpiry::ignore, now);
}

// One row of the table: `change` edits a fresh good value before it is signed, and `error` is the
// full expected message, not a part of it. With `enforce` false the expiry of the grant is
// ignored, but its other claims are still compared.
struct FieldCase {
  std::string name;
  std::function<void(Json&)> change;
  std::string error;  // "" when the bootstrap verifies
  bool enforce = true;
  // GoogleTest finds this by argument-dependent lookup and prints the case name in its output
  // instead of the raw bytes of the struct.
  friend void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }
};

class VerifyWithExpiry : public ::testing::TestWithParam<FieldCase> {};

TEST_P(VerifyWithExpiry, AcceptsOrGivesTheText) {
  const auto& c = GetParam();
  // Built anew for each case, so no change carries over into the next one.
  Json value = base_value();
  c.change(value);
  auto bootstrap = verify(value, c.enforce);
  if (c.error.empty()) {
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a result that holds a bootstrap.
    EXPECT_TRUE(bootstrap) << bootstrap.error().message;
  } else {
    // ASSERT ends the test here if the value was accepted; reading error() on the next line would
    // be undefined for a successful result.
    ASSERT_FALSE(bootstrap);
    EXPECT_EQ(bootstrap.error().message, c.error);
  }
}

// The shared text for a value that has the right JSON type but breaks a rule on its content or
// length. A wrong type, a missing field or an unknown field gives a message of its own from the
// parsing step.
const std::string fields_invalid = "bootstrap fields are invalid";
// Used when the grant can be read but its claims do not fit: another node id, a did of the wrong
// length, or an exp that is not later than now while expiry is enforced.
const std::string grant_mismatch = "proxy grant does not match bootstrap";

// Returns a change for a FieldCase that adds or replaces one top-level member. Key and value are
// moved into the closure, because it runs only later, when the temporaries of the table are gone.
auto set(std::string key, Json value) {
  return [key = std::move(key), value = std::move(value)](Json& v) { v[key] = value; };
}
// The same for a member of `node`. The grant stays as it was, so this suits every node member
// except `id`, which the grant's nid must match; set_node changes both together.
auto set_in_node(std::string key, Json value) {
  return [key = std::move(key), value = std::move(value)](Json& v) { v["node"][key] = value; };
}

// Many cases come in pairs around a limit: a tag of 128 bytes passes and one of 129 fails, a host
// of 253 passes and one of 254 fails. Accepted cases show what is not checked: twenty times the
// digit 1 passes as issuedAt, so only its length counts there, and a tag of 128 letters t passes
// although no outbound of the policy has it. Tags refuse control characters up to U+009F, while
// U+00A0 is allowed. A new case needs a name that is unique and made of letters and digits, since
// it becomes part of the test name.
INSTANTIATE_TEST_SUITE_P(
    Fields, VerifyWithExpiry,
    ::testing::Values(
        FieldCase{"Good", [](Json&) {}, ""},
        FieldCase{"Schema1", set("schemaVersion", 1), ""},
        FieldCase{"Schema0", set("schemaVersion", 0), fields_invalid},
        FieldCase{"Schema5", set("schemaVersion", 5), fields_invalid},
        FieldCase{"SchemaNegative", set("schemaVersion", -1), "invalid value: integer `-1`, expected u32"},
        FieldCase{"SchemaBeyondU32", set("schemaVersion", 4294967296u),
                  "invalid value: integer `4294967296`, expected u32"},
        FieldCase{"SchemaText", set("schemaVersion", "4"), "invalid type: string \"4\", expected u32"},
        FieldCase{"EngineCase", set("engine", "Sing-box"), fields_invalid},
        FieldCase{"Tag128", set("managedOutboundTag", std::string(128, 't')), ""},
        FieldCase{"Tag129", set("managedOutboundTag", std::string(129, 't')), fields_invalid},
        FieldCase{"TagEmpty", set("managedOutboundTag", ""), fields_invalid},
        FieldCase{"TagTab", set("managedOutboundTag", "a\tb"), fields_invalid},
        FieldCase{"TagDelete", set("managedOutboundTag", "a\x7f"), fields_invalid},
        FieldCase{"TagNextLine", set("managedOutboundTag", "a\xc2\x85"), fields_invalid},
        FieldCase{"TagU009F", set("managedOutboundTag", "\xc2\x9f"), fields_invalid},
        FieldCase{"TagNoBreakSpace", set("managedOutboundTag", "a\xc2\xa0"), ""},
        FieldCase{"TagNonAsciiLetters", set("managedOutboundTag", "公司代理-é"), ""},
        FieldCase{"TagNull", set("managedOutboundTag", nullptr), "invalid type: null, expected a string"},
        FieldCase{"IssuedAt10Bytes", set("issuedAt", "2026-01-01"), fields_invalid},
        FieldCase{"IssuedAt19Bytes", set("issuedAt", std::string(19, '1')), fields_invalid},
        FieldCase{"IssuedAt20Bytes", set("issuedAt", std::string(20, '1')), ""},
        FieldCase{"ExpiresAt19Bytes", set("expiresAt", std::string(19, '1')), fields_invalid},
        FieldCase{"NodeIdDigit", [](Json& v) { set_node(v, "0"); }, ""},
        FieldCase{"NodeIdDoubleHyphen", [](Json& v) { set_node(v, "a--b"); }, ""},
        FieldCase{"NodeId64", [](Json& v) { set_node(v, std::string(64, 'n')); }, ""},
        FieldCase{"NodeIdEmpty", [](Json& v) { set_node(v, ""); }, fields_invalid},
        FieldCase{"NodeIdLeadingHyphen", [](Json& v) { set_node(v, "-a"); }, fields_invalid},
        FieldCase{"NodeIdTrailingHyphen", [](Json& v) { set_node(v, "a-"); }, fields_invalid},
        FieldCase{"NodeIdUpperCase", [](Json& v) { set_node(v, "Node1"); }, fields_invalid},
        FieldCase{"NodeIdUnderscore", [](Json& v) { set_node(v, "a_b"); }, fields_invalid},
        FieldCase{"NodeId65", [](Json& v) { set_node(v, std::string(65, 'n')); }, fields_invalid},
        FieldCase{"HostTab", set_in_node("host", "a\tb"), ""},
        FieldCase{"Host253", set_in_node("host", std::string(253, 'h')), ""},
        FieldCase{"Host254", set_in_node("host", std::string(254, 'h')), fields_invalid},
        FieldCase{"HostEmpty", set_in_node("host", ""), fields_invalid},
        FieldCase{"HostSlash", set_in_node("host", "a/b"), fields_invalid},
        FieldCase{"HostBackslash", set_in_node("host", "a\\b"), fields_invalid},
        FieldCase{"HostSpace", set_in_node("host", "a b"), fields_invalid},
        FieldCase{"HostLineFeed", set_in_node("host", "a\n"), fields_invalid},
        FieldCase{"HostCarriageReturn", set_in_node("host", "a\r"), fields_invalid},
        FieldCase{"ServerNameSlash", set_in_node("serverName", "a/b"), fields_invalid},
        FieldCase{"ServerNameEmpty", set_in_node("serverName", ""), fields_invalid},
        FieldCase{"RegionEmpty", set_in_node("region", ""), ""},
        FieldCase{"Region64", set_in_node("region", std::string(64, 'r')), ""},
        FieldCase{"Region65", set_in_node("region", std::string(65, 'r')), fields_invalid},
        FieldCase{"Grant16384",
                  [](Json& v) {
                    // Pads the last piece of the token, so the claims in the middle piece stay
                    // readable and only the total length changes: 16384 bytes is the longest grant
                    // accepted.
                    std::string g = v["grant"];
                    v["grant"] = g + std::string(16384 - g.size(), 's');
                  },
                  ""},
        FieldCase{"Grant16385",
                  [](Json& v) {
                    // One byte beyond the limit, with the claims still intact, so the length alone
                    // causes the refusal.
                    std::string g = v["grant"];
                    v["grant"] = g + std::string(16385 - g.size(), 's');
                  },
                  fields_invalid},
        FieldCase{"DigestShort", [](Json& v) { v["policySha256"] = v["policySha256"].get<std::string>().substr(1); },
                  fields_invalid},
        FieldCase{"DigestNotHex", set("policySha256", std::string(64, 'g')), fields_invalid},
        FieldCase{"DigestUpperCase",
                  [](Json& v) {
                    // Upper-case digits pass the hex check of the fields but not the comparison
                    // with the computed lower-case digest. The expected text is therefore the
                    // mismatch and not the one for invalid fields, which DigestNotHex gets.
                    std::string d = v["policySha256"];
                    // The cast to unsigned char is needed because toupper is undefined for
                    // negative values, which a plain char may hold.
                    for (auto& ch : d) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                    v["policySha256"] = d;
                  },
                  "signed proxy policy digest mismatch"},
        FieldCase{"DigestOfOtherPolicy", set("policySha256", std::string(64, 'a')), "signed proxy policy digest mismatch"},
        FieldCase{"PolicyNull",
                  [](Json& v) {
                    // A policy that is present but null is accepted as long as the digest fits;
                    // the PolicyMissing case shows that leaving the member out is refused.
                    v["policy"] = nullptr;
                    // The canonical text of a null policy is the four characters null, so its
                    // digest can be computed without the canonical writer.
                    v["policySha256"] = kv::sha256_hex("null");
                  },
                  ""},
        FieldCase{"PolicyMissing", [](Json& v) { v.erase("policy"); }, "missing field `policy`"},
        FieldCase{"NodeMissing", [](Json& v) { v.erase("node"); }, "missing field `node`"},
        FieldCase{"UnknownMember", set("comment", 1),
                  "unknown field `comment`, expected one of `schemaVersion`, `issuedAt`, `expiresAt`, `engine`, "
                  "`managedOutboundTag`, `grant`, `credential`, `node`, `policySha256`, `policy`"},
        FieldCase{"UnknownNodeMember", set_in_node("weight", 1),
                  "unknown field `weight`, expected one of `id`, `host`, `port`, `serverName`, `region`, `reality`"},
        FieldCase{"PortBeyondU16", set_in_node("port", 65536), "invalid value: integer `65536`, expected u16"},
        FieldCase{"RealityNull", set_in_node("reality", nullptr), ""},
        FieldCase{"CredentialNull", set("credential", nullptr), ""},
        FieldCase{"CredentialOnlyExpiry", set("credential", Json{{"expiresAt", "x"}}), ""},
        FieldCase{"CredentialWithoutExpiry", set("credential", Json{{"uuid", "u"}}), "missing field `expiresAt`"},
        FieldCase{"CredentialNullText", set("credential", Json{{"username", nullptr}, {"expiresAt", "x"}}),
                  "invalid type: null, expected a string"},
        FieldCase{"CredentialUnknownMember", set("credential", Json{{"token", "t"}, {"expiresAt", "x"}}),
                  "unknown field `token`, expected one of `uuid`, `username`, `password`, `expiresAt`"},
        FieldCase{"GrantTwoPieces", set("grant", "a.b"), "proxy grant is invalid"},
        FieldCase{"GrantFourPieces", set("grant", "a.b.c.d"), "proxy grant is invalid"},
        FieldCase{"GrantEmptyMiddle", set("grant", "a..c"), "EOF while parsing a value at line 1 column 0"},
        FieldCase{"GrantMiddleNotBase64", set("grant", "a.!.c"), "Invalid symbol 33, offset 0."},
        FieldCase{"ClaimsMissingExp", [](Json& v) { set_claims_text(v, R"({"did":"x","nid":"node-1"})"); },
                  "missing field `exp` at line 1 column 26"},
        FieldCase{"ClaimsDuplicateNid",
                  [](Json& v) { set_claims_text(v, R"({"nid":"node-1","nid":"node-1","did":"x","exp":1})"); },
                  "duplicate field `nid` at line 1 column 21"},
        FieldCase{"ClaimsExpText", [](Json& v) { set_claims_text(v, R"({"exp":"1"})"); },
                  "invalid type: string \"1\", expected u64 at line 1 column 10"},
        FieldCase{"ClaimsExtraAndNullOptionals",
                  [](Json& v) {
                    // Unknown claims such as jti are ignored, unlike unknown members of the
                    // bootstrap itself, and an optional claim may be null.
                    Json c = claims("node-1", now + 3600);
                    c["jti"] = "x";
                    c["dv"] = nullptr;
                    c["up_mbps"] = 50;
                    v["grant"] = kv::testing::grant_token(c);
                  },
                  ""},
        FieldCase{"NidOtherCase", [](Json& v) { v["grant"] = kv::testing::grant_token(claims("NODE-1", now + 3600)); },
                  grant_mismatch},
        FieldCase{"Did35Bytes",
                  [](Json& v) {
                    Json c = claims("node-1", now + 3600);
                    // Drops the first character, which leaves 35 bytes; the claims still parse, so
                    // the refusal comes from the comparison step.
                    c["did"] = device_id.substr(1);
                    v["grant"] = kv::testing::grant_token(c);
                  },
                  grant_mismatch},
        FieldCase{"Did37Bytes",
                  [](Json& v) {
                    Json c = claims("node-1", now + 3600);
                    c["did"] = device_id + "0";
                    v["grant"] = kv::testing::grant_token(c);
                  },
                  grant_mismatch},
        FieldCase{"ExpiresThisSecond", [](Json& v) { v["grant"] = kv::testing::grant_token(claims("node-1", now)); },
                  grant_mismatch},
        FieldCase{"ExpiresThisSecondUnenforced",
                  [](Json& v) { v["grant"] = kv::testing::grant_token(claims("node-1", now)); }, "", false},
        FieldCase{"ExpiredLongAgoUnenforced", [](Json& v) { v["grant"] = kv::testing::grant_token(claims("node-1", 0)); },
                  "", false},
        FieldCase{"ExpiresNextSecond", [](Json& v) { v["grant"] = kv::testing::grant_token(claims("node-1", now + 1)); },
                  ""},
        FieldCase{"MismatchStillCheckedUnenforced",
                  [](Json& v) { v["grant"] = kv::testing::grant_token(claims("node-2", 0)); }, grant_mismatch, false}),
    [](const auto& info) { return info.param.name; });

// Looks at the fields of the verified result, which the table does not do, including what an
// absent credential and an absent password turn into.
TEST(VerifyWithExpiryResult, CarriesTheBootstrapWithDefaults) {
  Json value = base_value();
  value["node"]["reality"] = Json{{"publicKey", "k"}, {"shortId", "01"}};
  auto b = verify(value);
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(b->managedOutboundTag, "company-proxy");
  EXPECT_EQ(b->managedOutboundTag, default_managed_outbound_tag());
  EXPECT_FALSE(b->credential);
  EXPECT_EQ(b->node.id, "node-1");
  EXPECT_EQ(b->node.port, 443);
  ASSERT_TRUE(b->node.reality);
  EXPECT_EQ((*b->node.reality)["shortId"], "01");
  EXPECT_EQ(b->policy, base_policy());
  // The digest covers the canonical text of the policy and not the bytes that were sent, so anyone
  // who produces a bootstrap must canonicalize before hashing.
  EXPECT_EQ(b->policySha256, kv::sha256_hex(kv::json::canonical_json(base_policy())));

  // The same value is changed and signed once more, now with a credential that holds only some of
  // its members.
  value["credential"] = Json{{"uuid", "u-1"}, {"expiresAt", "later"}};
  auto with_credential = verify(value);
  ASSERT_TRUE(with_credential) << with_credential.error().message;
  ASSERT_TRUE(with_credential->credential);
  EXPECT_EQ(with_credential->credential->uuid, "u-1");
  // A missing text member of the credential reads as an empty string, so a caller cannot tell it
  // from one that was sent empty.
  EXPECT_EQ(with_credential->credential->password, "");
}

// A record may also come as an array whose elements stand in the order of the field names listed
// in the unknown-field messages. Moving a field in the struct would therefore change what such an
// array means.
TEST(VerifyWithExpiryResult, AcceptsPositionalRecords) {
  Json v = base_value();
  Json node = Json::array(
      {v["node"]["id"], v["node"]["host"], v["node"]["port"], v["node"]["serverName"], v["node"]["region"], nullptr});
  // The fifth element is the managed tag. It differs from the usual "company-proxy", so the check
  // below proves that it was read from this position. The null after the grant is the absent
  // credential.
  Json positional = Json::array({v["schemaVersion"], v["issuedAt"], v["expiresAt"], v["engine"], "tag-x", v["grant"],
                                 nullptr, node, v["policySha256"], v["policy"]});
  auto b = verify(positional);
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(b->managedOutboundTag, "tag-x");
  EXPECT_EQ(b->policy, base_policy());
}

// The value is a good bootstrap but is signed under the deployment kind, so the kind alone can
// cause the refusal. Without this rule a signature made for one purpose would also count for
// another.
TEST(VerifyWithExpiryResult, ChecksTheEnvelopeFirst) {
  auto deployment = signer().envelope(kind_deployment, base_value());
  auto b = verifier().verify_with_expiry(deployment, GrantExpiry::enforce, now);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message, "signed envelope kind is invalid");

  // Here the envelope is right and the value is null: the error now comes from reading the struct,
  // which shows that the envelope checks were passed.
  auto null_value =
      verifier().verify_with_expiry(signer().envelope(kind_bootstrap, nullptr), GrantExpiry::enforce, now);
  ASSERT_FALSE(null_value);
  EXPECT_EQ(null_value.error().message, "invalid type: null, expected struct Bootstrap");
}

// The digest in the value was made for base_policy, while the text below holds the same policy
// with its members in another order and extra white space. Verification must still succeed.
TEST(VerifyWithExpiryResult, DigestIgnoresMemberOrderAndSpacing) {
  Json v = base_value();
  std::string policy_text =
      " {\n  \"route\" : { \"final\" : \"company-proxy\" } ,\n  \"outbounds\" : [ {\"tag\":"
      "\"company-proxy\", \"type\":\"hysteria2\"} ]\n} ";
  // The member is removed first, or the spliced text would make it a duplicate.
  v.erase("policy");
  std::string value_text = kv::json::dump_compact(v);
  // Inserts before the closing brace, the last character of the compact text: {"a":1} has 7
  // characters, so the insertion at index 6 gives {"a":1,"policy":...}. The leading comma relies
  // on at least one member being left.
  value_text.insert(value_text.size() - 1, ",\"policy\":" + policy_text);
  auto b = verifier().verify_with_expiry(
      signer().envelope_texts(signer().header_text(), payload_text(kind_bootstrap, value_text)), GrantExpiry::enforce,
      now);
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(b->policy, base_policy());
}

// ---------------------------------------------------------------------------------------------
// A policy of hard values: the digest must be the one a separate canonical writer computes.

const char* hard_policy = R"({
  "floats": [1e2, 2.5, 0.1, 1.5e-7, 1e16, 1E15, 0.00001, 0.0001, -0.0, -0, 5e-324, 1.7976931348623157e308,
             9007199254740993, 123.4560e-2, 0.30000000000000004, 1e-400],
  "integers": [0, 18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809,
               100000000000000000000000000000],
  "日本": {"é": 1, "\u00e9x": 2, "e\u0301": 3, "\uff61": 4, "\ud83d\ude00": 5, "Z": 6, "": 7},
  "escapes": "\"\\\/\b\f\n\r\t\u0001\u001f\u007f\u2028 é 😀",
  "dup": {"k": 1, "k": [2, {"k": 3, "k": 4}]},
  "dup": {"k": "last", "k": "wins"},
  "nest": [[[]], {}, [{}], true, false, null]
})";

// The reference writer runs under Debian's own interpreter when it is there (a version manager's
// shim in front of python3 can take seconds per start).
class ReferenceDigest : public ::testing::Test {
 protected:
  // SHA-256 hex of each text's canonical text, from one run of the reference writer.
  static std::vector<std::string> reference_digests(const std::vector<std::string>& json_texts) {
    // Stays in scope until after pclose, because the Python process reads its input files from
    // this directory.
    kv::testing::TempDir dir;
    std::string command = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    command += " " KV_SOURCE_DIR "/helper/tests/canonical_reference.py";
    // Files are named and passed by index, so the digests come back in the order of the texts,
    // provided the program prints one line per file in argument order.
    for (std::size_t k = 0; k < json_texts.size(); ++k) {
      std::string path = dir / (std::to_string(k) + ".json");
      // The temporary stream is destroyed at the end of this statement, which flushes and closes
      // the file before the program is started.
      std::ofstream(path, std::ios::binary) << json_texts[k];
      command += " " + path;
    }
    std::vector<std::string> digests;
    // If the program cannot be run or prints nothing, the result is empty; the callers check the
    // count first, so that shows as a failed test and not as a read out of range.
    if (FILE* p = popen(command.c_str(), "r")) {
      // Room for a line of 64 hex digits with its newline and terminator. At most 64 characters of
      // each line are kept, which cuts off the newline.
      char line[256];
      while (std::fgets(line, sizeof line, p)) digests.emplace_back(line, strnlen(line, 64));
      pclose(p);
    }
    return digests;
  }
};

// Covers numbers at the edges of the integer and double ranges, escapes, non-ASCII names and
// duplicate members. The verifier accepts the bootstrap only if its own canonical text hashes to
// the digest computed by the other program.
TEST_F(ReferenceDigest, HardPolicyVerifiesWithTheReferenceDigest) {
  const auto digests = reference_digests({hard_policy});
  ASSERT_EQ(digests.size(), 1u);
  const std::string& digest = digests[0];
  // Catches a shorter line, such as an error text, before it is used as a digest.
  ASSERT_EQ(digest.size(), 64u) << digest;

  Json v = base_value();
  v.erase("policy");
  v["policySha256"] = digest;
  std::string value_text = kv::json::dump_compact(v);
  // Spliced in as text, because parsing it into a Json value first would already have settled the
  // duplicates and the spelling of numbers.
  value_text.insert(value_text.size() - 1, std::string(",\"policy\":") + hard_policy);
  auto b = verifier().verify_with_expiry(
      signer().envelope_texts(signer().header_text(), payload_text(kind_bootstrap, value_text)), GrantExpiry::enforce,
      now);
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(kv::sha256_hex(kv::json::canonical_json(b->policy)), digest);
  // The last duplicate wins at both levels: the second "dup" object replaces the first, and within
  // it "wins" replaces "last".
  EXPECT_EQ(b->policy["dup"]["k"], "wins");
}

// Compares the two writers without an envelope around the value, one text at a time, so a failure
// names the text on which they disagree.
TEST_F(ReferenceDigest, AgreesOnSingleValues) {
  const std::vector<std::string> texts = {"0.1",
                                          "1e-5",
                                          "9.999999999999999e-6",
                                          "1e21",
                                          "-1.25e+300",
                                          "123456789.123456789",
                                          "4.35e15",
                                          "\"\\u0000\\u000b\\u001e\"",
                                          "{\"b\":1,\"a\":{\"d\":[],\"c\":null}}"};
  const auto digests = reference_digests(texts);
  ASSERT_EQ(digests.size(), texts.size());
  for (std::size_t k = 0; k < texts.size(); ++k) {
    auto value = kv::json::parse(texts[k]);
    ASSERT_TRUE(value) << texts[k];
    EXPECT_EQ(kv::sha256_hex(kv::json::canonical_json(*value)), digests[k]) << texts[k];
  }
}

// The fuzzer signs payload seeds with its own key; its bootstrap seed must pass every check, or the
// fuzzer never reaches the stages behind the signature.
TEST(FuzzSeeds, BootstrapPayloadSeedVerifiesOnceSigned) {
  std::ifstream in(KV_SOURCE_DIR "/helper/fuzz/corpus/envelope_verify/bootstrap_payload", std::ios::binary);
  std::string seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that cannot be opened gives an empty seed, and the checks below need a first byte and a
  // payload after it.
  ASSERT_GT(seed.size(), 1u);
  // The first byte is not part of the payload; only its being odd matters here. The character '1',
  // for example, has code 49 and would pass.
  ASSERT_EQ(seed[0] % 2, 1);
  // Only the text after that byte is signed. It must be a whole payload including its kind, since
  // payload_text is not called here as it is in the tests above.
  auto b = verifier().verify_with_expiry(signer().envelope_texts(signer().header_text(), seed.substr(1)),
                                         GrantExpiry::enforce, now);
  ASSERT_TRUE(b) << b.error().message;
  // The seed has to carry both optional parts, or the fuzzer would start without an example that
  // reaches their parsing.
  EXPECT_TRUE(b->credential);
  EXPECT_TRUE(b->node.reality);
}

// ---------------------------------------------------------------------------------------------
// grant_claims, valid_node_id.

TEST(GrantClaims, TakeThePieceAfterTheFirstDot) {
  // Holds one claim of each sort: an optional that is set, one that is null and an unknown one.
  // The claim dv is left out altogether.
  const std::string piece = b64(R"({"did":"d","exp":7,"nid":"n","max_conn":3,"down_mbps":null,"x":{}})");
  // The claims lie between the first dot and the next one or the end, and the pieces around them
  // may be empty or missing. This is looser than verification, which refuses a grant that does not
  // have exactly three pieces.
  for (const std::string& token :
       std::vector<std::string>{"h." + piece, "h." + piece + ".s", "h." + piece + ".s.t", "." + piece + "."}) {
    auto c = grant_claims(token);
    ASSERT_TRUE(c) << token << ": " << c.error().message;
    EXPECT_EQ(c->exp, 7u);
    EXPECT_EQ(c->nid, "n");
    EXPECT_EQ(c->max_conn, 3u);
    EXPECT_FALSE(c->down_mbps);
    EXPECT_FALSE(c->dv);
  }
  struct Case {
    std::string token;
    std::string error;
  };
  // Without any dot there are no claims to find. With a dot but nothing behind it, the empty text
  // reaches the JSON parser, which reports column 0. "e30" decodes to {}, so the missing did is
  // reported at column 2, the closing brace.
  for (const auto& c : std::vector<Case>{
           {"abc", "proxy grant claims are missing"},
           {"", "proxy grant claims are missing"},
           {"a.", "EOF while parsing a value at line 1 column 0"},
           {"a..c", "EOF while parsing a value at line 1 column 0"},
           {"a.e30", "missing field `did` at line 1 column 2"},
           {"a." + b64(R"({"did":"d","exp":-1,"nid":"n"})"),
            "invalid value: integer `-1`, expected u64 at line 1 column 19"},
           {"a." + b64(R"({"did":"d","exp":1,"nid":"n","up_mbps":4294967296})"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 49"},
       }) {
    auto claims = grant_claims(c.token);
    ASSERT_FALSE(claims) << c.token;
    EXPECT_EQ(claims.error().message, c.error) << c.token;
  }
}

// A valid id has 1 to 64 characters, each a lower-case letter, a digit or a hyphen, with no hyphen
// at either end. Hyphens in a row are allowed inside, as in "a--b".
TEST(NodeIds, FollowTheSyntax) {
  for (const std::string& id : std::vector<std::string>{"0", "a", "a--b", "node-1", "9z", std::string(64, 'a')})
    EXPECT_TRUE(valid_node_id(id)) << id;
  for (const std::string& id :
       std::vector<std::string>{"", "-", "-a", "a-", "Node1", "a_b", "a b", "a.b", "é", std::string(65, 'a')})
    EXPECT_FALSE(valid_node_id(id)) << id;
}

}  // namespace
}  // namespace kv::helper
