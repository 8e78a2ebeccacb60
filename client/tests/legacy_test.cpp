// The clean-up of the earlier Git access client as one table of cases in a home of the test's own:
// stand-ins for id and launchctl on the search path record their calls, git is the real one.
#include "gitlab/legacy.hpp"

#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "access_support.hpp"
#include "git_support.hpp"
#include "gitlab/git_config.hpp"
#include "kv/json.hpp"
#include "kv/settings.hpp"

namespace {

using namespace kv::client;
using kv::testing::GitHome;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

using kv::testing::host;
// These keys are for the plain http address of the host. The https key of the same host is not a
// legacy key and must survive the clean-up.
const std::string legacy_proxy = "http.http://" + host + ".proxy";
// This is entry 2 of the legacy keys, which is why the cases expect "value-2" under it.
const std::string legacy_cert = "http.http://" + host + ".proxySSLCert";
// A proxy value that counts as the platform's own although it isn't a loopback address, so it is
// removed instead of stopping the migration.
const std::string external_proxy = "https://" + std::string(kv::settings::legacy_proxy_ipv4) + ":7444";
// The error expected when the legacy proxy key holds a value that is not the platform's.
const std::string foreign = "检测到该 Git 域名存在非平台代理配置，已停止自动迁移以避免覆盖用户设置";

// Declared ahead because each needs the other: a case's functions take the fixture, and the
// fixture is parameterised by the case.
class Legacy;
// One row of the table. `arrange` and `check` may be null and are then skipped. `result` is text
// so that both outcomes of a success and the message of a failure fit one field.
struct LegacyCase {
  const char* name;
  std::function<void(Legacy&)> arrange;
  std::string result;  // "true", "false" or the error's display text
  std::function<void(Legacy&)> check;
};

// The members are public because the case functions are lambdas outside the class and work on the
// fixture directly.
class Legacy : public GitHome, public ::testing::WithParamInterface<LegacyCase> {
 public:
  void SetUp() override {
    GitHome::SetUp();
    script("id", "echo id >> '" + (dir_ / "calls.log").string() + "'\necho ' 501 '\n");
    script("launchctl", "echo \"launchctl $*\" >> '" + (dir_ / "calls.log").string() + "'\nexit 3\n");
    fs::create_directories(agents());
  }
  fs::path agents() const { return home() / "Library/LaunchAgents"; }
  // Entry 0 is the network agent and entry 1 the certificate agent; they are handled in that
  // order.
  fs::path agent(int k) const { return agents() / std::string(legacy::legacy_agents[k]); }
  // The suffix follows the whole file name, so a disabled agent stays in the same directory.
  fs::path disabled(int k) const { return agent(k).string() + ".disabled-by-access-app"; }
  fs::path backup() const { return paths_.app_dir / "legacy-git-config-backup.json"; }
  std::string calls() const { return kv::testing::slurp(dir_ / "calls.log"); }
  std::string bootout(int k) const { return "launchctl bootout gui/501 " + agent(k).string() + "\n"; }
  bool migrated() const { return fs::exists(paths_.legacy_client_migrated); }
  // Entry 0 is the proxy key and takes the given value; entries 1 to 4 get "value-1" to "value-4",
  // so a value saved under the wrong key would show in the backup.
  void set_all_legacy_keys(const std::string& proxy_value) {
    add(legacy_proxy, proxy_value);
    for (std::size_t k = 1; k < 5; ++k) add(legacy::legacy_keys()[k], "value-" + std::to_string(k));
  }
  bool legacy_keys_empty() {
    for (const auto& key : legacy::legacy_keys())
      if (!values(key).empty()) return false;
    return true;
  }
  // Turns a result into the text form used by the table: "true", "false" or the error's display
  // text.
  std::string result_of(const AppResult<bool>& r) { return r ? (*r ? "true" : "false") : r.error().display(); }
};

// Runs one row: arrange, one clean-up, compare the result, then check what is left on disk and in
// the logs. A failed ASSERT inside a row's function leaves only that function.
TEST_P(Legacy, Case) {
  const auto& c = GetParam();
  if (c.arrange) c.arrange(*this);
  EXPECT_EQ(result_of(legacy::decommission_legacy_background(paths_)), c.result);
  if (c.check) c.check(*this);
}

// Compares the marker's exact text and requires owner-only access for both files. Of the backup it
// checks only the mode, so it also serves the case where values were saved.
void marker_and_empty_backup(Legacy& t) {
  EXPECT_EQ(kv::testing::slurp(t.paths_.legacy_client_migrated), R"({"version":1,"managedBy":"Kestrelvane Vevavu"})");
  EXPECT_EQ(kv::testing::mode_of(t.paths_.legacy_client_migrated), 0600u);
  EXPECT_EQ(kv::testing::mode_of(t.backup()), 0600u);
}

// Each row runs on a fixture of its own, so no row sees another's files. The function at the end
// turns the row's name into the test name, so names must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Legacy,
    ::testing::Values(LegacyCase{"marker_present_runs_nothing",
                                 [](Legacy& t) { kv::testing::put(t.paths_.legacy_client_migrated, "{}"); }, "false",
                                 [](Legacy& t) {
                                   // The marker here holds just "{}": its presence is enough,
                                   // whatever its content. The clean-up returns before it runs id
                                   // or git or writes a backup.
                                   EXPECT_EQ(t.calls(), "");
                                   EXPECT_EQ(t.git_log(), "");
                                   EXPECT_FALSE(fs::exists(t.backup()));
                                 }},
                      LegacyCase{"nothing_found_writes_empty_backup_and_marker", nullptr, "false",
                                 [](Legacy& t) {
                                   marker_and_empty_backup(t);
                                   auto backup = kv::json::parse(kv::testing::slurp(t.backup()));
                                   ASSERT_TRUE(backup);
                                   EXPECT_EQ((*backup)["version"], 1);
                                   // All five legacy keys are recorded even when git has no value
                                   // for them, each with an empty list.
                                   ASSERT_EQ((*backup)["values"].size(), 5u);
                                   for (const auto& [key, list] : (*backup)["values"].items())
                                     EXPECT_TRUE(list.empty()) << key;
                                   EXPECT_EQ(t.calls(), "id\n");  // no agent: launchctl not run
                                 }},
                      LegacyCase{"certificate_agent_booted_out_and_moved",
                                 [](Legacy& t) { kv::testing::put(t.agent(1), "<plist/>"); }, "true",
                                 [](Legacy& t) {
                                   // The result is "true" although launchctl exited with 3: the
                                   // move counts, not the bootout's success.
                                   EXPECT_EQ(t.calls(), "id\n" + t.bootout(1));
                                   EXPECT_FALSE(fs::exists(t.agent(1)));
                                   EXPECT_EQ(kv::testing::slurp(t.disabled(1)), "<plist/>");
                                   EXPECT_TRUE(t.migrated());
                                 }},
                      LegacyCase{"both_agents_network_first",
                                 [](Legacy& t) {
                                   kv::testing::put(t.agent(0), "n");
                                   kv::testing::put(t.agent(1), "c");
                                 },
                                 "true",
                                 [](Legacy& t) {
                                   // The log keeps the order of the calls, so comparing it whole
                                   // proves that entry 0 comes before entry 1.
                                   EXPECT_EQ(t.calls(), "id\n" + t.bootout(0) + t.bootout(1));
                                   EXPECT_TRUE(fs::exists(t.disabled(0)) && fs::exists(t.disabled(1)));
                                 }},
                      LegacyCase{"disabled_name_taken_keeps_the_agent",
                                 [](Legacy& t) {
                                   kv::testing::put(t.agent(0), "new");
                                   kv::testing::put(t.disabled(0), "old");
                                 },
                                 "true",
                                 [](Legacy& t) {
                                   // The agent is still booted out, but the move is skipped when
                                   // the target name exists. Both files keep their content, and
                                   // the migration is still marked as done.
                                   EXPECT_EQ(t.calls(), "id\n" + t.bootout(0));
                                   EXPECT_EQ(kv::testing::slurp(t.agent(0)), "new");
                                   EXPECT_EQ(kv::testing::slurp(t.disabled(0)), "old");
                                   EXPECT_TRUE(t.migrated());
                                 }},
                      LegacyCase{"no_launchctl_on_this_platform",
                                 [](Legacy& t) {
                                   fs::remove(t.bin() / "launchctl");
                                   kv::testing::put(t.agent(0), "n");
                                 },
                                 "true",
                                 [](Legacy& t) {
                                   // A launchctl that can't be started is treated like one that
                                   // fails: the agent file is moved all the same.
                                   EXPECT_TRUE(fs::exists(t.disabled(0)));
                                   EXPECT_TRUE(t.migrated());
                                 }},
                      LegacyCase{"forwarder_proxy_removed_with_the_other_keys",
                                 [](Legacy& t) {
                                   t.set_all_legacy_keys("http://127.0.0.1:17444");
                                   // Same value under the https key. It must stay, which shows
                                   // that the removal goes by key and not by value.
                                   t.add("http.https://" + host + ".proxy", "http://127.0.0.1:17444");
                                 },
                                 "true",
                                 [](Legacy& t) {
                                   EXPECT_TRUE(t.legacy_keys_empty());
                                   EXPECT_EQ(t.values("http.https://" + host + ".proxy"),
                                             Strings{"http://127.0.0.1:17444"});
                                   auto backup = kv::json::parse(kv::testing::slurp(t.backup()));
                                   ASSERT_TRUE(backup);
                                   // The backup keeps the values from before the removal, as a
                                   // list per key, because git allows several values for one key.
                                   EXPECT_EQ((*backup)["values"][legacy_proxy], Strings{"http://127.0.0.1:17444"});
                                   EXPECT_EQ((*backup)["values"][legacy_cert], Strings{"value-2"});
                                   marker_and_empty_backup(t);
                                 }},
                      LegacyCase{"external_proxy_and_empty_value_are_the_platforms",
                                 [](Legacy& t) {
                                   // Two values under one key, and both have to be accepted. Were
                                   // the empty one taken for a foreign proxy, the run would end in
                                   // the error instead of "true".
                                   t.add(legacy_proxy, external_proxy);
                                   t.add(legacy_proxy, "");
                                 },
                                 "true", [](Legacy& t) { EXPECT_TRUE(t.legacy_keys_empty()); }},
                      LegacyCase{"foreign_proxy_stops_the_migration",
                                 [](Legacy& t) { t.set_all_legacy_keys("http://corp-proxy:3128"); }, foreign,
                                 [](Legacy& t) {
                                   // One foreign value stops the removal for all the keys, not
                                   // just its own. The backup exists nevertheless, so it is
                                   // written before the proxy value is judged.
                                   EXPECT_EQ(t.values(legacy_proxy), Strings{"http://corp-proxy:3128"});
                                   EXPECT_EQ(t.values(legacy_cert), Strings{"value-2"});
                                   EXPECT_TRUE(fs::exists(t.backup()));
                                   EXPECT_FALSE(t.migrated());
                                   // Not marked: the check repeats on the next run.
                                   EXPECT_EQ(legacy::decommission_legacy_background(t.paths_).error().display(),
                                             foreign);
                                 }},
                      LegacyCase{"id_output_padded_with_unicode_white_space",
                                 [](Legacy& t) {
                                   // The octal escapes put multi-byte white space on both sides of
                                   // 501. Trimming only ASCII blanks would leave those bytes in
                                   // the launchctl target, and the logged line would not match.
                                   t.script("id", "echo id >> '" + (t.dir_ / "calls.log").string() +
                                                      "'\nprintf '\\302\\240501\\342\\200\\200\\302\\205\\n'\n");
                                   kv::testing::put(t.agent(0), "n");
                                 },
                                 "true", [](Legacy& t) { EXPECT_EQ(t.calls(), "id\n" + t.bootout(0)); }},
                      LegacyCase{"id_fails", [](Legacy& t) { t.script("id", "exit 1\n"); }, "无法读取当前用户 ID",
                                 [](Legacy& t) { EXPECT_FALSE(t.migrated()); }},
                      LegacyCase{"id_missing", [](Legacy& t) { fs::remove(t.bin() / "id"); },
                                 "无法读取当前用户 ID: No such file or directory (os error 2)", nullptr},
                      LegacyCase{"home_not_set", [](Legacy&) { ::unsetenv("HOME"); }, "无法确定当前用户目录",
                                 [](Legacy& t) { EXPECT_EQ(t.calls(), ""); }},
                      LegacyCase{"second_run_after_success_does_nothing",
                                 [](Legacy& t) {
                                   kv::testing::put(t.agent(0), "n");
                                   // The first run is part of the arrangement. Both logs are
                                   // cleared after it, so anything found in them later comes from
                                   // the second run.
                                   ASSERT_TRUE(legacy::decommission_legacy_background(t.paths_));
                                   fs::remove(t.dir_ / "calls.log");
                                   t.clear_git_log();
                                 },
                                 "false",
                                 [](Legacy& t) {
                                   // The marker of the first run ends the second one at once, so
                                   // neither log gets an entry.
                                   EXPECT_EQ(t.calls(), "");
                                   EXPECT_EQ(t.git_log(), "");
                                 }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
