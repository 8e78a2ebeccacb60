// Drives `kestrelvane-proxy-helper --check-bootstrap` with test keys and the sing-box stand-in.
#include "program/check_bootstrap.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kv/json.hpp"
#include "kv/process.hpp"
#include "kv/time.hpp"
#include "sample_policy.hpp"
#include "signer.hpp"
#include "test_support.hpp"

namespace kv::helper {
namespace {

namespace fs = std::filesystem;
using json::Json;
using kv::testing::read_file;
using kv::testing::TempDir;
using kv::testing::write_file;

using kv::testing::fake_sing_box;
using kv::testing::helper_program;

// Fixture that runs the helper as a real program. SetUp() leaves a valid key and signed response
// in place, so a test spoils one input and calls run(). The path members are built from dir, so
// dir has to stay declared first.
class CheckBootstrap : public ::testing::Test {
 protected:
  TempDir dir;
  // Kept apart from the key and response files beside it, so that TearDown() can demand that it is
  // empty.
  std::string tmp = dir / "tmp";  // the system temporary directory the helper sees
  std::string key = dir / "proxy-signing-public.pem";
  std::string response = dir / "response.json";
  std::string seen = dir / "seen.json";
  testing::Signer signer = testing::Signer::generate();
  // The value last signed by use(), kept so that tests can look up the grant that must not leak.
  Json bootstrap;

  void SetUp() override {
    fs::create_directory(tmp);
    ASSERT_TRUE(signer.write_public_key(key));
    use(testing::sample_bootstrap(testing::sample_policy("hysteria2"), "node-7", unix_time() + 3600));
  }

  // Signs the value and overwrites the response file, so the envelope's signature is good even
  // when the content is not. Call it before run(), which reads the file from disk.
  void use(Json value) {
    bootstrap = std::move(value);
    write_file(response, json::dump_pretty(Json{{"bootstrap", signer.envelope("proxy-client-bootstrap", bootstrap)}}));
  }

  // Reads key and response at call time, so a test may reassign them first. An empty response_file
  // selects the fixture's own response.
  process::Spec spec_of(std::vector<std::pair<std::string, std::string>> env, std::string sing_box,
                        std::string response_file) {
    process::Spec spec;
    spec.program = helper_program;
    spec.args = {"--check-bootstrap", key, sing_box, response_file.empty() ? response : response_file};
    spec.environment = {{"TMPDIR", tmp},
                        {"FAKE_SING_BOX_CHECK_COPY", seen},
                        {"FAKE_SING_BOX_CHECK", std::nullopt},
                        {"FAKE_SING_BOX_CHECK_STDERR", std::nullopt},
                        {"ACCESS_RUNTIME_CHECK_SUPERVISED", std::nullopt}};
    // Appended after the defaults: tests pass names already listed above, such as TMPDIR, and
    // count on the later entry taking effect.
    for (auto& [name, value] : env) spec.environment.emplace_back(name, value);
    spec.timeout = std::chrono::seconds(20);
    return spec;
  }

  process::Outcome run(std::vector<std::pair<std::string, std::string>> env = {}, std::string sing_box = fake_sing_box,
                       std::string response_file = "") {
    return kv::testing::run_program(spec_of(std::move(env), std::move(sing_box), std::move(response_file)));
  }

  void expect_failure(const process::Outcome& outcome, const std::string& message) {
    kv::testing::expect_helper_failure(outcome, message);
  }

  // Runs after refusals as well as successes, so the failure paths are held to the same cleanup. A
  // test that kills the helper outright has to empty tmp itself.
  void TearDown() override { EXPECT_TRUE(fs::is_empty(tmp)) << "a temporary file or directory was left behind"; }
};

class CheckBootstrapEachType : public CheckBootstrap, public ::testing::WithParamInterface<const char*> {};

TEST_P(CheckBootstrapEachType, ValidBootstrapPassesWithTheRenderedFileChecked) {
  // Replaces the hysteria2 response from SetUp() with one for the policy type under test.
  use(testing::sample_bootstrap(testing::sample_policy(GetParam()), "node-7", unix_time() + 3600));
  auto outcome = run();
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "authority-signed policy is valid for node node-7\n");
  EXPECT_EQ(outcome.err, "");

  const std::string checked = read_file(seen);
  EXPECT_EQ(checked.find('\n'), std::string::npos);
  EXPECT_EQ(checked.find("@proxy."), std::string::npos) << "every placeholder is filled";
  auto config = json::parse(checked);
  ASSERT_TRUE(config) << checked;
  // Parsing and dumping again gives the canonical text, so equality rules out stray whitespace or
  // another key order in the file.
  EXPECT_EQ(json::dump_compact(*config), checked) << "compact JSON with sorted keys";
  EXPECT_EQ((*config)["experimental"]["clash_api"]["external_controller"], "127.0.0.1:17446");
  EXPECT_EQ((*config)["experimental"]["clash_api"]["secret"], "preflight-probe-mode");
  EXPECT_EQ((*config)["outbounds"][0]["server"], "proxy.example.invalid");

  // Both temporary files live in one private directory of their own inside the temporary directory.
  const fs::path checked_path = read_file(seen + ".path");
  const fs::path work = checked_path.parent_path();
  EXPECT_EQ(work.parent_path(), fs::path(tmp));
  EXPECT_TRUE(work.filename().string().starts_with("kestrelvane-bootstrap-check-")) << work;
  // regex_match has to cover the whole name, so an extra prefix or suffix would fail here.
  EXPECT_TRUE(
      std::regex_match(checked_path.filename().string(), std::regex(R"(kestrelvane-bootstrap-check-\d+-\d+\.json)")))
      << checked_path;
  // The cache path must lie in the work directory too, otherwise a cache written during the check
  // would outlive that directory's removal.
  EXPECT_EQ((*config)["experimental"]["cache_file"]["path"], (work / "kestrelvane-check-cache.db").string());
}

INSTANTIATE_TEST_SUITE_P(Types, CheckBootstrapEachType, ::testing::Values("hysteria2", "vless", "naive"));

TEST_F(CheckBootstrap, WorkDirectoryIsPrivate) {
  // A sing-box that reports the mode of the directory holding the file it checks.
  const std::string script = dir / "mode-sing-box";
  // The configuration path is the script's third argument. The first stat truncates the mode file
  // and the second appends, so the directory's mode comes first and the file's second.
  write_file(script, "#!/bin/sh\nstat -c %a \"$(dirname \"$3\")\" > \"" + (dir / "mode").string() +
                         "\"\nstat -c %a \"$3\" >> \"" + (dir / "mode").string() + "\"\n");
  fs::permissions(script, fs::perms::owner_all);
  auto outcome = run({}, script);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(read_file(dir / "mode"), "700\n600\n");
}

TEST_F(CheckBootstrap, RefusalShowsCleanedStderrWithSecretsRedacted) {
  const std::string grant = bootstrap["grant"];
  // The grant occurs twice to show that each occurrence is replaced, and the closing control byte
  // and newline must vanish from the message.
  const std::string text = "FATAL[0000] outbound company-proxy: password " + grant + " uuid " +
                           std::string(testing::sample_uuid) + " pw " + std::string(testing::sample_naive_password) +
                           " again " + grant + "\x01\n";
  auto outcome = run({{"FAKE_SING_BOX_CHECK", "refuse"}, {"FAKE_SING_BOX_CHECK_STDERR", text}});
  expect_failure(outcome,
                 "sing-box rejected the authority-signed policy: FATAL[0000] outbound company-proxy: password "
                 "<redacted-grant> uuid <redacted-uuid> pw <redacted-password> again <redacted-grant>");
  EXPECT_EQ(outcome.err.find(grant), std::string::npos);
}

TEST_F(CheckBootstrap, RefusalEchoingTheConfigurationNeverShowsTheGrant) {
  auto outcome = run({{"FAKE_SING_BOX_CHECK", "refuse-echo"}});
  EXPECT_EQ(outcome.exit_code, 1);
  // Only the start is compared, because what follows is the echoed configuration. The check below
  // then searches the whole of stderr for the grant.
  EXPECT_TRUE(
      outcome.err.starts_with("proxy helper failed: sing-box rejected the authority-signed policy: FATAL[0000]"));
  EXPECT_EQ(outcome.err.find(bootstrap["grant"].get<std::string>()), std::string::npos);
}

TEST_F(CheckBootstrap, ExpiredGrantIsRefused) {
  // One second in the past is enough to expire the grant. The envelope is freshly signed, so the
  // refusal comes from the expiry and not from the signature.
  use(testing::sample_bootstrap(testing::sample_policy("vless"), "node-7", unix_time() - 1));
  expect_failure(run(), "proxy grant does not match bootstrap");
}

TEST_F(CheckBootstrap, RenderingRefusalIsReported) {
  Json policy = testing::sample_policy("hysteria2");
  // Puts a literal port into the policy before it is signed. The signature therefore holds, and
  // the refusal comes from the placeholder rules of rendering.
  policy["outbounds"][0]["server_port"] = 443;
  use(testing::sample_bootstrap(policy, "node-7", unix_time() + 3600));
  expect_failure(run(), "managed proxy placeholders are invalid");
}

TEST_F(CheckBootstrap, ResponseFileRefusals) {
  const std::string big = dir / "big.json";
  // 2097153 bytes is 2 MiB plus one. ResponseOfExactlyTheLimitIsRead covers the accepted side of
  // the boundary.
  write_file(big, std::string(2097153, ' '));
  expect_failure(run({}, fake_sing_box, big), "bootstrap response file is invalid");

  const std::string link = dir / "link.json";
  // The link points at the valid response, so being a symbolic link is the sole reason for
  // refusal.
  fs::create_symlink(response, link);
  expect_failure(run({}, fake_sing_box, link), "bootstrap response file is invalid");

  expect_failure(run({}, fake_sing_box, dir.path()), "bootstrap response file is invalid");
  expect_failure(run({}, fake_sing_box, dir / "missing.json"), "No such file or directory (os error 2)");

  // All three texts parse as JSON but have no "bootstrap" member. The array and null also show
  // that a root that is not an object is reported in the same way.
  for (const char* text : {R"({"other":1})", "[1]", "null"}) {
    write_file(response, text);
    expect_failure(run(), "bootstrap response is missing its envelope");
  }
  write_file(response, "{");
  auto outcome = run();
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_TRUE(outcome.err.starts_with("proxy helper failed: EOF while parsing")) << outcome.err;
}

TEST_F(CheckBootstrap, KeyOrResponseThatIsNotARegularFileIsRefusedWithoutReadingIt) {
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero never reaches
  // an end. A helper that read before checking the file type would hang or grow instead of giving
  // this message.
  for (const std::string& device : {std::string("/dev/zero"), fifo}) {
    key = device;
    expect_failure(run(), "invalid Ed25519 signing public key");
  }
  // Puts the good key back, so that the response is the only bad input in the two runs below.
  ASSERT_TRUE(signer.write_public_key(key = dir / "proxy-signing-public.pem"));
  expect_failure(run({}, fake_sing_box, fifo), "bootstrap response file is invalid");
  expect_failure(run({}, fake_sing_box, "/dev/zero"), "bootstrap response file is invalid");
}

// A check whose sing-box takes its time; returns the helper and the sing-box pid once it runs.
std::pair<process::Child, pid_t> start_slow_check(CheckBootstrap& test, const process::Spec& spec,
                                                  const std::string& pid_file) {
  auto child = process::spawn(spec);
  EXPECT_TRUE(child);
  for (int k = 0; k < 500; ++k) {
    std::string text = read_file(pid_file);
    if (!text.empty()) return {std::move(*child), std::stoi(text)};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "sing-box never started";
  (void)test;
  // The pid of -1 makes the caller's ASSERT_GT stop the test before it waits on a process that
  // never started.
  return {std::move(*child), -1};
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  for (auto waited = std::chrono::milliseconds(0); waited < limit; waited += std::chrono::milliseconds(10)) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The process name stands in parentheses and may itself contain ')', so the last one is
    // searched for. The state letter is two characters on: in "123 (sh) Z", ')' is at 7 and 'Z' at
    // 9. A zombie counts as gone, since it has ended and only waits to be reaped.
    auto close = stat.rfind(')');
    if (close == std::string::npos || stat[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(CheckBootstrap, CheckProcessEndsWithTheHelperAndSignalsRemoveTheWorkDirectory) {
  const std::string pid_file = dir / "sing-box.pid";
  for (int signal_number : {SIGKILL, SIGTERM, SIGINT}) {
    // Without this, the next round would read the previous round's pid and go on before its own
    // sing-box had started.
    fs::remove(pid_file);
    auto spec =
        spec_of({{"FAKE_SING_BOX_CHECK_DELAY_MS", "30000"}, {"FAKE_SING_BOX_PID_FILE", pid_file}}, fake_sing_box, "");
    auto [helper, sing_box] = start_slow_check(*this, spec, pid_file);
    ASSERT_GT(sing_box, 0);
    // Shows that there is something to remove, without which the empty check after the signal
    // would prove nothing.
    EXPECT_FALSE(fs::is_empty(tmp));
    ASSERT_TRUE(helper.kill(signal_number));
    auto ended = helper.wait();
    ASSERT_TRUE(ended);
    // After cleaning up, the helper must still die from the signal itself, so that its parent sees
    // a signal and not an ordinary exit status.
    EXPECT_EQ(ended->signal, signal_number);
    EXPECT_TRUE(gone_within(sing_box, std::chrono::seconds(3))) << "signal " << signal_number;
    if (signal_number == SIGKILL) {
      for (const auto& entry : fs::directory_iterator(tmp)) fs::remove_all(entry.path());  // nothing can clean up
    } else {
      // Checked right after wait(), so the removal has to be complete before the helper ends.
      EXPECT_TRUE(fs::is_empty(tmp)) << "signal " << signal_number;
    }
  }
}

TEST_F(CheckBootstrap, ResponseOfExactlyTheLimitIsRead) {
  std::string text = json::dump_compact(Json{{"bootstrap", signer.envelope("proxy-client-bootstrap", bootstrap)}});
  // Trailing spaces are valid JSON whitespace, so the padding changes the size and not the
  // meaning. The subtraction needs the unpadded text to be no longer than the limit.
  text.append(max_response_bytes - text.size(), ' ');
  write_file(response, text);
  auto outcome = run();
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
}

TEST_F(CheckBootstrap, SingBoxMustBeAFile) {
  expect_failure(run({}, dir / "no-sing-box"), "sing-box check binary is unavailable");
  expect_failure(run({}, dir.path()), "sing-box check binary is unavailable");
}

TEST_F(CheckBootstrap, UnusableTemporaryDirectoryIsAnErrorNotACrash) {
  // TMPDIR names a regular file here, so creating an entry beneath it fails with ENOTDIR. The
  // missing directory below gives ENOENT.
  expect_failure(run({{"TMPDIR", dir / "response.json"}}), "Not a directory (os error 20)");
  expect_failure(run({{"TMPDIR", dir / "missing"}}), "No such file or directory (os error 2)");
}

TEST_F(CheckBootstrap, SignatureFromAnotherKeyIsRefused) {
  // Overwrites the key file with the public half of a new pair, while the response stays signed by
  // the fixture's signer.
  ASSERT_TRUE(testing::Signer::generate().write_public_key(key));
  expect_failure(run(), "bootstrap signing key mismatch");
}

TEST(CleanCoreStderr, CleansInOrder) {
  struct Case {
    const char* name;
    std::string raw;
    std::string expected;
  };
  // An empty secret matches at every position, so it has to be skipped. If it were not, "<never>"
  // would turn up in the results.
  const std::vector<Redaction> secrets = {{"G.R.T", "<redacted-grant>"}, {"", "<never>"}};
  // The cut case has 495 characters and a 5-character secret, exactly 500. Redacting first gives
  // 511, and the cut to 500 leaves "<reda"; cutting first would leave a longer result. Some
  // literals are split because a hex escape would swallow a following "b" as another digit.
  const std::vector<Case> cases = {
      {"trimmed", "  \n\tline one\nline two \n", "line one\nline two"},
      {"controls_dropped", "a\x01\x1b[31mb\x7f\r\n", "a[31mb"},
      {"c1_controls_dropped",
       "a\xc2\x85\xc2\x9f"
       "b",
       "ab"},
      {"invalid_utf8_replaced",
       "a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"secret_redacted_before_cut", std::string(495, 'x') + "G.R.T", std::string(495, 'x') + "<reda"},
      {"unicode_space_trimmed", "\xE3\x80\x80word\xC2\xA0", "word"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clean_core_stderr(c.raw, secrets), c.expected) << c.name;
  }
  std::string accents;
  // 600 characters of two bytes make 1200 bytes. Cutting at 500 characters leaves 1000 bytes, so
  // the limit counts characters and does not split one.
  for (int k = 0; k < 600; ++k) accents += "\xC3\xA9";
  EXPECT_EQ(clean_core_stderr(accents, {}).size(), 1000u) << "500 characters of two bytes";
}

}  // namespace
}  // namespace kv::helper
