/*
 * Runs the update path from the release description to the installed package: judging the version,
 * verifying the signature and its trusted comment, downloading, and handing the package to the
 * installer through the authorisation program. A case scripts the release service's answers, calls
 * up::check or install(), and then compares the message, the installed version, the files the
 * helper programs recorded and the download folder. Loops share one fixture, so they clear what
 * the previous round left behind. Cases that really install a package need root and are skipped
 * without it. The last test stages the build's own install rules and compares them with the paths
 * the installer uses.
 */
#include "updates/app_installer.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "root_guard.hpp"
#include "update_support.hpp"

namespace {

using namespace kv::testing;

// Adds to the shared update fixture a way to run a whole installation and a count of the restarts
// it asks for.
class AppInstaller : public UpdateFixture {
 protected:
  // Runs install_update to its end on a runtime of its own. The two nested results, task and
  // installation, are folded into one, so a task that does not finish looks like a failed
  // installation with its own text. With `downloads` left empty the fixture chooses the folder,
  // and the tests then look in root_/downloads.
  kv::client::AppResult<void> install(Prompt prompt, fs::path downloads = {}) {
    up::InstallEnvironment env = install_environment(prompt, std::move(downloads));
    // Counts instead of restarting. The lambda uses the fixture, which outlives it because
    // block_on waits here.
    env.restart = [this] { ++restarts_; };
    kv::client::runtime::Runtime runtime(2);
    auto outcome = runtime.block_on(up::install_update(config(), env, runtime.blocking_pool()));
    if (!outcome) return kv::client::error::fail("the install task did not finish");
    return std::move(*outcome);
  }

  // Must go up by one for each successful installation and stay at 0 after failures.
  int restarts_ = 0;
};

TEST_F(AppInstaller, CheckReportsANewerRelease) {
  serve_release(KV_NEXT_VERSION "-build0034", sign(package_, kSecretKey));
  auto status = up::check(config());
  ASSERT_TRUE(status) << status.error().display();
  // Compared as text, so the order of the keys is part of the expectation.
  EXPECT_EQ(status->to_json(),
            R"({"available":true,"version":")" KV_NEXT_VERSION R"(-build0034","notes":"修复","installMode":"inApp"})");
}

// Separates "nothing to offer", which is a successful check, from a check that failed. An
// unexpected outcome cannot slip through: an error text never starts like the JSON, and a status
// never equals an error prefix.
TEST_F(AppInstaller, CheckFindsNothingOrFails) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string answer;  // the UpdateStatus, or the start of the error text
  };
  const std::string none = R"({"available":false,"version":null,"notes":null,"installMode":"inApp"})";
  // The two rows answered with 200 but offering nothing have "y" for a signature, and still no
  // complaint about it is expected. The signature is objected to only in the last row, whose
  // version does count as newer.
  const Case cases[] = {
      {"no release", 204, "", none},
      {"not newer", 200, R"({"version":")" KV_NEXT_VERSION R"(-dudiz0033","url":"https://x","signature":"y"})", none},
      {"not a version text", 200, R"({"name":"0.3.5","url":"https://x","signature":"y"})", none},
      {"server error", 500, "{}", "检查更新失败: the update endpoint answered with status: 500 Internal Server Error"},
      {"not json", 200, "<html>", "检查更新失败: invalid release description"},
      {"no package for this target", 200,
       R"({"version":")" KV_AFTER_NEXT_VERSION R"(-build0001","platforms":{"darwin-pkg":{}}})",
       "检查更新失败: the release describes no package for target `linux-deb`"},
      {"signature not Base64", 200,
       R"({"version":")" KV_AFTER_NEXT_VERSION R"(-build0001","url":"https://x","signature":"y!"})",
       "检查更新失败: 签名更新的签名无法读取: "},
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
  // The key is valid Base64, but the text inside is no minisign key. The failure must name the
  // verifier's setup and not the release.
  up::UpdaterConfig bad_key = config();
  bad_key.public_key = kv::base64::encode_standard("untrusted comment: x\nnot a key\n");
  auto refused = up::check(bad_key);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("无法初始化签名更新器: ")) << refused.error().display();
}

// The version judged newer must be the one the signer vouched for, for this product: otherwise a
// server could offer any older signed package under a newer number. Refused before the package is
// fetched or the authorisation asked for.
TEST_F(AppInstaller, ASignedCommentThatDisagreesWithTheReleaseIsRefusedBeforeTheDownload) {
  // A second key pair, which the updater's configuration does not know. -W creates it without a
  // password, so minisign does not stop to ask for one.
  TempDir other_keys;
  const fs::path other_key = other_keys.path() / "other.key";
  run_ok("/usr/bin/minisign", {"-G", "-W", "-p", (other_keys.path() / "other.pub").string(), "-s", other_key.string()});
  struct Case {
    const char* name;
    std::string described;  // the release description's version
    std::string comment;    // the signature's trusted comment
    std::string key;
    std::string error;
  };
  // In the first row the description says 9.9.9 while the signer wrote 0.2.0, and the message
  // names both. A comment with two versions is treated like one with none, since neither can be
  // taken as the signer's word. The last row has the right comment, so only the key is at fault.
  const Case cases[] = {
      {"an older package described as newer", "9.9.9-build0001", release_comment("0.2.0-build0001"), kSecretKey,
       "检查更新失败: 签名更新的版本 0.2.0-build0001 与发布说明的版本 9.9.9-build0001 不符"},
      {"another product", KV_NEXT_VERSION "-build0034",
       release_comment(KV_NEXT_VERSION "-build0034", "kestrelvane-other"), kSecretKey,
       "检查更新失败: 签名更新不属于 kestrelvane-access"},
      {"minisign's own comment", KV_NEXT_VERSION "-build0034", "timestamp:1700000000\tfile:client.deb\thashed",
       kSecretKey, "检查更新失败: 签名更新不属于 kestrelvane-access"},
      {"no version", KV_NEXT_VERSION "-build0034", "product:kestrelvane-access", kSecretKey,
       "检查更新失败: 签名更新的版本 （未注明） 与发布说明的版本 " KV_NEXT_VERSION "-build0034 不符"},
      {"two versions", KV_NEXT_VERSION "-build0034",
       "product:kestrelvane-access version:" KV_NEXT_VERSION "-build0034 version:0.2.0-build0001", kSecretKey,
       "检查更新失败: 签名更新的版本 （未注明） 与发布说明的版本 " KV_NEXT_VERSION "-build0034 不符"},
      {"signed by another key", KV_NEXT_VERSION "-build0034", release_comment(KV_NEXT_VERSION "-build0034"),
       other_key.string(), "检查更新失败: 签名更新的受信注释验证失败: the signature was made with another key"},
  };
  // The package is served and the prompt would allow it, so nothing but the comment check can stop
  // the installation. check() and install() must give the same text.
  for (const auto& c : cases) {
    ASSERT_TRUE(service_.clear_scripts());
    // package_requests() has to count this round alone, so the log is emptied first.
    ASSERT_TRUE(service_.clear_log());
    // Removes the record of the authorisation program, so that finding the file below means it was
    // started in this round.
    fs::remove(at("runner"));
    serve_release(c.described, sign(package_, c.key, c.comment));
    serve_package(package_);
    auto checked = up::check(config());
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().display(), c.error) << c.name;
    auto installed = install(Prompt::Allow);
    ASSERT_FALSE(installed) << c.name;
    EXPECT_EQ(installed.error().display(), c.error) << c.name;
    EXPECT_EQ(package_requests(), 0u) << c.name;
    EXPECT_FALSE(fs::exists(at("runner"))) << c.name;
    expect_clean(root_.path() / "downloads");
  }
}

// Runs the whole installation twice, once for each of minisign's signature forms; `legacy` goes to
// the signing as well as to the release served.
TEST_F(AppInstaller, InstallVerifiesChecksAndInstallsBothSignatureForms) {
  KV_SKIP_UNLESS_ROOT(kNeedsRoot);
  for (bool legacy : {false, true}) {
    // Back to the current version. Otherwise the second round would start from the system the
    // first one had already upgraded.
    reset_system(KV_PROJECT_VERSION);
    ASSERT_TRUE(service_.clear_scripts());
    serve_release(KV_NEXT_VERSION "-build0034",
                  sign(package_, kSecretKey, release_comment(KV_NEXT_VERSION "-build0034"), legacy), legacy);
    serve_package(package_);
    auto installed = install(Prompt::Allow);
    ASSERT_TRUE(installed) << installed.error().display();
    EXPECT_EQ(installed_version(), KV_NEXT_VERSION);
    EXPECT_EQ(slurp(system() / "usr/share/kestrelvane/proxy-signing-public.pem"), "key " KV_NEXT_VERSION "\n");
    // pkexec is asked to run the installer on the package and its signature, nothing else.
    const std::string runner = slurp(at("runner"));
    // The record has one argument per line, the program first. The folder's name ends in a fresh
    // identifier, so the fixed part is checked as a prefix and the identifier is then cut out.
    const std::string prefix = "/usr/libexec/kestrelvane/update-installer\n" + at("downloads") + "/access-update-";
    ASSERT_TRUE(runner.starts_with(prefix)) << runner;
    // 36 characters is the length of a UUID in text form.
    const std::string id = runner.substr(prefix.size(), 36);
    const std::string directory = at("downloads") + "/access-update-" + id;
    // Compares the full record, so one additional argument would be noticed.
    EXPECT_EQ(runner, "/usr/libexec/kestrelvane/update-installer\n" + directory + "/client.pkg\n" + directory +
                          "/client.pkg.minisig\n");
    EXPECT_EQ(slurp(at("check-staging")), "0 700\n");  // the check ran on a private copy of root's
    // The staging folder's name is not known beforehand, so the arguments are checked from both
    // ends: the option and the folder's prefix, then the unpacked helper and the State file.
    const std::string check = slurp(at("check-args"));
    EXPECT_TRUE(check.starts_with("--check-upgrade\n" + (system() / "var/lib/kestrelvane/update-").string())) << check;
    EXPECT_TRUE(check.ends_with("/payload/usr/libexec/kestrelvane/sing-box\n" +
                                (system() / "var/lib/kestrelvane/State").string() + "\n"))
        << check;
    expect_clean(root_.path() / "downloads");
  }
  // One restart for each of the two rounds.
  EXPECT_EQ(restarts_, 2);
}

// The space, both kinds of quotes and "$(x)" would be split or expanded if the path passed through
// a shell on its way to the installer.
TEST_F(AppInstaller, APackagePathWithShellCharactersReachesTheInstallerIntact) {
  KV_SKIP_UNLESS_ROOT(kNeedsRoot);
  const fs::path downloads = root_.path() / "it's a \"dir\" $(x)";
  fs::create_directories(downloads);
  serve_release(KV_NEXT_VERSION "-build0034", sign(package_, kSecretKey));
  serve_package(package_);
  auto installed = install(Prompt::Allow, downloads);
  ASSERT_TRUE(installed) << installed.error().display();
  EXPECT_EQ(installed_version(), KV_NEXT_VERSION);
  expect_clean(downloads);
}

TEST_F(AppInstaller, InstallFailuresLeaveNothingBehind) {
  TempDir other_keys;
  const fs::path other_key = other_keys.path() / "other.key";
  run_ok("/usr/bin/minisign", {"-G", "-W", "-p", (other_keys.path() / "other.pub").string(), "-s", other_key.string()});
  // One byte longer than the signed package, so the original's signature no longer fits it.
  const fs::path changed = root_.path() / "changed.deb";
  put(changed, slurp(package_) + "x");

  struct Case {
    const char* name;
    // Called inside the loop, after the earlier answers have been cleared, so each case sets up
    // the server for itself.
    std::function<void()> serve;
    Prompt prompt;
    std::string error;
    // True where the real installer has to run and refuse the package itself; without root the
    // loop passes over these.
    bool needs_root = false;
  };
  // 700 characters of three bytes each, 2100 bytes in all. The case expects them complete, so a
  // long message must be neither shortened nor cut inside a character.
  const std::string long_error = [] {
    std::string s;
    for (int k = 0; k < 700; ++k) s += "错";
    return s;
  }();
  // A release with nothing wrong in it, for the cases that fail only at the prompt or later.
  auto offered = [&] {
    serve_release(KV_NEXT_VERSION "-build0034", sign(package_, kSecretKey));
    serve_package(package_);
  };
  // The rows follow the order of the steps: no offer, a bad download, then a refused or failing
  // authorisation. The two that change the package while the prompt is open show that the
  // installer verifies it again and does not rely on the check made after the download.
  const Case cases[] = {
      {"no newer release", [&] { script(release_path(), 204, ""); }, Prompt::Allow, "当前已经是最新版本"},
      {"package changed on the server",
       [&] {
         serve_release(KV_NEXT_VERSION "-build0034", sign(package_, kSecretKey));
         serve_package(changed);
       },
       Prompt::Allow, "签名更新下载失败: signature verification failed"},
      {"download refused",
       [&] {
         serve_release(KV_NEXT_VERSION "-build0034", sign(package_, kSecretKey));
         serve_package(package_, 404);
       },
       Prompt::Allow, "签名更新下载失败: Download request failed with status: 404 Not Found"},
      {"prompt cancelled", offered, Prompt::Cancel,
       "更新未完成: Error executing command as another user: Not authorized\n\nThis incident has been reported."},
      {"package changed before the installer's copy", offered, Prompt::Tamper,
       "更新未完成: 安装包签名验证失败，更新已取消: signature verification failed", true},
      {"a link swapped in while the prompt was open", offered, Prompt::SwapLink,
       "更新未完成: 安装包不是普通文件，更新已取消", true},
      {"long error output", offered, Prompt::LongError, "更新未完成: " + long_error},
      {"empty error output", offered, Prompt::SilentFailure, "更新未完成: "},
      {"error output in Unicode white space", offered, Prompt::PaddedError, "更新未完成: 已取消"},
  };
  for (const auto& c : cases) {
    if (c.needs_root && !as_root()) continue;
    ASSERT_TRUE(service_.clear_scripts());
    c.serve();
    auto outcome = install(c.prompt);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().display(), c.error) << c.name;
    // No reset is needed between the cases, as this shows that each of them leaves the installed
    // version as it was.
    if (as_root()) {
      EXPECT_EQ(installed_version(), KV_PROJECT_VERSION) << c.name;
    }
    // No record of the upgrade check means the case failed before the new helper was started.
    EXPECT_FALSE(fs::exists(at("check-args"))) << c.name;
    expect_clean(root_.path() / "downloads");
  }
  EXPECT_EQ(restarts_, 0);
}

// Goes one step further than the failures above: the package is accepted and unpacked, and its
// helper then rejects the upgrade. The old version must still be installed, and the helper's
// reason must reach the message.
TEST_F(AppInstaller, AFailingHelperCheckInstallsNothing) {
  KV_SKIP_UNLESS_ROOT(kNeedsRoot);
  put(at("check-fail"), "");
  serve_release(KV_NEXT_VERSION "-build0034", sign(package_, kSecretKey));
  serve_package(package_);
  auto outcome = install(Prompt::Allow);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(), "更新未完成: proxy helper failed: cached policy does not migrate");
  EXPECT_EQ(installed_version(), KV_PROJECT_VERSION);
  expect_clean(root_.path() / "downloads");
}

TEST_F(AppInstaller, MissingAuthorisationProgram) {
  serve_release(KV_NEXT_VERSION "-build0034", sign(package_, kSecretKey));
  serve_package(package_);
  // Filled in by hand rather than through install(), because the program to be started must not
  // exist. The failure comes before any prompt, so this test needs no root.
  up::InstallEnvironment env;
  env.pkexec = at("no-such-pkexec");
  env.temp_dir = root_.path() / "downloads";
  kv::client::runtime::Runtime runtime(2);
  auto outcome = runtime.block_on(up::install_update(config(), env, runtime.blocking_pool()));
  // The task itself has to finish; the failure belongs in the inner result.
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_TRUE(outcome->error().display().starts_with("无法启动系统安装授权: ")) << outcome->error().display();
  expect_clean(root_.path() / "downloads");
}

TEST(DownloadDirectoryTest, PrivateFreshAndRemoved) {
  TempDir parent;
  // Declared outside the block so that the path can still be examined after the directory object
  // is gone.
  fs::path kept;
  {
    auto dir = up::DownloadDirectory::create(parent.path());
    ASSERT_TRUE(dir);
    kept = dir->path();
    EXPECT_TRUE(kept.filename().string().starts_with("access-update-"));
    EXPECT_EQ(kept.filename().string().size(), std::string("access-update-").size() + 36);
    // The prefix takes 14 characters, and within a UUID the version digit is at index 14, after 8
    // + 1 + 4 + 1 characters.
    EXPECT_EQ(kept.filename().string()[14 + 14], '4');  // version 4
    EXPECT_EQ(kv::testing::mode_of(kept), 0700u);
    put(kept / "client.pkg", "x");
  }
  // Leaving the block removes the directory together with the file put into it.
  EXPECT_FALSE(fs::exists(kept));
  // A parent that does not exist is not created; the caller gets an input/output error.
  auto missing_parent = up::DownloadDirectory::create(parent.path() / "missing");
  ASSERT_FALSE(missing_parent);
  EXPECT_EQ(missing_parent.error().kind(), kv::client::AppError::Kind::Io);
}

}  // namespace

namespace {

// The package's install rules put the installer where the desktop program and the polkit action
// look for it, and every program and file the upgrade check runs where the installer looks.
TEST(UpdatePackage, LayoutMatchesTheInstaller) {
  namespace ui = kv::update_installer;
  TempDir dest;
  kv::process::Spec install;
  // Installs the finished build below a temporary root: the prefix stays /usr, as in the package,
  // and DESTDIR is put in front of it.
  install.program = "/usr/bin/cmake";
  install.args = {"--install", std::string(KV_BIN_DIR) + "/..", "--prefix", "/usr"};
  install.environment = {{"DESTDIR", dest.path().string()}};
  auto installed = kv::process::run(install);
  ASSERT_TRUE(installed && installed->success()) << (installed ? installed->err : installed.error().message);

  // The leading slash is cut off because joining a path with an absolute one discards the left
  // side, and the test would then look at the real system.
  const std::string installer = std::string(ui::installed_path).substr(1);
  EXPECT_EQ(up::InstallEnvironment().installer, ui::installed_path);
  EXPECT_TRUE(fs::exists(dest.path() / installer)) << installer;
  EXPECT_TRUE(fs::exists(dest.path() / ui::payload_helper)) << ui::payload_helper;
  // sing-box and the proxy-signing key come from the build's settings when it names them.
  const std::string action = slurp(dest.path() / "usr/share/polkit-1/actions/cn.kestrelvane.access.update.policy");
  // pkexec chooses its action by this annotation, so the path in the policy has to equal the
  // installer's exactly. The '>' and '<' around it rule out a longer path that merely contains it.
  EXPECT_NE(action.find("\"org.freedesktop.policykit.exec.path\">" + std::string(ui::installed_path) + "<"),
            std::string::npos);
  EXPECT_NE(action.find("<message>安装 Kestrelvane Vevavu 签名更新"), std::string::npos);
}

}  // namespace
