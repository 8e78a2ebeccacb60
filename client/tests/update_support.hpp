// The signed application update's test fixture: a stand-in download server, a Debian package
// whose helper records its check, minisign signatures with the test build's update key, and a
// stand-in for pkexec that runs the installer script unelevated with its system paths moved under
// the test's root.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "access_service.hpp"
#include "access_support.hpp"
#include "kv/base64.hpp"
#include "kv/process.hpp"
#include "updater.hpp"

namespace update_test {

namespace fs = std::filesystem;
namespace up = kv::client::updater;
using access_test::put;
using access_test::slurp;
using access_test::TempDir;

inline const std::string kSecretKey = std::string(KV_BIN_DIR) + "/../test-keys/update.key";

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
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

// The minisign signature of a file as the release description carries it.
inline std::string sign(const fs::path& file, const std::string& secret_key, bool legacy = false) {
  const fs::path signature = file.string() + ".minisig";
  std::vector<std::string> args = {"-S", "-s", secret_key, "-m", file.string(), "-x", signature.string()};
  if (legacy) args.insert(args.begin() + 1, "-l");
  run_ok("/usr/bin/minisign", args);
  return kv::base64::encode_standard(slurp(signature));
}

// How the stand-in for pkexec behaves.
enum class Prompt { Allow, Cancel, Tamper, LongError, SilentFailure };

class UpdateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = service_.start((root_.path() / "service").string());
    ASSERT_TRUE(started) << started.error().message;
    fs::create_directories(root_.path() / "tmp");
    fs::create_directories(root_.path() / "downloads");
    make_executable(root_.path() / "dpkg",
                    "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + at("dpkg-args") + "\n/usr/bin/sha256sum \"$2\" | cut -c1-64 > " +
                        at("dpkg-digest") + "\n");
    package_ = build_package();
  }

  std::string at(const std::string& name) const { return (root_.path() / name).string(); }

  // A Debian package whose helper records its check and fails when told to.
  fs::path build_package() {
    const fs::path tree = root_.path() / "tree";
    put(tree / "DEBIAN/control",
        "Package: kestrelvane-access\nVersion: 0.3.1\nArchitecture: all\nMaintainer: Kestrelvane\n"
        "Description: test package\n");
    make_executable(tree / "usr/libexec/kestrelvane/cn.kestrelvane.proxy-helper",
                    "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + at("check-args") + "\nif [ -e " + at("check-fail") +
                        " ]; then echo 'proxy helper failed: cached policy does not migrate' >&2; exit 1; fi\n"
                        "echo 'cached policy migration and candidate core checks passed'\n");
    make_executable(tree / "usr/libexec/kestrelvane/sing-box", "#!/bin/sh\nexit 0\n");
    put(tree / "usr/share/kestrelvane/proxy-signing-public.pem", "key\n");
    const fs::path deb = root_.path() / "client.deb";
    run_ok("/usr/bin/dpkg-deb", {"--root-owner-group", "--build", tree.string(), deb.string()});
    return deb;
  }

  // The stand-in for pkexec runs the script without elevation, its system paths moved under the
  // test's root.
  std::string pkexec(Prompt prompt) {
    const fs::path path = root_.path() / "pkexec";
    std::string body = "#!/bin/sh\nprintf '%s\\n' \"$1\" > " + at("runner") + "\n";
    switch (prompt) {
      case Prompt::Cancel:
        body += "printf 'Error executing command as another user: Not authorized\\n\\nThis incident has been reported.\\n' >&2\nexit 127\n";
        break;
      case Prompt::LongError:
        body += "i=0; while [ $i -lt 800 ]; do printf '错' >&2; i=$((i+1)); done\nexit 1\n";
        break;
      case Prompt::SilentFailure:
        body += "exit 1\n";
        break;
      case Prompt::Tamper:
        body += "for f in " + at("downloads") + "/access-update-*/client.pkg; do printf x >> \"$f\"; done\n";
        [[fallthrough]];
      case Prompt::Allow:
        body += "script=$(printf '%s\\n' \"$2\" | sed -e 's#/tmp/access-update-root#" + at("tmp") +
                "/access-update-root#' -e \"s#'/var/lib/kestrelvane/State'#'" + at("state") +
                "'#\" -e 's#/usr/bin/dpkg --install#" + at("dpkg") + " --install#')\nexec /bin/sh -c \"$script\"\n";
        break;
    }
    make_executable(path, body);
    return path.string();
  }

  std::string release_path() const {
    return "/public/updates/linux-deb/" + up::UpdaterConfig::machine_arch() + "/0.3.0";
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
    ASSERT_TRUE(service_.script({{"endpoint", "public"}, {"method", "GET"}, {"path", "/packages/client.deb"},
                                 {"status", status}, {"bodyFile", file.string()}}));
  }
  void script(const std::string& path, int status, const std::string& body) {
    ASSERT_TRUE(service_.script({{"endpoint", "public"}, {"method", "GET"}, {"path", path}, {"status", status},
                                 {"body", body}}));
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
  kv::client::updater::InstallEnvironment install_environment(Prompt prompt, fs::path downloads = {}) {
    kv::client::updater::InstallEnvironment env;
    env.pkexec = pkexec(prompt);
    env.temp_dir = downloads.empty() ? root_.path() / "downloads" : downloads;
    return env;
  }

  // Nothing of a download or of the script's work is left.
  void expect_clean(const fs::path& downloads) {
    for (const auto& dir : {downloads, root_.path() / "tmp"})
      EXPECT_TRUE(fs::is_empty(dir)) << dir;
  }

  TempDir root_;
  kv::testing::AccessService service_;
  fs::path package_;
};

}  // namespace update_test
