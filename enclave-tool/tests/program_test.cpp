// Drives the built kestrelvane-secure-enclave with a temporary HOME, and checks its files and
// outputs with the openssl command-line tool.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <map>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "cli.hpp"
#include "der.hpp"
#include "kv/base64.hpp"
#include "kv/process.hpp"
#include "root_guard.hpp"
#include "support.hpp"
#include "test_pki.hpp"

namespace kv::enclave {
namespace {

using testing::TempDir;

const std::string program_upper_id = "9B2E6C4A-31F0-4D8E-B7A5-0C1D2E3F4A5B";
const std::string program_lower_id = "9b2e6c4a-31f0-4d8e-b7a5-0c1d2e3f4a5b";

// status is -1 when the program could not be run or ended without an exit code, so it cannot match
// the 0, 1 or 2 the tests expect.
struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// In environment, an entry without a value stands for a variable to be unset. The program resolves
// relative file names against cwd, which is why the tests can pass plain names such as out.csr.
Ran run_program(const std::string& program, std::vector<std::string> args, const std::string& cwd,
                std::vector<std::pair<std::string, std::optional<std::string>>> environment = {}) {
  kv::process::Spec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.working_directory = cwd;
  spec.environment = std::move(environment);
  // Bounds a run that hangs, such as one waiting on a FIFO without a writer, so the suite can go
  // on and report the failure.
  spec.timeout = std::chrono::seconds(60);
  auto outcome = kv::process::run(spec);
  EXPECT_TRUE(outcome) << program << ": " << outcome.error().message;
  if (!outcome) return {};
  return Ran{outcome->exit_code.value_or(-1), outcome->out, outcome->err};
}

class ProgramTest : public ::testing::Test {
 protected:
  Ran tool(std::vector<std::string> args, const std::string& presence = "allow") {
    return tool_in(home, args, presence);
  }
  // Run in a home of the test's own; the folders are the default ones below it unless `xdg`
  // sets the session's variables.
  Ran tool_in(const TempDir& where, std::vector<std::string> args, const std::string& presence = "allow",
              std::vector<std::pair<std::string, std::optional<std::string>>> xdg = {}) {
    // The three XDG variables are unset first, so the session that runs the tests cannot send the
    // files somewhere other than below this home. KV_TEST_PRESENCE answers the presence prompt
    // with allow or deny, so no person is needed.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment = {{"HOME", where.path().string()},
                                                                                   {"KV_TEST_PRESENCE", presence},
                                                                                   {"XDG_DATA_HOME", std::nullopt},
                                                                                   {"XDG_STATE_HOME", std::nullopt},
                                                                                   {"XDG_CONFIG_HOME", std::nullopt}};
    // Added after the unset entries, so a value given by the caller has to win over the earlier
    // entry of the same name; the Set case of ProgramFolders depends on it.
    environment.insert(environment.end(), xdg.begin(), xdg.end());
    return run_program(KV_BIN_DIR "/kestrelvane-secure-enclave", std::move(args), where.path().string(),
                       std::move(environment));
  }
  Ran openssl(std::vector<std::string> args) {
    return run_program("/usr/bin/openssl", std::move(args), home.path().string());
  }

  std::string key_info(std::string_view purpose) const {
    return "device_id=" + program_lower_id + "\npurpose=" + std::string(purpose) +
           "\ntoken=SecureEnclave\nkey_type=EC-P256\nportable=false\n";
  }
  std::string admin_dir() const { return home / ".local/share/Kestrelvane/VezIzuror/admin-keys"; }
  std::string admin_file() const { return admin_dir() + "/" + program_lower_id + ".secure-enclave"; }
  std::string store_dir() const { return home / ".local/share/Kestrelvane/key-store"; }

  // Maps each regular file's path to its bytes, so comparing two snapshots shows a file that was
  // added, removed or changed. Directories and modes are not recorded.
  std::map<std::string, std::string> store_snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(store_dir())) {
      if (entry.is_regular_file()) files[entry.path()] = testing::read_file(entry.path());
    }
    return files;
  }

  TempDir home;
};

TEST_F(ProgramTest, MisuseWritesTheUsageTextAndExits2) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"CSR", program_upper_id, "machine", "out.csr"},
        std::vector<std::string>{"admin-sign", program_upper_id},
        std::vector<std::string>{"info", program_upper_id, "machine", "x"}}) {
    const Ran ran = tool(args);
    EXPECT_EQ(ran.status, 2);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, usage_text);
  }
}

TEST_F(ProgramTest, CheckFailuresExit1WithTheirText) {
  Ran ran = tool({"info", "{" + program_upper_id + "}", "machine"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "Error: invalid device id\n");
  ran = tool({"csr", program_upper_id, "Machine", "out.csr"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "Error: purpose must be machine, browser or admin\n");
}

// The arguments are judged before anything else is looked at: a bad device id or purpose is
// reported as such even for an account whose home cannot be found (no HOME, no passwd entry);
// the last case shows that the home lookup does fail there.
TEST_F(ProgramTest, ArgumentsAreJudgedBeforeTheHomeIsLookedFor) {
  KV_SKIP_UNLESS_ROOT("running the tool as an account without a passwd entry");
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"info", "123", "machine"}, "Error: invalid device id\n"},
      {{"admin-sign", "{" + program_upper_id + "}", "challenge"}, "Error: invalid device id\n"},
      {{"csr", program_upper_id, "Machine", "out.csr"}, "Error: purpose must be machine, browser or admin\n"},
      {{"info", program_upper_id, "machine"}, "Error: cannot find the home directory: "},
  };
  // The first three rows have a fault in the arguments and must report it; the last has none, so
  // it reaches the home lookup. Its text is given just up to the colon, hence the comparison by
  // prefix.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--reuid=65533", "--regid=65533", "--clear-groups",
                                     KV_BIN_DIR "/kestrelvane-secure-enclave"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Ran ran = run_program("/usr/bin/setpriv", args, "/", {{"HOME", std::nullopt}});
    EXPECT_EQ(ran.status, 1) << c.args[1];
    EXPECT_EQ(ran.out, "");
    EXPECT_TRUE(ran.err.starts_with(c.err)) << ran.err;
  }
}

// One line of `openssl asn1parse`: offset, depth, header length, length and what it shows.
std::vector<std::string> asn1_outline(const std::string& text) {
  // The groups are offset, depth, header length, content length, prim or cons, and the shown text.
  // A line such as "3:d=1  hl=3 l= 145 cons: SEQUENCE" becomes "3 d=1 hl=3 l=145 cons: SEQUENCE".
  // Lines of another shape are left out.
  static const std::regex line(R"(^\s*(\d+):d=(\d+)\s+hl=(\d+)\s+l=\s*(\d+)\s+(prim|cons):\s*(.*?)\s*$)");
  std::vector<std::string> outline;
  std::istringstream lines(text);
  for (std::string raw; std::getline(lines, raw);) {
    std::smatch m;
    if (!std::regex_match(raw, m, line)) continue;
    std::string shown = std::regex_replace(m[6].str(), std::regex(R"(\s+)"), " ");
    outline.push_back(m[1].str() + " d=" + m[2].str() + " hl=" + m[3].str() + " l=" + m[4].str() + " " + m[5].str() +
                      ": " + shown);
  }
  return outline;
}

TEST_F(ProgramTest, CsrWritesAVerifiableRequestWithTheFixedLayoutAndReusesTheKey) {
  Ran ran = tool({"csr", program_upper_id, "machine", "out.csr"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, key_info("machine"));
  EXPECT_EQ(ran.err, "");

  EXPECT_EQ(openssl({"req", "-in", "out.csr", "-noout", "-verify"}).status, 0);
  EXPECT_EQ(openssl({"req", "-in", "out.csr", "-noout", "-subject"}).out, "subject=CN = " + program_lower_id + "\n");

  const std::string der = *kv::testing::pem_to_der(testing::read_file(home / "out.csr"));
  // The request is 166 bytes plus the n of its DER signature, whose length varies with r and s.
  // With n = 71 the request has 237 bytes, the outer length is 234 and the last BIT STRING is 72
  // long: 163 + 2 + 72 = 237.
  const std::size_t n = der.size() - 166;
  // Offsets add up from header and content: the text of the common name starts at 20 + 2 = 22, and
  // the public point at 81 + 2 + 1 = 84, after the BIT STRING header and the unused-bits octet.
  // Its 65 bytes end at 149, where the empty attributes begin.
  const std::vector<std::string> expected{
      "0 d=0 hl=3 l=" + std::to_string(163 + n) + " cons: SEQUENCE",
      "3 d=1 hl=3 l=145 cons: SEQUENCE",
      "6 d=2 hl=2 l=1 prim: INTEGER :00",
      "9 d=2 hl=2 l=47 cons: SEQUENCE",
      "11 d=3 hl=2 l=45 cons: SET",
      "13 d=4 hl=2 l=43 cons: SEQUENCE",
      "15 d=5 hl=2 l=3 prim: OBJECT :commonName",
      "20 d=5 hl=2 l=36 prim: UTF8STRING :" + program_lower_id,
      "58 d=2 hl=2 l=89 cons: SEQUENCE",
      "60 d=3 hl=2 l=19 cons: SEQUENCE",
      "62 d=4 hl=2 l=7 prim: OBJECT :id-ecPublicKey",
      "71 d=4 hl=2 l=8 prim: OBJECT :prime256v1",
      "81 d=3 hl=2 l=66 prim: BIT STRING",
      "149 d=2 hl=2 l=0 cons: cont [ 0 ]",
      "151 d=1 hl=2 l=10 cons: SEQUENCE",
      "153 d=2 hl=2 l=8 prim: OBJECT :ecdsa-with-SHA256",
      "163 d=1 hl=2 l=" + std::to_string(n + 1) + " prim: BIT STRING",
  };
  EXPECT_EQ(asn1_outline(openssl({"asn1parse", "-in", "out.csr"}).out), expected);

  ran = tool({"csr", program_upper_id, "machine", home / "again.csr"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  const std::string again = *kv::testing::pem_to_der(testing::read_file(home / "again.csr"));
  // Bytes 84 to 148 are the public point. The requests as a whole are not compared, because an
  // ECDSA signature can differ each time it is made over the same data.
  EXPECT_EQ(again.substr(84, 65), der.substr(84, 65));
  EXPECT_EQ(tool({"info", program_upper_id, "machine"}).out, key_info("machine"));
}

TEST_F(ProgramTest, InstallAcceptsTheKeysCertificateAndRefusesAnotherKeysUnchanged) {
  ASSERT_EQ(tool({"csr", program_upper_id, "machine", "out.csr"}).status, 0);
  auto pki = kv::testing::TestPki::create();
  ASSERT_TRUE(pki);
  auto issued = pki->issue_for_request(testing::read_file(home / "out.csr"), {});
  ASSERT_TRUE(issued) << issued.error().message;
  testing::write_file(home / "device.pem", *issued);

  Ran ran = tool({"install", program_upper_id, "machine", "device", "device.pem"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "Kestrelvane Device " + program_lower_id + "\n");

  auto other = pki->issue_with_new_key({.common_name = program_lower_id});
  testing::write_file(home / "other.pem", other->certificate_pem);
  // The whole store is compared, so a refused install must change no file in it, neither the keys
  // nor the certificate already held under the same label.
  const auto before = store_snapshot();
  ran = tool({"install", program_upper_id, "machine", "device", "other.pem"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "Error: certificate does not match the Secure Enclave key\n");
  EXPECT_EQ(store_snapshot(), before);
}

// Matches the record as a whole, with its field order, lack of spaces and final line feed, and
// returns the key from the second group; the first is the device id. A record of another form
// gives an empty string, which callers must test for.
std::string public_key_of(const std::string& record) {
  static const std::regex form(
      R"re(\{"biometryPolicy":"currentSet","deviceId":"([0-9a-f-]{36})","hardware":"SecureEnclave","keyType":"P-256","publicKey":"([A-Za-z0-9_-]{87})"\}\n)re");
  std::smatch m;
  if (!std::regex_match(record, m, form)) return "";
  return m[2].str();
}

TEST_F(ProgramTest, AdminKeySignsChallengesOpenSslVerifies) {
  Ran ran = tool({"admin-public-key", program_upper_id}, "deny");  // printing the key needs no presence
  ASSERT_EQ(ran.status, 0) << ran.err;
  const std::string public_key = public_key_of(ran.out);
  ASSERT_FALSE(public_key.empty()) << ran.out;
  EXPECT_NE(ran.out.find("\"deviceId\":\"" + program_lower_id + "\""), std::string::npos);
  EXPECT_EQ(tool({"admin-public-key", program_upper_id}).out, ran.out);
  EXPECT_EQ(testing::mode_of(admin_dir()), 0700u);
  EXPECT_EQ(testing::mode_of(admin_file()), 0600u);
  EXPECT_EQ(testing::mode_of(store_dir()), 0700u);
  EXPECT_EQ(testing::mode_of(store_dir() + "/store.key"), 0600u);
  EXPECT_EQ(tool({"info", program_upper_id, "admin"}).out, key_info("admin"));

  // The record carries the bare 65-byte point; openssl reads a public key in the wrapped PEM form,
  // so the point gets its key info header here.
  const std::string point = *kv::base64::decode_url(public_key);
  testing::write_file(home / "admin.pub", pem(ec_public_key_info(point), "PUBLIC KEY"));
  std::string challenge;
  // i * 7 reaches 441 and wraps in the cast, so the challenge starts with a zero byte and holds
  // values above 127: signing must take it as raw bytes, not text.
  for (int i = 0; i < 64; ++i) challenge += static_cast<char>(i * 7);
  testing::write_file(home / "challenge.bin", challenge);

  ran = tool({"admin-sign", program_upper_id, "challenge.bin"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  ASSERT_TRUE(ran.out.ends_with("\n"));
  auto signature = kv::base64::decode_url(ran.out.substr(0, ran.out.size() - 1));
  ASSERT_TRUE(signature) << ran.out;
  testing::write_file(home / "signature.der", *signature);
  const Ran verified =
      openssl({"dgst", "-sha256", "-verify", "admin.pub", "-signature", "signature.der", "challenge.bin"});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_EQ(verified.out, "Verified OK\n");
}

TEST_F(ProgramTest, AdminSignRefusalsLeaveStandardOutputEmpty) {
  ASSERT_EQ(tool({"admin-public-key", program_upper_id}).status, 0);
  struct Case {
    std::size_t challenge_size;
    std::string presence;
    std::string err;  // empty: any "Error: " text
  };
  // The first two sizes lie one byte outside the range of 64 to 2048 and fail although presence
  // would be granted; the third has a valid size, so its failure comes from the refused prompt.
  for (const Case& c : {Case{63, "allow", "Error: invalid administrator challenge\n"},
                        Case{2049, "allow", "Error: invalid administrator challenge\n"},
                        Case{64, "deny", "Error: user presence was not confirmed\n"}}) {
    testing::write_file(home / "challenge.bin", std::string(c.challenge_size, 'q'));
    const Ran ran = tool({"admin-sign", program_upper_id, "challenge.bin"}, c.presence);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, c.err);
  }
}

TEST_F(ProgramTest, DamagedOrForeignSealedKeysDoNotOpen) {
  ASSERT_EQ(tool({"admin-public-key", program_upper_id}).status, 0);
  const std::string sealed = testing::read_file(admin_file());
  testing::write_file(home / "challenge.bin", std::string(64, 'q'));

  // The same file in another account's home: its store key is not this one.
  TempDir other;
  // The same id and file name are used, so the tool in the other home finds the file and fails at
  // opening it.
  testing::write_file(
      (other / ".local/share/Kestrelvane/VezIzuror/admin-keys/").string() + program_lower_id + ".secure-enclave",
      sealed);
  testing::write_file(other / "challenge.bin", std::string(64, 'q'));
  Ran ran = tool_in(other, {"admin-sign", program_upper_id, "challenge.bin"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_TRUE(ran.err.starts_with("Error: ")) << ran.err;

  std::string flipped = sealed;
  // One bit in the middle is changed and the size stays valid, so this content passes the size
  // check and is refused when the seal is opened. That is why its text is checked just for the
  // Error prefix.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x40);
  for (const std::string& content : {sealed.substr(0, 31), std::string(4097, 's'), flipped}) {
    testing::write_file(admin_file(), content);
    ran = tool({"admin-sign", program_upper_id, "challenge.bin"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    if (content.size() == 31 || content.size() == 4097) {
      EXPECT_EQ(ran.err, "Error: invalid Secure Enclave sealed key reference\n");
    } else {
      EXPECT_TRUE(ran.err.starts_with("Error: ")) << ran.err;
    }
    // The file is left as found, since a new key in its place would have another public half than
    // the one already printed.
    EXPECT_EQ(testing::read_file(admin_file()), content);
  }
}

// The public key a request carries (the X9.63 point inside its BIT STRING).
std::string request_point(const std::string& pem_text) {
  // Bytes 84 to 148 hold the point, so the size is tested before they are cut out, or substr could
  // return a short piece. Unreadable text or a request that is too short gives an empty string.
  auto der = kv::testing::pem_to_der(pem_text);
  return der && der->size() > 149 ? der->substr(84, 65) : "";
}

TEST_F(ProgramTest, ConcurrentRunsAgreeOnOneKey) {
  constexpr int runs = 8;
  // Sized before the threads start: each thread writes its own element, so no lock is needed and
  // no element moves while another is written.
  std::vector<Ran> admin(runs), csr(runs);
  std::vector<std::thread> threads;
  // Sixteen processes start in an empty home, half asking for the sealed key and half for the
  // machine key, and both kinds need the same store key. Each csr writes its own file, so the keys
  // are what they compete for.
  for (int k = 0; k < runs; ++k) {
    threads.emplace_back([&, k] { admin[k] = tool({"admin-public-key", program_upper_id}, "deny"); });
    threads.emplace_back([&, k] {
      csr[k] = tool({"csr", program_upper_id, "machine", "out-" + std::to_string(k) + ".csr"});
    });
  }
  for (auto& thread : threads) thread.join();
  for (int k = 0; k < runs; ++k) {
    EXPECT_EQ(admin[k].status, 0) << admin[k].err;
    // Equal output means that a run which loses the race to create the key reads back the winner's
    // key instead of printing its own.
    EXPECT_EQ(admin[k].out, admin[0].out) << k;
    EXPECT_EQ(csr[k].status, 0) << csr[k].err;
    EXPECT_EQ(request_point(testing::read_file(home / ("out-" + std::to_string(k) + ".csr"))),
              request_point(testing::read_file(home / "out-0.csr")))
        << k;
  }
  EXPECT_FALSE(public_key_of(admin[0].out).empty());
  // The key that was printed is the one kept.
  EXPECT_EQ(tool({"admin-public-key", program_upper_id}, "deny").out, admin[0].out);
}

TEST_F(ProgramTest, FilesThatAreNotRegularAreRefusedWithoutReadingOrWaiting) {
  // The machine key must exist for install to get as far as its certificate file; without it the
  // missing key would be reported instead.
  ASSERT_EQ(tool({"csr", program_upper_id, "machine", "out.csr"}).status, 0);
  ASSERT_EQ(tool({"admin-public-key", program_upper_id}, "deny").status, 0);
  ASSERT_EQ(::mkfifo((home / "fifo").c_str(), 0600), 0);

  Ran ran = tool({"install", program_upper_id, "machine", "device", "/dev/urandom"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "Error: /dev/urandom: not a regular file\n");
  // Opening a FIFO for reading normally waits for a writer, and none comes here, so the tool has
  // to find out the file type without such a wait.
  ran = tool({"install", program_upper_id, "machine", "device", home / "fifo"});
  EXPECT_EQ(ran.err, "Error: " + (home / "fifo").string() + ": not a regular file\n");
  ran = tool({"admin-sign", program_upper_id, home / "fifo"});
  EXPECT_EQ(ran.err, "Error: invalid administrator challenge\n");

  std::filesystem::remove(admin_file());
  // A FIFO in the place of the sealed key counts as a bad reference, not as a missing one, so
  // admin-public-key does not make a new key over it.
  ASSERT_EQ(::mkfifo(admin_file().c_str(), 0600), 0);
  ran = tool({"admin-public-key", program_upper_id}, "deny");
  EXPECT_EQ(ran.err, "Error: invalid Secure Enclave sealed key reference\n");
}

TEST_F(ProgramTest, CsrReplacesOnlyARegularFile) {
  KV_SKIP_UNLESS_ROOT("making a device node");
  ASSERT_EQ(::mknod((home / "device").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
  ASSERT_EQ(::mkfifo((home / "fifo").c_str(), 0600), 0);
  testing::write_file(home / "target", "kept");
  std::filesystem::create_symlink(home / "target", home / "link");
  std::filesystem::create_directory(home / "directory");
  // All four names are refused for what they are, the link too: it points to a regular file, yet
  // following it would overwrite target.
  for (const char* name : {"device", "fifo", "link", "directory"}) {
    Ran ran = tool({"csr", program_upper_id, "machine", name});
    EXPECT_EQ(ran.status, 1) << name;
    EXPECT_EQ(ran.out, "") << name;
    EXPECT_EQ(ran.err, std::string("Error: ") + name + ": not a regular file\n");
  }
  EXPECT_TRUE(std::filesystem::is_character_file(home / "device"));
  EXPECT_TRUE(std::filesystem::is_fifo(home / "fifo"));
  EXPECT_TRUE(std::filesystem::is_symlink(home / "link"));
  EXPECT_EQ(testing::read_file(home / "target"), "kept");
  testing::write_file(home / "old.csr", "old");
  ASSERT_EQ(tool({"csr", program_upper_id, "machine", "old.csr"}).status, 0);
  EXPECT_TRUE(testing::read_file(home / "old.csr").starts_with("-----BEGIN CERTIFICATE REQUEST-----"));
}

TEST_F(ProgramTest, AMissingStoreKeyIsReportedNeverRecreated) {
  ASSERT_EQ(tool({"csr", program_upper_id, "machine", "out.csr"}).status, 0);
  const std::string store_key = store_dir() + "/store.key";
  const std::string missing = "key store key is missing: " + store_key + "\n";
  // The machine key made above depends on this file and a new one could not open it, so the tool
  // has to stop and name the path.
  std::filesystem::remove(store_key);
  // Through a key lookup the text comes after the lookup's own message.
  EXPECT_EQ(tool({"info", program_upper_id, "machine"}).err, "Error: unable to find Secure Enclave key: " + missing);
  EXPECT_EQ(tool({"csr", program_upper_id, "browser", "other.csr"}).err,
            "Error: " + missing);  // a new key: none to look up
  EXPECT_EQ(tool({"admin-public-key", program_upper_id}, "deny").err, "Error: " + missing);
  EXPECT_FALSE(std::filesystem::exists(store_key));

  // A sealed administrator key, kept outside the store, depends on the store key as well.
  TempDir other;
  // No key under a tag has been made in this home, so the csr below must not take the lack of one
  // for a first run and make a fresh store key.
  ASSERT_EQ(tool_in(other, {"admin-public-key", program_upper_id}, "deny").status, 0);
  const std::string other_key = other / ".local/share/Kestrelvane/key-store/store.key";
  std::filesystem::remove(other_key);
  EXPECT_EQ(tool_in(other, {"csr", program_upper_id, "machine", "out.csr"}).err,
            "Error: key store key is missing: " + other_key + "\n");
  EXPECT_FALSE(std::filesystem::exists(other_key));
}

// Where the tool keeps its files: the device directory and the key store below the data folder of
// the session (XDG_DATA_HOME), or below ~/.local/share when that is unset, empty or relative; the
// folder the desktop program makes its device directory in.
struct FolderCase {
  std::string name;
  std::optional<std::string> data_home;   // "HOME" at its start stands for the temporary home
  std::string data;                       // the folder the files must be in
  std::vector<std::string> home_entries;  // all the home holds afterwards
  friend void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }
};

class ProgramFolders : public ProgramTest, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(ProgramFolders, AreBelowTheDataFolder) {
  // Puts the temporary home in the place of a leading HOME; other text, such as the relative path
  // data, is passed unchanged.
  const auto in_home = [&](std::string text) {
    if (text.starts_with("HOME")) text.replace(0, 4, home.path().string());
    return text;
  };
  const auto& c = GetParam();
  std::vector<std::pair<std::string, std::optional<std::string>>> xdg;
  // Without a value no entry is added and the variable stays unset, which is a different case from
  // an empty value.
  if (c.data_home) xdg.emplace_back("XDG_DATA_HOME", in_home(*c.data_home));
  ASSERT_EQ(tool_in(home, {"admin-public-key", program_upper_id}, "allow", xdg).status, 0);
  const std::filesystem::path data = in_home(c.data);
  EXPECT_TRUE(std::filesystem::is_regular_file(data / "Kestrelvane/VezIzuror/admin-keys" /
                                               (program_lower_id + ".secure-enclave")));
  EXPECT_TRUE(std::filesystem::is_regular_file(data / "Kestrelvane/key-store/store.key"));
  EXPECT_EQ(testing::mode_of(data / "Kestrelvane/VezIzuror/admin-keys"), 0700u);
  // Nothing else in the home: no ~/Library, no second store.
  std::vector<std::string> entries;
  // The program's working directory is this home, so a relative data folder that was honoured by
  // mistake would show up here as data. Directory order is unspecified, hence the sort.
  for (const auto& entry : std::filesystem::directory_iterator(home.path())) entries.push_back(entry.path().filename());
  std::ranges::sort(entries);
  EXPECT_EQ(entries, c.home_entries);
}

// The last argument names each case after its name field, which Google Test limits to letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ProgramFolders,
                         ::testing::Values(FolderCase{"Unset", std::nullopt, "HOME/.local/share", {".local"}},
                                           FolderCase{"Set", "HOME/data", "HOME/data", {"data"}},
                                           FolderCase{"Empty", "", "HOME/.local/share", {".local"}},
                                           FolderCase{"Relative", "data", "HOME/.local/share", {".local"}}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kv::enclave
