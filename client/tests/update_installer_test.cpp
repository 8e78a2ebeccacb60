// The privileged update installer, run directly as root on a temporary system root: what it is
// handed is never installed unless it is a regular file signed with the update key, this product,
// newer than the installed version, and accepted by its own helper's upgrade check.
#include "update_installer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>

#include "root_guard.hpp"
#include "update_support.hpp"

namespace {

using namespace kv::testing;

class UpdateInstaller : public PackageFixture {
 protected:
  void SetUp() override {
    KV_SKIP_UNLESS_ROOT(kNeedsRoot);
    reset_system("0.3.0");
  }
};

TEST_F(UpdateInstaller, InstallsANewerSignedPackageAfterItsHelperCheck) {
  const fs::path package = build_package("kestrelvane-access", "0.3.1");
  const fs::path signature = sign_file(package, kSecretKey);
  auto ran = run_installer({package.string(), signature.string()});
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_EQ(installed_version(), "0.3.1");
  EXPECT_EQ(slurp(system() / "usr/share/kestrelvane/proxy-signing-public.pem"), "key 0.3.1\n");
  EXPECT_NE(ran.out.find("cached policy migration and candidate core checks passed\n"), std::string::npos) << ran.out;
  EXPECT_EQ(slurp(at("check-staging")), "0 700\n");
  const std::string check = slurp(at("check-args"));
  const std::string staged = check.substr(16, check.find("/payload/") - 16);
  EXPECT_EQ(check, "--check-upgrade\n" + staged + "/payload/usr/share/kestrelvane/proxy-signing-public.pem\n" + staged +
                       "/payload/usr/libexec/kestrelvane/sing-box\n" + (system() / "var/lib/kestrelvane/State").string() +
                       "\n");
  EXPECT_TRUE(staged.starts_with((system() / "var/lib/kestrelvane/update-").string())) << staged;
  expect_no_staging();
}

TEST_F(UpdateInstaller, RefusesAnythingElseAndInstallsNothing) {
  TempDir other_keys;
  const fs::path other_key = other_keys.path() / "other.key";
  run_ok("/usr/bin/minisign", {"-G", "-W", "-p", (other_keys.path() / "other.pub").string(), "-s", other_key.string()});
  const fs::path newer = build_package("kestrelvane-access", "0.3.1");
  const fs::path newer_signature = sign_file(newer, kSecretKey);
  const fs::path marker = root_.path() / "script-ran";
  const fs::path script = root_.path() / "update.sh";
  make_executable(script, "#!/bin/sh\ntouch " + marker.string() + "\n");

  struct Case {
    const char* name;
    std::function<std::vector<std::string>()> arguments;
    std::string error;  // the one line on standard error
    std::string installed = "0.3.0";
  };
  auto signed_file = [](const fs::path& file) {
    return std::vector<std::string>{file.string(), sign_file(file, kSecretKey).string()};
  };
  const Case cases[] = {
      {"an older signed package", [&] { return signed_file(build_package("kestrelvane-access", "0.2.0")); },
       "安装包版本 0.2.0 不比已安装的版本 0.3.0 新，更新已取消"},
      {"the installed version again", [&] { return signed_file(build_package("kestrelvane-access", "0.3.0")); },
       "安装包版本 0.3.0 不比已安装的版本 0.3.0 新，更新已取消"},
      {"a package of another name", [&] { return signed_file(build_package("kestrelvane-other", "0.3.1")); },
       "安装包 kestrelvane-other 不是 kestrelvane-access，更新已取消"},
      {"a signed file that is no package",
       [&] {
         put(root_.path() / "notes.txt", "not a package\n");
         return signed_file(root_.path() / "notes.txt");
       },
       "安装包不是有效的 Debian 软件包，更新已取消"},
      {"a signed script where a package is expected", [&] { return signed_file(script); },
       "安装包不是有效的 Debian 软件包，更新已取消"},
      {"a command where a package path is expected",
       [&] { return std::vector<std::string>{"touch " + marker.string(), newer_signature.string()}; },
       "无法读取安装包: No such file or directory (os error 2)"},
      {"a package signed with another key",
       [&] {
         const fs::path copy = root_.path() / "other-signed.deb";
         fs::copy_file(newer, copy);
         return std::vector<std::string>{copy.string(), sign_file(copy, other_key.string()).string()};
       },
       "安装包签名验证失败，更新已取消: the signature was made with another key"},
      {"a package changed after signing",
       [&] {
         const fs::path changed = root_.path() / "changed.deb";
         put(changed, slurp(newer) + "x");
         return std::vector<std::string>{changed.string(), newer_signature.string()};
       },
       "安装包签名验证失败，更新已取消: signature verification failed"},
      {"a link to a valid package",
       [&] {
         fs::create_symlink(newer, root_.path() / "link.deb");
         return std::vector<std::string>{(root_.path() / "link.deb").string(), newer_signature.string()};
       },
       "安装包不是普通文件，更新已取消"},
      {"a FIFO (never waited on)",
       [&] {
         ::mkfifo((root_.path() / "fifo").c_str(), 0600);
         return std::vector<std::string>{(root_.path() / "fifo").string(), newer_signature.string()};
       },
       "安装包不是普通文件，更新已取消"},
      {"a package above the size bound (sparse)",
       [&] {
         const fs::path large = root_.path() / "large.deb";
         put(large, "");
         fs::resize_file(large, kv::update_installer::package_limit + 1);
         return std::vector<std::string>{large.string(), newer_signature.string()};
       },
       "安装包超过大小上限，更新已取消"},
      {"a signature behind a link",
       [&] {
         fs::create_symlink(newer_signature, root_.path() / "link.minisig");
         return std::vector<std::string>{newer.string(), (root_.path() / "link.minisig").string()};
       },
       "签名文件不是普通文件，更新已取消"},
      {"nothing of this product installed", [&] { return std::vector<std::string>{newer.string(), newer_signature.string()}; },
       "无法确定已安装的 kestrelvane-access 版本，更新已取消", ""},
  };
  std::string current = "0.3.0";  // a refusal changes nothing, so the system is made again only for another state
  for (const auto& c : cases) {
    if (c.installed != current) reset_system(current = c.installed);
    auto ran = run_installer(c.arguments());
    EXPECT_EQ(ran.exit_code, 1) << c.name;
    EXPECT_EQ(ran.err, c.error + "\n") << c.name;
    EXPECT_EQ(installed_version(), c.installed) << c.name;
    EXPECT_FALSE(fs::exists(at("check-args"))) << c.name;
    expect_no_staging();
  }
  EXPECT_FALSE(fs::exists(marker));
}

// Nothing is staged by a build without an update key, nor in a place others could change.
TEST_F(UpdateInstaller, StagesOnlyWithAKeyAndInAPlaceOnlyRootChanges) {
  const fs::path package = build_package("kestrelvane-access", "0.3.1");
  const fs::path signature = sign_file(package, kSecretKey);
  kv::update_installer::Settings keyless;
  keyless.public_key = "";
  keyless.root = system();
  auto refused = kv::update_installer::install(keyless, package.string(), signature.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "此版本没有内置更新公钥，更新已取消");
  expect_no_staging();

  const fs::path parent = system() / "var/lib/kestrelvane";
  fs::permissions(parent, fs::perms::all);
  auto ran = run_installer({package.string(), signature.string()});
  EXPECT_EQ(ran.exit_code, 1);
  EXPECT_EQ(ran.err, "安装暂存目录不安全: " + parent.string() + "\n");
  EXPECT_EQ(installed_version(), "0.3.0");
  expect_no_staging();
}

TEST_F(UpdateInstaller, AFailingHelperCheckEndsWithItsOwnStatusAndLine) {
  put(at("check-fail"), "");
  const fs::path package = build_package("kestrelvane-access", "0.3.1");
  auto ran = run_installer({package.string(), sign_file(package, kSecretKey).string()});
  EXPECT_EQ(ran.exit_code, 1);
  EXPECT_EQ(ran.err, "proxy helper failed: cached policy does not migrate\n");
  EXPECT_EQ(installed_version(), "0.3.0");
  expect_no_staging();
}

TEST_F(UpdateInstaller, TakesExactlyAPackageAndItsSignature) {
  const fs::path package = build_package("kestrelvane-access", "0.3.1");
  const fs::path signature = sign_file(package, kSecretKey);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {package.string()}, {package.string(), signature.string(), "--force"}}) {
    auto ran = run_installer(args);
    EXPECT_EQ(ran.exit_code, 2);
    EXPECT_EQ(ran.err, "usage: update-installer <package.deb> <package.deb.minisig>\n");
  }
  EXPECT_EQ(installed_version(), "0.3.0");
}

}  // namespace
