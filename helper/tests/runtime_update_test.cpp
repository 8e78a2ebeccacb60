// The shared runtime-update operations: install targets, the installed version, the package check,
// the status record, private directories, the policy digest, the disk-space rule, the prepared curl
// command, the graceful stop and the start byte.
#include "runtime_update/runtime_update.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kv/crypto.hpp"
#include "kv/json.hpp"
#include "kv/process.hpp"
#include "root_guard.hpp"
#include "runtime_update/runtime_process.hpp"
#include "test_support.hpp"

namespace kv::helper::runtime_update {
namespace {

namespace fs = std::filesystem;
using kv::json::Json;
using kv::testing::lstat_of;
using kv::testing::read_file;
using kv::testing::TempDir;
using kv::testing::write_file;

// Turns any result into one string, so that a test compares success and failure in the same way.
// "value" only says that the call succeeded; a test that cares about the number or text must look
// at it separately.
template <class T>
std::string outcome(const Result<T>& r) {
  if (!r) return r.error().message;
  // The choice has to be made at compile time: `r->string()` does not compile for a result that
  // holds a number, and a discarded branch is not instantiated.
  if constexpr (std::is_same_v<T, void>) {
    return "ok";
  } else if constexpr (std::is_same_v<T, fs::path>) {
    return r->string();
  } else {
    return "value";
  }
}

// Only names the paths and creates nothing; a test makes the directories it needs. The configured
// program is called core-bin, so it can be told apart from the sing-box file beside it.
Config config_in(const TempDir& dir) {
  Config config;
  config.stateDirectory = dir / "state";
  config.singBoxPath = dir / "core/core-bin";
  return config;
}

// The core asset goes into the parent of the configured path under the fixed name sing-box,
// whatever the configured file is called: /opt/core/core-bin gives /opt/core/sing-box. The helper
// asset ignores the configured path, so even "/" is accepted for it. std::filesystem gives "/" as
// its own parent, so the root path has to be refused explicitly, not just by testing for an empty
// parent.
TEST(Targets, EachAssetHasItsPlace) {
  const fs::path worker = "/opt/helper/cn.kestrelvane.proxy-helper";
  const struct {
    const char* sing_box_path;
    std::string_view name;
    std::string expected;
  } cases[] = {
      {"/opt/core/core-bin", helper_asset, worker.string()},
      {"/opt/core/core-bin", core_asset, "/opt/core/sing-box"},
      {"/opt/core/sing-box", core_asset, "/opt/core/sing-box"},
      {"/opt/core/core-bin", "other", "unrecognized runtime asset"},
      {"/opt/core/core-bin", "", "unrecognized runtime asset"},
      {"/", core_asset, "core parent missing"},
      {"", core_asset, "core parent missing"},
      {"/", helper_asset, worker.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sing_box_path) + " " + std::string(c.name));
    EXPECT_EQ(outcome(target_at(c.sing_box_path, worker, c.name)), c.expected);
  }
}

TEST(Targets, WorkerLiesBesideTheRunningProgram) {
  // The expected place is computed from this test binary, because the worker is looked for beside
  // whichever program is running.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(outcome(worker()), (self.parent_path() / "cn.kestrelvane.proxy-helper").string());
  EXPECT_EQ(outcome(target("/opt/core/x", helper_asset)),
            (self.parent_path() / "cn.kestrelvane.proxy-helper").string());
  EXPECT_EQ(outcome(target("/opt/core/x", core_asset)), "/opt/core/sing-box");
}

// An unusable record reads as 0, and the larger of that and the built-in version wins. A damaged
// file can therefore never push the current version below the built-in one.
TEST(InstalledVersion, LargerOfBuiltInAndRecorded) {
  TempDir dir;
  const Config config = config_in(dir);
  const fs::path installed = directory_of(config.stateDirectory) / "installed.json";
  // The rows are built relative to the built-in version, so they keep their meaning when that
  // number changes.
  const std::uint64_t seed = seed_version();
  // Only a JSON integer that fits an unsigned 64-bit value counts: a quoted number, a negative one
  // and 2099999999.0 all read as 0. The last row is 2^64 - 1, which would be lost if the number
  // passed through a signed integer or a double. Extra members, as in the commit record, do no
  // harm.
  const struct {
    const char* name;
    std::optional<std::string> text;  // nullopt: no file
    std::uint64_t read;               // read_number
  } cases[] = {
      {"missing", std::nullopt, 0},
      {"lower", R"({"version":5})", 5},
      {"higher", R"({"version":)" + std::to_string(seed + 1) + "}", seed + 1},
      {"commit record", R"({"deploymentId":null,"previousVersion":1,"version":)" + std::to_string(seed + 9) + "}",
       seed + 9},
      {"malformed", R"({"version":)", 0},
      {"text", R"({"version":"2099999999"})", 0},
      {"negative", R"({"version":-1})", 0},
      {"float", R"({"version":2099999999.0})", 0},
      {"array", "[2099999999]", 0},
      {"no member", "{}", 0},
      {"largest", R"({"version":18446744073709551615})", std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts without a state directory, so that the "missing" row, and any later one,
    // cannot see a record from the row before.
    fs::remove_all(config.stateDirectory);
    if (c.text) {
      fs::create_directories(installed.parent_path());
      write_file(installed, *c.text);
    }
    EXPECT_EQ(read_number(installed), c.read);
    EXPECT_EQ(current(config), std::max(seed, c.read));
  }
}

// The package is refused only when the recorded version is strictly greater than the built-in one.
// With a built-in version v, records of v - 1 and v pass and v + 1 is refused, so the same package
// can be installed again.
TEST(PackageVersion, RefusesOnlyANewerInstalledRuntime) {
  TempDir dir;
  const fs::path state = dir.path();
  EXPECT_EQ(outcome(check_package_version(state)), "ok") << "fresh installation";
  fs::create_directory(state / "runtime-update");
  // The refusal is the text shown to the user; it says that the installed runtime component is
  // newer than this package and asks for the latest full installer.
  for (auto [installed, expected] :
       {std::pair{seed_version() - 1, "ok"}, std::pair{seed_version(), "ok"},
        std::pair{seed_version() + 1, "已安装的运行组件比此安装包更新，请使用最新完整安装包"}}) {
    write_file(state / "runtime-update/installed.json", R"({"version":)" + std::to_string(installed) + "}");
    EXPECT_EQ(outcome(check_package_version(state)), expected) << installed;
  }
}

TEST(StatusRecord, WrittenPrivatelyWithSortedMembers) {
  TempDir dir;
  const Config config = config_in(dir);
  // The members are given in the other order here, so the sorted text below comes from the
  // serialization and not from the caller.
  ASSERT_EQ(outcome(record(config, Json{{"version", 5}, {"state", "ready"}})), "ok");
  const std::string path = directory_of(config.stateDirectory) / "status.json";
  EXPECT_EQ(read_file(path), R"({"state":"ready","version":5})");
  // The mask drops the file type but keeps the set-id and sticky bits, so a stray special bit
  // would fail the comparison too.
  EXPECT_EQ(lstat_of(path).st_mode & 07777, 0600u);
  // A second record replaces the first one whole. Nothing is merged, so "version" disappears.
  ASSERT_EQ(outcome(record(config, Json{{"state", "deferred"}, {"error", "x"}})), "ok");
  EXPECT_EQ(read_file(path), R"({"error":"x","state":"deferred"})");
}

TEST(PrivateDirectory, MadeOrTightenedAndNeverALink) {
  TempDir dir;
  const std::string not_directory = "runtime update directory is not a regular directory";
  // None of the three levels exists yet, so the missing parents have to be made as well.
  const fs::path nested = dir.path() / "a/b/c";
  ASSERT_EQ(outcome(private_dir(nested)), "ok");
  EXPECT_EQ(lstat_of(nested).st_mode & 07777, 0700u);

  fs::create_directory(dir.path() / "open");
  // An existing directory open to everybody, 0777, must be narrowed to 0700 and not merely
  // accepted.
  fs::permissions(dir.path() / "open", fs::perms::all);
  ASSERT_EQ(outcome(private_dir(dir.path() / "open")), "ok");
  EXPECT_EQ(lstat_of(dir / "open").st_mode & 07777, 0700u);

  // The link leads to a directory that has just passed, so the refusal can only come from the link
  // itself. A check that follows links would accept it.
  fs::create_directory_symlink(dir.path() / "open", dir.path() / "link");
  EXPECT_EQ(outcome(private_dir(dir.path() / "link")), not_directory);
  write_file(dir / "file", "x");
  EXPECT_EQ(outcome(private_dir(dir.path() / "file")), not_directory);
  // Here the path lookup itself fails, so the system's error comes through instead of the module's
  // own message.
  EXPECT_EQ(outcome(private_dir(dir.path() / "file/below")), "Not a directory (os error 20)");

  EXPECT_EQ(outcome(sync_directory(nested)), "ok");
  EXPECT_EQ(outcome(sync_directory(dir.path() / "missing")), "No such file or directory (os error 2)");
}

// The digest covers a text made of each file name followed by the hex SHA-256 of that file's
// content, signed-bootstrap.json first. A missing file adds its name alone. With only a pending
// file holding "P", the text is both names followed by the hash of "P".
TEST(PolicyDigest, FollowsBothCachedBootstraps) {
  TempDir dir;
  const fs::path state = dir.path();
  // A failed digest becomes "error", which no SHA-256 hex text can equal, so it shows up as a
  // plain mismatch.
  auto digest_now = [&] { return policy_digest(state).value_or("error"); };
  const std::string none = kv::sha256_hex("signed-bootstrap.jsonpending-bootstrap.json");
  EXPECT_EQ(digest_now(), none);
  EXPECT_EQ(digest_now(), none) << "stable while nothing changes";

  write_file(dir / "pending-bootstrap.json", "P");
  const std::string with_pending = digest_now();
  EXPECT_EQ(with_pending, kv::sha256_hex("signed-bootstrap.jsonpending-bootstrap.json" + kv::sha256_hex("P")));
  write_file(dir / "signed-bootstrap.json", "S");
  EXPECT_EQ(digest_now(), kv::sha256_hex("signed-bootstrap.json" + kv::sha256_hex("S") + "pending-bootstrap.json" +
                                         kv::sha256_hex("P")));
  fs::remove(dir / "pending-bootstrap.json");
  EXPECT_EQ(digest_now(), kv::sha256_hex("signed-bootstrap.json" + kv::sha256_hex("S") + "pending-bootstrap.json"));
  // The file is present before and after; only its content differs, and that alone must change the
  // digest.
  write_file(dir / "signed-bootstrap.json", "S2");
  EXPECT_NE(digest_now(), kv::sha256_hex("signed-bootstrap.json" + kv::sha256_hex("S") + "pending-bootstrap.json"));

  // A directory under the expected name is an error and is not treated like a missing file, which
  // would have given a valid digest.
  fs::remove(dir / "signed-bootstrap.json");
  fs::create_directory(dir / "signed-bootstrap.json");
  EXPECT_EQ(outcome(policy_digest(state)), "Is a directory (os error 21)");
}

// The staged text must equal the current digest byte for byte, with no trimming and no case
// folding. Whatever prevents the comparison, on either side, counts as changed, so a caller gets a
// plain false and no error to handle.
TEST(PolicyDigest, StagedPolicyCountsAsUnchangedOnlyWhenItReadsEqual) {
  TempDir dir;
  const fs::path state = dir.path() / "state";
  const fs::path stage = dir.path() / "pending";
  fs::create_directories(state);
  fs::create_directories(stage);
  write_file((state / "signed-bootstrap.json").string(), "S");
  // Taken while only the signed file exists. Rows that add a pending file therefore make this text
  // out of date without touching the staged copy.
  const std::string digest_text = policy_digest(state).value();
  const struct {
    const char* name;
    // Runs after the clean-up in the loop below, so each row describes only what it adds to the
    // common starting state.
    std::function<void()> arrange;
    bool unchanged;
  } cases[] = {
      {"equal", [&] { write_file(stage / "policy.sha256", digest_text); }, true},
      {"with a line end", [&] { write_file(stage / "policy.sha256", digest_text + "\n"); }, false},
      {"upper case",
       [&] {
         std::string upper = digest_text;
         for (char& c : upper) c = static_cast<char>(std::toupper(c));
         write_file(stage / "policy.sha256", upper);
       },
       false},
      {"missing", [] {}, false},
      {"unreadable", [&] { fs::create_directory(stage / "policy.sha256"); }, false},
      {"bootstraps changed",
       [&] {
         write_file(stage / "policy.sha256", digest_text);
         write_file((state / "pending-bootstrap.json").string(), "P");
       },
       false},
      {"digest cannot be made",
       [&] {
         write_file(stage / "policy.sha256", digest_text);
         fs::create_directory(state / "pending-bootstrap.json");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // After the previous row either name may be a file, a directory or absent; remove_all copes
    // with all three.
    fs::remove_all(stage / "policy.sha256");
    fs::remove_all(state / "pending-bootstrap.json");
    c.arrange();
    EXPECT_EQ(policy_unchanged(stage, state), c.unchanged);
  }
}

// ---------------------------------------------------------------------------------------------
// The disk-space rule, with the free space of each place given by the test.

class Capacity : public ::testing::Test {
 protected:
  // Must stay the first member: members are initialized in the order of declaration, and config
  // and worker_path are both built from it.
  TempDir dir;
  Config config = config_in(dir);
  fs::path worker_path = dir.path() / "helper/cn.kestrelvane.proxy-helper";
  // The sizes are small and different, so leaving out or doubling one of them shifts the exact
  // limits tested below.
  std::vector<Asset> assets = {{"cn.kestrelvane.proxy-helper", 300, ""}, {"sing-box", 400, ""}};
  static constexpr std::uintmax_t mib32 = 33554432;
  // A is the size of the new assets, 300 + 400. R is the installed worker and core, 1000 + 2000. S
  // is the state files that belong to the snapshot, 100 + 50. They must match the files written in
  // SetUp.
  static constexpr std::uintmax_t A = 700, R = 1000 + 2000, S = 100 + 50;
  // Free bytes by directory, using the exact path under which the rule asks for them.
  std::map<fs::path, std::uintmax_t> free_space;

  void SetUp() override {
    fs::create_directories(dir.path() / "helper");
    fs::create_directories(dir.path() / "core");
    fs::create_directories(config.stateDirectory);
    write_file(worker_path, std::string(1000, 'h'));
    write_file(dir / "core/sing-box", std::string(2000, 'c'));
    write_file(dir / "core/core-bin", std::string(5, 'x'));  // the configured path's own file is not counted
    write_file(config.stateDirectory + "/signed-bootstrap.json", std::string(100, 's'));
    write_file(config.stateDirectory + "/sing-box-cache.db", std::string(50, 'd'));
    // Larger than any margin in these tests: if unrelated state files were counted, even the cases
    // that should pass would be refused.
    write_file(config.stateDirectory + "/unrelated", std::string(9000, 'u'));
    // Each place gets exactly what it needs, with not a byte to spare. The state directory has
    // 1400 + 3000 + 150 + 33554432 = 33558982 bytes, and the two program directories have 700 +
    // 33554432 = 33555132 each.
    free_space = {{config.stateDirectory, 2 * A + R + S + mib32},
                  {dir.path() / "core", A + mib32},
                  {dir.path() / "helper", A + mib32}};
  }

  // Runs the rule on the fixture's current values, so a test changes free_space, assets or config
  // first and then calls this.
  std::string check(bool staging) {
    SpaceReader reader = [&](const fs::path& where) -> Result<std::uintmax_t> {
      auto it = free_space.find(where);
      // A path without an entry is an error, not zero or plenty, so asking about an unexpected
      // directory shows up in the message.
      if (it == free_space.end()) return fail("no free space known for " + where.string());
      return it->second;
    };
    return outcome(ensure_capacity_at(config, worker_path, assets, staging, reader));
  }
};

// Checks the limit from both sides: the exact amount passes and one byte less is refused. While
// staging, the state directory needs 2A + R + S plus the reserve; afterwards A + R + S plus the
// reserve is enough.
TEST_F(Capacity, EachFileSystemNeedsItsShareExactly) {
  const std::string refused = "insufficient disk space for complete runtime and rollback snapshot";
  EXPECT_EQ(check(true), "ok");
  EXPECT_EQ(check(false), "ok");

  free_space[config.stateDirectory] -= 1;
  EXPECT_EQ(check(true), refused) << "staging keeps room for the download as well";
  free_space[config.stateDirectory] = A + R + S + mib32;
  EXPECT_EQ(check(false), "ok");
  free_space[config.stateDirectory] -= 1;
  EXPECT_EQ(check(false), refused);
  // Put back before the next step. Otherwise the state directory would still be short, and the
  // refusals below would say nothing about the program directories.
  free_space[config.stateDirectory] = 2 * A + R + S + mib32;

  free_space[dir.path() / "core"] -= 1;
  EXPECT_EQ(check(false), refused);
  // Only one directory may be short at a time, so that each refusal can be traced to it.
  free_space[dir.path() / "core"] += 1;
  free_space[dir.path() / "helper"] -= 1;
  EXPECT_EQ(check(false), refused);
}

TEST_F(Capacity, EveryStateFileOfTheSnapshotCounts) {
  for (const char* name : {"pending-bootstrap.json", "applied-deployment.json", "activating-deployment.json"}) {
    SCOPED_TRACE(name);
    // One byte is enough: the state directory has no spare room when staging, so a counted file
    // tips the result and an ignored one would leave it "ok".
    write_file(config.stateDirectory + "/" + name, "1");
    EXPECT_EQ(check(true), "insufficient disk space for complete runtime and rollback snapshot");
    // Removed again so that the next name has to cause the refusal by itself.
    fs::remove(config.stateDirectory + "/" + name);
  }
  EXPECT_EQ(check(true), "ok");
}

TEST_F(Capacity, LookupErrorsPassThrough) {
  // The size of the installed core is part of the sum. When it cannot be read, the check fails
  // instead of counting it as 0.
  fs::remove(dir / "core/sing-box");
  EXPECT_EQ(check(false), "No such file or directory (os error 2)") << "an installed program must exist";
  write_file(dir / "core/sing-box", std::string(2000, 'c'));

  free_space.erase(dir.path() / "helper");
  EXPECT_EQ(check(false), "no free space known for " + (dir.path() / "helper").string());

  // The path is refused in the same words as by the install targets, since it gives no directory
  // to measure.
  config.singBoxPath = "/";
  EXPECT_EQ(check(false), "core parent missing");
}

// With wrapping, the two sizes would add up to 2^64 - 2. The state directory's total would then
// come to 33557578 and that of each program directory to 33554430, all below the 134217728 bytes
// on offer, and an impossible release would pass.
TEST_F(Capacity, SumsSaturateInsteadOfWrapping) {
  const auto most = std::numeric_limits<std::uint64_t>::max();
  assets = {{"cn.kestrelvane.proxy-helper", most, ""}, {"sing-box", most, ""}};
  for (auto& [where, bytes] : free_space) bytes = mib32 * 4;
  EXPECT_EQ(check(true), "insufficient disk space for complete runtime and rollback snapshot");
}

TEST(AvailableBytes, ReportsTheFileSystemOrItsError) {
  TempDir dir;
  auto bytes = available_bytes(dir.path());
  // Stops here on failure, because the next line dereferences the result.
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_GT(*bytes, 0u);
  EXPECT_EQ(outcome(available_bytes(dir.path() / "missing")), "No such file or directory (os error 2)");
}

// A small file system of its own shows the rule meets the real free space (root only).
TEST(AvailableBytes, SmallFileSystemRefusesALargeRelease) {
  KV_SKIP_UNLESS_ROOT("mounting a file system");
  TempDir dir;
  const std::string mount_point = dir / "small";
  fs::create_directory(mount_point);
  kv::process::Spec mount;
  mount.program = "/bin/mount";
  mount.args = {"-t", "tmpfs", "-o", "size=40m", "tmpfs", mount_point};
  auto mounted = kv::process::run(mount);
  // Even root may lack the right to mount, for example in a container, so this counts as a skip
  // and not as a failure.
  if (!mounted || !mounted->success()) GTEST_SKIP() << "tmpfs cannot be mounted here";
  {
    Config config;
    config.stateDirectory = mount_point + "/state";
    config.singBoxPath = mount_point + "/sing-box";
    fs::create_directories(config.stateDirectory);
    // The installed core and worker must exist, however small, because the rule reads their sizes
    // and passes on a lookup error.
    write_file(config.singBoxPath, "core");
    write_file(mount_point + "/cn.kestrelvane.proxy-helper", "helper");
    const fs::path worker_path = mount_point + "/cn.kestrelvane.proxy-helper";
    // Everything lies on the one 40 MiB file system, and the real reader is used. An asset of 1024
    // bytes fits beside the 32 MiB reserve; one of 16 MiB would need more than 48 MiB and is
    // refused.
    auto check = [&](std::uint64_t size) {
      return outcome(ensure_capacity_at(config, worker_path, {{"sing-box", size, ""}}, false, available_bytes));
    };
    EXPECT_EQ(check(1024), "ok");
    EXPECT_EQ(check(16 * 1024 * 1024), "insufficient disk space for complete runtime and rollback snapshot");
  }
  // The checks above are EXPECTs, which do not leave the test on a mismatch, so the unmount is
  // still reached before the temporary directory goes out of scope.
  kv::process::Spec unmount;
  unmount.program = "/bin/umount";
  unmount.args = {mount_point};
  (void)kv::process::run(unmount);
}

// Runs env with the prepared settings in place of curl, so the output is the environment that curl
// itself would receive.
TEST(Curl, EnvironmentIgnoresProxiesAndCertificateOverrides) {
  // Prepared before the variables below are set. That they are still removed, and that
  // KV_UNRELATED still arrives, shows that the environment is worked out when the child is
  // started.
  const kv::process::Spec prepared = curl();
  EXPECT_EQ(prepared.program, "/usr/bin/curl");
  EXPECT_TRUE(prepared.args.empty());

  const char* removed[] = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",      "http_proxy",    "https_proxy",
                           "all_proxy",  "CURL_HOME",   "CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR"};
  // A deque grows at its end without moving its elements, so it can hold guards that cannot be
  // moved. They last until the test ends, which covers the child's run.
  std::deque<kv::testing::ScopedEnv> environment;
  for (const char* name : removed) environment.emplace_back(name, "http://proxy.invalid:1");
  // Set to another value beforehand, so the test shows that it is overwritten. curl reads "*" as
  // "use no proxy for any host".
  environment.emplace_back("NO_PROXY", "example.invalid");
  environment.emplace_back("KV_UNRELATED", "kept");
  kv::process::Spec shown = prepared;
  shown.program = "/usr/bin/env";
  auto ran = kv::process::run(shown);
  ASSERT_TRUE(ran && ran->success());
  for (const char* name : removed) {
    // The leading line feed ties the match to the start of a line. The very first line has none
    // before it, which is why the next check is needed as well.
    EXPECT_EQ(ran->out.find(std::string("\n") + name + "="), std::string::npos) << name;
    EXPECT_FALSE(ran->out.starts_with(std::string(name) + "=")) << name;
  }
  EXPECT_NE(ran->out.find("\nNO_PROXY=*\n"), std::string::npos) << ran->out;
  EXPECT_NE(ran->out.find("\nno_proxy=*\n"), std::string::npos) << ran->out;
  EXPECT_NE(ran->out.find("KV_UNRELATED=kept\n"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Children: the graceful stop and the start byte.

// A shell child that prints "ready" once it has set itself up; the test waits for that line.
kv::process::Child started(const std::string& script, kv::process::Stream in = kv::process::Stream::Null,
                           bool own_group = false) {
  // The wait for "ready" matters to the callers: without it, a signal could arrive before the
  // shell has set its trap or closed its input.
  kv::process::Spec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", script};
  spec.in = in;
  spec.out = kv::process::Stream::Pipe;
  spec.err = kv::process::Stream::Null;
  spec.own_process_group = own_group;
  auto child = kv::process::spawn(spec);
  EXPECT_TRUE(child) << (child ? "" : child.error().message);
  // Exactly the six bytes of "ready\n", so the loop never asks for output beyond that line.
  char line[6] = {};
  std::size_t got = 0;
  // A pipe may deliver the line in pieces, so reading goes on until it is complete. End of output
  // or an error leaves it short, and the comparison below reports that.
  while (child && got < sizeof line) {
    ssize_t n = ::read(child->stdout_fd(), line + got, sizeof line - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(std::string(line, got), "ready\n");
  // After a failed start the test is already marked as failed; the caller receives an empty child.
  return child ? std::move(*child) : kv::process::Child();
}

// Signal 0 only tests whether the process exists. A zombie still exists, so ESRCH means that the
// child has ended and has also been collected.
bool gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

TEST(Stop, ChildThatIgnoresTerminationIsKilledAfterFiftyPolls) {
  // An ignored signal stays ignored across exec, so the sleep that replaces the shell ignores
  // SIGTERM too, and only SIGKILL can end it.
  kv::process::Child child = started("trap '' TERM; echo ready; exec sleep 30");
  const pid_t pid = child.pid();
  int pauses = 0;
  // The pause is passed in, so the test can check the requested 100 ms and sleep for just 1 ms.
  // With real pauses the fifty polls would take 5 seconds.
  stop(child, [&](std::chrono::milliseconds interval) {
    EXPECT_EQ(interval, std::chrono::milliseconds(100));
    ++pauses;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  EXPECT_EQ(pauses, 50);
  EXPECT_TRUE(gone(pid)) << "killed and collected";
}

TEST(Stop, ChildThatEndsOnTerminationIsNotWaitedOutLonger) {
  kv::process::Child child = started("echo ready; exec sleep 30");
  const pid_t pid = child.pid();
  int pauses = 0;
  stop(child, [&](std::chrono::milliseconds) {
    ++pauses;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  // Only an upper limit, because how many polls pass before the child's end is noticed depends on
  // the scheduler.
  EXPECT_LT(pauses, 50);
  EXPECT_TRUE(gone(pid));
}

TEST(Stop, ChildAlreadyCollectedIsLeftAlone) {
  kv::process::Child child = started("echo ready");
  // Once collected, the process id is free and may belong to another process.
  ASSERT_TRUE(child.wait());
  int pauses = 0;
  stop(child, [&](std::chrono::milliseconds) { ++pauses; });  // no signal may reach another process
  // A child collected earlier does not shorten the polling. The pause here returns at once, so the
  // full count costs no time.
  EXPECT_EQ(pauses, 50);
}

// The shell's read ends at a line feed or at the end of input. The single byte brings no line
// feed, so the script only goes on because attach also closes the pipe. Both the shell and its
// background sleep stay in the child's own process group.
TEST(StartByte, ChildReceivesOneByteAndItsTreeCanBeKilled) {
  TempDir dir;
  kv::process::Child child = started("echo ready; IFS= read -r b; printf '%s' \"$b\" > '" + (dir / "got").string() +
                                         "'; sleep 30 & echo $! > '" + (dir / "grandchild").string() + "'; wait",
                                     kv::process::Stream::Pipe, true);
  auto tree = ProcessTree::attach(child);
  ASSERT_TRUE(tree) << tree.error().message;
  // The child leads its own group, so the group's id is the child's process id.
  EXPECT_EQ(tree->group(), child.pid());
  EXPECT_LT(child.stdin_fd(), 0) << "the pipe was taken and closed";
  // The shell makes the file before it writes the number: wait for the whole line.
  for (int k = 0; k < 300 && !read_file(dir / "grandchild").ends_with('\n'); ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read_file(dir / "got"), "1");
  const std::string grandchild_line = read_file(dir / "grandchild");
  ASSERT_TRUE(grandchild_line.ends_with('\n')) << "the grandchild was not started";
  // stoi throws on text without a number, so the complete line has to be confirmed first.
  const pid_t grandchild = std::stoi(grandchild_line);
  EXPECT_TRUE(tree->kill(SIGKILL));
  // Collects the shell only. The grandchild is not a child of the test and cannot be waited for,
  // hence the polling below.
  auto ended = child.wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal, SIGKILL);
  bool grandchild_gone = false;
  for (int k = 0; k < 300 && !grandchild_gone; ++k) {
    const std::string stat = read_file("/proc/" + std::to_string(grandchild) + "/stat");
    // An empty read means that the entry in /proc is gone. The state letter follows the command
    // name in parentheses, and Z is a process that is dead but not yet collected by its new
    // parent. Both count as gone; the loop allows about 3 seconds.
    grandchild_gone = stat.empty() || stat.find(") Z ") != std::string::npos;
    if (!grandchild_gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(grandchild_gone) << "one signal reaches the whole tree";
}

// The test sends no signal itself, so an end by SIGKILL shows that the failed attach killed the
// child. Otherwise the sleep would run out and end normally.
TEST(StartByte, FailuresKillTheChildsGroup) {
  {
    // Started without an input pipe, so attach has nothing to write the start byte to.
    kv::process::Child child = started("echo ready; exec sleep 30", kv::process::Stream::Null, true);
    auto tree = ProcessTree::attach(child);
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().message, "helper startup pipe missing");
    auto ended = child.wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->signal, SIGKILL);
  }
  {
    // The child closed its end: the write fails (test programs ignore SIGPIPE, as the helper does).
    kv::process::Child child = started("exec 0<&-; echo ready; exec sleep 30", kv::process::Stream::Pipe, true);
    // The child reports "ready" only after closing its input, so the pipe has lost its reader
    // before this write.
    auto tree = ProcessTree::attach(child);
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().message, "Broken pipe (os error 32)");
    auto ended = child.wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->signal, SIGKILL);
  }
}

}  // namespace
}  // namespace kv::helper::runtime_update
