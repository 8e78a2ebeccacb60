// The enrolment's files and shared helpers, the platform identity hash and the Linux identity
// source, without any network.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "access_support.hpp"
#include "kv/crypto.hpp"
#include "kv/settings.hpp"
#include "platform/platform_identity.hpp"
#include "service/enrollment.hpp"

namespace {

using namespace kv::client;
using kv::testing::mode_of;
using kv::testing::put;
using kv::testing::slurp;
namespace fs = std::filesystem;

// Fixture for the tests that touch files. GoogleTest builds a new instance for each test, so the
// temporary directory and the paths beneath it are not shared between tests. SetUp creates the
// device directory up front because a private write fails in a missing directory instead of
// creating it.
class EnrolmentFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = kv::testing::paths_under(home_.path());
    fs::create_directories(paths_.device_dir);
  }
  fs::path dev(const std::string& name) const { return paths_.device_dir / name; }
  std::string text_of(const AppResult<void>& r) const { return r ? "ok" : r.error().display(); }

  kv::testing::TempDir home_;
  app_paths::AppPaths paths_;
};

// ---- private atomic write -----------------------------------------------------------------------
TEST_F(EnrolmentFiles, TemporaryNameReplacesTheExtension) {
  // Only the extension changes: device.conf becomes device.tmp, and a name without an extension
  // simply gains .tmp. The directory stays the same, since a rename can replace a file in one step
  // only within one file system.
  EXPECT_EQ(enrollment::temporary_path("/d/device.conf"), fs::path("/d/device.tmp"));
  EXPECT_EQ(enrollment::temporary_path("/d/device-identity-chain.crt"), fs::path("/d/device-identity-chain.tmp"));
  EXPECT_EQ(enrollment::temporary_path("/d/join-request-draft-id"), fs::path("/d/join-request-draft-id.tmp"));
}

TEST_F(EnrolmentFiles, PrivateWriteLeavesOnlyTheTargetWithMode0600) {
  ASSERT_TRUE(enrollment::write_private(dev("device.conf"), "A='b'\n"));
  EXPECT_EQ(slurp(dev("device.conf")), "A='b'\n");
  EXPECT_EQ(mode_of(dev("device.conf")), 0600u);
  // The temporary name has to be gone once the call succeeds, otherwise a second copy of the
  // private content would stay beside the target.
  EXPECT_FALSE(fs::exists(dev("device.tmp")));
}

TEST_F(EnrolmentFiles, PrivateWriteTightensAnExistingTemporaryFile) {
  // The old content is longer than the new one, so a write that did not truncate would leave a
  // tail after "new" and fail the content check below.
  put(dev("device.tmp"), "old and longer content");
  ::chmod(dev("device.tmp").c_str(), 0644);
  // Observe the temporary file's mode while it is being replaced: a hard link keeps the inode.
  ASSERT_EQ(::link(dev("device.tmp").c_str(), dev("witness").c_str()), 0);
  ASSERT_TRUE(enrollment::write_private(dev("device.conf"), "new"));
  // The witness shares the inode of the old temporary file. Its mode changes from 0644 to 0600
  // only if that very inode is tightened; checking the target alone would also pass if the file
  // had been deleted and created anew.
  EXPECT_EQ(mode_of(dev("witness")), 0600u);
  EXPECT_EQ(slurp(dev("device.conf")), "new");
  EXPECT_EQ(mode_of(dev("device.conf")), 0600u);
}

TEST_F(EnrolmentFiles, PrivateWriteIntoAMissingDirectoryFailsBeforeCreatingAnything) {
  // The parent directory is absent, so the write reports the system's ENOENT text behind the file
  // error prefix. The last check makes sure the directory was not created on the way.
  auto r = enrollment::write_private(home_.path() / "missing" / "device.conf", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "文件操作失败: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(home_.path() / "missing"));
}

// ---- join request file --------------------------------------------------------------------------
struct LoadCase {
  const char* name;
  std::optional<std::string> content;  // none: no file
  std::string expected;                // "none", "state", or the error's beginning
};

// Combines the file fixture with a parameter, so each row of the table runs in a directory of its
// own.
class Load : public EnrolmentFiles, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(Load, ReadsThePendingRequest) {
  // A row without content writes no file at all. That keeps "absent", which is a success holding
  // nothing, apart from "empty", which is a file that exists and fails to parse.
  if (GetParam().content) put(paths_.join_request, *GetParam().content);
  auto r = enrollment::load(paths_);
  // Folds the three outcomes into one string: the error text, "state" for a loaded request, or
  // "none" for a successful but empty result. Comparing only the beginning leaves the parser's own
  // wording after the prefix open where a row gives just the prefix.
  std::string got = !r ? r.error().display() : (*r ? "state" : "none");
  EXPECT_TRUE(got.starts_with(GetParam().expected)) << got;
  // Of the rows below only extra_key gets here, so the expected code is the one in that row. The
  // code "1" in token_twice is not reached because the duplicate field already fails the load.
  if (r && *r) {
    EXPECT_EQ((*r)->verification_code, "123456");
  }
}

// An unknown key such as "more" is ignored, while a missing or repeated known field is an error
// that names the field. An empty file counts as invalid data, not as a request that is absent.
INSTANTIATE_TEST_SUITE_P(
    Files, Load,
    ::testing::Values(LoadCase{"absent", std::nullopt, "none"}, LoadCase{"empty", "", "配置数据无效: "},
                      LoadCase{"not_json", "join", "配置数据无效: "},
                      LoadCase{"extra_key",
                               R"({"requestId":"r","token":"t","verificationCode":"123456","expiresAt":"x","more":1})",
                               "state"},
                      LoadCase{"missing_expiry", R"({"requestId":"r","token":"t","verificationCode":"123456"})",
                               "配置数据无效: missing field `expiresAt`"},
                      LoadCase{"token_twice",
                               R"({"requestId":"r","token":"t","token":"u","verificationCode":"1","expiresAt":"x"})",
                               "配置数据无效: duplicate field `token`"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EnrolmentFiles, JoinStateIsWrittenCompactInFieldOrder) {
  enrollment::JoinState s{"id", "tok", "654321", "2030-01-01T00:00:00Z"};
  // The text is compared as a whole, so reordering the members, adding one or adding white space
  // to the output breaks this test.
  EXPECT_EQ(kv::json::to_compact(s),
            R"({"requestId":"id","token":"tok","verificationCode":"654321","expiresAt":"2030-01-01T00:00:00Z"})");
}

// ---- device id ----------------------------------------------------------------------------------
struct DeviceIdCase {
  const char* name;
  std::string conf;
  std::string expected;
};

class DeviceId : public EnrolmentFiles, public ::testing::WithParamInterface<DeviceIdCase> {};

TEST_P(DeviceId, ComesFromTheFirstDeviceIdLine) {
  // The whole file is replaced for each row, so the line rules are tested on exactly the text
  // shown in the table.
  put(dev("device.conf"), GetParam().conf);
  auto r = enrollment::device_id_from_config(paths_);
  EXPECT_EQ(r ? *r : r.error().display(), GetParam().expected);
}

// The key must start the line, so an indented line counts as missing. One pair of single or double
// quotes is optional, CRLF endings are accepted and the result is lower case. A space after the
// closing quote makes the value invalid. The first DEVICE_ID line decides: 'bad' followed by a
// good line is still an error. The form without hyphens is accepted and returned without hyphens,
// so callers cannot rely on 36 characters.
INSTANTIATE_TEST_SUITE_P(
    Lines, DeviceId,
    ::testing::Values(
        DeviceIdCase{"single_quotes", "CONTROL_URL='x'\nDEVICE_ID='0a1b2c3d-0000-4000-8000-00000000000a'\n",
                     "0a1b2c3d-0000-4000-8000-00000000000a"},
        DeviceIdCase{"upper_case_double_quotes", "DEVICE_ID=\"0A1B2C3D-0000-4000-8000-00000000000A\"\r\n",
                     "0a1b2c3d-0000-4000-8000-00000000000a"},
        DeviceIdCase{"not_a_uuid", "DEVICE_ID='device-1'\n", "设备配置中的 DEVICE_ID 无效"},
        DeviceIdCase{"indented", "  DEVICE_ID='0a1b2c3d-0000-4000-8000-00000000000a'\n", "设备配置缺少 DEVICE_ID"},
        DeviceIdCase{"none", "CONTROL_URL='x'\n", "设备配置缺少 DEVICE_ID"},
        DeviceIdCase{"first_counts_even_invalid", "DEVICE_ID='bad'\nDEVICE_ID='0a1b2c3d-0000-4000-8000-00000000000a'\n",
                     "设备配置中的 DEVICE_ID 无效"},
        DeviceIdCase{"space_after_quote", "DEVICE_ID='0a1b2c3d-0000-4000-8000-00000000000a' \n",
                     "设备配置中的 DEVICE_ID 无效"},
        DeviceIdCase{"simple_form", "DEVICE_ID=0A1B2C3D00004000800000000000000A\n",
                     "0a1b2c3d00004000800000000000000a"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EnrolmentFiles, MissingDeviceConfIsAFileError) {
  auto r = enrollment::device_id_from_config(paths_);
  ASSERT_FALSE(r);
  // A file that cannot be read stays distinguishable by its kind from one that was read but has no
  // DEVICE_ID line.
  EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
}

// ---- certificate checks, chains, escapes --------------------------------------------------------
struct PemCase {
  const char* name;
  std::string text;
  bool ok;
};

class Pem : public ::testing::TestWithParam<PemCase> {};

TEST_P(Pem, MarkersAndLengthDecide) {
  // Only the markers and the length are examined. "MIIB" or a single letter between the markers
  // passes, so success says nothing about whether the content can be decoded as a certificate.
  auto r = enrollment::validate_certificate_pem(GetParam().text);
  EXPECT_EQ(static_cast<bool>(r), GetParam().ok);
  if (!r) {
    EXPECT_EQ(r.error().display(), "证书响应不是有效的 PEM 数据");
  }
}

const std::string begin_marker = "-----BEGIN CERTIFICATE-----";
const std::string end_marker = "-----END CERTIFICATE-----";

// White space is tolerated after the end marker, including the Unicode characters U+00A0 and
// U+0085, but nothing may precede the begin marker. That marker has 27 characters, so the 26-byte
// row is cut one short. The too_long row adds up to 27 + 1 + 32768 + 1 + 25 = 32822 bytes. The
// html row is longer than a marker, so it has to fail on its content, not on being short.
INSTANTIATE_TEST_SUITE_P(
    Texts, Pem,
    ::testing::Values(
        PemCase{"plain", begin_marker + "\nMIIB\n" + end_marker + "\n", true},
        PemCase{"trailing_blank", begin_marker + "\nMIIB\n" + end_marker + "\n\n  \n", true},
        PemCase{"two_certificates", begin_marker + "\nA\n" + end_marker + "\n" + begin_marker + "\nB\n" + end_marker,
                true},
        PemCase{"trailing_unicode_white_space", begin_marker + "\nMIIB\n" + end_marker + "\n\xC2\xA0\xC2\x85", true},
        PemCase{"leading_blank_line", "\n" + begin_marker + "\nMIIB\n" + end_marker, false},
        PemCase{"leading_no_break_space", "\xC2\xA0" + begin_marker + "\nMIIB\n" + end_marker, false},
        PemCase{"26_bytes", std::string(begin_marker.substr(0, 26)), false},
        PemCase{"last_dash_missing", begin_marker + "\nMIIB\n" + end_marker.substr(0, end_marker.size() - 1), false},
        PemCase{"too_long", begin_marker + "\n" + std::string(32'768, 'A') + "\n" + end_marker, false},
        PemCase{"html", "<html>not a certificate</html> and some more text", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JoinPem, TrimsEachPartAndEndsEachWithOneLineFeed) {
  // Spaces, tabs and line feeds go from both ends of each part, then one line feed follows it.
  // Without the trimming, blank lines would end up between the certificates of a chain.
  EXPECT_EQ(enrollment::join_pem("  A\n\n", "\tB", "C\n\n\n"), "A\nB\nC\n");
  EXPECT_EQ(enrollment::join_pem("A", "B\n"), "A\nB\n");
  // The same trimming covers Unicode white space: U+00A0, U+0085, U+3000 and U+2028. The literals
  // are split because a hex escape takes in all hex digits that follow, so an A or C directly
  // after \xA0 or \xA8 would become part of the escape.
  EXPECT_EQ(enrollment::join_pem("\xC2\xA0"
                                 "A\xC2\x85",
                                 "B\xE3\x80\x80\n",
                                 "\xE2\x80\xA8"
                                 "C\xC2\xA0"),
            "A\nB\nC\n");
}

TEST(CurlEscape, DoublesBackslashesThenEscapesQuotes) {
  // The order matters. Doubling backslashes first turns a"b\c into a"b\\c and then into a\"b\\c.
  // The other way round, the backslash put before the quote would itself be doubled, and the quote
  // would end the string early.
  EXPECT_EQ(enrollment::curl_escape(R"(a"b\c)"), R"(a\"b\\c)");
  EXPECT_EQ(enrollment::curl_escape("plain"), "plain");
}

TEST(DeviceConf, FiveQuotedLinesInOrder) {
  // The identity format has no parameter and is written as 'pem', while the other four values come
  // from the arguments in the order of the lines.
  EXPECT_EQ(enrollment::device_conf("https://a", "https://m", "id-1", "macos-device-id-low"),
            "CONTROL_URL='https://a'\nCONTROL_MTLS_URL='https://m'\nDEVICE_ID='id-1'\nIDENTITY_FORMAT='pem'\n"
            "BINDING_ASSURANCE='macos-device-id-low'\n");
}

// ---- cleanup ------------------------------------------------------------------------------------
const char* const unfinished_files[] = {"device-key.pem",      "browser-key.pem",         "device-request.csr",
                                        "browser-request.csr", "enrollment-request.json", "enrollment-response.json",
                                        "device-identity.crt", "browser-identity.crt",    "device-issuing-ca.crt",
                                        "device-root-ca.crt",  "device.conf.pending"};

TEST_F(EnrolmentFiles, CleanupRemovesTheUnfinishedEnrolment) {
  for (const char* name : unfinished_files) put(dev(name), "x");
  // A nested file makes sure the token directory is removed with its contents; a plain remove
  // fails on a directory that is not empty.
  put(dev("tpm2-pkcs11/nested/file"), "x");
  put(dev("identity-renewal.csr"), "kept: not the enrolment's");
  put(paths_.join_request_draft_id, "{}");
  put(paths_.join_request, "{}");
  ASSERT_TRUE(enrollment::cleanup_unfinished(paths_));
  for (const char* name : unfinished_files) EXPECT_FALSE(fs::exists(dev(name))) << name;
  EXPECT_FALSE(fs::exists(dev("tpm2-pkcs11")));
  EXPECT_FALSE(fs::exists(paths_.join_request_draft_id));
  // The draft id goes but the join request stays, so a pending request outlives the cleanup of an
  // attempt. Files outside the list above, like the renewal request, are not touched either.
  EXPECT_TRUE(fs::exists(paths_.join_request));
  EXPECT_TRUE(fs::exists(dev("identity-renewal.csr")));
}

TEST_F(EnrolmentFiles, CleanupLeavesEverythingOnceDeviceConfExists) {
  for (const char* name : unfinished_files) put(dev(name), "x");
  put(dev("device.conf"), "DEVICE_ID='x'\n");  // no chain: not enrolled, still kept
  put(paths_.join_request_draft_id, "{}");
  ASSERT_TRUE(enrollment::cleanup_unfinished(paths_));
  for (const char* name : unfinished_files) EXPECT_TRUE(fs::exists(dev(name))) << name;
  EXPECT_TRUE(fs::exists(paths_.join_request_draft_id));
}

TEST_F(EnrolmentFiles, CleanupOfAnEnrolledDeviceRemovesNothingNotEvenTheDraft) {
  for (const char* name : {"device-identity-chain.crt", "device-key.pem", "device.conf"}) put(dev(name), "x");
  put(paths_.join_request_draft_id, "{}");
  // Success is also the answer when there is nothing to do, so a caller cannot tell from the
  // result whether files were removed.
  ASSERT_TRUE(enrollment::cleanup_unfinished(paths_));
  EXPECT_TRUE(fs::exists(dev("device-key.pem")));
  EXPECT_TRUE(fs::exists(paths_.join_request_draft_id));
}

// ---- identities ---------------------------------------------------------------------------------
TEST(Identity, RequestIdsAreRandomVersion4UuidsAndTokensAre43HexDigits) {
  std::set<std::string> seen;
  for (int k = 0; k < 50; ++k) {
    auto id = enrollment::new_request_id();
    auto token = enrollment::new_token();
    ASSERT_TRUE(id && token);
    ASSERT_EQ(id->size(), 36u);
    // In the hyphenated form, index 14 holds the version digit and index 19 the variant, whose two
    // top bits are 10. That leaves 8, 9, a or b for the variant digit.
    EXPECT_EQ((*id)[14], '4');
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos);
    EXPECT_TRUE(enrollment::is_uuid(*id));
    EXPECT_EQ(token->size(), 43u);
    EXPECT_TRUE(enrollment::is_token(*token));
    // Generated tokens keep to lower-case hex, which is narrower than what is_token accepts: the
    // next test passes one that ends in an underscore.
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(*id);
    seen.insert(*token);
  }
  // Fifty ids and fifty tokens share one set, so a single repetition would bring the size below
  // 100.
  EXPECT_EQ(seen.size(), 100u);
}

// Accepted are the hyphenated form in either case, 32 plain hex digits, the form in braces and the
// urn:uuid: form. The rejected ones are empty, one digit short, separated by an underscore, or
// contain a letter beyond f.
TEST(Identity, UuidAndTokenForms) {
  for (const char* ok : {"0a1b2c3d-0000-4000-8000-00000000000a", "0A1B2C3D-0000-4000-8000-00000000000A",
                         "0a1b2c3d000040008000000000000000", "{0a1b2c3d-0000-4000-8000-00000000000a}",
                         "urn:uuid:0a1b2c3d-0000-4000-8000-00000000000a"})
    EXPECT_TRUE(enrollment::is_uuid(ok)) << ok;
  for (const char* bad : {"", "0a1b2c3d-0000-4000-8000-00000000000", "0a1b2c3d_0000-4000-8000-00000000000a",
                          "0a1b2c3d-0000-4000-8000-00000000000g"})
    EXPECT_FALSE(enrollment::is_uuid(bad)) << bad;
  // The length must be exactly 43: 42 letters plus an underscore pass and 42 alone do not. An
  // equals sign is refused even when the length is right.
  EXPECT_TRUE(enrollment::is_token(std::string(42, 'a') + "_"));
  EXPECT_FALSE(enrollment::is_token(std::string(42, 'a')));
  EXPECT_FALSE(enrollment::is_token(std::string(42, 'a') + "="));
}

// ---- platform identity hash ---------------------------------------------------------------------
const std::string mac_uuid = "9A1B2C3D-4E5F-4061-8A2B-3C4D5E6F7081";

// A registry text and whether a UUID can be taken from it; the rows with ok set all carry the same
// UUID and so share one expected hash.
struct HashCase {
  const char* name;
  std::string registry;
  bool ok;
};

class Hash : public ::testing::TestWithParam<HashCase> {};

TEST_P(Hash, ReadsTheFirstQualifyingUuidLine) {
  auto r = enrollment::identifier_hash_from_registry(GetParam().registry, "kestrel-platform-id1:");
  if (!GetParam().ok) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "无法读取 macOS 设备标识");
    return;
  }
  ASSERT_TRUE(r) << r.error().display();
  // The hash covers the label directly followed by the UUID, with no separator or line feed
  // between or after them. Changing either part gives the same device a different hash.
  EXPECT_EQ(*r, kv::sha256_hex("kestrel-platform-id1:" + mac_uuid));
}

// A line that has the quoted key but no value does not end the search, and neither does an
// unquoted key; the next line is still read. Dropping the first character leaves 35 and fails.
// Appending G brings the length back to 36 but fails because G is not a hex digit.
INSTANTIATE_TEST_SUITE_P(
    Registry, Hash,
    ::testing::Values(
        HashCase{"standard_line", kv::client::platform::registry_text(mac_uuid), true},
        HashCase{"short_line_passed_over", "  \"IOPlatformUUID\"\n  \"IOPlatformUUID\" = \"" + mac_uuid + "\"\n", true},
        HashCase{"unquoted_key_ignored", "IOPlatformUUID = \"X\"\n  \"IOPlatformUUID\" = \"" + mac_uuid + "\"\n", true},
        HashCase{"35_characters", "  \"IOPlatformUUID\" = \"" + mac_uuid.substr(1) + "\"\n", false},
        HashCase{"foreign_character", "  \"IOPlatformUUID\" = \"" + mac_uuid.substr(1) + "G\"\n", false},
        HashCase{"no_line", "  \"IOPlatformSerialNumber\" = \"C02XYZ\"\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Hash, CaseOfTheUuidIsKept) {
  std::string lower_uuid = "9a1b2c3d-4e5f-4061-8a2b-3c4d5e6f7081";
  auto upper = enrollment::identifier_hash_from_registry(platform::registry_text(mac_uuid), "l:");
  auto lower = enrollment::identifier_hash_from_registry(platform::registry_text(lower_uuid), "l:");
  ASSERT_TRUE(upper && lower);
  // The UUID is hashed as it is written, not folded to one case as the device id is. An identity
  // source therefore has to settle on one spelling, or the same device would yield two hashes.
  EXPECT_NE(*upper, *lower);
  EXPECT_EQ(upper->size(), 64u);
}

// The counts add up to the whole label: 17 letters, 2 hyphens, 1 digit and 1 colon make 21, which
// leaves no room for another kind of character. The closing colon sets the label off from the UUID
// that follows it in the hash.
TEST(Hash, BuiltInLabelHasTheFixedForm) {
  std::string_view label = kv::settings::identity_label;
  EXPECT_EQ(label.size(), 21u);
  EXPECT_TRUE(label.ends_with(':'));
  EXPECT_EQ(std::ranges::count(label, '-'), 2);
  EXPECT_EQ(std::ranges::count_if(label, [](char c) { return c >= '0' && c <= '9'; }), 1);
  EXPECT_EQ(std::ranges::count_if(label, [](char c) { return c >= 'a' && c <= 'z'; }), 17);
}

TEST(CreateBody, KeysAppearInNameOrderAndThePlatformIsTheBuildsOsName) {
  // The browser's request comes first and the device's second. Both are passed as plain text, so
  // swapping them would compile; the distinct values "B" and "D" expose it here.
  std::string body = enrollment::create_body("B", "D", "id", "host", "tok", "hash");
  EXPECT_EQ(body, R"({"browserCsrPem":"B","csrPem":"D","deviceId":"id","displayName":"host","enrollmentToken":"tok",)"
                  R"("platform":")" +
                      std::string(kv::settings::os_name) +
                      R"(","platformProof":{"browserExportable":true,"deviceIdentifierHash":"hash",)"
                      R"("exportable":true,"provider":"IOPlatformUUID-SHA256","type":"macos-device-id-sha256"}})");
}

// ---- the Linux identity source ------------------------------------------------------------------
TEST_F(EnrolmentFiles, LinuxIdentityPrefersAReadableProductUuid) {
  put(home_.path() / "product_uuid", "9a1b2c3d-4e5f-4061-8a2b-3c4d5e6f7081\n");
  put(home_.path() / "machine-id", "0123456789abcdef0123456789abcdef\n");
  auto source = platform::linux_platform_identity(
      {(home_.path() / "product_uuid").string(), (home_.path() / "machine-id").string()});
  auto text = source->expert_device_properties();
  ASSERT_TRUE(text);
  // The file holds lower case and a line feed, while the expected text holds the upper-case UUID.
  // The source normalises both, which matters because the hash depends on the case.
  EXPECT_EQ(*text, platform::registry_text(mac_uuid));
}

TEST_F(EnrolmentFiles, LinuxIdentityFallsBackToTheMachineIdShapedAsAUuid) {
  // The all-zero UUID is a readable file but not a usable identity, so it must lead to the same
  // fallback as a missing file.
  put(home_.path() / "placeholder_uuid", "00000000-0000-0000-0000-000000000000\n");
  put(home_.path() / "machine-id", "0123456789abcdef0123456789abcdef\n");
  for (const char* product : {"missing", "placeholder_uuid"}) {
    auto source =
        platform::linux_platform_identity({(home_.path() / product).string(), (home_.path() / "machine-id").string()});
    auto text = source->expert_device_properties();
    ASSERT_TRUE(text);
    // The 32 digits are put in upper case and cut into groups of 8, 4, 4, 4 and 12, which gives
    // them the shape the hash function looks for. The call below confirms that it accepts the
    // result.
    EXPECT_EQ(*text, platform::registry_text("01234567-89AB-CDEF-0123-456789ABCDEF"));
    auto hash = enrollment::identifier_hash_from_registry(*text);
    EXPECT_TRUE(hash);
  }
}

TEST_F(EnrolmentFiles, LinuxIdentityWithoutAnySourceFails) {
  // The content is too short to be cut into a UUID, so it is refused, not padded. With the product
  // file missing as well, no source is left.
  put(home_.path() / "machine-id", "short\n");
  auto source =
      platform::linux_platform_identity({(home_.path() / "missing").string(), (home_.path() / "machine-id").string()});
  auto text = source->expert_device_properties();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "无法读取 macOS 设备标识");
}

}  // namespace
