/*
 * Checks the command-line tool in process: the tests call run() with an argument list and compare
 * exit status, standard output and standard error. The ToolTest fixture joins an in-memory key
 * store, a scripted presence prompt and a temporary directory into one Tool, so a test can break a
 * single step and look at what is left in the store or on disk. Some tests run commands in
 * sequence, because csr makes the key that install later needs and admin-public-key makes the
 * sealed key that admin-sign opens. Status 2 means misuse, 1 a failed step, 0 success.
 */
#include "cli.hpp"

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/ecdsa.h>

#include "admin_key.hpp"
#include "der.hpp"
#include "device_keys.hpp"
#include "kv/base64.hpp"
#include "support.hpp"
#include "test_pki.hpp"

namespace kv::enclave {
namespace {

using testing::MemoryKeyStore;
using testing::ScriptedPresence;
using testing::TempDir;

const std::string upper_id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
const std::string lower_id = "0f8fad5b-d9cb-469f-a165-70867728950e";

class ToolTest : public ::testing::Test {
 protected:
  Outcome run_tool(std::vector<std::string> args) {
    args.insert(args.begin(), "/opt/kestrelvane-secure-enclave");
    return run(args, tool);
  }
  std::string admin_file() const { return tool.admin_key_dir + "/" + lower_id + ".secure-enclave"; }
  std::string key_info(std::string_view purpose) const {
    return "device_id=" + lower_id + "\npurpose=" + std::string(purpose) +
           "\ntoken=SecureEnclave\nkey_type=EC-P256\nportable=false\n";
  }
  void expect_error(const Outcome& outcome, std::string_view message) {
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "Error: " + std::string(message) + "\n");
  }
  // A certificate from a test CA for the public key of the key stored under the tag.
  std::string certificate_for(const std::string& tag) {
    // Both the result and the optional inside it are dereferenced unchecked, so a csr command for
    // this tag must have succeeded first.
    auto key = store.find_key(tag);
    const std::string spki = pem(ec_public_key_info(*(*key)->public_point()), "PUBLIC KEY");
    return certificate_for_public_key(spki);
  }
  std::string certificate_for_public_key(const std::string& spki) {
    auto certificate = pki->issue_for_public_key(spki, {.common_name = lower_id});
    EXPECT_TRUE(certificate) << certificate.error().message;
    return *certificate;
  }

  // Declaration order matters: the store takes the presence script, and the tool takes the store
  // and a path below home, so home, presence and store must be built before their users. Tests
  // change presence and store after the tool is made and see the effect through it.
  TempDir home;
  ScriptedPresence presence;
  MemoryKeyStore store{presence};
  Tool tool{store, (home / "device/admin-keys").string()};
  Result<kv::testing::TestPki> pki = kv::testing::TestPki::create();
};

TEST(UsageTextTest, IsSixLinesOf375BytesWithoutAFinalLineFeed) {
  EXPECT_EQ(usage_text.size(), 375u);
  EXPECT_FALSE(usage_text.ends_with('\n'));
  EXPECT_EQ(std::count(usage_text.begin(), usage_text.end(), '\n'), 5);
}

class MisuseTest : public ToolTest, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(MisuseTest, WritesTheUsageTextAndExits2) {
  const Outcome outcome = run_tool(GetParam());
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, usage_text);
}

// Covers no arguments, a command in the wrong case, an unknown command, and known commands with
// one argument too few or too many. A bad id in a list of the wrong length still gives status 2
// rather than the status 1 of a failed id check.
INSTANTIATE_TEST_SUITE_P(
    ArgumentLists, MisuseTest,
    ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"CSR", upper_id, "machine", "x.csr"},
                      std::vector<std::string>{"sign", upper_id},
                      std::vector<std::string>{"admin-sign", "123"},  // count decides before the id
                      std::vector<std::string>{"info", upper_id, "machine", "extra"},
                      std::vector<std::string>{"csr", upper_id, "machine"},
                      std::vector<std::string>{"install", upper_id, "machine", "device"},
                      std::vector<std::string>{"admin-public-key"}));

TEST(RunWithoutArgumentsTest, EvenTheProgramPathIsOptional) {
  TempDir home;
  ScriptedPresence presence;
  MemoryKeyStore store(presence);
  EXPECT_EQ(run({}, Tool{store, home.path().string()}).status, 2);
}

struct IdCase {
  std::string text;
  std::optional<std::string> lowered;
};
void PrintTo(const IdCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class DeviceIdTest : public ::testing::TestWithParam<IdCase> {};

TEST_P(DeviceIdTest, AcceptsOnlyTheCanonical36CharacterForm) {
  auto result = validate_device_id(GetParam().text);
  if (GetParam().lowered) {
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, *GetParam().lowered);
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "invalid device id");
  }
}

// Accepted ids come back in lower case. The id with a trailing hyphen still has 36 characters and
// four hyphens, so it shows that positions are checked and not just the length; the next two hold
// a g, which is no hex digit, and 35 characters.
INSTANTIATE_TEST_SUITE_P(
    Ids, DeviceIdTest,
    ::testing::Values(IdCase{upper_id, lower_id}, IdCase{lower_id, lower_id},
                      IdCase{"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
                      IdCase{"123", std::nullopt}, IdCase{"{" + upper_id + "}", std::nullopt},
                      IdCase{"0f8fad5bd9cb-469f-a165-70867728950e-", std::nullopt},
                      IdCase{"0f8fad5g-d9cb-469f-a165-70867728950e", std::nullopt},
                      IdCase{"0f8fad5b-d9cb-469f-a165-70867728950", std::nullopt}, IdCase{"", std::nullopt}));

TEST(PurposeTest, ComparesExactly) {
  for (const char* purpose : {"machine", "browser", "admin"}) EXPECT_EQ(validate_purpose(purpose).value(), purpose);
  for (const char* purpose : {"Machine", "device", "", "admin "}) {
    EXPECT_EQ(validate_purpose(purpose).error().message, "purpose must be machine, browser or admin");
  }
}

TEST_F(ToolTest, ChecksTheDeviceIdBeforeThePurpose) {
  expect_error(run_tool({"info", "123", "Machine"}), "invalid device id");
  expect_error(run_tool({"info", upper_id, "Machine"}), "purpose must be machine, browser or admin");
}

TEST_F(ToolTest, CsrPrintsKeyInfoAndReusesTheKey) {
  const std::string out = home / "out.csr";
  // The second round finds the key of the first by its tag, so created stays at 1 and the request
  // is written over the earlier file.
  for (int round = 0; round < 2; ++round) {
    const Outcome outcome = run_tool({"csr", upper_id, "machine", out});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, key_info("machine"));
  }
  EXPECT_EQ(store.created, 1);
  EXPECT_TRUE(store.keys.contains("cn.kestrelvane.access." + lower_id + ".machine"));
  EXPECT_TRUE(testing::read_file(out).starts_with("-----BEGIN CERTIFICATE REQUEST-----\n"));
}

TEST_F(ToolTest, CsrIntoAMissingDirectoryFailsAfterMakingTheKey) {
  // The key is made before the request is written, so the failure leaves a stored key behind; a
  // later csr for the same purpose finds it by tag instead of making another.
  const Outcome outcome = run_tool({"csr", upper_id, "browser", home / "missing/out.csr"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_NE(outcome.err.find("No such file or directory"), std::string::npos) << outcome.err;
  EXPECT_EQ(store.created, 1);
}

TEST_F(ToolTest, ARequestPathThatCannotBeMadeAbsoluteSaysWhyInTheSystemsWords) {
  // A relative path needs the working directory, which no longer has a name once deleted.
  const std::filesystem::path kept = std::filesystem::current_path();
  const std::filesystem::path gone = home / "gone";
  std::filesystem::create_directory(gone);
  std::filesystem::current_path(gone);
  std::filesystem::remove(gone);
  const Outcome outcome = run_tool({"csr", upper_id, "machine", "out.csr"});
  // The working directory belongs to the whole process, so it is put back before anything is
  // checked; otherwise later tests would run in a directory that has been removed.
  std::filesystem::current_path(kept);
  expect_error(outcome, "out.csr: No such file or directory (os error 2)");
}

TEST_F(ToolTest, CsrForAdminSignsWithPresenceAndThenNeedsTheSealedKey) {
  const std::string out = home / "admin.csr";
  // The request is signed, after one presence prompt, and written before the key info step fails,
  // so the file exists although the command exits with 1. The key that signs is thus not the
  // sealed one, which admin-public-key makes just below.
  expect_error(run_tool({"csr", upper_id, "admin", out}), "administrator Secure Enclave key does not exist");
  EXPECT_TRUE(std::filesystem::exists(out));
  EXPECT_EQ(presence.reasons.size(), 1u);

  ASSERT_EQ(run_tool({"admin-public-key", upper_id}).status, 0);
  const Outcome outcome = run_tool({"csr", upper_id, "admin", out});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, key_info("admin"));
}

TEST_F(ToolTest, InfoReportsMissingForeignAndUnreachableKeys) {
  expect_error(run_tool({"info", upper_id, "machine"}), "Secure Enclave key does not exist");
  expect_error(run_tool({"info", upper_id, "admin"}), "administrator Secure Enclave key does not exist");
  store.put_key("cn.kestrelvane.access." + lower_id + ".browser", "");
  expect_error(run_tool({"info", upper_id, "browser"}), "key is not backed by the Secure Enclave");
  store.find_error = "store offline";
  expect_error(run_tool({"info", upper_id, "browser"}), "unable to find Secure Enclave key: store offline");
}

TEST_F(ToolTest, InstallChecksTheRoleBeforeReadingAnything) {
  expect_error(run_tool({"install", upper_id, "machine", "Device", home / "none.pem"}),
               "role must be device, browser or git");
  expect_error(run_tool({"install", upper_id, "machine", "device", home / "none.pem"}),
               "Secure Enclave key does not exist");
}

TEST_F(ToolTest, InstallStoresTheCertificateUnderTheRoleLabel) {
  ASSERT_EQ(run_tool({"csr", upper_id, "machine", home / "m.csr"}).status, 0);
  const std::string certificate = certificate_for("cn.kestrelvane.access." + lower_id + ".machine");
  testing::write_file(home / "m.pem", certificate);
  // Two rounds per role show that installing again replaces the certificate under its label. Role
  // and id make the label, so device and git keep one certificate each and the count ends at 2.
  for (const auto& [role, label] : {std::pair{"device", "Kestrelvane Device "}, std::pair{"git", "Kestrelvane Git "}}) {
    for (int round = 0; round < 2; ++round) {
      const Outcome outcome = run_tool({"install", upper_id, "machine", role, home / "m.pem"});
      EXPECT_EQ(outcome.status, 0) << outcome.err;
      EXPECT_EQ(outcome.out, label + lower_id + "\n");
    }
  }
  EXPECT_EQ(store.certificates.size(), 2u);
  EXPECT_EQ(store.certificates.at("Kestrelvane Device " + lower_id), *kv::testing::pem_to_der(certificate));
}

TEST_F(ToolTest, BrowserCertificateReplacesMachineCertificateOfTheSameRole) {
  for (const char* purpose : {"machine", "browser"}) {
    ASSERT_EQ(run_tool({"csr", upper_id, purpose, home / "r.csr"}).status, 0);
    // The label holds the role and id but not the purpose, so the browser key's certificate takes
    // the place of the machine key's. c.pem is overwritten in each round and at the end holds the
    // certificate expected to remain.
    testing::write_file(home / "c.pem", certificate_for("cn.kestrelvane.access." + lower_id + "." + purpose));
    ASSERT_EQ(run_tool({"install", upper_id, purpose, "browser", home / "c.pem"}).status, 0);
  }
  ASSERT_EQ(store.certificates.size(), 1u);
  EXPECT_EQ(store.certificates.begin()->second, *kv::testing::pem_to_der(testing::read_file(home / "c.pem")));
}

TEST_F(ToolTest, InstallRefusesACertificateForAnotherKeyAndKeepsTheOldOne) {
  ASSERT_EQ(run_tool({"csr", upper_id, "machine", home / "m.csr"}).status, 0);
  testing::write_file(home / "m.pem", certificate_for("cn.kestrelvane.access." + lower_id + ".machine"));
  ASSERT_EQ(run_tool({"install", upper_id, "machine", "device", home / "m.pem"}).status, 0);
  // A copy, taken for comparison: the key match must be tested before the old certificate is
  // deleted, or a refused install would leave the device with none.
  const auto before = store.certificates;

  auto other = pki->issue_with_new_key({.common_name = lower_id});
  testing::write_file(home / "other.pem", other->certificate_pem);
  expect_error(run_tool({"install", upper_id, "machine", "device", home / "other.pem"}),
               "certificate does not match the Secure Enclave key");
  EXPECT_EQ(store.certificates, before);
}

TEST_F(ToolTest, InstallReportsEachKeychainStep) {
  ASSERT_EQ(run_tool({"csr", upper_id, "machine", home / "m.csr"}).status, 0);
  testing::write_file(home / "m.pem", certificate_for("cn.kestrelvane.access." + lower_id + ".machine"));
  const std::vector<std::string> install{"install", upper_id, "machine", "device", home / "m.pem"};

  // Faults are set one at a time in the order the steps run: delete the old certificate, add the
  // new one, look for the identity. The delete step runs and can fail even though no certificate
  // has been stored yet.
  store.delete_error = "locked";
  expect_error(run_tool(install), "unable to replace old certificate: locked");
  store.delete_error.reset();
  store.add_error = "full";
  expect_error(run_tool(install), "unable to install certificate: full");
  store.add_error.reset();
  store.identity_exists = false;
  expect_error(run_tool(install), "certificate was installed but no matching Secure Enclave identity exists");
  EXPECT_EQ(store.certificates.size(), 1u);  // the certificate stays
}

TEST_F(ToolTest, CertificateFileForms) {
  ASSERT_EQ(run_tool({"csr", upper_id, "machine", home / "m.csr"}).status, 0);
  const std::string certificate = certificate_for("cn.kestrelvane.access." + lower_id + ".machine");
  // crlf keeps the PEM frame but ends its lines with CR LF; bare drops the BEGIN and END lines and
  // ends each base64 line with U+2028, which is not ASCII whitespace; indented keeps the frame but
  // puts a space before each base64 line.
  std::string crlf, bare, indented;
  for (std::size_t at = 0; at < certificate.size(); ++at) {
    crlf += certificate[at] == '\n' ? std::string("\r\n") : std::string(1, certificate[at]);
  }
  std::istringstream lines(certificate);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("-----")) bare += line + "\xE2\x80\xA8";  // a line separator
    indented += (line.starts_with("-----") ? "" : " ") + line + "\n";
  }
  struct Case {
    std::string text;
    std::string error;
  };
  // A frame makes the rules stricter: a leading space on a base64 line is refused there, while
  // frameless base64 with odd separators is taken. AAAA is sound base64 but gives just three
  // bytes, so it fails one step later, in the certificate parser. An empty error means the install
  // succeeds, except for the last case.
  for (const Case& c :
       {Case{crlf, ""}, Case{bare, ""}, Case{indented, "invalid PEM certificate"},
        Case{"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "unable to parse certificate"},
        Case{"\xFF\xFE", ""}}) {
    testing::write_file(home / "c.pem", c.text);
    const Outcome outcome = run_tool({"install", upper_id, "machine", "device", home / "c.pem"});
    if (c.text == "\xFF\xFE") {
      EXPECT_EQ(outcome.status, 1);  // not UTF-8: the file reader's own error
    } else if (c.error.empty()) {
      EXPECT_EQ(outcome.status, 0) << outcome.err;
    } else {
      expect_error(outcome, c.error);
    }
  }
}

TEST_F(ToolTest, AdminPublicKeyPrintsTheSameRecordEachRun) {
  const Outcome first = run_tool({"admin-public-key", upper_id});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string prefix = R"({"biometryPolicy":"currentSet","deviceId":")" + lower_id +
                             R"(","hardware":"SecureEnclave","keyType":"P-256","publicKey":")";
  ASSERT_TRUE(first.out.starts_with(prefix)) << first.out;
  ASSERT_TRUE(first.out.ends_with("\"}\n"));
  // Three characters follow the key: the closing quote, the brace and the line feed. The 65-byte
  // point takes 87 base64url characters, since 21 groups of three bytes give 84 and the two bytes
  // left over give 3 without padding.
  const std::string public_key = first.out.substr(prefix.size(), first.out.size() - prefix.size() - 3);
  EXPECT_EQ(public_key.size(), 87u);
  EXPECT_EQ(public_key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(run_tool({"admin-public-key", upper_id}).out, first.out);
  EXPECT_EQ(store.created, 1);
  EXPECT_EQ(testing::mode_of(tool.admin_key_dir), 0700u);
  EXPECT_EQ(testing::mode_of(home / "device"), 0700u);
  EXPECT_EQ(testing::mode_of(admin_file()), 0600u);
  EXPECT_TRUE(presence.reasons.empty());
}

TEST_F(ToolTest, SealedKeyFilesOutsideTheSizeLimitsAreRefusedAndKept) {
  // One byte below and one above the accepted range of 32 to 4096. The file is left as it is even
  // by admin-public-key, the command that makes a key when none is there: replacing the file would
  // lose the administrator key it holds.
  for (std::size_t size : {31u, 4097u}) {
    testing::write_file(admin_file(), std::string(size, 'k'));
    for (const std::vector<std::string>& args : {std::vector<std::string>{"admin-public-key", upper_id},
                                                 std::vector<std::string>{"info", upper_id, "admin"}}) {
      expect_error(run_tool(args), "invalid Secure Enclave sealed key reference");
    }
    testing::write_file(home / "challenge", std::string(64, 'c'));
    expect_error(run_tool({"admin-sign", upper_id, home / "challenge"}), "invalid Secure Enclave sealed key reference");
    EXPECT_EQ(testing::read_file(admin_file()), std::string(size, 'k'));
  }
  EXPECT_EQ(store.created, 0);
}

TEST_F(ToolTest, ChallengeSizeIsCheckedBeforeTheKeyDirectoryIsTouched) {
  for (std::size_t size : {0u, 63u, 2049u}) {
    testing::write_file(home / "challenge", std::string(size, 'c'));
    expect_error(run_tool({"admin-sign", upper_id, home / "challenge"}), "invalid administrator challenge");
  }
  // This device gives bytes without end, so the tool must refuse it without trying to read it
  // whole.
  expect_error(run_tool({"admin-sign", upper_id, "/dev/zero"}), "invalid administrator challenge");
  EXPECT_FALSE(std::filesystem::exists(home / "device"));
  EXPECT_TRUE(presence.reasons.empty());
}

TEST_F(ToolTest, AdminSignNeverCreatesAKey) {
  testing::write_file(home / "challenge", std::string(64, 'c'));
  expect_error(run_tool({"admin-sign", upper_id, home / "challenge"}),
               "administrator Secure Enclave key does not exist");
  EXPECT_EQ(store.created, 0);
  EXPECT_FALSE(std::filesystem::exists(admin_file()));
}

TEST_F(ToolTest, AdminSignAsksForPresenceWithTheLoginReason) {
  ASSERT_EQ(run_tool({"admin-public-key", upper_id}).status, 0);
  // Opened straight from the store to get the public key for verification; neither this nor
  // admin-public-key adds a prompt, so the two signatures account for both recorded reasons.
  auto key = store.open_sealed_key(testing::read_file(admin_file()));
  ASSERT_TRUE(key);
  for (std::size_t size : {64u, 2048u}) {
    // Filled with 0x40 for 64 bytes and, since 2048 & 0x7F is 0, with zero bytes for 2048, so the
    // longer challenge would be cut to nothing if it were handled as a C string.
    const std::string challenge(size, static_cast<char>(size & 0x7F));
    testing::write_file(home / "challenge", challenge);
    const Outcome outcome = run_tool({"admin-sign", upper_id, home / "challenge"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    ASSERT_TRUE(outcome.out.ends_with("\n"));
    const std::string text = outcome.out.substr(0, outcome.out.size() - 1);
    EXPECT_LE(text.size(), 96u);  // 94 to 96 for the usual 70 to 72 DER bytes; shorter when r or s is small
    auto der = kv::base64::decode_url(text);
    ASSERT_TRUE(der) << text;
    const auto* cursor = reinterpret_cast<const unsigned char*>(der->data());
    ECDSA_SIG* signature = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der->size()));
    ASSERT_NE(signature, nullptr);
    ECDSA_SIG_free(signature);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, const_cast<EVP_PKEY*>(key->evp())), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(der->data()), der->size(),
                               reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size()),
              1);
    EVP_MD_CTX_free(ctx);
  }
  EXPECT_EQ(presence.reasons, (std::vector<std::string>(2, std::string(admin_prompt_reason))));

  // The challenge file still holds the 2048 bytes of the last round, a valid size, so the refusal
  // comes from the presence prompt.
  presence.allow = false;
  expect_error(run_tool({"admin-sign", upper_id, home / "challenge"}), platform::presence_not_confirmed);
}

}  // namespace
}  // namespace kv::enclave
