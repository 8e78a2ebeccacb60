// Administrator login and key registration against the stand-in access service, with the real
// key tool (presence answered by KV_TEST_PRESENCE in the test build), the real curl and an opener
// stand-in on PATH that records the address it was asked to open.
#include "service/admin.hpp"

#include <cstdlib>
#include <deque>

#include <gtest/gtest.h>

#include "access_service.hpp"
#include "access_support.hpp"
#include "base/runtime.hpp"
#include "kv/process.hpp"

namespace kv::client::admin {
namespace {

namespace fs = std::filesystem;
using kv::json::Json;
using kv::testing::put;
using kv::testing::slurp;

// Enrolment uses this one value three times: as the certificate's CN, as DEVICE_ID in
// "device.conf" and in the challenge body the login is expected to send. It is in lower case
// because device_id() returns that form whatever the case in the file.
const std::string device = "9b2e6c4a-31f0-4d8e-b7a5-0c1d2e3f4a5b";
// An intent of the accepted length, 43 characters. The malformed-intent test tries 42 and 44, and
// 43 with a character that is not allowed.
const std::string intent(43, 'A');

// Runs argv[0] with the remaining entries as its arguments. A failure is recorded without ending
// the test, and the message prints argv[1], so callers pass at least one argument after the
// program.
std::string run(const std::vector<std::string>& argv) {
  kv::process::Spec spec;
  spec.program = argv.front();
  spec.args.assign(argv.begin() + 1, argv.end());
  auto outcome = kv::process::run(spec);
  EXPECT_TRUE(outcome && outcome->success()) << argv[1] << (outcome ? outcome->err : outcome.error().message);
  return outcome ? outcome->out : "";
}

// fs::permissions replaces the mode by default, so the file ends up as 0700 whatever the umask
// gave it.
void executable(const fs::path& path, const std::string& text) {
  put(path, text);
  fs::permissions(path, fs::perms::owner_all);
}

class AdminLogin : public ::testing::Test {
 protected:
  void SetUp() override {
#if !KV_TEST_SEAMS
    // The skip returns from SetUp, so nothing below runs and the test body is not entered.
    GTEST_SKIP() << "needs the test build's presence answer in the key tool";
#endif
    auto started = service_.start((root_.path() / "service").string());
    ASSERT_TRUE(started) << started.error().message;
    home_ = root_.path() / "home";
    paths_ = kv::testing::paths_under(home_);
    enrol();
    // The key tool and curl inherit this environment.
    remember("HOME", home_.string());
    // The presence test overwrites this with setenv. Each fixture sets it afresh, so that refusal
    // does not reach the next test.
    remember("KV_TEST_PRESENCE", "allow");
    remember("CURL_CA_BUNDLE", service_.root_ca());
    // The stub appends its first argument to "$HOME/opened", with no newline, and exits with the
    // number in "$HOME/opener-exit" when a test has written that file. Since HOME is the test's
    // home, both files are found under home_.
    executable(root_.path() / "bin/xdg-open",
               "#!/bin/sh\nprintf '%s' \"$1\" >> \"$HOME/opened\"\n"
               "[ -f \"$HOME/opener-exit\" ] && exit \"$(cat \"$HOME/opener-exit\")\"\nexit 0\n");
    // The stub's directory goes in front, so it hides a real xdg-open while sh, printf and cat are
    // still found further along. The old value is copied into the new string before the variable
    // is replaced.
    const char* path = std::getenv("PATH");
    remember("PATH", (root_.path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));

    service.blocking = &rt_.blocking_pool();
    service.public_base = service_.public_base();
    service.mtls_base = service_.mtls_base();
#if KV_TEST_SEAMS
    service.http.test_ca_file = service_.root_ca();
#endif
  }

  // Drops the overrides while the temporary directory they point into still exists. The order in
  // which the entries go does not matter, because each variable is remembered once.
  void TearDown() override { environment_.clear(); }

  // Sets a variable until the test ends.
  void remember(const char* name, const std::string& value) { environment_.emplace_back(name, value.c_str()); }

  // A device key and certificate issued by the stand-in's issuing CA, and "device.conf".
  void enrol() {
    // Builds the identity in steps that feed each other: a P-256 key, a request signed with it,
    // then a certificate issued from that request. The request and the bare certificate stay in
    // root_, so the device directory receives just the key, the chain and "device.conf".
    const fs::path dir = paths_.device_dir;
    fs::create_directories(dir);
    // The issuing certificate, its key and the extension file are expected side by side, so the
    // directory is derived from the certificate's path.
    const std::string pki = fs::path(service_.issuing_ca()).parent_path().string();
    run({"/usr/bin/openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out",
         (dir / "device-key.pem").string()});
    run({"/usr/bin/openssl", "req", "-new", "-key", (dir / "device-key.pem").string(), "-subj", "/CN=" + device, "-out",
         (root_.path() / "device.csr").string()});
    run({"/usr/bin/openssl", "x509", "-req", "-in", (root_.path() / "device.csr").string(), "-CA", pki + "/issuing.crt",
         "-CAkey", pki + "/issuing.key", "-set_serial", "7", "-days", "2", "-extfile", pki + "/client.ext", "-out",
         (root_.path() / "device.crt").string()});
    // The device certificate comes first and its issuer second, the order TLS requires of a chain.
    put(dir / "device-identity-chain.crt", slurp(root_.path() / "device.crt") + slurp(service_.issuing_ca()));
    // Written last. NothingRunsBeforeEnrolment removes only this file, and the device then counts
    // as not enrolled.
    put(dir / "device.conf", "DEVICE_ID=" + device + "\n");
  }

  // Two results are nested here: the outer one says whether the task finished, the inner one is
  // the login's own answer. The call is written admin::login because this member function would
  // otherwise hide the function under test.
  AppResult<std::string> login(const std::string& with_intent = intent) {
    auto result = rt_.block_on(admin::login(paths_, with_intent, service));
    EXPECT_TRUE(result);
    return result ? std::move(*result) : error::fail("task ended");
  }
  AppResult<std::string> register_now() {
    auto result = rt_.block_on(admin::register_key(paths_, service));
    EXPECT_TRUE(result);
    return result ? std::move(*result) : error::fail("task ended");
  }

  std::vector<std::string> calls() {
    std::vector<std::string> out;
    if (auto log = service_.log())
      for (const auto& e : *log) out.push_back(e["method"].get<std::string>() + " " + e["path"].get<std::string>());
    return out;
  }

  void script(const std::string& endpoint, const std::string& path, int status, const std::string& body,
              bool once = true) {
    ASSERT_TRUE(service_.script(Json{{"endpoint", endpoint},
                                     {"method", "POST"},
                                     {"path", path},
                                     {"status", status},
                                     {"body", body},
                                     {"once", once}}));
  }

  // Names the scratch files a login or registration may leave in app_dir. Tests call it after
  // success and after failure alike, since both must remove them.
  void expect_no_leftovers() {
    for (const char* name : {"admin-challenge.bin", "admin-register.json", "admin-register-response.json"})
      EXPECT_FALSE(fs::exists(paths_.app_dir / name)) << name;
  }

  // Members are destroyed in reverse order, so the directory declared first outlasts the server
  // that was started inside it.
  kv::testing::TempDir root_;
  kv::testing::AccessService service_;
  fs::path home_;
  app_paths::AppPaths paths_;
  // Declared before `service`, which keeps a pointer to this runtime's blocking pool.
  runtime::Runtime rt_;
  Service service;
  // Appending to a deque leaves the entries already held where they are, so no ScopedEnv has to be
  // moved or copied as more are added.
  std::deque<kv::testing::ScopedEnv> environment_;
};

const std::string challenge_path = "/public/admin-auth/challenge";
const std::string complete_path = "/public/admin-auth/complete";
const std::string register_path = "/api/v1/admin-auth/register";

TEST_F(AdminLogin, AnUnknownKeyIsRegisteredOnceThenTheLoginOpensTheConsole) {
  auto first = login();
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, login_success);
  EXPECT_EQ(calls(), (std::vector<std::string>{"POST " + challenge_path, "POST " + register_path,
                                               "POST " + challenge_path, "POST " + complete_path}));
  // login() reports the opener's exit status, so the stub has finished and its file is complete
  // when login() returns.
  const std::string opened = slurp(home_ / "opened");
  EXPECT_TRUE(opened.starts_with(service_.public_base() + "/admin/session?")) << opened;
  expect_no_leftovers();

  auto log = service_.log();
  // Index 1 is the registration, as the sequence checked above establishes.
  const Json& registration = (*log)[1];
  EXPECT_EQ(registration["headers"]["x-qz-csrf"], "device-console");
  EXPECT_EQ(registration["headers"]["origin"], service_.public_base());
  EXPECT_FALSE(registration["headers"].contains("x-qz-client-version"));
  auto body = kv::json::parse(registration["body"].get<std::string>());
  EXPECT_TRUE((*body)["label"].get<std::string>().ends_with(" · Touch ID"));
  EXPECT_EQ((*body)["publicKey"].get<std::string>().size(), 87u);
  // Both sides are compared as JSON strings, so the body must match to the character, including
  // the order of its keys and the absence of spaces. A body logged as anything but text becomes
  // null and fails the comparison.
  EXPECT_EQ(kv::json::dump_compact((*log)[0]["body"].is_string() ? Json((*log)[0]["body"]) : Json()),
            kv::json::dump_compact(Json("{\"deviceId\":\"" + device + "\",\"intent\":\"" + intent + "\"}")));

  // Without this the second list would begin with the four requests of the first login.
  ASSERT_TRUE(service_.clear_log());
  auto second = login();
  ASSERT_TRUE(second);
  EXPECT_EQ(calls(), (std::vector<std::string>{"POST " + challenge_path, "POST " + complete_path}));
}

// The key is registered while presence is still allowed, so the login gets as far as signing. The
// challenge is then the last request: with no signature, nothing is sent to the complete path.
TEST_F(AdminLogin, RefusedPresenceEndsWithTheToolsTextAndRemovesTheChallenge) {
  ASSERT_TRUE(register_now());
  ::setenv("KV_TEST_PRESENCE", "deny", 1);
  auto result = login();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "user presence was not confirmed");
  expect_no_leftovers();
  EXPECT_EQ(calls().back(), "POST " + challenge_path);
}

TEST_F(AdminLogin, AMalformedIntentIsRefusedBeforeAnyRequest) {
  // The first two strings have the wrong length. The other three have the right one, 42 + 1 = 43,
  // so only their last character can be the reason for refusing them: '+' and '/' belong to
  // standard Base64, and '=' is padding.
  for (const std::string& bad : {std::string(42, 'a'), std::string(44, 'a'), std::string(42, 'a') + "+",
                                 std::string(42, 'a') + "/", std::string(42, 'a') + "="}) {
    auto result = login(bad);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "管理员登录请求无效") << bad;
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(AdminLogin, ASecond404AfterRegistrationMeansNoPermission) {
  // The answer has to stay in place, since the login asks for a challenge before and after
  // registering. The second 404 must end the login instead of starting another registration.
  script("public", challenge_path, 404, "{}", false);
  auto result = login();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "当前设备没有管理员权限，或管理密钥已失效");
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"POST " + challenge_path, "POST " + register_path, "POST " + challenge_path}));
}

// One scripted answer and the error it should lead to.
struct ScriptedCase {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters and digits.
  const char* name;
  std::string path;
  int status;
  std::string body;
  std::string text;  // the whole text, or a prefix ending in ": "
};

class AdminAnswers : public AdminLogin, public ::testing::WithParamInterface<ScriptedCase> {};

// Registering first keeps registration out of the login, so the scripted answer meets the step it
// is meant for. Cases on the complete path get a real challenge and signature before it.
TEST_P(AdminAnswers, GiveTheirTexts) {
  ASSERT_TRUE(register_now());
  const auto& c = GetParam();
  std::string body = c.body;
  if (body.find("{base}") != std::string::npos) body.replace(body.find("{base}"), 6, service_.public_base());
  script("public", c.path, c.status, body);
  auto result = login();
  ASSERT_FALSE(result);
  // Texts ending in ": " are followed by a parser's own wording, which the test leaves open.
  if (c.text.ends_with(": "))
    EXPECT_TRUE(result.error().display().starts_with(c.text)) << result.error().display();
  else
    EXPECT_EQ(result.error().display(), c.text);
  expect_no_leftovers();
  EXPECT_FALSE(fs::exists(home_ / "opened"));
}

const std::string good_message = std::string(86, 'Q');  // 64 bytes, base64url without padding

// The last two cases cover the address check. One contains the base, but after another host; the
// other starts with the base and continues with '0', so a plain prefix comparison would let it
// through.
INSTANTIATE_TEST_SUITE_P(
    Scripted, AdminAnswers,
    ::testing::Values(
        ScriptedCase{"Expired", challenge_path, 401, "{}", "网页发起的登录请求已过期，请返回浏览器重试"},
        ScriptedCase{"Forbidden", challenge_path, 403, "{}", "当前设备没有管理员权限，或管理密钥已失效"},
        ScriptedCase{"ChallengeNotARecord", challenge_path, 200, "{\"challengeId\":1}", "管理登录挑战无效: "},
        ScriptedCase{"ChallengeWithPadding", challenge_path, 200,
                     "{\"challengeId\":\"c\",\"message\":\"" + std::string(84, 'Q') + "==\"}", "管理登录挑战编码无效"},
        ScriptedCase{"SignatureRefused", complete_path, 401, "{}", "Touch ID 签名未通过服务端验证"},
        ScriptedCase{"LoginReplyNotARecord", complete_path, 200, "[]", "管理登录响应无效: "},
        ScriptedCase{"LoginAddressOnAnotherHost", complete_path, 200, "{\"loginUrl\":\"https://evil.invalid/{base}\"}",
                     "管理登录地址不可信"},
        ScriptedCase{"LoginAddressOnAHostThatOnlyBeginsLikeTheBase", complete_path, 200,
                     "{\"loginUrl\":\"{base}0/admin\"}", "管理登录地址不可信"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two different failures: an opener that runs and exits with 1, and one that cannot be started at
// all. Each has its own text, and only the second carries a system reason after the colon.
TEST_F(AdminLogin, AnOpenerThatFailsIsReported) {
  put(home_ / "opener-exit", "1");
  auto result = login();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "浏览器未能打开管理控制台");
  service.opener.program = (root_.path() / "no-such-opener").string();
  result = login();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().display().starts_with("无法打开管理控制台: ")) << result.error().display();
}

TEST_F(AdminLogin, NothingRunsBeforeEnrolment) {
  // The key and the certificate chain stay, so the missing "device.conf" alone must stop both
  // operations.
  fs::remove(paths_.device_dir / "device.conf");
  // Both calls finish before the loop body starts, because the braced list is built first. The
  // empty log below therefore speaks for the two together.
  for (auto result : {login(), register_now()}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "请先完成设备登记");
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(AdminLogin, TheServiceRefusingTheKeyShowsItsReason) {
  // The "error" field of this body must appear in the message after the fixed prefix.
  script("mtls", register_path, 400, "{\"error\":\"key refused\"}", false);  // curl retries
  auto result = register_now();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "无法登记管理密钥：key refused");
  expect_no_leftovers();
}

// Shared by the curl and the key tool tables. `script` is the body of a shell script without its
// first line; `text` is the part after the fixed prefix for curl, and the whole message for the
// key tool.
struct ToolCase {
  const char* name;
  std::string script;
  std::string text;
};

// curl's own error text, trimmed of (Unicode) white space and of its "curl: " prefixes; its exit
// status when it wrote nothing but white space.
class CurlFailures : public AdminLogin, public ::testing::WithParamInterface<ToolCase> {};

// The real key tool still runs, so the registration gets as far as curl before it fails. That is
// why the leftover files are checked here.
TEST_P(CurlFailures, ShowTheirTextOrExitStatus) {
  executable(root_.path() / "bin/failing-curl", "#!/bin/sh\n" + GetParam().script);
  service.curl = (root_.path() / "bin/failing-curl").string();
  auto result = register_now();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "无法登记管理密钥：" + GetParam().text);
  expect_no_leftovers();
}

// The doubled backslashes leave the octal escapes to the shell's printf: \302\240 is U+00A0,
// \343\200\200 is U+3000 and \342\200\203 is U+2003. In the last case the outer spaces go first,
// then both "curl: " prefixes, leaving "(7) refused".
INSTANTIATE_TEST_SUITE_P(
    Curls, CurlFailures,
    ::testing::Values(ToolCase{"WithoutAnyText", "exit 7\n", "curl 退出状态 exit status: 7"},
                      ToolCase{"OnlyWhiteSpace", "printf '\\302\\240\\343\\200\\200\\n' >&2; exit 7\n",
                               "curl 退出状态 exit status: 7"},
                      ToolCase{"TextInUnicodeWhiteSpace",
                               "printf '\\302\\240curl: curl: (7) refused\\342\\200\\203\\n' >&2; exit 7\n",
                               "(7) refused"}),
    [](const auto& info) { return std::string(info.param.name); });

class KeyToolOutcomes : public AdminLogin, public ::testing::WithParamInterface<ToolCase> {};

// Whatever goes wrong in the key tool must end the registration before any request, hence the
// empty log.
TEST_P(KeyToolOutcomes, BecomeTheRegistrationsText) {
  executable(root_.path() / "bin/fake-tool", "#!/bin/sh\n" + GetParam().script);
  service.key_tool = root_.path() / "bin/fake-tool";
  auto result = register_now();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), GetParam().text);
  EXPECT_TRUE(calls().empty());
}

// The case with white space around its output expects the policy text, which shows the JSON was
// trimmed and parsed before being refused. SoftwareKey and AnyBiometry each get one of the two
// fields wrong, so neither check can stand in for the other.
INSTANTIATE_TEST_SUITE_P(
    Tools, KeyToolOutcomes,
    ::testing::Values(
        ToolCase{"ErrorPrefixesAreRemoved", "printf 'Error: Error: word\\n' >&2; exit 1\n", "word"},
        ToolCase{"NoTextAtAll", "exit 1\n", "Touch ID 操作未完成"},
        // White space is Unicode's: a no-break space, an em space, an ideographic space.
        ToolCase{"OnlyWhiteSpace", "printf '\\302\\240\\343\\200\\200\\n' >&2; exit 1\n", "Touch ID 操作未完成"},
        ToolCase{"TextInUnicodeWhiteSpace", "printf '\\342\\200\\203Error: word\\302\\240\\n' >&2; exit 1\n", "word"},
        ToolCase{"OutputInUnicodeWhiteSpace",
                 "printf '\\302\\240{\"biometryPolicy\":\"any\",\"hardware\":\"SecureEnclave\",\"publicKey\":\"x\"}"
                 "\\342\\200\\203\\n'\n",
                 "管理密钥不符合 Secure Enclave + 当前指纹集策略"},
        ToolCase{"KilledWithoutText", "kill -9 $$\n", "Touch ID 操作未完成"},
        ToolCase{"SoftwareKey",
                 "echo '{\"biometryPolicy\":\"currentSet\",\"hardware\":\"Software\",\"publicKey\":\"x\"}'\n",
                 "管理密钥不符合 Secure Enclave + 当前指纹集策略"},
        ToolCase{"AnyBiometry",
                 "echo '{\"biometryPolicy\":\"any\",\"hardware\":\"SecureEnclave\",\"publicKey\":\"x\"}'\n",
                 "管理密钥不符合 Secure Enclave + 当前指纹集策略"}),
    [](const auto& info) { return std::string(info.param.name); });

// The first line is no UUID and is passed over. The second is taken without its quotes and in
// lower case; the third is well formed but comes too late. A file with no usable line at all gives
// the error.
TEST(AdminDeviceId, TheFirstUsableLineCountsInLowerCase) {
  kv::testing::TempDir home;
  auto paths = kv::testing::paths_under(home.path());
  put(paths.device_dir / "device.conf",
      "DEVICE_ID=not-a-uuid\r\nDEVICE_ID=\"9B2E6C4A-31F0-4D8E-B7A5-0C1D2E3F4A5B\"\nDEVICE_ID=00000000-0000-0000-0000-"
      "000000000000\n");
  EXPECT_EQ(device_id(paths).value_or("none"), device);
  put(paths.device_dir / "device.conf", "NAME=x\nDEVICE_ID=12\n");
  EXPECT_EQ(device_id(paths).error().display(), "设备配置中缺少有效的 DEVICE_ID");
}

TEST(AdminLoginAddress, MustBeTheBaseOrBelowIt) {
  const std::string base = "https://access.example";
  for (const std::string& good : {base, base + "/", base + "/admin?x", base + "?x", base + "#x"})
    EXPECT_TRUE(on_base(good, base)) << good;
  for (const std::string& bad :
       {base + ".evil", base + "0", base + "@evil", std::string("http://access.example/"), std::string()})
    EXPECT_FALSE(on_base(bad, base)) << bad;
}

}  // namespace
}  // namespace kv::client::admin
