// Runtime activation, commit and rollback in temporary directories with releases signed by the test
// build's release key: the files of each outcome, refused activations, a crash at every fault point
// (a forked child killed there, then the launcher start's rollback), the automatic activation check
// and the runtime-update status value.
#include "launcher/runtime_activation.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/secure_fs.hpp"
#include "deployments/deployment.hpp"
#include "durable_steps.hpp"
#include "kv/files.hpp"
#include "kv/json.hpp"
#include "kv/time.hpp"
#include "release_fixture.hpp"
#include "runtime_update/runtime_update.hpp"
#include "signer.hpp"
#include "test_support.hpp"
#include "worker/worker_hooks.hpp"

namespace kv::helper::launcher {
namespace {

using namespace runtime_update;

using json::Json;
using kv::testing::make_program;
using kv::testing::read_file;
using kv::testing::Release;
using kv::testing::release_document;
using kv::testing::shell;
using kv::testing::TempDir;
using kv::testing::write_file;

// Gives the permission bits alone, so results can be compared directly with octal values such as
// 0755u.
unsigned mode_of(const fs::path& path) { return kv::testing::mode_of(path); }

// One installation in its own directory: the installed programs, the state directory with two
// cached state files, a staged release and the operations run as the launcher runs them.
struct Installation {
  // Keeps a reference to `release_key`, which must therefore outlive the installation. The paths
  // below are built from `root` by their member initialisers, which have run before this body
  // starts.
  explicit Installation(const fs::path& root, const kv::testing::Signer& release_key) : root(root), key(release_key) {
    fs::create_directories(root / "install");
    config.stateDirectory = state.string();
    // The core is installed as "sing-box" beside the configured path, whatever that file is named.
    config.singBoxPath = (root / "install/core-bin").string();
    // Two signers are in play: deployments are checked against this file, which holds the public
    // half of `signer`, while releases are checked against `key`, whose public bytes are passed to
    // each activation.
    config.signingPublicKeyFile = (root / "signing.pem").string();
    config.logFile = (root / "helper.log").string();
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_TRUE(signer.write_public_key(config.signingPublicKeyFile));
    EXPECT_TRUE(private_dir(updates));
    make_program(helper, old_release.helper);
    make_program(core, old_release.core);
    // A release is staged against the digest of this file, so a test that changes its bytes after
    // `stage` changes the policy the release was meant for. The mode set next differs from 0600 on
    // purpose: it shows whether a rollback rewrote the file or left it alone.
    write_file(state / "signed-bootstrap.json", "old session");
    ::chmod((state / "signed-bootstrap.json").c_str(), 0640);
    write_file(state / "sing-box-cache.db", "old cache");
  }

  // Comes before `stage_deployment`, which adds its envelope to the pending directory of the
  // staged release.
  void stage() { kv::testing::stage_pending(config, key, release, expires); }

  // A signed deployment of this release (or of `runtime`), made the desired one and staged with
  // the release; its envelope.
  Json stage_deployment(std::optional<Release> runtime = std::nullopt, std::string_view tag = "a") {
    // With no argument the deployment names the staged release. Passing another release makes a
    // correctly signed deployment that disagrees with what is staged, which one of the refusals
    // needs.
    const Release& r = runtime ? *runtime : release;
    Json value = kv::testing::deployment_value(key, r.version, kv::unix_time(), tag);
    value["runtimeManifest"] = release_document(key, r, expires);
    const Json envelope = signer.deployment(value);
    // The same envelope goes to two places: the copy staged with the release and the desired
    // deployment. Activation refuses when the two differ or the desired one is missing, so a test
    // reaches those cases by changing just the second file.
    EXPECT_TRUE(kv::files::persist_private_json((updates / "pending/deployment.json").string(), envelope));
    EXPECT_TRUE(kv::files::persist_private_json((updates / "deployment.json").string(), envelope));
    return envelope;
  }

  std::string release_key_bytes() const { return key.public_key_raw(); }
  // The result has three outcomes: true when the release was put in place, false when there was
  // nothing suitable to activate, and an error when the activation was refused.
  Result<bool> activate() const { return activate_at(config, helper, release_key_bytes()); }
  Result<void> roll_back() const { return rollback_at(config, helper); }
  // Stands for the launcher's handling of a refused activation; the tests call it after `activate`
  // has returned an error.
  Result<void> refused() const { return activation_failed_at(config, helper, release_key_bytes()); }

  // Text that does not parse gives a null value, so a comparison with an expected record fails
  // with a readable difference.
  Json json_file(const fs::path& path) const {
    auto value = json::parse(read_file(path));
    return value ? *value : Json();
  }
  Json status_record() const { return json_file(updates / "status.json"); }
  // One record serves three files: "transaction.json" after activation, "installed.json" after
  // commit and "failed.json" after rollback. The deployment identifier is null for a release
  // staged alone; a test that stages a deployment fills it in.
  Json transaction_record() const {
    return Json{{"deploymentId", nullptr}, {"previousVersion", old_release.version}, {"version", release.version}};
  }

  // "old" or "new" when programs, "installed.json" and "status.json" agree on one release;
  // otherwise what was found.
  std::string runtime_in_place() const {
    // Checked first, because while a transaction is open even matching programs and versions are
    // not a settled result.
    if (present(updates / "transaction.json")) return "unfinished transaction";
    const std::string h = read_file(helper);
    const std::string c = read_file(core);
    // Without "installed.json" this is the version built into the program, which is also the
    // version given to `old_release`, so a fresh installation counts as "old".
    const std::uint64_t installed = current(config);
    const Json s = status_record();
    // `value` throws on anything but an object, so a missing or damaged status is turned into an
    // empty state first.
    const std::string state_text = s.is_object() ? s.value("state", "") : "";
    // A status may name the new version and still not claim that it runs. After a rollback it is
    // "rolledBack" with the new version, which is consistent with the old programs; "validating",
    // or "current" with the new version, is not.
    const bool claims_new =
        state_text == "validating" || (state_text == "current" && s.value("version", 0ull) == release.version);
    // Looser than the test for "new": several states are valid beside the old runtime, such as
    // "ready", "failed" and "rolledBack", so it only rules out a claim to the new one.
    if (h == old_release.helper && c == old_release.core && installed == old_release.version && !claims_new)
      return "old";
    // The whole record must match here, so a release still "validating" is not yet reported as
    // new.
    if (h == release.helper && c == release.core && installed == release.version &&
        s == Json{{"state", "current"}, {"version", release.version}})
      return "new";
    // Spells out all four findings, so a failed comparison shows which of them disagrees.
    return "mixed: helper " + h + ", core " + c + ", installed " + std::to_string(installed) + ", status " +
           json::dump_compact(s);
  }

  // Declared ahead of the paths because members are initialised in declaration order and `state`,
  // `updates`, `helper` and `core` are derived from it.
  fs::path root;
  const kv::testing::Signer& key;
  // A fresh key for each installation, so an envelope signed for one would not verify in another.
  kv::testing::Signer signer = kv::testing::Signer::generate();
  Config config;
  fs::path state = root / "state";
  fs::path updates = root / "state/runtime-update";
  fs::path helper = root / "install/cn.kestrelvane.proxy-helper";
  fs::path core = root / "install/sing-box";
  // Fixed once per installation, so the release document inside a deployment carries the same
  // expiry as the staged release.
  std::uint64_t expires = kv::unix_time() + 3600;
  // The launcher's logger; its file is not the configuration's, so a line written through any
  // other logger is missed.
  RotatingLogger logger{(root / "launcher.log").string(), 1 << 20, 3};
  // The programs are small scripts that differ in their trailing comment, enough to tell by
  // content which release is in place. The new version is one above the built-in one and so counts
  // as newer.
  Release old_release{seed_version(), shell("exit 0  # old helper"), shell("exit 0  # old core")};
  Release release{seed_version() + 1, shell("exit 0  # new helper"), shell("exit 0  # new core")};
};

class Activation : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in `SetUp` also keeps the test body from running, so the tests can dereference `site`
    // without checking it.
    if (!release_key) GTEST_SKIP() << "this build verifies releases with a key the tests do not hold";
    site.emplace(dir.path(), *release_key);
  }

  // The order of these members matters: they are destroyed in reverse, so the installation goes
  // before the key it refers to and before the directory it lives in.
  TempDir dir;
  std::optional<kv::testing::Signer> release_key = kv::testing::Signer::release_key();
  std::optional<Installation> site;
};

TEST_F(Activation, CommittedReleaseReplacesBothProgramsAndBecomesTheInstalledRuntime) {
  Installation& s = *site;
  s.stage();

  auto activated = s.activate();

  ASSERT_TRUE(activated) << activated.error().message;
  // A successful result alone is not enough, since false is also a success and means that nothing
  // was activated.
  EXPECT_TRUE(*activated);
  EXPECT_EQ(read_file(s.helper), s.release.helper);
  EXPECT_EQ(read_file(s.core), s.release.core);
  EXPECT_EQ(mode_of(s.helper), 0755u);
  EXPECT_EQ(mode_of(s.core), 0755u);
  // The configured core path only supplies the directory. The new core went to "sing-box" beside
  // it, and no file of the configured name appeared.
  EXPECT_FALSE(fs::exists(s.root / "install/core-bin"));
  // The transaction stays open after activation. It is what a later rollback goes by until the
  // commit removes it.
  EXPECT_EQ(s.json_file(s.updates / "transaction.json"), s.transaction_record());
  EXPECT_EQ(read_file(s.updates / "backup/cn.kestrelvane.proxy-helper"), s.old_release.helper);
  EXPECT_EQ(read_file(s.updates / "backup/sing-box"), s.old_release.core);
  EXPECT_EQ(read_file(s.updates / "backup/state/signed-bootstrap.json"), "old session");
  EXPECT_EQ(read_file(s.updates / "backup/state/sing-box-cache.db"), "old cache");
  // A state file that did not exist leaves no copy in the backup. The rollback test relies on
  // this: such a file, created later by the new worker, is removed again.
  EXPECT_FALSE(fs::exists(s.updates / "backup/state/pending-bootstrap.json"));
  EXPECT_EQ(mode_of(s.updates / "backup"), 0700u);
  EXPECT_EQ(mode_of(s.updates / "backup/state"), 0700u);
  // The new programs are already in place, but the status stays "validating" until the commit
  // changes it to "current".
  EXPECT_EQ(s.status_record(), (Json{{"state", "validating"}, {"version", s.release.version}}));

  auto committed = commit(s.config, s.logger);

  ASSERT_TRUE(committed) << committed.error().message;
  // The commit keeps the content of the transaction as the installed record, including the version
  // it replaced.
  EXPECT_EQ(s.json_file(s.updates / "installed.json"), s.transaction_record());
  // The backup goes too, so after a commit there is no earlier runtime left to return to.
  for (const char* gone : {"transaction.json", "backup", "pending"}) EXPECT_FALSE(fs::exists(s.updates / gone)) << gone;
  EXPECT_EQ(s.runtime_in_place(), "new");
  EXPECT_EQ(current(s.config), s.release.version);
}

// A deployment side that cannot take the news does not undo the commit: the refresh is left to the
// checker, asked for through the "check" marker, and the launcher's log says so.
TEST_F(Activation, CommitWhoseReceiptCannotBeRefreshedAsksTheCheckerAndLogsIt) {
  Installation& s = *site;
  s.stage();
  ASSERT_TRUE(s.activate());
  // Written between activation and commit, so that the activation itself is undisturbed and only
  // the receipt refresh inside the commit meets the unreadable deployment.
  write_file(s.state / "applied-deployment.json", "not a deployment");

  auto committed = commit(s.config, s.logger);

  ASSERT_TRUE(committed) << committed.error().message;
  EXPECT_EQ(s.runtime_in_place(), "new");
  EXPECT_EQ(read_file(s.updates / "check"), "1");
  const std::string log = read_file(s.logger.path());
  // The text is matched up to the colon, because the reason after it comes from whatever failed.
  // The component and message together show that the line reached the launcher's log.
  EXPECT_NE(log.find(" component=client-update runtime committed; receipt refresh deferred: "), std::string::npos)
      << log;
}

TEST_F(Activation, RollbackRestoresProgramsAndStateFilesPrivatelyAndMarksTheReleaseFailed) {
  Installation& s = *site;
  s.stage();
  ASSERT_TRUE(s.activate());
  // What the new worker did meanwhile: a changed session, a new staged one, a lost cache.
  write_file(s.state / "signed-bootstrap.json", "new session");
  // This name was absent when the snapshot was taken. Together with the changed and the deleted
  // file it covers the three ways in which state can differ from the backup.
  write_file(s.state / "pending-bootstrap.json", "staged by the new worker");
  fs::remove(s.state / "sing-box-cache.db");

  auto rolled_back = s.roll_back();

  ASSERT_TRUE(rolled_back) << rolled_back.error().message;
  EXPECT_EQ(s.runtime_in_place(), "old");
  // Both directions are undone: the overwritten session gets its old bytes back and the deleted
  // cache is created again.
  EXPECT_EQ(read_file(s.state / "signed-bootstrap.json"), "old session");
  EXPECT_EQ(read_file(s.state / "sing-box-cache.db"), "old cache");
  // The snapshot kept the source's 0640; what comes back is private.
  EXPECT_EQ(mode_of(s.state / "signed-bootstrap.json"), 0600u);
  EXPECT_EQ(mode_of(s.state / "sing-box-cache.db"), 0600u);
  // Restoring the saved files would not be enough. A session staged by the new worker has to go as
  // well, or the old worker would find it.
  EXPECT_FALSE(fs::exists(s.state / "pending-bootstrap.json"));
  // Looks through the state directory for temporary copies, which would show that a restored file
  // was not renamed into place.
  for (const auto& entry : fs::directory_iterator(s.state))
    EXPECT_NE(entry.path().extension(), ".runtime-new") << entry.path();
  // The failed record is the complete transaction, while the installed record written next holds
  // just the version returned to.
  EXPECT_EQ(s.json_file(s.updates / "failed.json"), s.transaction_record());
  EXPECT_EQ(s.json_file(s.updates / "installed.json"), (Json{{"version", s.old_release.version}}));
  EXPECT_EQ(s.status_record(), (Json{{"state", "rolledBack"}, {"version", s.release.version}}));
  for (const char* gone : {"transaction.json", "backup", "pending"}) EXPECT_FALSE(fs::exists(s.updates / gone)) << gone;

  // Nothing left to undo.
  ASSERT_TRUE(s.roll_back());
  // The second rollback finds no transaction and succeeds without changing anything, so the
  // launcher can run it at each start.
  EXPECT_EQ(s.runtime_in_place(), "old");
}

TEST_F(Activation, NothingIsActivatedWithoutAStageOrWhenTheSignedPolicyChanged) {
  Installation& s = *site;
  // With nothing staged the answer is a plain false. An error here would make the launcher treat
  // an ordinary start as a failed release.
  auto nothing = s.activate();
  ASSERT_TRUE(nothing) << nothing.error().message;
  EXPECT_FALSE(*nothing);

  s.stage();
  // The release was staged against the digest of "old session". With other bytes the digests no
  // longer agree, and the activation declines without an error.
  write_file(s.state / "signed-bootstrap.json", "a newer session");
  auto other_policy = s.activate();

  ASSERT_TRUE(other_policy) << other_policy.error().message;
  EXPECT_FALSE(*other_policy);
  EXPECT_EQ(read_file(s.helper), s.old_release.helper);
  EXPECT_EQ(read_file(s.core), s.old_release.core);
  // Neither a backup nor a transaction was begun, so the decision was made before anything was
  // written.
  EXPECT_FALSE(fs::exists(s.updates / "backup"));
  EXPECT_FALSE(fs::exists(s.updates / "transaction.json"));
  // Declining differs from refusing: the stage is kept and the status stays "ready", whereas a
  // refused release is cleared and marked as failed.
  EXPECT_TRUE(fs::exists(s.updates / "pending"));
  EXPECT_EQ(s.status_record(), (Json{{"state", "ready"}, {"version", s.release.version}}));
}

// An activation never starts over one that is not finished: its backup is the only copy of the
// runtime to return to. The refusal's handling then rolls the unfinished one back.
TEST_F(Activation, UnfinishedActivationIsRefusedAndItsBackupKept) {
  Installation& s = *site;
  s.stage();
  auto first = s.activate();
  // Both parts are needed, as the rest of the test means nothing unless an activation really is
  // open.
  ASSERT_TRUE(first && *first);
  // Read before the second attempt. Had that attempt taken a new backup, it would have saved the
  // new helper over the old one, and the comparison below would show it.
  const std::string transaction = read_file(s.updates / "transaction.json");
  const std::string saved_helper = read_file(s.updates / "backup/cn.kestrelvane.proxy-helper");

  auto again = s.activate();

  ASSERT_FALSE(again) << "activated again: " << *again;
  EXPECT_EQ(again.error().message, "runtime activation already in progress");
  EXPECT_EQ(read_file(s.updates / "transaction.json"), transaction);
  EXPECT_EQ(read_file(s.updates / "backup/cn.kestrelvane.proxy-helper"), saved_helper);
  // With a transaction open the refusal handling does a full rollback, state files included. In
  // the cases further down there is none, and it only records the failure.
  ASSERT_TRUE(s.refused());
  EXPECT_EQ(s.runtime_in_place(), "old");
  EXPECT_EQ(read_file(s.state / "signed-bootstrap.json"), "old session");
}

// One way to spoil a staged release, with the exact error that activation must return for it.
struct Refusal {
  std::string name;
  std::function<void(Installation&)> arrange;  // after staging
  std::string error;
};

// Found by GoogleTest through argument lookup, so a failing case is printed by its name and not as
// raw bytes.
void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

// Adds the parameter to the ordinary fixture, so each case gets its own directory, installation
// and stage.
class RefusedActivation : public Activation, public ::testing::WithParamInterface<Refusal> {};

// Every refusal leaves the running programs untouched; `activation_failed` marks the release as
// failed and clears the stage.
TEST_P(RefusedActivation, LeavesTheRunningRuntimeAndMarksTheReleaseFailed) {
  Installation& s = *site;
  s.stage();
  GetParam().arrange(s);

  auto activated = s.activate();

  ASSERT_FALSE(activated) << "activated: " << *activated;
  EXPECT_EQ(activated.error().message, GetParam().error);
  // A refusal comes before the transaction is opened and before either program is replaced, so
  // there is nothing to roll back at this point.
  EXPECT_FALSE(fs::exists(s.updates / "transaction.json"));
  EXPECT_EQ(read_file(s.helper), s.old_release.helper);
  EXPECT_EQ(read_file(s.core), s.old_release.core);

  auto handled = s.refused();

  ASSERT_TRUE(handled) << handled.error().message;
  // No transaction exists to copy from, so the record holds the refused version alone, unlike the
  // full record left by a rollback.
  EXPECT_EQ(s.json_file(s.updates / "failed.json"), (Json{{"version", s.release.version}}));
  EXPECT_FALSE(fs::exists(s.updates / "pending"));
  // Some refusals may come after the backup was begun; whatever was saved by then is removed as
  // well.
  EXPECT_FALSE(fs::exists(s.updates / "backup"));
  EXPECT_EQ(s.status_record(), (Json{{"error", "runtime-activation-refused"}, {"state", "failed"}}));
  EXPECT_EQ(s.runtime_in_place(), "old");
  EXPECT_EQ(read_file(s.state / "signed-bootstrap.json"), "old session");
}

// Each entry changes one thing after a correct stage, so the expected error can have no other
// cause. The oversized cache has 201326593 bytes, one more than the largest asset size accepted in
// a release document.
const Refusal refusals[] = {
    {"TamperedHelper",
     [](Installation& s) {
       write_file(s.updates / "pending/cn.kestrelvane.proxy-helper", shell("exit 0  # bad helper"));
     },
     "runtime asset checksum mismatch"},
    {"TamperedCore", [](Installation& s) { write_file(s.updates / "pending/sing-box", "evil"); },
     "runtime asset checksum mismatch"},
    {"OversizedStateFile", [](Installation& s) { fs::resize_file(s.state / "sing-box-cache.db", 201326593); },
     "cached runtime state exceeds safe snapshot bounds"},
    {"LinkedStateFile",
     [](Installation& s) {
       // The link keeps the policy digest the release was staged against.
       const fs::path elsewhere = s.root / "elsewhere.json";
       // The file is moved and not rewritten, so reading through the link still gives the same
       // bytes and the case gets past the policy check to the one that refuses links.
       fs::rename(s.state / "signed-bootstrap.json", elsewhere);
       fs::create_symlink(elsewhere, s.state / "signed-bootstrap.json");
     },
     "cached runtime state exceeds safe snapshot bounds"},
    {"DeploymentOfAnotherRuntime",
     [](Installation& s) {
       // Only the version differs and the programs are the same, so the mismatch has to be found
       // from the release document and not from file contents.
       const Release other{s.release.version + 1, s.release.helper, s.release.core};
       s.stage_deployment(other);
     },
     "deployment and pending runtime release do not match"},
    {"DeploymentReplacedAfterStaging",
     [](Installation& s) {
       s.stage_deployment();
       // Tag "b" gives a second deployment for the same release. It replaces just the desired
       // copy, while the staged one keeps tag "a", so both fit the runtime and differ only from
       // each other.
       Json newer = kv::testing::deployment_value(s.key, s.release.version, kv::unix_time(), "b");
       newer["runtimeManifest"] = release_document(s.key, s.release, s.expires);
       ASSERT_TRUE(
           kv::files::persist_private_json((s.updates / "deployment.json").string(), s.signer.deployment(newer)));
     },
     "deployment changed before activation"},
    {"DesiredDeploymentMissing",
     [](Installation& s) {
       s.stage_deployment();
       // The failure to open the file is passed on with the system's own text; a missing desired
       // deployment does not count as having none.
       fs::remove(s.updates / "deployment.json");
     },
     "No such file or directory (os error 2)"},
};

INSTANTIATE_TEST_SUITE_P(Cases, RefusedActivation, ::testing::ValuesIn(refusals),
                         [](const auto& info) { return info.param.name; });

TEST_F(Activation, DeploymentTravellingWithTheReleaseIsHandedToTheNextWorker) {
  Installation& s = *site;
  s.stage();
  const Json envelope = s.stage_deployment();
  // Verified here as well because the deployment's identifier is needed for the expected
  // transaction below.
  auto deployment = deployments::verify_with_release_key(s.config, envelope, s.release_key_bytes());
  ASSERT_TRUE(deployment) << deployment.error().message;

  auto activated = s.activate();

  ASSERT_TRUE(activated) << activated.error().message;
  // The envelope is handed over whole, signature included, under a name in the state directory
  // where the next worker can find it.
  EXPECT_EQ(s.json_file(s.state / "activating-deployment.json"), envelope);
  EXPECT_EQ(mode_of(s.state / "activating-deployment.json"), 0600u);
  EXPECT_EQ(deployments::status(s.config)["phase"], "applying");
  Json transaction = s.transaction_record();
  // This is the one field that sets the record apart from that of a release staged alone.
  transaction["deploymentId"] = deployment->deploymentId;
  EXPECT_EQ(s.json_file(s.updates / "transaction.json"), transaction);

  ASSERT_TRUE(commit(s.config, s.logger));
  EXPECT_EQ(s.json_file(s.updates / "installed.json"), transaction);
  EXPECT_EQ(current(s.config), s.release.version);
}

// ---------------------------------------------------------------------------------------------
// Crashes.

enum class Run { activate, commit, rollback };

struct Crash {
  const char* point;
  Run run;
  const char* outcome;  // after the next launcher start's rollback
};

// Runs the launcher's part in a child that the fault point kills; true when it died by SIGKILL.
bool dies_at(const Installation& s, const Crash& crash) {
  // The child works on the same files as the parent, so what it leaves on disk is what the parent
  // then recovers. The environment variable set in it does not reach the parent.
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv(fault_point_variable, crash.point, 1);
    // A refused activation and one that did nothing both become false, which skips the later step
    // and ends in exit code 3.
    bool done = s.activate().value_or(false);
    if (done && crash.run == Run::commit) done = commit(s.config, s.logger).has_value();
    // The child then leaves through `_exit`, so it neither returns into the test body nor runs the
    // exit handlers inherited from the parent.
    if (done && crash.run == Run::rollback) done = s.roll_back().has_value();
    ::_exit(done ? 0 : 3);
  }
  int status = 0;
  // A failed fork or wait counts as not killed, so the caller's assertion stops the test.
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  // Only death by this signal proves that the fault point was reached; an ordinary crash or exit
  // does not pass.
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST_F(Activation, KilledAtAnyFaultPointTheNextStartEndsOnOneWholeRuntime) {
  // The outcome turns at one step, the removal of the transaction during commit. Up to
  // "commit-after-pending" the transaction and backup are still there, so the next start returns
  // to the old runtime. From "commit-after-transaction" on nothing asks for a rollback and the new
  // one stays. A rollback cut short at any listed point still ends on the old runtime.
  const Crash crashes[] = {
      {"activate-after-backup", Run::activate, "old"},      {"activate-after-transaction", Run::activate, "old"},
      {"activate-after-helper", Run::activate, "old"},      {"activate-after-core", Run::activate, "old"},
      {"activate-after-deployment", Run::activate, "old"},  {"activate-after-status", Run::activate, "old"},
      {"commit-after-installed", Run::commit, "old"},       {"commit-after-status", Run::commit, "old"},
      {"commit-after-pending", Run::commit, "old"},         {"commit-after-transaction", Run::commit, "new"},
      {"commit-after-backup", Run::commit, "new"},          {"rollback-after-helper", Run::rollback, "old"},
      {"rollback-after-core", Run::rollback, "old"},        {"rollback-after-state", Run::rollback, "old"},
      {"rollback-after-failed", Run::rollback, "old"},      {"rollback-after-installed", Run::rollback, "old"},
      {"rollback-after-status", Run::rollback, "old"},      {"rollback-after-pending", Run::rollback, "old"},
      {"rollback-after-transaction", Run::rollback, "old"}, {"rollback-after-backup", Run::rollback, "old"},
  };
  for (const Crash& crash : crashes) {
    SCOPED_TRACE(crash.point);
    // Each point gets its own directory, named after it, so no case starts from the remains of
    // another.
    Installation s(dir / crash.point, *release_key);
    s.stage();
    s.stage_deployment();  // so the deployment step runs too
    ASSERT_TRUE(dies_at(s, crash));

    // The next launcher start, twice over: the second finds nothing left to do.
    for (int start = 0; start < 2; ++start) {
      // The parent has no fault point set, so this rollback runs to its end.
      auto recovered = s.roll_back();
      ASSERT_TRUE(recovered) << recovered.error().message;
      EXPECT_EQ(s.runtime_in_place(), crash.outcome);
    }
    if (std::string_view(crash.outcome) == "old") {
      EXPECT_EQ(read_file(s.state / "signed-bootstrap.json"), "old session");
      // After "activate-after-backup" there is no transaction, so the rollback restores nothing
      // and the file keeps its original 0640. At the other points it was written back from the
      // backup and is private.
      EXPECT_EQ(mode_of(s.state / "signed-bootstrap.json"),
                crash.run == Run::activate && std::string_view(crash.point) == "activate-after-backup" ? 0640u : 0600u);
      // The deployment handed to the new worker must not survive the return to the old runtime,
      // which would otherwise start applying it.
      EXPECT_FALSE(fs::exists(s.state / "activating-deployment.json"));
      // A release that got as far as a transaction is not offered again.
      if (std::string_view(crash.point) != "activate-after-backup") {
        EXPECT_EQ(read_number(s.updates / "failed.json"), s.release.version);
      }
    } else {
      // The committed runtime still needs its deployment, so a start after the commit must leave
      // this file in place.
      EXPECT_TRUE(fs::exists(s.state / "activating-deployment.json"));
      EXPECT_FALSE(fs::exists(s.updates / "failed.json"));
    }
  }
}

TEST_F(Activation, FaultPointsNameOnlyTheirOwnStep) {
  // The variable is set, but to a name that matches no step. Were its mere presence enough, the
  // process running the tests would be killed here.
  kv::testing::ScopedEnv unrelated(fault_point_variable, "no-such-step");
  Installation& s = *site;
  s.stage();
  ASSERT_TRUE(s.activate());
  ASSERT_TRUE(commit(s.config, s.logger));
  EXPECT_EQ(s.runtime_in_place(), "new");
}

// ---------------------------------------------------------------------------------------------
// Automatic activation.

TEST_F(Activation, AutomaticActivationWaitsForTheRightMomentAndReportsMissingSpaceOnce) {
  Installation& s = *site;
  s.stage();
  // Captured by reference in the reader below, so assigning to it changes what the next check
  // sees.
  std::uintmax_t free_bytes = UINT64_MAX;
  // Takes the place of the real measurement of free space, so the shortage does not depend on the
  // machine that runs the test.
  const SpaceReader space = [&](const fs::path&) -> Result<std::uintmax_t> { return free_bytes; };
  const auto ready = [&] {
    return automatic_activation_ready_at(s.config, s.logger, s.helper, s.release_key_bytes(), space);
  };
  // Counts over the whole log, so calling it once after both deferred checks shows whether the
  // second one added a line.
  const auto log_lines = [&] {
    const std::string log = read_file(s.logger.path());
    std::size_t n = 0;
    for (auto at = log.find("activation deferred: insufficient disk space; keeping current connection");
         at != std::string::npos; at = log.find("activation deferred", at + 1))
      ++n;
    return n;
  };

  EXPECT_FALSE(ready());  // no deployment came with the release
  s.stage_deployment();
  EXPECT_TRUE(ready());

  free_bytes = 1024;
  EXPECT_FALSE(ready());
  // The second check gives the same answer without repeating the message, as a launcher that
  // checks regularly would otherwise fill its log.
  EXPECT_FALSE(ready());
  const Json deployment = deployments::status(s.config);
  EXPECT_EQ(deployment["phase"], "deferred");
  EXPECT_EQ(deployment["error"], "insufficient-runtime-disk-space");
  EXPECT_EQ(log_lines(), 1u);
  // Space is ample again, so the refusals that follow have to come from the proxy rules.
  free_bytes = UINT64_MAX;

  // The proxy is in use: a deployment that may proxy but brings no session waits.
  write_file(s.state / "proxy-enabled", "enabled");
  EXPECT_FALSE(ready());

  // "next-start" waits until the proxy is off.
  Json value = kv::testing::deployment_value(s.key, s.release.version, kv::unix_time(), "n");
  value["runtimeManifest"] = release_document(s.key, s.release, s.expires);
  value["activation"] = "next-start";
  // Keeps the two waiting rules apart. A deployment that may not proxy is not held back by the
  // missing session, so the refusal below comes from "next-start" alone.
  value["canProxy"] = false;
  const Json envelope = s.signer.deployment(value);
  // Both copies are replaced, as in `stage_deployment`, so that the check does not fail merely
  // because they differ.
  ASSERT_TRUE(kv::files::persist_private_json((s.updates / "pending/deployment.json").string(), envelope));
  ASSERT_TRUE(kv::files::persist_private_json((s.updates / "deployment.json").string(), envelope));
  EXPECT_FALSE(ready());
  // Removing the marker is the only change between the refusal and the acceptance, so it alone
  // decides.
  fs::remove(s.state / "proxy-enabled");
  EXPECT_TRUE(ready());
}

// ---------------------------------------------------------------------------------------------
// Status value and the private copy.

TEST_F(Activation, StatusCarriesTheInstalledVersionWhateverTheFileHolds) {
  Installation& s = *site;
  // Read once beforehand: the status value carries this same deployment part whatever
  // "status.json" holds.
  const Json deployment = deployments::status(s.config);
  const std::uint64_t seed = s.old_release.version;
  struct Case {
    // No value means that the file is absent, which is a different case from a file with unusable
    // content.
    std::optional<std::string> file;
    Json expected;
  };
  // A missing file, an array and broken text all fall back to "current". The fourth case claims
  // version 999999 and must still report the installed version. The last shows that an error text
  // is passed on.
  const Case cases[] = {
      {std::nullopt, Json{{"state", "current"}}},
      {"[1,2]", Json{{"state", "current"}}},
      {"not json", Json{{"state", "current"}}},
      {R"({"state":"ready","version":999999})", Json{{"state", "ready"}}},
      {R"({"error":"download failed","state":"deferred"})", Json{{"error", "download failed"}, {"state", "deferred"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.value_or("(none)"));
    // Clears the file of the previous case; removing one that does not exist is not an error.
    fs::remove(s.updates / "status.json");
    if (c.file) write_file(s.updates / "status.json", *c.file);
    Json expected = c.expected;
    expected["version"] = seed;
    expected["deployment"] = deployment;
    EXPECT_EQ(worker_hooks::runtime_update_value(s.config), expected);
  }
  // Once an installed record exists, its version replaces the built-in one, here seven above it.
  write_file(s.updates / "installed.json", R"({"version":)" + std::to_string(seed + 7) + "}");
  EXPECT_EQ(worker_hooks::runtime_update_value(s.config)["version"], seed + 7);
}

// The copy is written to a temporary file in the target's own directory and then renamed, so a
// reader finds either the old file or the complete new one.
TEST_F(Activation, PrivateCopyReplacesThroughARuntimeNewFileBesideTheTarget) {
  Installation& s = *site;
  const fs::path source = s.root / "source";
  // The source is made private next, while the copies are expected to be 0755: the mode is set by
  // the copy and not taken over from the source.
  write_file(source, "program bytes");
  ::chmod(source.c_str(), 0600);
  struct Case {
    fs::path destination;
    fs::path temporary;
  };
  // The temporary name replaces the target's extension and is not appended to it: "settings.json"
  // gives "settings.runtime-new", while "sing-box", which has none, gives "sing-box.runtime-new".
  const Case cases[] = {{s.core, s.root / "install/sing-box.runtime-new"},
                        {s.root / "install/settings.json", s.root / "install/settings.runtime-new"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    // An interrupted copy leaves such a file behind. The next one has to overwrite it completely,
    // as longer old content would otherwise show after the new bytes.
    write_file(c.temporary, "left by a copy that was cut short");

    auto copied = copy_private(source, c.destination);

    ASSERT_TRUE(copied) << copied.error().message;
    EXPECT_EQ(read_file(c.destination), "program bytes");
    EXPECT_EQ(mode_of(c.destination), 0755u);
    EXPECT_FALSE(fs::exists(c.temporary));
  }
  // The durable steps in order: the whole copy flushed, renamed into place, the directory flushed.
  std::vector<std::string> steps;
  {
    // Records while it is in scope, hence the inner block and the copy of the steps taken before
    // it ends.
    kv::testing::DurableSteps recorded(s.root / "install");
    ASSERT_TRUE(copy_private(source, s.core));
    steps = recorded.steps();
  }
  // The 13 is the length of "program bytes", so the flush came after the last byte was written. A
  // rename before it could leave a truncated program after a power loss.
  EXPECT_EQ(steps, (std::vector<std::string>{"fsync sing-box.runtime-new 13", "rename sing-box.runtime-new sing-box",
                                             "fsync ./"}));
  // A source that cannot be read is an error, and the program already in place keeps its content.
  EXPECT_FALSE(copy_private(s.root / "missing", s.core));
  EXPECT_EQ(read_file(s.core), "program bytes");
}

}  // namespace
}  // namespace kv::helper::launcher
