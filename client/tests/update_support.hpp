// The signed application update's test fixtures: Debian packages whose helper records its upgrade
// check, minisign signatures with the test build's update key, a temporary system root with its
// own package database for the privileged installer (which the tests run as root), and for the
// desktop program's side a stand-in download server and a stand-in for pkexec.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access_service.hpp"
#include "access_support.hpp"
#include "kv/base64.hpp"
#include "kv/process.hpp"
#include "updates/app_installer.hpp"

namespace kv::testing {

namespace fs = std::filesystem;
namespace up = kv::client::app_installer;

inline const std::string kSecretKey = std::string(KV_BIN_DIR) + "/../test-keys/update.key";
inline const std::string kInstaller = std::string(KV_BIN_DIR) + "/kestrelvane-update-installer";
inline constexpr const char* kNeedsRoot = "the update installer runs as root";

inline std::string run_ok(const std::string& program, std::vector<std::string> args) {
  kv::process::Spec spec;
  spec.program = program;
  spec.args = std::move(args);
  auto outcome = kv::process::run(spec);
  if (!outcome || !outcome->success())
    throw std::runtime_error(program + " failed: " + (outcome ? outcome->err : outcome.error().message));
  return outcome->out;
}

inline void make_executable(const fs::path& path, const std::string& text) {
  put(path, text);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
}

// The trusted comment a release is signed with.
inline std::string release_comment(const std::string& version, const std::string& product = "kestrelvane-access") {
  return "product:" + product + " version:" + version;
}

// Signs a file; the ".minisig" lies beside it. Returns its path.
inline fs::path sign_file(const fs::path& file, const std::string& secret_key,
                          const std::string& comment = release_comment(KV_NEXT_VERSION "-build0034"),
                          bool legacy = false) {
  const fs::path signature = file.string() + ".minisig";
  std::vector<std::string> args = {"-S", "-s",   secret_key, "-m", file.string(), "-x", signature.string(),
                                   "-t", comment};
  if (legacy) args.insert(args.begin() + 1, "-l");
  run_ok("/usr/bin/minisign", args);
  return signature;
}

// The signature as the release description carries it: the Base64 of the ".minisig" text.
inline std::string sign(const fs::path& file, const std::string& secret_key,
                        const std::string& comment = release_comment(KV_NEXT_VERSION "-build0034"),
                        bool legacy = false) {
  return kv::base64::encode_standard(slurp(sign_file(file, secret_key, comment, legacy)));
}

// Packages, and a system root whose package database the installer compares with and changes.
class PackageFixture : public ::testing::Test {
 protected:
  static bool as_root() { return ::geteuid() == 0; }

  std::string at(const std::string& name) const { return (root_.path() / name).string(); }
  fs::path system() const { return root_.path() / "system"; }

  // A Debian package whose helper records its check (its arguments, and the owner and mode of the
  // directory it was staged in) and fails when told to. While a file "hold-<version>" lies in the
  // test's root, the helper of that version writes its parent's (the installer's) pid to
  // "held-<version>" and waits for the file to go.
  fs::path build_package(const std::string& name = "kestrelvane-access", const std::string& version = KV_NEXT_VERSION,
                         const std::string& architecture = "all") {
    const fs::path deb =
        root_.path() / (name + "_" + version + (architecture == "all" ? "" : "_" + architecture) + ".deb");
    if (fs::exists(deb)) return deb;
    const fs::path tree = root_.path() / ("tree-" + name + "-" + version + "-" + architecture);
    put(tree / "DEBIAN/control", "Package: " + name + "\nVersion: " + version + "\nArchitecture: " + architecture +
                                     "\nMaintainer: Kestrelvane\nDescription: test package\n");
    const std::string hold = at("hold-" + version);
    make_executable(tree / "usr/libexec/kestrelvane/cn.kestrelvane.proxy-helper",
                    "#!/bin/sh\nif [ -e " + hold + " ]; then echo $PPID > " + at("held-" + version) + "; while [ -e " +
                        hold + " ]; do sleep 0.02; done; fi\nprintf '%s\\n' \"$@\" > " + at("check-args") +
                        "\nstat -c '%u %a' \"${0%/payload/*}\" > " + at("check-staging") + "\nif [ -e " +
                        at("check-fail") +
                        " ]; then echo 'proxy helper failed: cached policy does not migrate' >&2; exit 1; fi\n"
                        "echo 'cached policy migration and candidate core checks passed'\n");
    make_executable(tree / "usr/libexec/kestrelvane/sing-box", "#!/bin/sh\nexit 0\n");
    put(tree / "usr/share/kestrelvane/proxy-signing-public.pem", "key " + version + "\n");
    run_ok("/usr/bin/dpkg-deb", {"--root-owner-group", "--build", tree.string(), deb.string()});
    return deb;
  }

  // A fresh system root: an empty package database with `installed` of this product in it (none
  // when empty), and the helper's state directory. Needs root.
  void reset_system(const std::string& installed = KV_PROJECT_VERSION) {
    fs::remove_all(system());
    fs::create_directories(system() / "var/lib/dpkg/info");
    fs::create_directories(system() / "var/lib/dpkg/updates");
    put(system() / "var/lib/dpkg/status", "");
    fs::create_directories(system() / "var/lib/kestrelvane/State");
    if (!installed.empty())
      run_ok("/usr/bin/dpkg",
             {"--root=" + system().string(), "--install", build_package("kestrelvane-access", installed).string()});
  }

  // The version of this product in the system root's database; "" when there is none.
  std::string installed_version() const {
    kv::process::Spec query;
    query.program = "/usr/bin/dpkg-query";
    query.args = {"--root=" + system().string(), "--show", "--showformat=${Version}", "kestrelvane-access"};
    auto outcome = kv::process::run(query);
    return outcome && outcome->success() ? outcome->out : "";
  }

  // Nothing of a staged copy is left in the system root.
  void expect_no_staging() const {
    for (const auto& entry : fs::directory_iterator(system() / "var/lib/kestrelvane"))
      EXPECT_EQ(entry.path().filename(), "State") << entry.path();
  }

  // The privileged installer run directly, on the system root.
  kv::process::Outcome run_installer(std::vector<std::string> args) const {
    kv::process::Spec spec;
    spec.program = kInstaller;
    spec.args = std::move(args);
    spec.environment = {{"KV_TEST_INSTALL_ROOT", system().string()}};
    auto outcome = kv::process::run(spec);
    if (!outcome) throw std::runtime_error("the installer did not start: " + outcome.error().message);
    return *outcome;
  }

  TempDir root_;
};

// How the stand-in for pkexec behaves.
enum class Prompt { Allow, Cancel, Tamper, SwapLink, LongError, SilentFailure, PaddedError };

// The desktop program's side: a release served by the stand-in download server, and a stand-in for
// pkexec that records what it was asked to run and runs the test build's installer on the system root.
class UpdateFixture : public PackageFixture {
 protected:
  void SetUp() override {
    auto started = service_.start((root_.path() / "service").string());
    ASSERT_TRUE(started) << started.error().message;
    fs::create_directories(root_.path() / "downloads");
    package_ = build_package();
    if (as_root()) reset_system();
  }

  std::string pkexec(Prompt prompt) {
    const fs::path path = root_.path() / "pkexec";
    std::string body = "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + at("runner") + "\n";
    const std::string downloads = at("downloads") + "/access-update-*/client.pkg";
    switch (prompt) {
      case Prompt::Cancel:
        body +=
            "printf 'Error executing command as another user: Not authorized\\n\\nThis incident has been reported.\\n' "
            ">&2\nexit 127\n";
        break;
      case Prompt::LongError:
        body += "i=0; while [ $i -lt 800 ]; do printf '错' >&2; i=$((i+1)); done\nexit 1\n";
        break;
      case Prompt::SilentFailure:
        body += "exit 1\n";
        break;
      case Prompt::PaddedError:  // a no-break space before, an ideographic space after
        body += "printf '\\302\\240已取消\\343\\200\\200\\n' >&2\nexit 1\n";
        break;
      case Prompt::Tamper:
        body += "for f in " + downloads + "; do printf x >> \"$f\"; done\n";
        break;
      case Prompt::SwapLink:
        // A link to a valid, newer, signed package: followed, it would install.
        body += "cp " + package_.string() + " " + at("elsewhere.deb") + "\ncp " + package_.string() + ".minisig " +
                at("elsewhere.deb.minisig") + "\nfor f in " + downloads + "; do ln -sf " + at("elsewhere.deb") +
                " \"$f\"; done\n";
        break;
      case Prompt::Allow:
        break;
    }
    if (prompt == Prompt::Allow || prompt == Prompt::Tamper || prompt == Prompt::SwapLink)
      body += "KV_TEST_INSTALL_ROOT=" + system().string() + " exec " + kInstaller + " \"$2\" \"$3\"\n";
    make_executable(path, body);
    return path.string();
  }

  std::string release_path() const {
    return "/public/updates/linux-deb/" + up::UpdaterConfig::machine_arch() + "/" KV_PROJECT_VERSION;
  }

  void serve_release(const std::string& version, const std::string& signature, bool top_level = false) {
    kv::json::Json place = {{"url", service_.public_base() + "/packages/client.deb"}, {"signature", signature}};
    kv::json::Json release = {{"version", version}, {"notes", "修复"}, {"pub_date", "2026-12-01T00:00:00Z"}};
    if (top_level)
      release.update(place);
    else
      release["platforms"] = {{"linux-deb", place}, {"darwin-pkg", {{"url", "x"}, {"signature", "y"}}}};
    script(release_path(), 200, kv::json::dump_compact(release));
  }
  void serve_package(const fs::path& file, int status = 200) {
    ASSERT_TRUE(service_.script({{"endpoint", "public"},
                                 {"method", "GET"},
                                 {"path", "/packages/client.deb"},
                                 {"status", status},
                                 {"bodyFile", file.string()}}));
  }
  void script(const std::string& path, int status, const std::string& body) {
    ASSERT_TRUE(service_.script(
        {{"endpoint", "public"}, {"method", "GET"}, {"path", path}, {"status", status}, {"body", body}}));
  }
  // How often the package was asked for.
  std::size_t package_requests() const {
    auto bodies = service_.bodies_of("GET", "/packages/client.deb");
    if (!bodies) throw std::runtime_error(bodies.error().message);
    return bodies->size();
  }

  up::UpdaterConfig config() {
    up::UpdaterConfig c;
    c.endpoint = service_.public_base() + "/public/updates/{{target}}/{{arch}}/{{current_version}}";
    c.check_http.test_ca_file = service_.root_ca();
    c.download_http.test_ca_file = service_.root_ca();
    return c;
  }

  // The environment of an install whose authorisation behaves as `prompt`; downloads go to
  // "downloads" under the root unless given.
  up::InstallEnvironment install_environment(Prompt prompt, fs::path downloads = {}) {
    up::InstallEnvironment env;
    env.pkexec = pkexec(prompt);
    env.temp_dir = downloads.empty() ? root_.path() / "downloads" : downloads;
    return env;
  }

  // Nothing of a download or of the installer's staging is left.
  void expect_clean(const fs::path& downloads) {
    EXPECT_TRUE(fs::is_empty(downloads)) << downloads;
    if (fs::exists(system())) expect_no_staging();
  }

  AccessService service_;
  fs::path package_;
};

}  // namespace kv::testing
