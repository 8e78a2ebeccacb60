#include "updater.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "kv/crypto.hpp"
#include "update_support.hpp"

namespace {

using namespace update_test;

class Updater : public UpdateFixture {
 protected:
  // Runs one whole install to its end on a runtime of its own. Two results are nested: the outer
  // one tells whether the task finished, the inner one is the install's own outcome. An unfinished
  // task becomes an ordinary error, so callers test a single result.
  kv::client::AppResult<void> install(Prompt prompt, fs::path downloads = {}) {
    up::InstallEnvironment env = install_environment(prompt, std::move(downloads));
    env.restart = [this] { ++restarts_; };
    kv::client::runtime::Runtime runtime(2);
    auto outcome = runtime.block_on(up::install_update(config(), env, runtime.blocking_pool()));
    if (!outcome) return kv::client::error::fail("the install task did not finish");
    return std::move(*outcome);
  }

  // Counts calls of the restart callback over the whole test; install() does not reset it, so a
  // test with several installs compares the sum.
  int restarts_ = 0;
};

// No package is served here: the release description alone has to be enough for the check.
TEST_F(Updater, CheckReportsANewerRelease) {
  serve_release("0.3.1-build0034", sign(package_, kSecretKey));
  auto status = up::check(config());
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_EQ(status->to_json(), R"({"available":true,"version":"0.3.1-build0034","notes":"修复","installMode":"inApp"})");
}

// An answer with status 204, or one without a usable newer version, is a normal "nothing
// available". A server error, a body that is not JSON and a release lacking this target are
// failures.
TEST_F(Updater, CheckFindsNothingOrFails) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    // A status is compared in full, an error only by its beginning, because the text after it may
    // carry further detail.
    std::string answer;  // the UpdateStatus, or the start of the error text
  };
  const std::string none = R"({"available":false,"version":null,"notes":null,"installMode":"inApp"})";
  const Case cases[] = {
      {"no release", 204, "", none},
      {"not newer", 200, R"({"version":"0.3.1-dudiz0033","url":"https://x","signature":"y"})", none},
      {"not a version text", 200, R"({"name":"0.3.5","url":"https://x","signature":"y"})", none},
      {"server error", 500, "{}", "检查更新失败: the update endpoint answered with status: 500 Internal Server Error"},
      {"not json", 200, "<html>", "检查更新失败: invalid release description"},
      {"no package for this target", 200, R"({"version":"0.3.2-build0001","platforms":{"darwin-pkg":{}}})",
       "检查更新失败: the release describes no package for target `linux-deb`"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(service_.clear_scripts());
    script(release_path(), c.status, c.body);
    auto status = up::check(config());
    if (status)
      EXPECT_EQ(status->to_json(), c.answer) << c.name;
    else
      EXPECT_TRUE(status.error().display().starts_with(c.answer)) << c.name << ": " << status.error().display();
  }
  // The key is well-formed Base64, but the second line of the decoded text is no key. The refusal
  // has a prefix of its own, which keeps a bad configuration apart from a failed check.
  up::UpdaterConfig bad_key = config();
  bad_key.public_key = kv::base64::encode_standard("untrusted comment: x\nnot a key\n");
  auto refused = up::check(bad_key);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("无法初始化签名更新器: ")) << refused.error().display();
}

TEST_F(Updater, InstallVerifiesChecksAndInstallsBothSignatureForms) {
  for (bool legacy : {false, true}) {
    fs::remove(at("dpkg-digest"));
    ASSERT_TRUE(service_.clear_scripts());
    // The flag also picks the shape of the description: false puts the URL and signature under
    // "platforms" by target, true puts them at the top level.
    serve_release("0.3.1-build0034", sign(package_, kSecretKey, legacy), legacy);
    serve_package(package_);
    auto installed = install(Prompt::Allow);
    ASSERT_TRUE(installed) << installed.error().display();
    EXPECT_EQ(slurp(at("dpkg-digest")), kv::sha256_hex(slurp(package_)) + "\n");
    EXPECT_EQ(slurp(at("runner")), "/usr/libexec/kestrelvane/run-update-script\n");
    // The helper writes one argument per line, so a newline in the expected text ends an argument.
    // Only the start and the end are compared, which leaves the staging directory's suffix open.
    const std::string check = slurp(at("check-args"));
    EXPECT_TRUE(check.starts_with("--check-upgrade\n" + at("tmp") + "/access-update-root.")) << check;
    EXPECT_TRUE(check.ends_with("/expanded/usr/libexec/kestrelvane/sing-box\n" + at("state") + "\n")) << check;
    expect_clean(root_.path() / "downloads");
  }
  EXPECT_EQ(restarts_, 2);
}

TEST_F(Updater, APackagePathWithASingleQuoteIsQuotedForTheScript) {
  // The name holds a space, both kinds of quote and a command substitution; a shell would split or
  // expand it if any part reached the script unquoted.
  const fs::path downloads = root_.path() / "it's a \"dir\" $(x)";
  fs::create_directories(downloads);
  serve_release("0.3.1-build0034", sign(package_, kSecretKey));
  serve_package(package_);
  auto installed = install(Prompt::Allow, downloads);
  ASSERT_TRUE(installed) << installed.error().display();
  EXPECT_EQ(slurp(at("dpkg-digest")), kv::sha256_hex(slurp(package_)) + "\n");
  expect_clean(downloads);
  // Inside single quotes a shell has no escape, so the quote is closed, an escaped one added and
  // the quoting reopened: it's becomes 'it'\''s'.
  EXPECT_EQ(up::shell_quote("/a/it's"), "'/a/it'\\''s'");
}

TEST_F(Updater, InstallFailuresLeaveNothingBehind) {
  TempDir other_keys;
  const fs::path other_key = other_keys.path() / "other.key";
  // With -W the secret key gets no password, so signing with it later does not stop at a prompt.
  run_ok("/usr/bin/minisign", {"-G", "-W", "-p", (other_keys.path() / "other.pub").string(), "-s", other_key.string()});
  const fs::path changed = root_.path() / "changed.deb";
  put(changed, slurp(package_) + "x");

  struct Case {
    const char* name;
    // Called after the server's scripts are cleared, so a case sees only the answers it sets up
    // itself.
    std::function<void()> serve;
    Prompt prompt;
    std::string error;
    bool exact = true;
  };
  const std::string long_error = [] {
    std::string s;
    for (int k = 0; k < 700; ++k) s += "错";
    return s;
  }();
  const Case cases[] = {
      {"no newer release", [&] { script(release_path(), 204, ""); }, Prompt::Allow, "当前已经是最新版本"},
      {"signed by another key",
       [&] {
         serve_release("0.3.1-build0034", sign(package_, other_key.string()));
         serve_package(package_);
       },
       Prompt::Allow, "签名更新下载失败: the signature was made with another key"},
      {"package changed on the server",
       [&] {
         serve_release("0.3.1-build0034", sign(package_, kSecretKey));
         // The signature belongs to the original package, while the served file has one byte more.
         serve_package(changed);
       },
       Prompt::Allow, "签名更新下载失败: signature verification failed"},
      {"download refused",
       [&] {
         serve_release("0.3.1-build0034", sign(package_, kSecretKey));
         // The body is the genuine package, so only the status can cause the refusal.
         serve_package(package_, 404);
       },
       Prompt::Allow, "签名更新下载失败: Download request failed with status: 404 Not Found"},
      {"prompt cancelled",
       [&] {
         serve_release("0.3.1-build0034", sign(package_, kSecretKey));
         serve_package(package_);
       },
       Prompt::Cancel,
       "更新未完成: Error executing command as another user: Not authorized\n\nThis incident has been reported."},
      {"package changed before the script's copy",
       [&] {
         serve_release("0.3.1-build0034", sign(package_, kSecretKey));
         serve_package(package_);
       },
       Prompt::Tamper, "更新未完成: 安装包摘要发生变化，更新已取消"},
      {"long error output",
       [&] {
         serve_release("0.3.1-build0034", sign(package_, kSecretKey));
         serve_package(package_);
       },
       Prompt::LongError, "更新未完成: " + long_error},
      {"empty error output",
       [&] {
         serve_release("0.3.1-build0034", sign(package_, kSecretKey));
         serve_package(package_);
       },
       Prompt::SilentFailure, "更新未完成: "},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(service_.clear_scripts());
    fs::remove(at("dpkg-args"));
    c.serve();
    auto outcome = install(c.prompt);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().display(), c.error) << c.name;
    EXPECT_FALSE(fs::exists(at("dpkg-args"))) << c.name;
    expect_clean(root_.path() / "downloads");
  }
  EXPECT_EQ(restarts_, 0);
}

TEST_F(Updater, AFailingHelperCheckInstallsNothing) {
  // The helper only tests whether this file exists, so it can be empty. Its message on standard
  // error must reach the user behind the usual prefix.
  put(at("check-fail"), "");
  serve_release("0.3.1-build0034", sign(package_, kSecretKey));
  serve_package(package_);
  auto outcome = install(Prompt::Allow);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(), "更新未完成: proxy helper failed: cached policy does not migrate");
  EXPECT_FALSE(fs::exists(at("dpkg-args")));
  expect_clean(root_.path() / "downloads");
}

TEST_F(Updater, MissingAuthorisationProgram) {
  serve_release("0.3.1-build0034", sign(package_, kSecretKey));
  serve_package(package_);
  up::InstallEnvironment env;
  env.pkexec = at("no-such-pkexec");
  env.temp_dir = root_.path() / "downloads";
  kv::client::runtime::Runtime runtime(2);
  auto outcome = runtime.block_on(up::install_update(config(), env, runtime.blocking_pool()));
  // The task must finish even though the program cannot be started; the failure belongs in the
  // inner result.
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_TRUE(outcome->error().display().starts_with("无法启动系统安装授权: ")) << outcome->error().display();
  expect_clean(root_.path() / "downloads");
}

TEST(InstallerScript, TemplateKeepsItsShape) {
  const std::string_view t = up::installer_template;
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 14);
  const std::string filled = up::fill_installer("/tmp/x/client.pkg", std::string(64, 'a'));
  EXPECT_NE(filled.find("/bin/cp '/tmp/x/client.pkg' \"$work/client.pkg\"\n"), std::string::npos);
  EXPECT_NE(filled.find("[ \"$actual\" = '" + std::string(64, 'a') + "' ]"), std::string::npos);
  EXPECT_EQ(filled.find("__"), std::string::npos);
}

TEST(DownloadDirectoryTest, PrivateFreshAndRemoved) {
  TempDir parent;
  // Declared outside the block so that the path can still be checked once the directory object is
  // destroyed.
  fs::path kept;
  {
    auto dir = up::DownloadDirectory::create(parent.path());
    ASSERT_TRUE(dir);
    kept = dir->path();
    EXPECT_TRUE(kept.filename().string().starts_with("access-update-"));
    EXPECT_EQ(kept.filename().string().size(), std::string("access-update-").size() + 36);
    // The prefix has 14 characters, and in a UUID's 8-4-4-4-12 layout the version digit is at
    // index 14, hence index 28 of the name.
    EXPECT_EQ(kept.filename().string()[14 + 14], '4');  // version 4
    EXPECT_EQ(access_test::mode_of(kept), 0700u);
    // A file inside makes sure that removal also works on a directory that is not empty.
    put(kept / "client.pkg", "x");
  }
  EXPECT_FALSE(fs::exists(kept));
  // Missing parents are not created; the call reports an I/O error instead.
  auto missing_parent = up::DownloadDirectory::create(parent.path() / "missing");
  ASSERT_FALSE(missing_parent);
  EXPECT_EQ(missing_parent.error().kind(), kv::client::AppError::Kind::Io);
}

}  // namespace

namespace {

// The package's install rules put every program the installer script runs where the script looks
// for it, and the polkit action names the script runner and the prompt.
TEST(UpdatePackage, LayoutMatchesTheInstallerScript) {
  TempDir dest;
  kv::process::Spec install;
  install.program = "/usr/bin/cmake";
  install.args = {"--install", std::string(KV_BIN_DIR) + "/..", "--prefix", "/usr"};
  // DESTDIR is put before the prefix, so the files land in usr under the temporary directory and
  // the machine's own /usr stays untouched.
  install.environment = {{"DESTDIR", dest.path().string()}};
  auto installed = kv::process::run(install);
  ASSERT_TRUE(installed && installed->success()) << (installed ? installed->err : installed.error().message);

  const std::string script(up::installer_template);
  // Takes each path between the payload marker and the next double quote: "$payload/usr/bin/tool"
  // would give usr/bin/tool. The result is relative, as the join below needs.
  for (std::size_t at = script.find("\"$payload/"); at != std::string::npos; at = script.find("\"$payload/", at + 1)) {
    const std::size_t start = at + std::string("\"$payload/").size();
    const std::string path = script.substr(start, script.find('"', start) - start);
    // sing-box and the proxy-signing key come from the build's settings when it names them.
    if (path.ends_with("/sing-box") || path.ends_with(".pem")) continue;
    EXPECT_TRUE(fs::exists(dest.path() / path)) << path;
  }
  // The leading slash is dropped because joining an absolute path would replace the temporary
  // directory and test the real system.
  EXPECT_TRUE(fs::exists(dest.path() / std::string(up::InstallEnvironment::script_runner_path).substr(1)));
  const std::string action = slurp(dest.path() / "usr/share/polkit-1/actions/cn.kestrelvane.access.update.policy");
  EXPECT_NE(action.find("<message>安装 Kestrelvane Vevavu 签名更新并检查配置兼容性</message>"), std::string::npos);
  // The closing bracket before the path and the opening one after it make the whole element value
  // match, not just a part of a longer path.
  EXPECT_NE(action.find("\"org.freedesktop.policykit.exec.path\">" +
                        std::string(up::InstallEnvironment::script_runner_path) + "<"),
            std::string::npos);
}

}  // namespace
