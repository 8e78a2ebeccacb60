// Runtime release documents: every refusal of `verify`, the asset check, file digests, the release
// key text and the built-in runtime version.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "kv/base64.hpp"
#include "kv/crypto.hpp"
#include "kv/json.hpp"
#include "kv/settings.hpp"
#include "runtime_update/runtime_update.hpp"
#include "signer.hpp"
#include "test_support.hpp"

namespace kv::helper::runtime_update {
namespace {

using kv::json::Json;
using kv::testing::TempDir;
using kv::testing::write_file;

// A fixed time that is passed to `verify`, so the expiry cases do not depend on the clock.
constexpr std::uint64_t now = 1'900'000'000;
// One text covers version, platform, interface, expiry and the number of files. A case that
// expects it must therefore spoil just one of them, or it would not show which rule refused.
const std::string expired = "runtime release is expired, incompatible or not newer";
const std::string mismatch = "runtime release file set mismatch";
// Covers both the size of an asset and the form of its digest.
const std::string bounds = "invalid runtime asset bounds";
const std::string bad_signature = "invalid runtime release signature";

// Created on first use and shared by the tests in this process, so documents signed in one helper
// verify with the key taken in another.
const testing::Signer& signer() {
  static const testing::Signer s = testing::Signer::generate();
  return s;
}

Json asset(std::string_view name, std::uint64_t size, std::string sha256) {
  return Json{{"name", std::string(name)}, {"size", size}, {"sha256", std::move(sha256)}};
}

// The valid starting point: version 7, expiry 100 seconds after `now`, helper first and core
// second. Cases change one value of it and address the files by that order, 0 for the helper and 1
// for the core.
Json good_manifest() {
  return Json{{"version", 7},
              {"platform", std::string(kv::settings::runtime_platform)},
              {"interfaceVersion", 2},
              {"expiresAt", now + 100},
              {"files", Json::array({asset(helper_asset, 10, std::string(64, 'a')),
                                     asset(core_asset, 20, std::string(64, 'b'))})}};
}

// Signs whatever it is given, after the change was made. The signature is therefore right even for
// a bad manifest, and the refusal comes from the rules and not from the signature.
std::string signed_text(const Json& manifest) {
  return kv::json::dump_compact(signer().release_envelope(kv::json::dump_compact(manifest)));
}

// Turns success into "ok", so accepted and refused documents can be compared as plain text in one
// table.
std::string outcome(const Result<Manifest>& result) { return result ? "ok" : result.error().message; }

struct Case {
  const char* name;
  std::function<void(Json&)> change;  // applied to the manifest
  // The version that must be exceeded; equality is not enough. Version 7 passes with a minimum of
  // 6 and is refused with 7.
  std::uint64_t minimum;
  // The time at which the document is judged.
  std::uint64_t at;
  std::string expected;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class VerifyManifest : public ::testing::TestWithParam<Case> {};

TEST_P(VerifyManifest, DecidesAsTheRulesSay) {
  Json manifest = good_manifest();
  GetParam().change(manifest);
  EXPECT_EQ(outcome(verify(signed_text(manifest), signer().public_key_raw(), GetParam().minimum, GetParam().at)),
            GetParam().expected);
}

auto unchanged = [](Json&) {};
// These return functions that run later, inside the test, so they capture by value; references to
// the arguments would be dangling by then.
auto set = [](const char* key, Json value) { return [=](Json& m) { m[key] = value; }; };
auto set_file = [](int k, const char* key, Json value) { return [=](Json& m) { m["files"][k][key] = value; }; };

// Most limits are tried on both sides. The expiry is `now` + 100, so judging at `now` + 99 passes
// and at `now` + 100 is refused. A size of 201326592 passes and one byte more does not. An
// upper-case digest passes here, since only its form is judged; the comparison with the file comes
// later and is exact.
INSTANTIATE_TEST_SUITE_P(
    Rules, VerifyManifest,
    ::testing::
        Values(
            Case{"Accepted", unchanged, 0, now, "ok"}, Case{"VersionEqualToMinimum", unchanged, 7, now, expired},
            Case{"VersionOneAboveMinimum", unchanged, 6, now, "ok"},
            Case{"VersionOneWithMinimumZero", set("version", 1), 0, now, "ok"},
            Case{"VersionZero", set("version", 0), 0, now, expired},
            Case{"ExpiresNow", unchanged, 0, now + 100, expired},
            Case{"ExpiresOneSecondLater", unchanged, 0, now + 99, "ok"},
            Case{"PlatformInOtherCase", set("platform", "LINUX-X86_64-MACOS-AARCH64"), 0, now, expired},
            Case{"PlatformOfAnotherMachine", set("platform", "other-platform"), 0, now, expired},
            Case{"PlatformWithTrailingSpace", set("platform", std::string(kv::settings::runtime_platform) + " "), 0,
                 now, expired},
            Case{"InterfaceOne", set("interfaceVersion", 1), 0, now, expired},
            Case{"InterfaceThree", set("interfaceVersion", 3), 0, now, expired},
            Case{"ThreeFiles", [](Json& m) { m["files"].push_back(asset("extra", 1, std::string(64, 'c'))); }, 0, now,
                 expired},
            Case{"OneFile", [](Json& m) { m["files"].erase(1); }, 0, now, expired},
            Case{"TwoCores", set_file(0, "name", core_asset), 0, now, mismatch},
            Case{"TwoHelpers", set_file(1, "name", helper_asset), 0, now, mismatch},
            Case{"NameDiffersInCase", set_file(1, "name", "Sing-Box"), 0, now, mismatch},
            Case{"SizeZero", set_file(0, "size", 0), 0, now, bounds},
            Case{"SizeOneAboveLimit", set_file(1, "size", 201326593), 0, now, bounds},
            Case{"SizeAtLimit", set_file(1, "size", 201326592), 0, now, "ok"},
            Case{"DigestOf63", set_file(0, "sha256", std::string(63, 'a')), 0, now, bounds},
            Case{"DigestOf65", set_file(1, "sha256", std::string(65, 'a')), 0, now, bounds},
            Case{"DigestNotHex", set_file(1, "sha256", std::string(63, 'a') + "g"), 0, now, bounds},
            Case{"DigestUpperCase", set_file(1, "sha256", std::string(64, 'F')), 0, now, "ok"},
            // The helper entry is judged before the core's.
            Case{
                "BothEntriesBad",
                [](Json& m) {
                  // Two faults that give different texts: size 0 in the helper and a wrong name in
                  // the core. Expecting the bounds text shows that the first entry is judged
                  // completely before the name of the second.
                  m["files"][0]["size"] = 0;
                  m["files"][1]["name"] = "other";
                },
                0, now, bounds}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Refusals that come from the document's form rather than its rules: reader and decoder texts
// pass through unchanged.
TEST(VerifyEnvelope, FormRefusals) {
  // Spaces after a JSON document do not change its meaning, and they are added before signing, so
  // the lengthened payload is still valid.
  std::string payload = kv::json::dump_compact(good_manifest());
  while (payload.size() % 3 == 0) payload.push_back(' ');  // so that its Base64 has padding
  const std::string payload64 = kv::base64::encode_standard(payload);
  const std::string signature64 = kv::base64::encode_standard(signer().sign(payload));
  // Takes both parts as ready text, so a test can pair a correct payload with a wrong signature or
  // the other way round.
  auto envelope = [](const std::string& p, const std::string& s) {
    return kv::json::dump_compact(Json{{"payload", p}, {"signature", s}});
  };
  // Compares only the beginning, because the reader may add a position after its message.
  auto starts = [](const Result<Manifest>& r, std::string_view prefix) {
    return !r && r.error().message.starts_with(prefix);
  };
  const std::string key = signer().public_key_raw();

  Json third = Json::parse(envelope(payload64, signature64));
  third["extra"] = 1;
  EXPECT_TRUE(starts(verify(third.dump(), key, 0, now), "unknown field `extra`"));
  EXPECT_TRUE(starts(verify(R"({"payload":")" + payload64 + R"("})", key, 0, now), "missing field `signature`"));
  EXPECT_TRUE(starts(verify("[", key, 0, now), "EOF while parsing"));

  // Base64: padding is required and canonical, and the payload is decoded before the signature.
  ASSERT_TRUE(payload64.ends_with("="));
  // The signature beside it is not valid Base64 either. Getting the payload's error shows which of
  // the two is decoded first.
  const std::string unpadded = payload64.substr(0, payload64.find('='));
  EXPECT_EQ(outcome(verify(envelope(unpadded, "!"), key, 0, now)),
            kv::base64::decode_standard(unpadded).error().message);
  // Here the payload is good, so decoding gets as far as the signature and reports that error.
  EXPECT_EQ(outcome(verify(envelope(payload64, "!!!!"), key, 0, now)),
            kv::base64::decode_standard("!!!!").error().message);
  // With "=" added this has a proper length and padding, so the URL alphabet is the only thing
  // left to refuse.
  const std::string url_safe = kv::base64::encode_url(std::string("\xfb\xff", 2));  // "-_8"
  EXPECT_EQ(outcome(verify(envelope(url_safe + "=", signature64), key, 0, now)),
            kv::base64::decode_standard(url_safe + "=").error().message);

  // The signature covers exactly the decoded payload bytes, with this key.
  EXPECT_EQ(outcome(verify(envelope(payload64, kv::base64::encode_standard(signer().sign(payload64))), key, 0, now)),
            bad_signature);
  // One byte short of the 64 that an Ed25519 signature has. Wrong lengths of signature or key give
  // the same text as a signature that does not match.
  EXPECT_EQ(outcome(verify(envelope(payload64, kv::base64::encode_standard(signer().sign(payload).substr(0, 63))), key,
                           0, now)),
            bad_signature);
  EXPECT_EQ(outcome(verify(envelope(payload64, signature64), key.substr(0, 31), 0, now)), bad_signature);
  EXPECT_EQ(outcome(verify(envelope(payload64, signature64), "", 0, now)), bad_signature);
  EXPECT_EQ(outcome(verify(envelope(payload64, signature64), testing::Signer::generate().public_key_raw(), 0, now)),
            bad_signature);
  // The control for the cases above: the same envelope with the right key is accepted, so their
  // refusals come from what each of them changed.
  EXPECT_EQ(outcome(verify(envelope(payload64, signature64), key, 0, now)), "ok");

  // The manifest is a strict record too, its assets included.
  Json extra = good_manifest();
  extra["note"] = "x";
  EXPECT_TRUE(starts(verify(signed_text(extra), key, 0, now), "unknown field `note`"));
  Json asset_extra = good_manifest();
  // The unknown field sits inside a file entry, which shows that strict reading reaches nested
  // records.
  asset_extra["files"][0]["mode"] = 493;
  EXPECT_TRUE(starts(verify(signed_text(asset_extra), key, 0, now), "unknown field `mode`"));
  Json negative = good_manifest();
  // Versions are unsigned, so a negative number is refused while reading and is not turned into a
  // huge version that would pass as newer.
  negative["version"] = -1;
  EXPECT_TRUE(starts(verify(signed_text(negative), key, 0, now), "invalid value: integer `-1`, expected u64"))
      << outcome(verify(signed_text(negative), key, 0, now));
  // The signature over this text is correct, so the refusal comes from reading the payload after
  // the signature was accepted.
  const std::string not_json = "not json";
  EXPECT_TRUE(starts(verify(kv::json::dump_compact(signer().release_envelope(not_json)), key, 0, now), "expected"))
      << outcome(verify(kv::json::dump_compact(signer().release_envelope(not_json)), key, 0, now));
}

TEST(VerifyEnvelope, SizeLimitComesBeforeParsing) {
  std::string text = signed_text(good_manifest());
  ASSERT_LT(text.size(), max_envelope_bytes);
  // Fills the document with spaces to exactly the limit, which is still accepted. The single space
  // added afterwards makes it too large.
  text.append(max_envelope_bytes - text.size(), ' ');
  EXPECT_EQ(outcome(verify(text, signer().public_key_raw(), 0, now)), "ok");
  text.push_back(' ');
  EXPECT_EQ(outcome(verify(text, signer().public_key_raw(), 0, now)), "runtime manifest too large");
  // Neither the text nor the empty key would pass a later step, so this message can only come from
  // a size check made before them.
  EXPECT_EQ(outcome(verify(std::string(max_envelope_bytes + 1, '{'), "", 0, now)), "runtime manifest too large");
}

TEST(VerifyEnvelope, ReturnsTheManifestInItsFilesOrder) {
  Json manifest = good_manifest();
  // The core now comes first. The order has no influence on acceptance and is kept in the result,
  // so callers must look at the name and not at the position.
  std::swap(manifest["files"][0], manifest["files"][1]);
  auto verified = verify(signed_text(manifest), signer().public_key_raw(), 0, now);
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_EQ(verified->version, 7u);
  EXPECT_EQ(verified->expiresAt, now + 100);
  ASSERT_EQ(verified->files.size(), 2u);
  EXPECT_EQ(verified->files[0], (Asset{"sing-box", 20, std::string(64, 'b')}));
  EXPECT_EQ(verified->files[1].name, helper_asset);
}

// ---------------------------------------------------------------------------------------------

class CheckedFiles : public ::testing::Test {
 protected:
  TempDir dir;
  std::vector<Asset> assets;
  void SetUp() override {
    // Writes each file and builds its record from the same content, so the untouched fixture
    // passes. The helper is entry 0 and the core entry 1.
    for (auto [name, content] : {std::pair{helper_asset, "helper program"}, std::pair{core_asset, "core"}}) {
      write_file(dir / std::string(name), content);
      assets.push_back(Asset{std::string(name), std::string_view(content).size(), kv::sha256_hex(content)});
    }
  }
  // Inside this fixture it hides the function of the same name above and checks the directory as
  // it is at the time of the call.
  std::string outcome() {
    auto r = checked_files(dir.path(), assets);
    return r ? "ok" : r.error().message;
  }
};

TEST_F(CheckedFiles, EachAssetMustBeTheSignedRegularFile) {
  const std::string checksum = "runtime asset checksum mismatch";
  EXPECT_EQ(outcome(), "ok");
  // The cases spoil this file and its entry in `assets`; the helper stays correct throughout.
  const std::string core = dir / "sing-box";
  const struct {
    const char* name;
    std::function<void()> change;
    std::string expected;
  } cases[] = {
      {"same size, other bytes", [&] { write_file(core, "CORE"); }, checksum},
      {"other size", [&] { write_file(core, "core!"); }, checksum},
      {"upper-case signed digest",
       [&] {
         // `verify` accepts upper-case digits in a signed digest, but here they are compared with
         // the lower-case digest of the file as text and do not match.
         assets[1].sha256 = kv::sha256_hex("core");
         for (char& c : assets[1].sha256) c = static_cast<char>(std::toupper(c));
       },
       checksum},
      {"symbolic link to a correct file",
       [&] {
         // The target has the right bytes, so only the link itself can be the reason for the
         // refusal.
         write_file(dir / "real", "core");
         std::filesystem::remove(core);
         std::filesystem::create_symlink(dir / "real", core);
       },
       checksum},
      {"directory",
       [&] {
         std::filesystem::remove(core);
         std::filesystem::create_directory(core);
       },
       checksum},
      {"missing", [&] { std::filesystem::remove(core); }, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case, whether it left a file, a link, a directory or nothing. For a link
    // it removes the link and not its target.
    std::filesystem::remove_all(core);
    write_file(core, "core");
    // Needed after the upper-case case, which changes the list and not the file.
    assets[1].sha256 = kv::sha256_hex("core");
    c.change();
    EXPECT_EQ(outcome(), c.expected);
  }
}

TEST_F(CheckedFiles, FirstFailureInListOrderIsReported) {
  // Both assets are now bad in different ways. The helper comes first in the list, so its missing
  // file is reported and not the core's checksum.
  std::filesystem::remove(dir / std::string(helper_asset));
  write_file(dir / "sing-box", "xxxx");
  EXPECT_EQ(outcome(), "No such file or directory (os error 2)");
}

TEST(Digest, StreamsTheWholeFileInLowerCase) {
  TempDir dir;
  write_file(dir / "empty", "");
  EXPECT_EQ(digest(dir / "empty").value_or(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string big;
  // Joins the numbers from 0 upwards until there are at least 200,000 bytes. The text does not
  // repeat in blocks, so a part skipped or read twice would change the digest.
  for (int k = 0; big.size() < 200'000; ++k) big += std::to_string(k);
  write_file(dir / "big", big);
  EXPECT_EQ(digest(dir / "big").value_or(""), kv::sha256_hex(big));
  // Unlike `checked_files`, which refuses a link, `digest` reads through it, so a caller that
  // cares has to check the file type itself.
  std::filesystem::create_symlink(dir / "big", dir / "link");
  EXPECT_EQ(digest(dir / "link").value_or(""), kv::sha256_hex(big)) << "links are followed";
  auto missing = digest(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

TEST(PublicKey, TextDecodesTwoDigitsAtATime) {
  // Eight digits and 56 more make 64, which is 32 bytes: four distinct ones and 28 times 0x77.
  const std::string hex = "00ff10ab" + std::string(56, '7');
  // The length is given because the first byte is zero, which would otherwise end the text at
  // once.
  const std::string bytes = std::string("\x00\xff\x10\xab", 4) + std::string(28, '\x77');
  // White space around the digits is dropped, including the UTF-8 forms of the no-break space, the
  // next-line character and the ideographic space. Inside the digits it is refused, as are an odd
  // count and a character that is no digit. The length is not judged: "0A0b" gives two bytes and a
  // lone newline gives none.
  const struct {
    std::string text;
    std::optional<std::string> expected;  // nullopt: refused
  } cases[] = {
      {hex + "\n", bytes},
      {"  \t" + hex + "\n\n", bytes},
      {"\xC2\xA0" + hex + "\xC2\x85\xE3\x80\x80", bytes},
      {"0A0b", std::string("\x0a\x0b", 2)},
      {"\n", std::string()},
      {"0g", std::nullopt},
      {"abc", std::nullopt},
      {"ab cd", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = decode_public_key(c.text);
    // Puts a refusal and an empty key into one comparable value, so the two cannot be mistaken for
    // each other.
    EXPECT_EQ(decoded ? std::optional(*decoded) : std::nullopt, c.expected);
  }
}

TEST(PublicKey, BuiltInKeyIsTheBuildsKey) {
  // The key is kept as text with a final newline, so `public_key` relies on the trimming tested
  // above.
  ASSERT_TRUE(kv::settings::release_public_key.ends_with("\n"));
  auto key = public_key();
  ASSERT_TRUE(key) << key.error().message;
  auto test_key = testing::Signer::release_key();
  if (!test_key) GTEST_SKIP() << "this build was given its release key";
  // 64 hexadecimal digits for a 32-byte key, and the newline.
  EXPECT_EQ(kv::settings::release_public_key.size(), 65u);
  EXPECT_EQ(*key, test_key->public_key_raw());
  Json manifest = good_manifest();
  // Signed with the private half held by the tests and verified with the built-in key, which shows
  // that the two belong together and not just that their texts agree.
  const std::string text = kv::json::dump_compact(test_key->release_envelope(kv::json::dump_compact(manifest)));
  EXPECT_EQ(outcome(verify(text, *key, 0, now)), "ok");
}

TEST(SeedVersion, ComesFromTheBuildInformation) {
  // This version applies while no installed record exists, so a release has to be above it to
  // count as newer on a fresh installation.
  EXPECT_EQ(seed_version(), 2026111601u);
  // The order is fixed, helper first and core second, and callers may index by it.
  EXPECT_EQ(names()[0], "cn.kestrelvane.proxy-helper");
  EXPECT_EQ(names()[1], "sing-box");
}

}  // namespace
}  // namespace kv::helper::runtime_update
