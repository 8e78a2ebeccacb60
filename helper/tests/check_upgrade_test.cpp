// Drives `kestrelvane-proxy-helper --check-upgrade` against a state directory holding cached signed
// bootstraps, with the sing-box stand-in behind a wrapper that logs every run.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kv/crypto.hpp"
#include "kv/json.hpp"
#include "kv/process.hpp"
#include "kv/time.hpp"
#include "runtime_update/runtime_update.hpp"
#include "sample_policy.hpp"
#include "signer.hpp"
#include "signing/bootstrap.hpp"
#include "signing/envelope.hpp"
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
// The tests compare standard output with this text as a whole, final newline included, so extra
// output fails them as well as a missing line.
const std::string passed = "cached policy migration and candidate core checks passed\n";

// Everything a run could change in a directory: each entry's kind, mode, size, time and content.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // The map is keyed by the path relative to the root, so two snapshots compare equal whatever
  // order the directory iterator returned the entries in.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // A link is described by itself and not by its target, so a dangling link in the state
    // directory can be recorded too.
    struct stat info {};
    ::lstat(entry.path().c_str(), &info);
    // The nanosecond part of the time matters: a file rewritten with the same bytes keeps its size
    // and hash, and only the time gives the write away.
    std::string facts = std::to_string(info.st_mode) + " " + std::to_string(info.st_size) + " " +
                        std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
    // Content is hashed for regular files alone. Opening the FIFO that one test puts into the
    // state directory would block here, as nothing writes to it.
    if (S_ISREG(info.st_mode)) facts += " " + kv::sha256_hex(read_file(entry.path()));
    out[fs::relative(entry.path(), root).string()] = facts;
  }
  return out;
}

// Gives each test a fresh key pair, an empty state directory and a temporary directory of its own.
// A test arranges the state directory, starts the helper through spec() or run(), and TearDown
// then compares the directory with the snapshot spec() took. The member dir comes first because
// the paths below it are built from it while the fixture is constructed.
class CheckUpgrade : public ::testing::Test {
 protected:
  TempDir dir;
  std::string tmp = dir / "tmp";  // the system temporary directory the helper sees
  std::string state = dir / "state";
  std::string key = dir / "proxy-signing-public.pem";
  std::string sing_box = dir / "sing-box";  // logs each run's arguments, then is the stand-in
  std::string runs = dir / "runs";
  testing::Signer signer = testing::Signer::generate();
  std::map<std::string, std::string> before;

  void SetUp() override {
    fs::create_directory(tmp);
    fs::create_directory(state);
    ASSERT_TRUE(signer.write_public_key(key));
    write_file(sing_box, "#!/bin/sh\necho \"$*\" >> '" + runs + "'\nexec '" + fake_sing_box + "' \"$@\"\n");
    // The helper executes this file directly, so it needs the execute bit.
    fs::permissions(sing_box, fs::perms::owner_all);
  }

  // Signs a sample bootstrap with the private half of the key whose public half SetUp wrote to the
  // key file, so the helper can verify it. The caller chooses the node and the expiry time of the
  // grant.
  Json envelope(std::string_view node, std::uint64_t grant_exp) const {
    return signer.envelope("proxy-client-bootstrap",
                           testing::sample_bootstrap(testing::sample_policy("vless"), node, grant_exp));
  }
  void cache(const std::string& name, const Json& value) { write_file(state + "/" + name, json::dump_compact(value)); }

  // Call this after the state directory is arranged, since it records the directory as the test
  // left it. A test that runs the helper several times gets a new snapshot each time, so TearDown
  // compares with the state before the last run.
  process::Spec spec(std::vector<std::pair<std::string, std::string>> env = {}) {
    before = snapshot(state);
    process::Spec s;
    s.program = helper_program;
    s.args = {"--check-upgrade", key, sing_box, state};
    s.environment = {{"TMPDIR", tmp},
                     {"FAKE_SING_BOX_CHECK_COPY", dir / "seen.json"},
                     {"FAKE_SING_BOX_CHECK", std::nullopt},
                     {"FAKE_SING_BOX_CHECK_DELAY_MS", std::nullopt},
                     {"FAKE_SING_BOX_VERSION_STDOUT", std::nullopt},
                     {"ACCESS_RUNTIME_CHECK_SUPERVISED", std::nullopt}};
    // Values from the test go after the defaults, which lets a test replace a default of the same
    // name, as the concurrent test does with the copy path.
    for (auto& [name, value] : env) s.environment.emplace_back(name, value);
    return s;
  }

  process::Outcome run(std::vector<std::pair<std::string, std::string>> env = {}) {
    return kv::testing::run_program(spec(std::move(env)));
  }

  void expect_failure(const process::Outcome& outcome, const std::string& message) {
    kv::testing::expect_helper_failure(outcome, message);
  }

  // The sing-box runs in order, each as "<command> <file name>".
  std::vector<std::string> core_runs() {
    // The directory part is dropped because it holds a random work directory name. A logged "check
    // -c /t/w/signed-bootstrap.json" loses its first nine characters, "check -c ", and becomes
    // "check signed-bootstrap.json"; a line such as "version" stays as it is.
    std::vector<std::string> out;
    std::string text = read_file(runs);
    // Each pass takes the text up to the next newline and goes on after it. This relies on echo in
    // the wrapper ending every line with one.
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      std::string line = text.substr(at, end - at);
      if (line.starts_with("check -c ")) line = "check " + fs::path(line.substr(9)).filename().string();
      out.push_back(line);
      at = end + 1;
    }
    return out;
  }

  // Runs after failed tests too, so the refusal tests also prove that the helper cleans up and
  // leaves the cached files alone.
  void TearDown() override {
    EXPECT_TRUE(fs::is_empty(tmp)) << "a work directory was left behind";
    EXPECT_EQ(snapshot(state), before) << "the state directory was changed";
  }
};

TEST_F(CheckUpgrade, BothCachedBootstrapsAreRenderedAndChecked) {
  cache("signed-bootstrap.json", envelope("node-1", unix_time() - 10));  // an expired grant still passes
  cache("pending-bootstrap.json", envelope("node-2", unix_time() + 3600));
  auto outcome = run();
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.out, passed);
  EXPECT_EQ(outcome.err, "");
  // The order is part of the contract: the core's version is asked for first, then the active
  // bootstrap is checked before the pending one.
  EXPECT_EQ(core_runs(),
            (std::vector<std::string>{"version", "check signed-bootstrap.json", "check pending-bootstrap.json"}));

  // The last file checked: rendered for the check in a private work directory of its own.
  const fs::path checked = read_file(dir / "seen.json.path");
  // Two steps up from the checked file is the temporary directory, so the work directory lies
  // directly below TMPDIR.
  EXPECT_EQ(checked.parent_path().parent_path(), fs::path(tmp));
  EXPECT_TRUE(
      std::regex_match(checked.parent_path().filename().string(), std::regex("access-upgrade-check-[0-9a-f]{64}")))
      << checked;
  auto config = json::parse(read_file(dir / "seen.json"));
  ASSERT_TRUE(config);
  EXPECT_EQ((*config)["experimental"]["clash_api"]["external_controller"], "127.0.0.1:17446");
  EXPECT_EQ((*config)["experimental"]["clash_api"]["secret"], "migrate-probe-mode");
  // The cache database is placed beside the rendered file, inside the work directory that is gone
  // when the run ends, and not in the state directory.
  EXPECT_EQ((*config)["experimental"]["cache_file"]["path"], (checked.parent_path() / "cache.db").string());
}

// With an empty state directory there is no policy to render, yet the core's version is still
// asked for and the run succeeds.
TEST_F(CheckUpgrade, FreshInstallationChecksOnlyPackageAndCore) {
  auto outcome = run();
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.out, passed);
  EXPECT_EQ(core_runs(), std::vector<std::string>{"version"});
}

TEST_F(CheckUpgrade, OnlyTheCachedFilesThatExistAreChecked) {
  cache("pending-bootstrap.json", envelope("node-2", unix_time() + 3600));
  // A link without a target counts as an absent file, while a link to an existing file is refused,
  // as the table of refusals below shows.
  fs::create_symlink(dir / "nowhere.json", state + "/signed-bootstrap.json");  // dangling: nothing to check
  auto outcome = run();
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(core_runs(), (std::vector<std::string>{"version", "check pending-bootstrap.json"}));
}

TEST_F(CheckUpgrade, WorkDirectoryAndRenderedFilesArePrivate) {
  cache("signed-bootstrap.json", envelope("node-1", unix_time() + 3600));
  const std::string modes = dir / "modes";
  write_file(sing_box, "#!/bin/sh\n[ \"$1\" = check ] && stat -c %a \"$(dirname \"$3\")\" \"$3\" > '" + modes +
                           "'\nexec '" + fake_sing_box + "' \"$@\"\n");
  auto outcome = run();
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  // The modes have to be read while the check runs, as the directory no longer exists once the
  // helper has ended.
  EXPECT_EQ(read_file(modes), "700\n600\n");
}

TEST_F(CheckUpgrade, NewerInstalledRuntimeIsRefusedBeforeAnythingElse) {
  cache("signed-bootstrap.json", envelope("node-1", unix_time() + 3600));
  fs::create_directory(state + "/runtime-update");
  // One above the seed version is the smallest version that counts as newer; the second half of
  // the test shows that an equal one is accepted.
  write_file(state + "/runtime-update/installed.json",
             R"({"version":)" + std::to_string(runtime_update::seed_version() + 1) + "}");
  expect_failure(run(), "已安装的运行组件比此安装包更新，请使用最新完整安装包");
  EXPECT_TRUE(core_runs().empty()) << "sing-box is not looked at";

  write_file(state + "/runtime-update/installed.json",
             R"({"version":)" + std::to_string(runtime_update::seed_version()) + "}");
  // This run takes its own snapshot, so the record rewritten just above is not mistaken for a
  // change made by the helper.
  auto outcome = run();
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
}

TEST_F(CheckUpgrade, InstalledRecordThatIsNotARegularFileNeitherHangsNorIsRead) {
  fs::create_directory(state + "/runtime-update");
  // A plain blocking open of a FIFO for reading waits until a writer comes, and none does here.
  ASSERT_EQ(::mkfifo((state + "/runtime-update/installed.json").c_str(), 0600), 0);
  auto bounded = spec({});
  // If the helper did block, the limit turns the hang into a failed expectation instead of
  // stalling the whole test program.
  bounded.timeout = std::chrono::seconds(20);
  auto outcome = kv::testing::run_program(bounded);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_FALSE(outcome.timed_out);
}

TEST_F(CheckUpgrade, CoreOfAnotherVersionIsRefusedBeforeAnyBootstrapIsRead) {
  // A bootstrap that cannot be parsed would bring its own error, so getting the version message
  // shows that the core was judged first.
  write_file(state + "/signed-bootstrap.json", "not even JSON");
  // The text 1.14.40 begins with the wanted 1.14.4, so a comparison by prefix would accept it by
  // mistake.
  expect_failure(run({{"FAKE_SING_BOX_VERSION_STDOUT", "sing-box version 1.14.40\n"}}),
                 "核心版本或运行接口不匹配；请完整安装客户端及 sing-box 1.14.4");
  EXPECT_EQ(core_runs(), std::vector<std::string>{"version"});
}

TEST_F(CheckUpgrade, CachedPolicyRefusals) {
  Json broken = envelope("node-1", unix_time() + 3600);
  std::string signature = broken["signature"];
  // Swapping in B for A, or A for anything else, is sure to change the character while the
  // signature keeps its length.
  signature[0] = signature[0] == 'A' ? 'B' : 'A';
  broken["signature"] = signature;
  auto verifier = EnvelopeVerifier::from_pem(key);
  ASSERT_TRUE(verifier);
  // The expected text comes from the verifier itself, with expiry ignored, so the test does not
  // depend on the wording.
  const std::string broken_message =
      verifier->verify_with_expiry(broken, kv::helper::GrantExpiry::ignore).error().message;

  // Each row puts one unusable file in place of a cached bootstrap. The size row is one byte above
  // 2097152, the length that a later test shows to be accepted.
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::string expected;
  } cases[] = {
      {"broken signature", [&] { cache("signed-bootstrap.json", broken); }, broken_message},
      {"one byte over the limit", [&] { write_file(state + "/pending-bootstrap.json", std::string(2097153, ' ')); },
       "invalid cached policy file"},
      {"symbolic link to a valid file",
       [&] {
         // The target is a correctly signed bootstrap, so the link itself is the one thing left to
         // refuse.
         write_file(dir / "valid.json", json::dump_compact(envelope("node-1", unix_time() + 3600)));
         fs::create_symlink(dir / "valid.json", state + "/signed-bootstrap.json");
       },
       "invalid cached policy file"},
      {"directory", [&] { fs::create_directory(state + "/pending-bootstrap.json"); }, "invalid cached policy file"},
      {"not JSON", [&] { write_file(state + "/signed-bootstrap.json", "{"); }, json::parse("{").error().message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one state directory, so both names are cleared first. remove_all also copes
    // with a directory and removes a link without touching its target.
    for (const char* name : {"/signed-bootstrap.json", "/pending-bootstrap.json"}) fs::remove_all(state + name);
    c.arrange();
    expect_failure(run(), c.expected);
    // Checked for each row, so that a leftover is reported under the row that caused it and not
    // just at the end.
    EXPECT_TRUE(fs::is_empty(tmp)) << "the work directory is removed after a failure";
  }
}

TEST_F(CheckUpgrade, CachedPolicyOfExactlyTheLimitIsRead) {
  std::string text = json::dump_compact(envelope("node-1", unix_time() + 3600));
  // Trailing spaces are legal after a JSON value, so the padded text stays valid at exactly
  // 2097152 bytes. The envelope must be shorter than that, or the unsigned subtraction would wrap.
  text.append(2097152 - text.size(), ' ');
  write_file(state + "/pending-bootstrap.json", text);
  auto outcome = run();
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
}

TEST_F(CheckUpgrade, CoreRefusalFailsAndLeavesNothingBehind) {
  cache("signed-bootstrap.json", envelope("node-1", unix_time() + 3600));
  expect_failure(run({{"FAKE_SING_BOX_CHECK", "refuse"}}), "sing-box rejected the signed policy");
}

TEST_F(CheckUpgrade, KeyFileErrorsPassThrough) {
  // The version run is still logged although the key is gone, which shows that the core is asked
  // before the key is read.
  fs::remove(key);
  auto outcome = run();
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_TRUE(outcome.err.starts_with("proxy helper failed: ")) << outcome.err;
  EXPECT_EQ(core_runs(), std::vector<std::string>{"version"});
}

TEST_F(CheckUpgrade, ConcurrentRunsUseTheirOwnWorkDirectories) {
  cache("signed-bootstrap.json", envelope("node-1", unix_time() + 3600));
  // The delay keeps each check busy for 300 ms so that the two runs overlap. Both share one spec,
  // and with it one snapshot of the state directory.
  const auto s =
      spec({{"FAKE_SING_BOX_CHECK_DELAY_MS", "300"}, {"FAKE_SING_BOX_CHECK_COPY", dir / "seen-concurrently.json"}});
  auto first = process::spawn(s);
  auto second = process::spawn(s);
  ASSERT_TRUE(first && second);
  auto one = first->wait();
  auto two = second->wait();
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->exit_code, 0);
  EXPECT_EQ(two->exit_code, 0);
  std::set<std::string> work;
  std::string text = read_file(runs);
  // Collects the work directory names from the shared log, going on behind each match. Equal names
  // would collapse in the set, so a size of two means that the runs did not share a directory.
  for (std::smatch m; std::regex_search(text, m, std::regex("access-upgrade-check-[0-9a-f]{64}")); text = m.suffix()) {
    work.insert(m.str());
  }
  EXPECT_EQ(work.size(), 2u);
}

}  // namespace
}  // namespace kv::helper
