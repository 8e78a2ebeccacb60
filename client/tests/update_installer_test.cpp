// The privileged update installer, run directly as root on a temporary system root: what it is
// handed is never installed unless it is a regular file signed with the update key for this
// product and its version, this product, built for this system, newer than the installed version
// (whatever other runs do meanwhile), and accepted by its own helper's upgrade check.
#include "update_installer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "root_guard.hpp"
#include "update_support.hpp"

namespace {

using namespace kv::testing;
using namespace std::chrono_literals;

// Whether some process waits for a record lock on the file, as /proc/locks lists a waiter
// ("-> POSIX ..." with the file's device and inode).
bool someone_waits_for_lock_on(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return false;
  const std::string inode = ":" + std::to_string(info.st_ino) + " ";
  std::istringstream locks(slurp("/proc/locks"));
  for (std::string line; std::getline(locks, line);)
    if (line.find("-> POSIX") != std::string::npos && line.find(inode) != std::string::npos) return true;
  return false;
}

// Lets the helper of a held version go when the scope ends, however the test ends.
struct Hold {
  fs::path file;
  explicit Hold(fs::path path) : file(std::move(path)) { put(file, ""); }
  ~Hold() { fs::remove(file); }
};

class UpdateInstaller : public PackageFixture {
 protected:
  void SetUp() override {
    KV_SKIP_UNLESS_ROOT(kNeedsRoot);
    reset_system(KV_PROJECT_VERSION);
  }
};

TEST_F(UpdateInstaller, InstallsANewerSignedPackageAfterItsHelperCheck) {
  const fs::path package = build_package("kestrelvane-access", KV_NEXT_VERSION);
  const fs::path signature = sign_file(package, kSecretKey);
  auto ran = run_installer({package.string(), signature.string()});
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_EQ(installed_version(), KV_NEXT_VERSION);
  EXPECT_EQ(slurp(system() / "usr/share/kestrelvane/proxy-signing-public.pem"), "key " KV_NEXT_VERSION "\n");
  EXPECT_NE(ran.out.find("cached policy migration and candidate core checks passed\n"), std::string::npos) << ran.out;
  EXPECT_EQ(slurp(at("check-staging")), "0 700\n");
  const std::string check = slurp(at("check-args"));
  const std::string staged = check.substr(16, check.find("/payload/") - 16);
  EXPECT_EQ(check, "--check-upgrade\n" + staged + "/payload/usr/share/kestrelvane/proxy-signing-public.pem\n" + staged +
                       "/payload/usr/libexec/kestrelvane/sing-box\n" +
                       (system() / "var/lib/kestrelvane/State").string() + "\n");
  EXPECT_TRUE(staged.starts_with((system() / "var/lib/kestrelvane/update-").string())) << staged;
  expect_no_staging();
}

TEST_F(UpdateInstaller, RefusesAnythingElseAndInstallsNothing) {
  TempDir other_keys;
  const fs::path other_key = other_keys.path() / "other.key";
  run_ok("/usr/bin/minisign", {"-G", "-W", "-p", (other_keys.path() / "other.pub").string(), "-s", other_key.string()});
  const fs::path newer = build_package("kestrelvane-access", KV_NEXT_VERSION);
  const fs::path newer_signature = sign_file(newer, kSecretKey);
  const fs::path marker = root_.path() / "script-ran";
  const fs::path script = root_.path() / "update.sh";
  make_executable(script, "#!/bin/sh\ntouch " + marker.string() + "\n");

  struct Case {
    const char* name;
    std::function<std::vector<std::string>()> arguments;
    std::string error;  // the one line on standard error
    std::string installed = KV_PROJECT_VERSION;
  };
  auto signed_file = [](const fs::path& file,
                        const std::string& comment = release_comment(KV_NEXT_VERSION "-build0034"),
                        bool legacy = false) {
    return std::vector<std::string>{file.string(), sign_file(file, kSecretKey, comment, legacy).string()};
  };
  // The newer package under another name, signed with another comment (its own signature stays).
  auto signed_copy = [&](const std::string& name, const std::string& comment, bool legacy = false) {
    const fs::path copy = root_.path() / name;
    fs::copy_file(newer, copy);
    return signed_file(copy, comment, legacy);
  };
  auto signed_release = [&](const std::string& version) {
    return signed_file(build_package("kestrelvane-access", version), release_comment(version));
  };
  const std::string printed = run_ok("/usr/bin/dpkg", {"--print-architecture"});
  const std::string system_architecture = printed.substr(0, printed.find('\n'));
  const std::string foreign = system_architecture == "arm64" ? "amd64" : "arm64";
  const Case cases[] = {
      {"an older signed package", [&] { return signed_release("0.2.0"); },
       "安装包版本 0.2.0 不比已安装的版本 " KV_PROJECT_VERSION " 新，更新已取消"},
      {"the installed version again", [&] { return signed_release(KV_PROJECT_VERSION); },
       "安装包版本 " KV_PROJECT_VERSION " 不比已安装的版本 " KV_PROJECT_VERSION " 新，更新已取消"},
      {"a signature for another product",
       [&] { return signed_copy("other-product.deb", "product:something-else version:0.0.1"); },
       "签名更新不属于 kestrelvane-access，更新已取消"},
      {"a signature for another version of this product",
       [&] { return signed_copy("other-version.deb", release_comment(KV_AFTER_NEXT_VERSION "-build0035")); },
       "签名更新的版本 " KV_AFTER_NEXT_VERSION "-build0035 与安装包的版本 " KV_NEXT_VERSION " 不符，更新已取消"},
      {"a signature for a longer version",
       [&] { return signed_copy("longer-version.deb", release_comment(KV_NEXT_VERSION "0")); },
       "签名更新的版本 " KV_NEXT_VERSION "0 与安装包的版本 " KV_NEXT_VERSION " 不符，更新已取消"},
      {"a signature naming no version", [&] { return signed_copy("no-version.deb", "product:kestrelvane-access"); },
       "签名更新的版本 （未注明） 与安装包的版本 " KV_NEXT_VERSION " 不符，更新已取消"},
      {"a package for another architecture (its helper never runs)",
       [&] {
         return signed_file(build_package("kestrelvane-access", KV_NEXT_VERSION, foreign),
                            release_comment(KV_NEXT_VERSION));
       },
       "安装包的架构 " + foreign + " 与本机的架构 " + system_architecture + " 不符，更新已取消"},
      {"a package of another name", [&] { return signed_file(build_package("kestrelvane-other", KV_NEXT_VERSION)); },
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
       [&] {
         return std::vector<std::string>{"touch " + marker.string(), newer_signature.string()};
       },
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
      {"a package changed after its legacy signing",
       [&] {
         auto arguments = signed_copy("legacy-changed.deb", release_comment(KV_NEXT_VERSION), true);
         put(arguments[0], slurp(newer) + "x");
         return arguments;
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
      {"nothing of this product installed",
       [&] {
         return std::vector<std::string>{newer.string(), newer_signature.string()};
       },
       "无法确定已安装的 kestrelvane-access 版本，更新已取消", ""},
  };
  std::string current =
      KV_PROJECT_VERSION;  // a refusal changes nothing, so the system is made again only for another state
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
  const fs::path package = build_package("kestrelvane-access", KV_NEXT_VERSION);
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
  EXPECT_EQ(installed_version(), KV_PROJECT_VERSION);
  expect_no_staging();
}

// The caller's file is checked before it is copied and the copy again as it is written: a file
// changed in between (the same file, rewritten in place) is refused, for either signature form.
TEST_F(UpdateInstaller, APackageChangedWhileItIsCopiedIsRefused) {
  const fs::path package = build_package("kestrelvane-access", KV_NEXT_VERSION);
  for (bool legacy : {false, true}) {
    const fs::path copy = root_.path() / (legacy ? "legacy.deb" : "prehashed.deb");
    fs::copy_file(package, copy, fs::copy_options::overwrite_existing);
    const fs::path signature = sign_file(copy, kSecretKey, release_comment(KV_NEXT_VERSION), legacy);
    kv::update_installer::Settings settings;
    settings.root = system();
    settings.before_copying = [&] { put(copy, "not the package that was checked\n"); };
    auto refused = kv::update_installer::install(settings, copy.string(), signature.string());
    ASSERT_FALSE(refused) << legacy;
    EXPECT_EQ(refused.error().message, "安装包签名验证失败，更新已取消: signature verification failed") << legacy;
    EXPECT_EQ(installed_version(), KV_PROJECT_VERSION);
    expect_no_staging();
  }
}

// dpkg-deb's own words reach the user without the white space around them, a no-break space and
// NEL included.
TEST_F(UpdateInstaller, AnUnpackingFailureCarriesDpkgDebsTrimmedWords) {
  const fs::path package = build_package("kestrelvane-access", KV_NEXT_VERSION);
  const fs::path signature = sign_file(package, kSecretKey, release_comment(KV_NEXT_VERSION));
  const fs::path dpkg_deb = root_.path() / "dpkg-deb";
  make_executable(dpkg_deb,
                  "#!/bin/sh\n[ \"$1\" = --extract ] || exec /usr/bin/dpkg-deb \"$@\"\n"
                  "printf '\\302\\240dpkg-deb: error: archive is damaged\\302\\205\\n' >&2\nexit 2\n");
  kv::update_installer::Settings settings;
  settings.root = system();
  settings.dpkg_deb = dpkg_deb.string();
  auto refused = kv::update_installer::install(settings, package.string(), signature.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "无法展开安装包: dpkg-deb: error: archive is damaged");
  EXPECT_EQ(installed_version(), KV_PROJECT_VERSION);
  expect_no_staging();
}

TEST_F(UpdateInstaller, AFailingHelperCheckEndsWithItsOwnStatusAndLine) {
  put(at("check-fail"), "");
  const fs::path package = build_package("kestrelvane-access", KV_NEXT_VERSION);
  auto ran = run_installer({package.string(), sign_file(package, kSecretKey).string()});
  EXPECT_EQ(ran.exit_code, 1);
  EXPECT_EQ(ran.err, "proxy helper failed: cached policy does not migrate\n");
  EXPECT_EQ(installed_version(), KV_PROJECT_VERSION);
  expect_no_staging();
}

TEST_F(UpdateInstaller, TakesExactlyAPackageAndItsSignature) {
  const fs::path package = build_package("kestrelvane-access", KV_NEXT_VERSION);
  const fs::path signature = sign_file(package, kSecretKey);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {package.string()}, {package.string(), signature.string(), "--force"}}) {
    auto ran = run_installer(args);
    EXPECT_EQ(ran.exit_code, 2);
    EXPECT_EQ(ran.err, "usage: update-installer <package.deb> <package.deb.minisig>\n");
  }
  EXPECT_EQ(installed_version(), KV_PROJECT_VERSION);
}

// The signature file is read only up to 4 KiB, far below the package's bound: a valid signature
// padded (in its unsigned first line) to 4,096 bytes installs, one byte more is refused.
TEST_F(UpdateInstaller, ReadsASignatureFileOfAtMost4KiB) {
  const fs::path package = build_package("kestrelvane-access", KV_NEXT_VERSION);
  const std::string signature = slurp(sign_file(package, kSecretKey));
  const std::string rest = signature.substr(signature.find('\n'));
  auto padded_to = [&](std::size_t size) {
    const std::string comment = "untrusted comment: ";
    const fs::path file = root_.path() / ("padded-" + std::to_string(size) + ".minisig");
    put(file, comment + std::string(size - comment.size() - rest.size(), 'x') + rest);
    return file;
  };
  auto refused = run_installer({package.string(), padded_to(4097).string()});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "签名文件超过大小上限，更新已取消\n");
  EXPECT_EQ(installed_version(), KV_PROJECT_VERSION);
  auto installed = run_installer({package.string(), padded_to(4096).string()});
  EXPECT_EQ(installed.exit_code, 0) << installed.err;
  EXPECT_EQ(installed_version(), KV_NEXT_VERSION);
  expect_no_staging();
}

// Two runs overlap: the first waits in its package's helper check, past its own version check,
// while the second starts. In either order what stays installed is the newer version, and the
// second run's version check sees what the first installed.
TEST_F(UpdateInstaller, OverlappingRunsNeverLeaveTheOlderVersionInstalled) {
  struct Case {
    std::string first, second;
    int second_status;
    std::string second_error;
  };
  const Case cases[] = {
      {KV_NEXT_VERSION, KV_AFTER_NEXT_VERSION, 0, ""},
      {KV_AFTER_NEXT_VERSION, KV_NEXT_VERSION, 1,
       "安装包版本 " KV_NEXT_VERSION " 不比已安装的版本 " KV_AFTER_NEXT_VERSION " 新，更新已取消\n"},
  };
  auto arguments = [&](const std::string& version) {
    const fs::path package = build_package("kestrelvane-access", version);
    return std::vector<std::string>{package.string(),
                                    sign_file(package, kSecretKey, release_comment(version)).string()};
  };
  const fs::path lock = system() / "var/lib/dpkg/lock-frontend";
  for (const auto& c : cases) {
    reset_system(KV_PROJECT_VERSION);
    fs::remove(at("held-" + c.first));
    const auto first_arguments = arguments(c.first);
    const auto second_arguments = arguments(c.second);
    std::future<kv::process::Outcome> first, second;
    {
      const Hold hold(at("hold-" + c.first));
      first = std::async(std::launch::async, [&] { return run_installer(first_arguments); });
      ASSERT_TRUE(eventually([&] { return fs::exists(at("held-" + c.first)); }, 60s)) << c.first;
      second = std::async(std::launch::async, [&] { return run_installer(second_arguments); });
      // The second run waits for the first one's lock; a second run that did not would end first.
      EXPECT_TRUE(eventually(
          [&] { return someone_waits_for_lock_on(lock) || second.wait_for(0s) == std::future_status::ready; }, 60s));
    }
    const auto first_ran = first.get();
    const auto second_ran = second.get();
    EXPECT_EQ(first_ran.exit_code, 0) << c.first << ": " << first_ran.err;
    EXPECT_EQ(second_ran.exit_code, c.second_status) << c.second << ": " << second_ran.err;
    if (c.second_status != 0) {
      EXPECT_EQ(second_ran.err, c.second_error);
    }
    EXPECT_EQ(installed_version(), KV_AFTER_NEXT_VERSION) << c.first << " then " << c.second;
    expect_no_staging();
  }
}

// SIGINT, SIGTERM and SIGHUP (the terminal pkexec runs in can send each) stop a run whose copy is
// staged: the running child ends, nothing more starts, the staging is removed and the run ends by
// that signal.
TEST_F(UpdateInstaller, ASignalStopsTheRunAndRemovesItsStaging) {
  const fs::path package = build_package("kestrelvane-access", KV_NEXT_VERSION);
  const std::vector<std::string> arguments = {package.string(), sign_file(package, kSecretKey).string()};
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    fs::remove(at("held-" KV_NEXT_VERSION));
    std::future<kv::process::Outcome> run;
    {
      const Hold hold(at("hold-" KV_NEXT_VERSION));
      run = std::async(std::launch::async, [&] { return run_installer(arguments); });
      ASSERT_TRUE(eventually([&] { return slurp(at("held-" KV_NEXT_VERSION)).ends_with("\n"); }, 60s)) << signal_number;
      EXPECT_GT(std::distance(fs::directory_iterator(system() / "var/lib/kestrelvane"), fs::directory_iterator()), 1);
      EXPECT_EQ(::kill(std::stoi(slurp(at("held-" KV_NEXT_VERSION))), signal_number), 0);
    }
    const auto ran = run.get();
    EXPECT_EQ(ran.signal, signal_number) << ran.err;
    EXPECT_EQ(ran.err, "安装已中断，更新已取消\n") << signal_number;
    EXPECT_EQ(installed_version(), KV_PROJECT_VERSION) << signal_number;
    expect_no_staging();
  }
}

// Stagings an earlier run could not remove (a power loss) go at the next run; nothing else in the
// staging parent does: not other names, not links (nor what they point at), not files, not
// directories of another owner.
TEST_F(UpdateInstaller, RemovesStagingsAnEarlierRunLeftAndNothingElse) {
  const fs::path parent = system() / "var/lib/kestrelvane";
  const fs::path outside = root_.path() / "outside";
  put(outside / "kept", "not the installer's\n");
  put(parent / "update-a1B2c3/package.deb", "an earlier copy");
  put(parent / "update-Zz9876/payload/usr/bin/tool", "an earlier payload");
  const std::vector<std::string> kept = {"update-abc",    "update-abc1234", "update-l1nk00",
                                         "update-f1le00", "update-0ther0",  "updateXabc123"};
  fs::create_directories(parent / "update-abc");
  fs::create_directories(parent / "update-abc1234");
  fs::create_directory_symlink(outside, parent / "update-l1nk00");
  put(parent / "update-f1le00", "a file\n");
  fs::create_directories(parent / "update-0ther0");
  ASSERT_EQ(::chown((parent / "update-0ther0").c_str(), 65534, 65534), 0);
  fs::create_directories(parent / "updateXabc123");

  const fs::path package = build_package("kestrelvane-access", KV_NEXT_VERSION);
  auto ran = run_installer({package.string(), sign_file(package, kSecretKey).string()});
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_FALSE(fs::exists(parent / "update-a1B2c3"));
  EXPECT_FALSE(fs::exists(parent / "update-Zz9876"));
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(parent / name))) << name;
  EXPECT_EQ(slurp(outside / "kept"), "not the installer's\n");
}

}  // namespace
