// The runtime-update checker against the stand-in download server with the real /usr/bin/curl:
// releases and deployment runtimes staged or refused, the download limits, the check-command
// runner and the checker loop's timing (injected clock).
#include "launcher/runtime_staging.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/logger.hpp"
#include "deployments/deployment.hpp"
#include "download_server.hpp"
#include "kv/files.hpp"
#include "kv/json.hpp"
#include "kv/settings.hpp"
#include "kv/time.hpp"
#include "release_fixture.hpp"
#include "runtime_update/runtime_update.hpp"
#include "signer.hpp"
#include "test_support.hpp"

namespace kv::helper::launcher {
namespace {

using namespace runtime_update;

using json::Json;
using namespace std::chrono_literals;
using kv::testing::make_program;
using kv::testing::read_file;
using kv::testing::Release;
using kv::testing::release_document;
using kv::testing::shell;
using kv::testing::TempDir;
using kv::testing::write_file;

using kv::testing::fake_sing_box;
using kv::testing::helper_program;
// URL path on the download server that staging asks for on this platform. The release document
// sits below it at latest.json and each release's programs in a directory named after the version,
// so publishing a new version leaves the older programs in place.
const std::string platform_path = "/public/runtime/" + std::string(kv::settings::runtime_platform);

// A stand-in helper that staging runs as a check: it takes its start byte first, as the real one
// does, so the launcher's write never meets a reader that has already gone.
std::string check_program(const std::string& body) { return shell("head -c 1 >/dev/null\n" + body); }

// The curl processes this test process started that still exist (running or unreaped).
int curl_children() {
  int count = 0;
  DIR* proc = ::opendir("/proc");
  while (proc) {
    dirent* entry = ::readdir(proc);
    if (!entry) break;
    // Process directories have purely numeric names, so the first character is enough to skip
    // entries such as "self" and "meminfo".
    if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
    const std::string stat = read_file(std::string("/proc/") + entry->d_name + "/stat");
    // The command name sits between the first opening and the last closing parenthesis. Searching
    // backwards for the closing one keeps the parse right when the name itself contains
    // parentheses. A process that ended since the directory was listed leaves no such text and is
    // passed over.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string name = stat.substr(open + 1, close - open - 1);
    // In "812 (curl) S 640" the closing parenthesis is at index 9, so the parent's number starts
    // at index 13, past the space, the one-letter state and another space.
    const long parent = std::atol(stat.c_str() + close + 4);  // after ") S "
    if (name == "curl" && parent == ::getpid()) ++count;
  }
  if (proc) ::closedir(proc);
  return count;
}

// Whether a process runs (a zombie no longer does).
bool process_alive(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The state letter is two places after the last closing parenthesis. With no readable stat text
  // there is no parenthesis, and the process counts as gone.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Gives each test its own state directory, installed programs and HTTPS server. Tests publish
// releases or write a desired deployment, call stage() and then read what it left under the
// runtime-update directory. Members initialise in declaration order, so dir must stay ahead of the
// paths built from it, and it is destroyed after the server that keeps its files there.
class Staging : public ::testing::Test {
 protected:
  TempDir dir;
  kv::testing::DownloadServer server;
  // Releases are checked against the key built into the program, so the tests need its private
  // half. It is empty when that half is not available, and SetUp then skips the test before
  // anything dereferences it.
  std::optional<kv::testing::Signer> release_key = kv::testing::Signer::release_key();
  // A fresh key pair for deployments. These are verified with the public key file named in the
  // configuration, not with the built-in release key.
  kv::testing::Signer signer = kv::testing::Signer::generate();
  Config config;
  StagingSettings settings;
  fs::path state = dir / "state";
  fs::path updates = dir / "state/runtime-update";
  fs::path installed_helper = dir / "install/cn.kestrelvane.proxy-helper";
  std::uint64_t seed = seed_version();
  // Fixed once per test because envelope_of signs the same release again when results are
  // compared. A new expiry on each call would make the expected document differ from the published
  // one.
  std::uint64_t expires = kv::unix_time() + 3600;  // of every release a test signs

  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so helpers may use *release_key
    // without checking it.
    if (!release_key) GTEST_SKIP() << "this build verifies releases with a key the tests do not hold";
    ASSERT_TRUE(server.start(dir / "server"));
    fs::create_directories(dir / "install");
    config.stateDirectory = state.string();
    config.singBoxPath = (dir / "install/sing-box").string();
    config.signingPublicKeyFile = (dir / "signing.pem").string();
    config.logFile = (dir / "helper.log").string();
    ASSERT_TRUE(signer.write_public_key(config.signingPublicKeyFile));
    // The trailing comment in the script makes its bytes distinct from those of the candidates.
    // That matters because staging copies an installed program whose bytes match the release.
    make_program(installed_helper, check_program("exit 0  # installed helper"));
    make_program(config.singBoxPath, shell("exit 0  # installed core"));
    ASSERT_TRUE(private_dir(updates));
    settings.origin = server.origin();
    settings.test_ca_file = server.ca_file().string();
    // Short enough that the hanging candidate is stopped after 2 s instead of sleeping its full 30
    // s.
    settings.upgrade_check_timeout = 2s;
    settings.deployment_check_timeout = 2s;
    // A deployment on the installed runtime is checked by this program, so a test can change that
    // check by rewriting the file at this path.
    settings.worker = installed_helper;
  }

  // A candidate helper that records its arguments, the supervision variable and its standard input.
  std::string recording_candidate(const std::string& tag) const {
    const std::string out = (dir / "candidate").string();
    // The tag exists only to make the script's bytes, and so its digest, differ between releases.
    // Arguments are written one per line, which candidate_args relies on, and one byte of standard
    // input is kept to show what the launcher sent.
    return shell("# " + tag + "\nprintf '%s\\n' \"$@\" > '" + out +
                 "-args'\nprintf '%s' \"$ACCESS_RUNTIME_CHECK_SUPERVISED\" > '" + out + "-env'\nhead -c 1 > '" + out +
                 "-stdin'\nexit 0");
  }
  Release release(std::uint64_t version, std::string helper = {}) const {
    // Without an explicit helper the candidate both passes its check and leaves a record of how it
    // was called.
    if (helper.empty()) helper = recording_candidate(std::to_string(version));
    return Release{version, helper, shell("exit 0  # core " + std::to_string(version))};
  }

  Json envelope_of(const Release& r) const { return release_document(*release_key, r, expires); }
  std::string asset_path(const Release& r, std::string_view name) const {
    return platform_path + "/" + std::to_string(r.version) + "/" + std::string(name);
  }
  // Leaves latest.json alone: a deployment carries its own release manifest, so its tests need
  // only the programs.
  void publish_assets(const Release& r) const {
    server.put(asset_path(r, helper_asset), r.helper);
    server.put(asset_path(r, core_asset), r.core);
  }
  void publish(const Release& r) const {
    // Replaces any earlier latest.json, so the most recently published release is the one on
    // offer.
    server.put(platform_path + "/latest.json", json::dump_compact(envelope_of(r)));
    publish_assets(r);
  }

  Json status() const {
    auto value = json::parse(read_file(updates / "status.json"));
    // A missing or malformed file gives a null value, so the caller's comparison fails with a
    // readable message instead of dereferencing an error.
    return value ? *value : Json();
  }
  std::vector<std::string> requests() const {
    auto paths = server.paths();
    // A server that cannot report its paths fails the test here. Without this, the empty list
    // returned below would satisfy tests that expect no requests.
    EXPECT_TRUE(paths) << (paths ? "" : paths.error().message);
    return paths ? *paths : std::vector<std::string>{};
  }
  std::vector<std::string> candidate_args() const {
    std::vector<std::string> out;
    std::ifstream in(dir / "candidate-args");
    // Empty when no recording candidate ran, since the stream then yields no line.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Candidates are assembled and checked in "download" and end up in "pending", so a refusal must
  // leave neither behind.
  bool nothing_staged() const { return !fs::exists(updates / "pending") && !fs::exists(updates / "download"); }

  void expect_staged(const Release& r) const {
    const fs::path pending = updates / "pending";
    // Compares bytes, not parsed values: the stored document has to be the one that was signed and
    // served.
    EXPECT_EQ(read_file(pending / "release.json"), json::dump_compact(envelope_of(r)));
    EXPECT_EQ(read_file(pending / helper_asset), r.helper);
    EXPECT_EQ(read_file(pending / core_asset), r.core);
    EXPECT_EQ(kv::testing::mode_of(pending / helper_asset), 0700u);
    EXPECT_EQ(kv::testing::mode_of(pending / core_asset), 0700u);
    EXPECT_EQ(kv::testing::mode_of(pending), 0700u);
    // The digest ties the staged release to the cached bootstraps it was checked against. It is
    // recomputed from the current state, so call this before a test changes those files again.
    EXPECT_EQ(read_file(pending / "policy.sha256"), *policy_digest(state));
    // Verifies the stored document once more and holds the staged files against its signed list,
    // independently of the byte comparisons above.
    EXPECT_TRUE(
        checked_files(pending, verify(read_file(pending / "release.json"), *public_key(), 0, kv::unix_time())->files));
    EXPECT_FALSE(fs::exists(updates / "download"));
  }
};

TEST_F(Staging, GoodReleaseIsStagedAfterTheCandidatePassesItsUpgradeCheck) {
  // The real helper in its upgrade-check mode, with the sing-box stand-in as the candidate core.
  Release r{seed + 1, read_file(helper_program), read_file(fake_sing_box)};
  publish(r);
  // Proxy settings of the launcher's environment must not divert the download.
  kv::testing::ScopedEnv proxy("HTTPS_PROXY", "http://127.0.0.1:9");
  kv::testing::ScopedEnv tmp("TMPDIR", (dir / "install").c_str());

  auto staged = stage(config, settings);

  ASSERT_TRUE(staged) << staged.error().message;
  expect_staged(r);
  EXPECT_EQ(status(), (Json{{"state", "ready"}, {"version", r.version}}));
  // The order is part of the expectation: the document comes first because it carries the sizes
  // and digests by which the two programs are judged.
  EXPECT_EQ(requests(), (std::vector<std::string>{platform_path + "/latest.json", asset_path(r, helper_asset),
                                                  asset_path(r, core_asset)}));
  auto log = server.log();
  ASSERT_TRUE(log);
  for (const auto& entry : *log) EXPECT_EQ(entry["endpoint"], "https");
}

// Each case publishes a good release, spoils one thing and expects the exact error with no
// candidate directory and no curl process left. An ASSERT inside an arrange lambda returns only
// from that lambda; the failure is recorded and the loop goes on.
TEST_F(Staging, RefusedReleasesLeaveNothingStaged) {
  struct Case {
    std::string name;
    std::function<void(const Release&)> arrange;
    std::string helper;  // empty: a candidate that passes
    std::string message;
  };
  const std::vector<Case> cases = {
      {"served bytes differ from the signed digest",
       [this](const Release& r) {
         std::string tampered = r.core;
         // Only the last byte changes, so the length still equals the signed size and the digest
         // alone can catch it.
         tampered.back() = '#';
         server.put(asset_path(r, core_asset), tampered);
       },
       "", "runtime asset checksum mismatch"},
      {"stream beyond the signed size without a length",
       [this](const Release& r) {
         // Chunked transfer announces no length, so the excess shows only while bytes arrive. This
         // is the one case that reports the signed size limit.
         ASSERT_TRUE(server.script({{"path", asset_path(r, core_asset)}, {"padBytes", 1 << 20}, {"chunked", true}}));
       },
       "", "runtime download exceeds signed size limit"},
      {"announced length beyond the signed size",
       [this](const Release& r) {
         // A single extra byte, but with its length announced. The transfer itself fails, hence
         // the general download message and not the size limit one.
         ASSERT_TRUE(server.script({{"path", asset_path(r, core_asset)}, {"padBytes", 1}}));
       },
       "", "runtime HTTPS download failed"},
      {"HTTP error status",
       [this](const Release& r) {
         ASSERT_TRUE(server.script({{"path", asset_path(r, helper_asset)}, {"status", 404}}));
       },
       "", "runtime HTTPS download failed"},
      {"body cut short",
       [this](const Release& r) {
         ASSERT_TRUE(server.script({{"path", asset_path(r, core_asset)}, {"cutBodyAt", 5}}));
       },
       "", "runtime HTTPS download failed"},
      {"release document one byte over its limit",
       [this](const Release& r) {
         std::string document = json::dump_compact(envelope_of(r));
         // Trailing spaces are legal after a JSON value, so the document stays well formed and
         // only its length is wrong.
         document.resize(release_document_limit + 1, ' ');
         server.put(platform_path + "/latest.json", document);
       },
       "", "runtime HTTPS download failed"},
      {"plain HTTP origin", [this](const Release&) { settings.origin = server.plain_origin(); }, "",
       "runtime HTTPS download failed"},
      {"candidate upgrade check fails", nullptr, check_program("printf 'cached policy\\r\\nrefused \\n' >&2\nexit 1"),
       "runtime command failed: exit status: 1: cached policy  refused"},
      {"candidate upgrade check hangs", nullptr, check_program("exec sleep 30"), "runtime command timed out"},
      {"cached bootstraps change during the check", nullptr,
       check_program("rm '" + (state / "pending-bootstrap.json").string() + "'"),
       "policy changed during runtime validation"},
  };
  // Counts up from the built-in version so each case offers a newer release, seed + 1 for the
  // first. An equal or older one would be reported as current and never reach the fault.
  std::uint64_t version = seed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripts and log entries outlive a case on the shared server, so both are cleared before the
    // next release is published.
    ASSERT_TRUE(server.clear_scripts());
    ASSERT_TRUE(server.clear_log());
    // Undoes the plain HTTP case, which overwrites the shared setting.
    settings.origin = server.origin();
    // Must exist before staging starts: the last candidate deletes it, and that deletion is what
    // alters the policy digest during the check.
    write_file(state / "pending-bootstrap.json", "cached session");
    const Release r = release(++version, c.helper);
    publish(r);
    // Runs after publish so that it can overwrite or script what was just served. A null entry
    // means the fault lies in the candidate itself.
    if (c.arrange) c.arrange(r);

    const auto started = std::chrono::steady_clock::now();
    auto staged = stage(config, settings);

    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().message, c.message);
    EXPECT_TRUE(nothing_staged());
    // Well below the 30 s sleep of the hanging candidate, so waiting for it to finish would fail
    // here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    if (settings.origin == server.plain_origin()) {
      // The plain origin has to be refused before anything is sent, not after a reply.
      EXPECT_TRUE(requests().empty());
    }
    EXPECT_EQ(curl_children(), 0);
  }
}

TEST_F(Staging, ReleaseDocumentOfExactlyTheLimitIsAccepted) {
  const Release r = release(seed + 1);
  publish(r);
  std::string document = json::dump_compact(envelope_of(r));
  document.resize(release_document_limit, ' ');
  server.put(platform_path + "/latest.json", document);

  auto staged = stage(config, settings);

  ASSERT_TRUE(staged) << staged.error().message;
  // The padding is kept, which shows that the served bytes are stored as they came and not
  // serialised again.
  EXPECT_EQ(read_file(updates / "pending/release.json"), document);
}

TEST_F(Staging, ReleaseNotNewerThanTheInstalledRuntimeIsCurrent) {
  // Covers both sides of the comparison: an equal version and an older one.
  for (std::uint64_t version : {seed, seed - 1}) {
    SCOPED_TRACE(version);
    ASSERT_TRUE(server.clear_log());
    publish(release(version));

    ASSERT_TRUE(stage(config, settings));

    // Reports the version in use, not the one offered: for an offer of seed - 1 the status still
    // says seed.
    EXPECT_EQ(status(), (Json{{"state", "current"}, {"version", seed}}));
    EXPECT_EQ(requests(), std::vector<std::string>{platform_path + "/latest.json"});
    EXPECT_TRUE(nothing_staged());
  }
  // An installed release above the built-in one is the version to beat.
  write_file(updates / "installed.json", R"({"version":)" + std::to_string(seed + 5) + "}");
  publish(release(seed + 5));
  ASSERT_TRUE(stage(config, settings));
  EXPECT_EQ(status(), (Json{{"state", "current"}, {"version", seed + 5}}));
}

TEST_F(Staging, PreviouslyFailedVersionWaitsForANewerOne) {
  // Records seed + 1 as failed. Offering that version again is an error and not "current", while
  // seed + 2 goes through.
  write_file(updates / "failed.json",
             R"({"deploymentId":null,"previousVersion":1,"version":)" + std::to_string(seed + 1) + "}");
  publish(release(seed + 1));
  auto refused = stage(config, settings);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "runtime release previously failed; waiting for a newer release");
  EXPECT_TRUE(nothing_staged());

  const Release newer = release(seed + 2);
  publish(newer);
  ASSERT_TRUE(stage(config, settings));
  expect_staged(newer);
}

TEST_F(Staging, PendingReleaseStaysUntilTheCachedBootstrapsChange) {
  const Release first = release(seed + 1);
  publish(first);
  ASSERT_TRUE(stage(config, settings));
  const Release second = release(seed + 2);
  publish(second);
  ASSERT_TRUE(server.clear_log());

  ASSERT_TRUE(stage(config, settings));
  expect_staged(first);
  // The pending release is kept without even asking for latest.json, so the newer one goes
  // unnoticed at this point.
  EXPECT_TRUE(requests().empty());

  // Changes the policy digest, so the pending release no longer matches what it was checked
  // against. Staging starts over and takes the latest release, which is now the second.
  write_file(state / "signed-bootstrap.json", "a newer session");
  ASSERT_TRUE(stage(config, settings));
  expect_staged(second);
  EXPECT_EQ(status(), (Json{{"state", "ready"}, {"version", second.version}}));
}

TEST_F(Staging, ActivationInProgressStagesNothing) {
  // Its presence is enough: an empty object already holds staging back before the first request.
  write_file(updates / "transaction.json", "{}");
  publish(release(seed + 1));
  ASSERT_TRUE(stage(config, settings));
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(nothing_staged());
}

TEST_F(Staging, UnchangedInstalledProgramIsCopiedInsteadOfDownloaded) {
  // The release's helper has the same bytes as the installed one, so only the core needs a
  // download. The copy still ends up in pending with the full set of files.
  const Release r = release(seed + 1, read_file(installed_helper));
  publish(r);

  ASSERT_TRUE(stage(config, settings));

  expect_staged(r);
  EXPECT_EQ(requests(), (std::vector<std::string>{platform_path + "/latest.json", asset_path(r, core_asset)}));
}

// ---------------------------------------------------------------------------------------------
// Deployments.

class DeploymentStaging : public Staging {
 protected:
  Json desire(const Json& value) {
    // Signed with the key whose public half SetUp wrote for the configuration, so staging accepts
    // it as the desired deployment.
    const Json envelope = signer.deployment(value);
    EXPECT_TRUE(kv::files::persist_private_json((updates / "deployment.json").string(), envelope));
    return envelope;
  }
  Json value_with_runtime(const Release& r, std::string_view tag = "a") const {
    Json value = kv::testing::deployment_value(*release_key, r.version, kv::unix_time(), tag);
    // Replaces the fixture's manifest with one that describes r, so its digests match the programs
    // served for that release.
    value["runtimeManifest"] = envelope_of(r);
    return value;
  }
  Json deployment_status() const {
    auto value = json::parse(read_file(updates / "deployment-status.json"));
    return value ? *value : Json();
  }
};

TEST_F(DeploymentStaging, NewerRuntimeOfADeploymentIsStagedWithTheDeployment) {
  const Release r = release(seed + 1);
  // latest.json is not published: the release document comes from the deployment's own manifest.
  publish_assets(r);
  const Json value = value_with_runtime(r);
  const Json envelope = desire(value);

  auto staged = stage(config, settings);

  ASSERT_TRUE(staged) << staged.error().message;
  const fs::path pending = updates / "pending";
  EXPECT_EQ(json::parse(read_file(pending / "deployment.json")), envelope);
  EXPECT_EQ(json::parse(read_file(pending / "release.json")), value["runtimeManifest"]);
  EXPECT_EQ(read_file(pending / helper_asset), r.helper);
  EXPECT_EQ(read_file(pending / core_asset), r.core);
  EXPECT_EQ(read_file(pending / "policy.sha256"), *policy_digest(state));
  // This file marks a deployment that needs no new runtime; one that brings a runtime goes to
  // pending instead.
  EXPECT_FALSE(fs::exists(updates / "configuration-ready.json"));
  EXPECT_EQ(deployment_status()["phase"], "prepared");
  EXPECT_EQ(deployment_status()["error"], nullptr);
  // The paths lie in "download" because the check runs before the candidate becomes pending.
  EXPECT_EQ(candidate_args(),
            (std::vector<std::string>{"--check-deployment", config.signingPublicKeyFile,
                                      (updates / "download/sing-box").string(),
                                      (updates / "download/deployment.json").string(), config.stateDirectory}));
  EXPECT_EQ(read_file(dir / "candidate-env"), "1");
  EXPECT_EQ(read_file(dir / "candidate-stdin"), "1");

  // Staged already, for the same signed policy: nothing is downloaded or checked again.
  ASSERT_TRUE(server.clear_log());
  // Removing the record makes a second run of the candidate visible, as it would write the file
  // again.
  fs::remove(dir / "candidate-args");
  ASSERT_TRUE(stage(config, settings));
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(fs::exists(dir / "candidate-args"));
}

TEST_F(DeploymentStaging, DeploymentOnTheInstalledRuntimeIsCheckedWithTheInstalledPrograms) {
  make_program(installed_helper, recording_candidate("installed"));
  // Uses the installed version, so there is nothing to download and the check runs with the
  // programs already in place.
  const Json envelope = desire(kv::testing::deployment_value(*release_key, seed, kv::unix_time()));

  auto staged = stage(config, settings);

  ASSERT_TRUE(staged) << staged.error().message;
  EXPECT_EQ(json::parse(read_file(updates / "configuration-ready.json")), envelope);
  EXPECT_EQ(deployment_status()["phase"], "prepared");
  EXPECT_TRUE(nothing_staged());
  EXPECT_TRUE(requests().empty());
  // The core is the installed one, but the deployment document is still read from the working
  // directory.
  EXPECT_EQ(candidate_args(),
            (std::vector<std::string>{"--check-deployment", config.signingPublicKeyFile, config.singBoxPath,
                                      (updates / "download/deployment.json").string(), config.stateDirectory}));
}

TEST_F(DeploymentStaging, DeploymentWithdrawnOrReplacedDuringItsPreflightIsDeferred) {
  const Json other = signer.deployment(kv::testing::deployment_value(*release_key, seed, kv::unix_time(), "b"));
  // Written beforehand so that the check program can swap the desired deployment with a plain copy
  // while it runs.
  write_file(dir / "other.json", json::dump_compact(other));
  const std::string desired_file = (updates / "deployment.json").string();
  struct Case {
    std::string candidate;
    std::string message;
  };
  for (const Case& c : {Case{check_program("rm '" + desired_file + "'"), "deployment cancelled during preflight"},
                        Case{check_program("cp '" + (dir / "other.json").string() + "' '" + desired_file + "'"),
                             "deployment changed during preflight"}}) {
    SCOPED_TRACE(c.message);
    make_program(installed_helper, c.candidate);
    const Json value = kv::testing::deployment_value(*release_key, seed, kv::unix_time());
    // Needed on each pass, since the previous candidate removed or replaced the desired file.
    desire(value);

    auto staged = stage(config, settings);

    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().message, c.message);
    EXPECT_EQ(deployment_status()["phase"], "deferred");
    EXPECT_EQ(deployment_status()["error"], "candidate-download-or-preflight-failed");
    // The deferral is recorded for the deployment that was being checked, not for the one that
    // took its place.
    EXPECT_EQ(deployment_status()["deploymentId"], value["deploymentId"]);
    EXPECT_TRUE(nothing_staged());
    EXPECT_FALSE(fs::exists(updates / "configuration-ready.json"));
  }
}

TEST_F(DeploymentStaging, FailedRuntimeDownloadDefersTheDeployment) {
  const Release r = release(seed + 1);
  publish_assets(r);
  ASSERT_TRUE(server.script({{"path", asset_path(r, helper_asset)}, {"status", 500}}));
  desire(value_with_runtime(r));

  auto staged = stage(config, settings);

  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().message, "runtime HTTPS download failed");
  EXPECT_EQ(deployment_status()["phase"], "deferred");
  EXPECT_EQ(deployment_status()["error"], "candidate-download-or-preflight-failed");
  EXPECT_TRUE(nothing_staged());
}

TEST_F(DeploymentStaging, RolledBackDeploymentIsNotTriedAgain) {
  const Release r = release(seed + 1);
  publish_assets(r);
  const Json value = value_with_runtime(r);
  desire(value);
  auto deployment = deployments::desired(config);
  ASSERT_TRUE(deployment && *deployment);
  // Recorded before staging, as if the deployment had already been activated and undone. The phase
  // must survive the next attempt unchanged.
  ASSERT_TRUE(
      deployments::record(config, (*deployment)->first, deployments::phase_rolled_back, "candidate-startup-failed"));

  ASSERT_TRUE(stage(config, settings));

  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(nothing_staged());
  EXPECT_EQ(deployment_status()["phase"], "rolledBack");
}

// ---------------------------------------------------------------------------------------------
// Downloads and check commands.

TEST_F(Staging, DownloadStopsAtTheLimitWhileTheStreamIsStillComing) {
  const std::string path = "/big";
  server.put(path, "x");
  // 256 MiB with no announced length against a limit of 1 MiB, so the reader itself has to stop
  // the transfer.
  ASSERT_TRUE(server.script({{"path", path}, {"padBytes", 256 << 20}, {"chunked", true}}));
  const fs::path destination = dir / "big";

  auto fetched = fetch(server.origin() + path, destination, 1 << 20, server.ca_file().string());

  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message, "runtime download exceeds signed size limit");
  // One byte past the limit is what proves the overflow: 1,048,577 bytes are on disk and the rest
  // of the stream is never stored.
  EXPECT_EQ(fs::file_size(destination), (1u << 20) + 1);
  EXPECT_EQ(kv::testing::mode_of(destination), 0600u);
  EXPECT_EQ(curl_children(), 0);
}

TEST_F(Staging, NoCurlOutlivesAFailedDownload) {
  server.put("/slow", "late");
  ASSERT_TRUE(server.script({{"path", "/slow"}, {"delayMs", 20000}}));
  // An existing destination makes the download fail with EEXIST while the server would hold its
  // answer back for 20 s.
  write_file(dir / "taken", "already here");
  const auto started = std::chrono::steady_clock::now();

  auto fetched = fetch(server.origin() + "/slow", dir / "taken", 100, server.ca_file().string());

  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message, kv::files::os_error_text(EEXIST));
  EXPECT_EQ(read_file(dir / "taken"), "already here");
  // The error has to come back without waiting for the delayed answer, and the count below shows
  // that no curl is left waiting for it either.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(curl_children(), 0);
}

TEST(CommandStatus, OutcomesAndStandardErrorText) {
  TempDir dir;
  std::string long_reason(5000, 'r');
  // The kept part is 4,090 letters, the bad byte, the line break and 4 more letters, 4,096 bytes
  // in all. The bad byte becomes U+FFFD and the line break a space; the other 904 letters are
  // dropped.
  long_reason.replace(4090, 2, "\xff\n");  // a malformed byte and a line break inside the first 4,096
  write_file(dir / "reason", long_reason);
  struct Case {
    std::string script;
    std::string message;  // empty: success
  };
  // Standard error counts only on failure, and a reason that is blank after trimming adds no colon
  // or text to the message.
  const std::vector<Case> cases = {
      {"echo ignored >&2; exit 0", ""},
      {"exit 3", "runtime command failed: exit status: 3"},
      {"kill -KILL $$", "runtime command failed: signal: 9"},
      {"cat '" + (dir / "reason").string() + "' >&2; exit 1",
       "runtime command failed: exit status: 1: " + std::string(4090, 'r') + "\xEF\xBF\xBD " + std::string(4, 'r')},
      {"printf '  \\n' >&2; exit 2", "runtime command failed: exit status: 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    process::Spec command;
    command.program = "/bin/sh";
    command.args = {"-c", c.script};
    auto outcome = command_status(command, 10s);
    if (c.message.empty()) {
      EXPECT_TRUE(outcome) << outcome.error().message;
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message, c.message);
    }
  }
  process::Spec missing;
  missing.program = (dir / "absent").string();
  // A program that cannot be started must come back as an error too; its wording is left open.
  EXPECT_FALSE(command_status(missing, 10s));
}

TEST(CommandStatus, HangingCommandIsKilledAtItsTimeOutEvenWhenItsChildrenHoldStandardError) {
  TempDir dir;
  const std::string straggler = (dir / "straggler").string();
  process::Spec command;
  command.program = "/bin/sh";
  // The shell is killed at the time-out; the sleep it started keeps standard error open.
  command.args = {"-c", "sleep 30 & echo $! > '" + straggler + "'; echo waiting >&2; wait"};
  const auto started = std::chrono::steady_clock::now();

  auto outcome = command_status(command, 1s);

  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(outcome);
  // What the command wrote before it was killed is still reported, even though the pipe never
  // reached its end.
  EXPECT_EQ(outcome.error().message, "runtime command timed out: waiting");
  EXPECT_GE(took, 1s);
  // Far below the 30 s for which the surviving sleep would keep the pipe open.
  EXPECT_LT(took, 5s);
  const pid_t left = std::atoi(read_file(straggler).c_str());
  // An unreadable number becomes 0, and kill(0, SIGKILL) would take down the test's own process
  // group.
  ASSERT_GT(left, 1);
  ::kill(left, SIGKILL);
}

TEST(CommandStatus, SupervisedCommandGetsItsStartByteAndLeavesNoProcessOfItsGroup) {
  TempDir dir;
  const std::string seen = (dir / "seen").string();
  const std::string background = (dir / "background").string();
  process::Spec command;
  command.program = "/bin/sh";
  // The shell exits successfully while its sleep lives on, so the outcome is a success and the
  // leftover must be removed by the launcher.
  command.args = {"-c", "head -c 1 > '" + seen + "'; sleep 30 & echo $! > '" + background + "'; exit 0"};
  // Marks the command as supervised; the test then expects a start byte on standard input and the
  // end of the whole process group.
  command.environment.emplace_back("ACCESS_RUNTIME_CHECK_SUPERVISED", "1");

  auto outcome = command_status(command, 10s);

  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(read_file(seen), "1");
  const pid_t left = std::atoi(read_file(background).c_str());
  ASSERT_GT(left, 1);
  // Killed with its group.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (process_alive(left) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // A zombie counts as ended here, because after the shell's exit it is up to another process to
  // reap the sleep.
  EXPECT_FALSE(process_alive(left));
}

// ---------------------------------------------------------------------------------------------
// The checker loop.

TEST(Checker, AttemptsAtStartEveryTenMinutesAfterThirtySecondsOnFailureAndAtOnceOnTheMarker) {
  TempDir dir;
  Config config;
  config.stateDirectory = (dir / "state").string();
  const fs::path updates = dir / "state/runtime-update";
  ASSERT_TRUE(private_dir(updates));
  RotatingLogger logger((dir / "helper.log").string(), 1 << 20, 3);
  std::mutex lock;

  // Starts at the clock's epoch, so time_since_epoch is directly the number of seconds since the
  // loop began.
  std::chrono::steady_clock::time_point now{};
  std::vector<std::chrono::seconds> attempts;  // fake time of each attempt
  // One result per attempt, in order. Only the second fails, which sets the short wait before the
  // third.
  std::vector<Result<void>> outcomes = {{}, fail("server unreachable"), {}, {}};
  CheckerHooks hooks;
  hooks.now = [&] { return now; };
  hooks.sleep = [&](std::chrono::milliseconds length) {
    // Moves the fake clock and returns at once, so more than eleven minutes of waiting take no
    // real time.
    now += length;
    // Another part of the helper asks for an attempt 700 s in.
    if (now == std::chrono::steady_clock::time_point{} + 700s) write_file(updates / "check", "1");
  };
  hooks.attempt = [&]() -> Result<void> {
    // Asked from another thread: trying a mutex the calling thread may hold is undefined.
    const bool free = std::async(std::launch::async, [&lock] {
                        // Success would mean that nobody holds the lock during the attempt. It is
                        // released again before the thread ends, so a failed expectation does not
                        // also block the loop.
                        if (!lock.try_lock()) return false;
                        lock.unlock();
                        return true;
                      }).get();
    EXPECT_FALSE(free) << "attempts run under the runtime-update lock";
    attempts.push_back(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()));
    return outcomes[attempts.size() - 1];
  };
  // Ends the loop once each prepared result is used, which also keeps the index into outcomes
  // within range.
  hooks.shutdown = [&] { return attempts.size() == outcomes.size(); };

  run_checker(config, logger, lock, {}, hooks);

  // At start; 600 s later; 30 s after that failure; at once on the marker, long before 600 s more.
  ASSERT_EQ(attempts.size(), 4u);
  EXPECT_EQ(attempts[0], 0s);
  EXPECT_EQ(attempts[1], 600s);
  EXPECT_EQ(attempts[2], 630s);
  EXPECT_EQ(attempts[3], 700s);
  // The loop has to consume the marker, or it would ask for another attempt straight away.
  EXPECT_FALSE(fs::exists(updates / "check"));
  EXPECT_NE(read_file(dir / "helper.log").find("component=runtime-update server unreachable"), std::string::npos)
      << read_file(dir / "helper.log");
  // The loop writes this status itself when an attempt fails. The later successful attempts are
  // stubs that write no status, so the entry is still there at the end.
  EXPECT_EQ(read_file(updates / "status.json"), R"({"error":"server unreachable","state":"deferred"})");
}

}  // namespace
}  // namespace kv::helper::launcher
