#include "service/security_tools.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kv/files.hpp"
#include "process_watch.hpp"

namespace kv::client::security_tools {
namespace {

using namespace std::chrono_literals;
using kv::testing::mode_of;
using kv::testing::read_all;
using kv::testing::TempDir;

class SecurityTools : public ::testing::Test {
 protected:
  AppResult<std::string> run(std::string program, std::vector<std::string> args, Environment env = {}) {
    auto result = rt_.block_on(run_checked_output(std::move(program), std::move(args), std::move(env)));
    if (!result) return error::fail("task did not finish");
    return *result;
  }
  AppResult<std::string> sh(const std::string& script) { return run("/bin/sh", {"-c", script}); }

  runtime::Runtime rt_;
  TempDir dir_;
};

TEST_F(SecurityTools, KeyAndRequestWithTheRealOpenssl) {
  const mode_t saved = ::umask(022);
  const std::string key = (dir_ / "device-key.pem");
  const std::string csr = (dir_ / "device-request.csr");
  const std::string id = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

  auto generated = rt_.block_on(openssl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out"}, key, {}));
  ::umask(saved);
  ASSERT_TRUE(generated && *generated) << (generated ? generated->error().display() : "unfinished");
  EXPECT_EQ(mode_of(key), 0600u);
  const std::string pem = read_all(key);
  EXPECT_TRUE(pem.starts_with("-----BEGIN EC PRIVATE KEY-----")) << pem;
  EXPECT_EQ(pem.find("PARAMETERS"), std::string::npos);

  auto requested = rt_.block_on(create_csr(key, csr, id));
  ASSERT_TRUE(requested && *requested) << (requested ? requested->error().display() : "unfinished");

  auto key_text = run(openssl_path, {"pkey", "-in", key, "-noout", "-text"});
  ASSERT_TRUE(key_text) << key_text.error().display();
  EXPECT_NE(key_text->find("prime256v1"), std::string::npos) << *key_text;

  auto verified = run(openssl_path, {"req", "-in", csr, "-noout", "-verify", "-subject"});
  ASSERT_TRUE(verified) << verified.error().display();
  EXPECT_EQ(*verified, "subject=CN = " + id + "\n");
  auto text = run(openssl_path, {"req", "-in", csr, "-noout", "-text"});
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("ecdsa-with-SHA256"), std::string::npos) << *text;
}

TEST_F(SecurityTools, AFailingOpensslRunNamesTheFailure) {
  auto missing_key = rt_.block_on(create_csr((dir_ / "absent.pem"), (dir_ / "r.csr"), "x"));
  ASSERT_TRUE(missing_key);
  ASSERT_FALSE(*missing_key);
  EXPECT_TRUE(missing_key->error().display().starts_with("安全组件执行失败: ")) << missing_key->error().display();
}

TEST_F(SecurityTools, AMissingProgramCannotBeStarted) {
  auto result = run("/nonexistent/kv-tool", {"-v"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "无法启动安全组件 /nonexistent/kv-tool: " + kv::files::os_error_text(ENOENT));
}

std::string repeat(const std::string& piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

struct FailureCase {
  std::string name;
  std::string script;
  std::string message;
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class FailedRun : public SecurityTools, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedRun, GivesTheUsersText) {
  auto result = sh(GetParam().script);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), AppError::Kind::Message);
  EXPECT_EQ(result.error().display(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedRun,
    ::testing::Values(FailureCase{"StandardErrorTrimmed", "printf out; printf '  bad key\\n\\n' >&2; exit 1",
                                  "安全组件执行失败: bad key"},
                      FailureCase{"OnlyWhiteSpace", "printf ' \\n\\t\\r ' >&2; exit 1", "安全组件 /bin/sh 执行失败"},
                      FailureCase{"Silent", "exit 2", "安全组件 /bin/sh 执行失败"},
                      FailureCase{"KilledBySignal", "kill -KILL $$", "安全组件 /bin/sh 执行失败"},
                      FailureCase{"CutTo600Characters", "printf '%0600d%0400d' 0 0 | tr 0 x >&2; exit 1",
                                  "安全组件执行失败: " + std::string(600, 'x')},
                      FailureCase{"CutCountsCharacters", "for i in $(seq 1000); do printf '错'; done >&2; exit 1",
                                  "安全组件执行失败: " + repeat("错", 600)},
                      FailureCase{"CutBeforeTrim", "printf '%0598d   yyy' 0 | tr 0 x >&2; exit 1",
                                  "安全组件执行失败: " + std::string(598, 'x')},
                      FailureCase{"InvalidUtf8Replaced", "printf 'bad \\377\\376 bytes' >&2; exit 1",
                                  "安全组件执行失败: bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"},
                      FailureCase{"UnicodeSpaceTrimmed", "printf '\\343\\200\\200oops\\342\\200\\250' >&2; exit 1",
                                  "安全组件执行失败: oops"}),
    [](const auto& info) { return info.param.name; });

TEST_F(SecurityTools, ASuccessfulRunGivesItsStandardOutputAndTakesExtraVariables) {
  auto result = run("/bin/sh", {"-c", "printf \"$KV_EXTRA\"; printf noise >&2"}, {{"KV_EXTRA", "value"}});
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, "value");
  auto checked = rt_.block_on(run_checked("/bin/sh", {"-c", "exit 0"}, {}));
  ASSERT_TRUE(checked && *checked);
}

TEST_F(SecurityTools, AnAbandonedRunLeavesNoProcessBehind) {
  const auto pid_file = dir_ / "pid";
  auto result = rt_.block_on(runtime::with_timeout(
      run_checked_output("/bin/sh", {"-c", "sleep 30 & echo $! > '" + pid_file.string() + "'; wait"}, {}), 1s));
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  auto grandchild = kv::testing::wait_for_pid(pid_file);
  ASSERT_TRUE(grandchild);
  EXPECT_TRUE(kv::testing::not_running(*grandchild));
}

}  // namespace
}  // namespace kv::client::security_tools
