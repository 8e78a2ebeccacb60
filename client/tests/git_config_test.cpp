// The git configuration guard with the real git in a home of the test's own: what activation
// records and changes, exact restoration (several values under one key, a value with a line
// feed), the repair after a crash, refusals of foreign recovery files, and the stale rewrite.
#include "gitlab/git_config.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "access_support.hpp"
#include "git_support.hpp"
#include "kv/json.hpp"
#include "kv/settings.hpp"

namespace {

using namespace kv::client;
using kv::testing::GitHome;
using Strings = std::vector<std::string>;

using kv::testing::host;
const std::string https_proxy = "http.https://" + host + ".proxy";
const std::string https_cert = "http.https://" + host + ".proxySSLCert";
const std::string http_proxy = "http.http://" + host + ".proxy";

class GitGuard : public GitHome {
 protected:
  std::filesystem::path recovery() const { return paths_.git_config_recovery; }

  // The user's own configuration before any session.
  void user_configuration() {
    // These values cover what a naive restore would lose: two values under one key, a value
    // spanning two lines, and an empty value, which is not the same as an unset key. user.name
    // lies outside the managed keys and must stay untouched throughout.
    add(https_proxy, "http://first.example:3128");
    add(https_proxy, "http://second.example:3128");
    add(https_cert, "line one\nline two");
    add(http_proxy, "");
    add("user.name", "Ada");
  }
  void expect_user_configuration() {
    EXPECT_EQ(values(https_proxy), (Strings{"http://first.example:3128", "http://second.example:3128"}));
    EXPECT_EQ(values(https_cert), Strings{"line one\nline two"});
    EXPECT_EQ(values(http_proxy), Strings{""});
    EXPECT_EQ(values("user.name"), Strings{"Ada"});
    // The managed keys the user had not set must be absent again, not present with an empty value;
    // otherwise a trace of the session would remain.
    for (const auto& key : git_config::proxy_keys()) {
      if (key != https_proxy && key != https_cert && key != http_proxy) {
        EXPECT_EQ(values(key), Strings{}) << key;
      }
    }
  }
};

TEST(GitConfigKeys, TenManagedKeysInOrder) {
  auto keys = git_config::proxy_keys();
  ASSERT_EQ(keys.size(), 10u);
  // The http keys come first and the https keys follow from index 5, each group ending with the
  // password-protected flag.
  EXPECT_EQ(keys[0], http_proxy);
  EXPECT_EQ(keys[4], "http.http://" + host + ".proxySSLCertPasswordProtected");
  EXPECT_EQ(keys[5], https_proxy);
  EXPECT_EQ(keys[9], "http.https://" + host + ".proxySSLCertPasswordProtected");
  EXPECT_EQ(git_config::forwarder_proxy_value(), "http://127.0.0.1:17444");
}

TEST_F(GitGuard, ActivationRecordsFirstPointsAtTheForwarderAndRestoreGivesEverythingBack) {
  user_configuration();
  ::setenv("KV_TEST_GIT_WATCH", recovery().c_str(), 1);
  auto guard = git_config::GitConfigGuard::activate(recovery());
  ASSERT_TRUE(guard) << guard.error().display();
  EXPECT_TRUE(guard->active());

  // The snapshot was on disk before the first key was touched.
  const std::string log = git_log();
  auto first_unset = log.find("--unset-all");
  ASSERT_NE(first_unset, std::string::npos);
  // The search starts at the first removal, so the note about the recovery file has to appear from
  // that point on in the log.
  EXPECT_NE(log.find("recovery file present", first_unset), std::string::npos) << log;
  EXPECT_EQ(log.find("--add"), log.rfind("--add"));  // one value added: the forwarder

  EXPECT_EQ(kv::testing::mode_of(recovery()), 0600u);
  auto snapshot = kv::json::parse(kv::testing::slurp(recovery()));
  ASSERT_TRUE(snapshot);
  EXPECT_EQ((*snapshot)["version"], 1);
  EXPECT_EQ((*snapshot)["values"].size(), 10u);
  EXPECT_EQ((*snapshot)["values"][https_proxy], (Strings{"http://first.example:3128", "http://second.example:3128"}));
  EXPECT_EQ((*snapshot)["values"][https_cert], Strings{"line one\nline two"});
  // A key that was unset is recorded as an empty list. That entry tells the restore to clear the
  // key instead of leaving whatever the session put there.
  EXPECT_EQ((*snapshot)["values"]["http.http://" + host + ".proxySSLKey"], Strings{});
  // The raw text is checked as well, because it shows the order of the members, which the lookups
  // on the parsed value do not.
  EXPECT_TRUE(kv::testing::slurp(recovery()).starts_with(R"({"version":1,"values":{"http.http://)"));

  // Both user values give way to the single forwarder address. The certificate and the http proxy
  // are cleared without a replacement, so only the https proxy key has a value during the session.
  EXPECT_EQ(values(https_proxy), Strings{"http://127.0.0.1:17444"});
  EXPECT_EQ(values(https_cert), Strings{});
  EXPECT_EQ(values(http_proxy), Strings{});
  EXPECT_EQ(values("user.name"), Strings{"Ada"});

  // Keys the user sets by hand meanwhile survive the restore.
  add("core.editor", "vi");
  // This key looks like a managed one but names another host, so the restore must not touch it.
  add("http.https://other.example.proxy", "http://mine:1");

  // Restoring consumes the guard, hence the move. The recovery file goes once the values are back;
  // if it stayed, the next start would take it for a crash.
  ASSERT_TRUE(std::move(*guard).restore());
  expect_user_configuration();
  EXPECT_EQ(values("core.editor"), Strings{"vi"});
  EXPECT_EQ(values("http.https://other.example.proxy"), Strings{"http://mine:1"});
  EXPECT_FALSE(std::filesystem::exists(recovery()));
}

TEST_F(GitGuard, DroppingAnActiveGuardRestores) {
  user_configuration();
  {
    auto guard = git_config::GitConfigGuard::activate(recovery());
    ASSERT_TRUE(guard);
    // Moving leaves the source inactive, so of the two guards destroyed at the end of the block
    // only the new owner restores.
    auto moved = std::move(*guard);
    EXPECT_FALSE(guard->active());
  }
  expect_user_configuration();
  EXPECT_FALSE(std::filesystem::exists(recovery()));
}

TEST_F(GitGuard, FailedActivationPutsTheRecordedValuesBack) {
  user_configuration();
  ::setenv("KV_TEST_GIT_REFUSE_ADD", git_config::forwarder_proxy_value().c_str(), 1);
  auto guard = git_config::GitConfigGuard::activate(recovery());
  ASSERT_FALSE(guard);
  // The fake refusal hits the adding of the forwarder address, when the old values have already
  // been recorded and removed. The activation has to undo that itself, since the caller receives
  // no guard to restore with.
  EXPECT_EQ(guard.error().display(), "无法写入 Git 配置 " + https_proxy);
  expect_user_configuration();
  EXPECT_FALSE(std::filesystem::exists(recovery()));
}

// The process holding the guard dies; the next start repairs the configuration from the file.
TEST_F(GitGuard, CrashAfterActivationIsRepairedAtTheNextStartEvenAfterTwoCrashes) {
  user_configuration();
  // Starts a helper program that activates the guard and waits for the line "active", so the kill
  // cannot come before the configuration has changed. SIGKILL cannot be caught, so no destructor
  // runs and the recovery file stays behind as after a real crash.
  auto crash_while_active = [&] {
    kv::process::Spec spec;
    spec.program = kv::testing::bin("access-git-guard");
    spec.args = {recovery().string()};
    spec.in = kv::process::Stream::Pipe;
    auto child = kv::process::spawn(spec);
    ASSERT_TRUE(child) << child.error().message;
    std::string said;
    char byte = 0;
    while (said.find('\n') == std::string::npos && ::read(child->stdout_fd(), &byte, 1) == 1) said.push_back(byte);
    EXPECT_EQ(said, "active\n");
    ASSERT_TRUE(child->kill(SIGKILL));
    auto ended = child->wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->signal, SIGKILL);
  };
  crash_while_active();
  EXPECT_EQ(values(https_proxy), Strings{"http://127.0.0.1:17444"});
  EXPECT_TRUE(std::filesystem::exists(recovery()));
  crash_while_active();  // activation restores the left-over file before recording afresh

  // The forwarder address was still configured when the second activation began. Had it recorded
  // the configuration as it stood, this restore would write that address back as if it were the
  // user's own.
  ASSERT_TRUE(git_config::restore(recovery()));
  expect_user_configuration();
  EXPECT_FALSE(std::filesystem::exists(recovery()));
}

TEST_F(GitGuard, ForeignRecoveryFilesAreRefusedAndLeftInPlace) {
  add("user.name", "Ada");
  add(https_proxy, "http://mine:1");
  // One unknown key is enough to refuse the whole file, even next to a managed one. Keys are
  // compared exactly: the last case differs only in the upper-case HTTP, which git itself would
  // treat as the same section.
  const std::string cases[] = {
      R"({"version":2,"values":{}})",
      R"({"version":1,"values":{"user.name":["Eve"]}})",
      R"({"version":1,"values":{")" + https_proxy + R"(":["x"],"core.sshCommand":["evil"]}})",
      R"({"version":1,"values":{"HTTP.https://)" + host + R"(.proxy":["x"]}})",
  };
  for (const auto& text : cases) {
    kv::testing::put(recovery(), text);
    clear_git_log();
    auto r = git_config::restore(recovery());
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().display(), "拒绝恢复未知 Git 配置");
    EXPECT_EQ(kv::testing::slurp(recovery()), text);
    // The whole file is checked before the first git call, so a refusal cannot leave the
    // configuration half restored.
    EXPECT_EQ(git_log(), "");  // git was not run at all
  }
  EXPECT_EQ(values("user.name"), Strings{"Ada"});
  EXPECT_EQ(values(https_proxy), Strings{"http://mine:1"});

  // These fail while the file is being read as data, before the check for known versions and keys:
  // 256 is rejected here, whereas version 2 above is read and then refused. Either way the file
  // stays in place.
  for (const std::string text : {"{\"version\":256,\"values\":{}}", "{\"values\":{}}", "not json"}) {
    kv::testing::put(recovery(), text);
    auto r = git_config::restore(recovery());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::Json) << r.error().display();
    EXPECT_TRUE(std::filesystem::exists(recovery()));
  }
  std::filesystem::remove(recovery());
  auto missing = git_config::restore(recovery());
  ASSERT_FALSE(missing);
  // A missing file is an error, not an empty restore, so a caller that expects none has to allow
  // for this.
  EXPECT_EQ(missing.error().kind(), AppError::Kind::Io);
}

TEST_F(GitGuard, RecoveryFileMayCarryTheRewriteKey) {
  add(git_config::rewrite_key(), "http://wrong/");
  // The list in the file replaces the value now set, in the recorded order, and the empty list
  // clears the proxy key. The unknown member "extra" does no harm.
  kv::testing::put(recovery(), R"({"version":1,"values":{")" + git_config::rewrite_key() + R"(":["a","b"],")" +
                                   https_proxy + R"(":[]},"extra":true})");
  add(https_proxy, "http://127.0.0.1:17444");
  ASSERT_TRUE(git_config::restore(recovery()));
  EXPECT_EQ(values(git_config::rewrite_key()), (Strings{"a", "b"}));
  EXPECT_EQ(values(https_proxy), Strings{});
}

TEST_F(GitGuard, StaleRewriteIsRemovedAndOtherRewritesKeptInOrder) {
  const std::string key = git_config::rewrite_key();
  add(key, "git@elsewhere:");
  // The stale value sits between two others, so removing it has to keep both neighbours and their
  // order.
  add(key, git_config::stale_rewrite_value());
  add(key, "http://other/");
  ASSERT_TRUE(git_config::remove_http_rewrite());
  EXPECT_EQ(values(key), (Strings{"git@elsewhere:", "http://other/"}));

  clear_git_log();
  ASSERT_TRUE(git_config::remove_http_rewrite());
  // With nothing stale left, the second run must not remove and add the values again, which could
  // lose them if it were interrupted.
  EXPECT_EQ(git_log().find("--unset-all"), std::string::npos) << git_log();
  EXPECT_EQ(values(key), (Strings{"git@elsewhere:", "http://other/"}));
}

TEST_F(GitGuard, PrimitivesReportGitsExitStatusesAndAMissingGit) {
  // A key that was not set reads as an empty list and not as an error; the snapshot relies on this
  // for unset keys.
  EXPECT_EQ(git_config::get_all("never.set"), AppResult<Strings>(Strings{}));
  EXPECT_TRUE(git_config::unset("never.set"));  // exit status 5
  // A global configuration git cannot read makes every call fail with its own text.
  kv::testing::put(home() / ".gitconfig", "[broken\n");
  auto bad_read = git_config::get_all(https_proxy);
  ASSERT_FALSE(bad_read);
  EXPECT_EQ(bad_read.error().display(), "读取 Git 全局配置失败");
  auto bad_add = git_config::add(https_proxy, "x");
  ASSERT_FALSE(bad_add);
  EXPECT_EQ(bad_add.error().display(), "无法写入 Git 配置 " + https_proxy);
  auto bad_unset = git_config::unset(https_proxy);
  ASSERT_FALSE(bad_unset);
  EXPECT_EQ(bad_unset.error().display(), "无法清理 Git 配置 " + https_proxy);

  // Without the program the error names the failed start and the system's reason, unlike the texts
  // above for a git that ran and failed.
  std::filesystem::remove(bin() / "git");
  auto missing = git_config::get_all(https_proxy);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "无法执行 git: No such file or directory (os error 2)");
}

TEST_F(GitGuard, PrivateWriteGoesThroughTheTmpNameBeside) {
  // A left-over temporary file of another mode does not widen the new file.
  kv::testing::put(paths_.app_dir / "git-config-recovery.tmp", "old");
  ::chmod((paths_.app_dir / "git-config-recovery.tmp").c_str(), 0644);
  ASSERT_TRUE(git_config::atomic_write_private(recovery(), "data"));
  EXPECT_EQ(kv::testing::slurp(recovery()), "data");
  EXPECT_EQ(kv::testing::mode_of(recovery()), 0600u);
  EXPECT_FALSE(std::filesystem::exists(paths_.app_dir / "git-config-recovery.tmp"));
}

// A restore running while the next activation starts: the one lock keeps them from interleaving,
// so the user's values survive whichever comes first.
TEST_F(GitGuard, RestoreAndActivationAtOnceKeepTheUsersValues) {
  user_configuration();
  for (int round = 0; round < 4; ++round) {
    auto first = git_config::GitConfigGuard::activate(recovery());
    ASSERT_TRUE(first) << first.error().display();
    // The optional lets the thread build the result in place. It is read only after the join, so
    // it needs no lock of its own.
    std::optional<AppResult<git_config::GitConfigGuard>> second;
    std::thread next([&] { second.emplace(git_config::GitConfigGuard::activate(recovery())); });
    (void)std::move(*first).restore();
    next.join();
    ASSERT_TRUE(*second) << (*second).error().display();
    (void)std::move(**second).restore();
    // The results of both restores are ignored because the order is left to chance: whichever
    // restore comes later may find the recovery file already gone. What counts is that the user's
    // values are back after each round, as the next round records them afresh.
    expect_user_configuration();
  }
}

}  // namespace
