// The supervising state: the shared context's helpers, the two lock kinds, construction in a home of
// the test's own (login item, git repair, stale rewrite), the Git session stop and the exit stop,
// and the preference commands.
#include "state/state.hpp"

#include <sys/stat.h>

#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/async_lock.hpp"
#include "desktop/autostart.hpp"
#include "gitlab/git_config.hpp"
#include "kv/json.hpp"
#include "kv/poisoning_lock.hpp"
#include "kv/settings.hpp"
#include "kv/time.hpp"
#include "root_guard.hpp"
#include "socket_support.hpp"
#include "state/access_status.hpp"
#include "state_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace kv::client;
using kv::testing::idle_helper_reply;
using kv::testing::poison;
using kv::testing::probe;
using kv::testing::read_all;
using kv::testing::SocketStandIn;
using kv::testing::StateHarness;
using kv::testing::TempDir;
using kv::testing::write_all;
using Strings = std::vector<std::string>;
// The largest 64-bit generation number. Narrowing it or printing it as signed would give something
// other than the 18446744073709551615 expected below.
constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();

// ---- helpers of the state module ---------------------------------------------------------------

TEST(JoinMessages, FirstTextThenTheOthersJoinedBySingleSpaces) {
  // With no lead and no other texts the message is absent, whereas an empty lead is a present text
  // and comes back as one. Callers can tell the two apart.
  EXPECT_EQ(state::join_messages(std::nullopt, {}), std::nullopt);
  EXPECT_EQ(state::join_messages("lead", {"a b", "c"}), "lead a b c");
  // Joining puts one space between texts and trims nothing, so spaces a text already has at its
  // ends survive.
  EXPECT_EQ(state::join_messages(std::nullopt, {" only "}), " only ");
  EXPECT_EQ(state::join_messages("", {}), "");
  EXPECT_EQ(state::join_messages(std::nullopt, {"a", "b"}), "a b");
}

// The friendlier wording needs both the proxy's label and the no-healthy-node phrase. The phrase
// sits behind a "start failed: " prefix here, so comparing whole texts would miss it. With another
// label or another error the result is the label, a fixed middle part and the error unchanged.
TEST(MaintenanceWarning, NoHealthyNodeHasItsOwnTextOnlyForTheProxy) {
  const std::string no_node = "start failed: no healthy traffic proxy node is available now";
  EXPECT_EQ(state::maintenance_warning("流量代理", no_node),
            "流量代理暂不可用：当前没有健康的流量节点，请联系管理员检查节点状态。");
  EXPECT_EQ(state::maintenance_warning("GitLab 连接", no_node), "GitLab 连接暂不可用：" + no_node);
  EXPECT_EQ(state::maintenance_warning("流量代理", "超时"), "流量代理暂不可用：超时");
}

// A text counts as transient when a pattern occurs inside it, as the "curl: (6) " and "x "
// prefixes show. Letter case decides: "Connection refused" with a capital and "could not resolve
// host" without one both miss.
TEST(TransientStartupError, TheTenPatternsCaseSensitive) {
  for (const char* text : {"curl: (6) Could not resolve host: a", "Temporary failure in name resolution",
                           "x Name or service not known", "Network is unreachable", "Could not connect to server",
                           "curl: (7) Failed to connect to 127.0.0.1", "tcp connection refused", "连接 TLS 服务超时",
                           "权威鉴权服务响应超时", "流量代理状态读取失败：系统流量代理组件尚未安装或未运行"})
    EXPECT_TRUE(state::is_transient_startup_error(text)) << text;
  // "系统网络尚未就绪" has to stay outside the patterns. A snapshot shows that text when its permission
  // read is cut short during start-up, and transient permission errors are hidden in that period.
  for (const char* text :
       {"Connection refused", "could not resolve host", "系统网络尚未就绪", "权威鉴权服务拒绝请求: forbidden", ""})
    EXPECT_FALSE(state::is_transient_startup_error(text)) << text;
}

TEST(ProxyActionLine, FieldsInOrderWithWholeMilliseconds) {
  EXPECT_EQ(state::proxy_action_text("start", 7, "locked", 1500ms),
            "action=start generation=7 phase=locked elapsed_ms=1500");
  // Durations are cut down to whole milliseconds, not rounded: 999999 ns is one nanosecond short
  // of a millisecond and prints 0.
  EXPECT_EQ(state::proxy_action_text("stop", max64, "received", 999999ns),
            "action=stop generation=18446744073709551615 phase=received elapsed_ms=0");
  EXPECT_EQ(state::proxy_action_text("stop", 1, "helper-complete", 86400s),
            "action=stop generation=1 phase=helper-complete elapsed_ms=86400000");
}

TEST(StoredPreference, OnlyTheTrimmedWordEnabledIsOn) {
  TempDir dir;
  // Whitespace is dropped at both ends but not inside, so " \t enabled \r\n\n" is on and "en
  // abled" is off. What remains must equal the word exactly; an empty file, a capital letter or
  // one extra character reads as off.
  const std::pair<std::string, bool> cases[] = {
      {"enabled", true},    {"enabled\n", true},   {" \t enabled \r\n\n", true},
      {"Enabled\n", false}, {"enabled!\n", false}, {"enabledx", false},
      {"", false},          {"disabled\n", false}, {"en abled", false},
      {"yes", false},
  };
  for (const auto& [text, on] : cases) {
    write_all(dir / "pref", text);
    EXPECT_EQ(state::stored_preference(dir / "pref", false), on) << '"' << text << '"';
  }
  // The second argument is the answer for a missing file. A path that exists but cannot be read as
  // text, here a directory, is off even when that default is on.
  EXPECT_FALSE(state::stored_preference(dir / "missing", false));
  EXPECT_TRUE(state::stored_preference(dir / "missing", true));
  std::filesystem::create_directory(dir / "directory");
  EXPECT_FALSE(state::stored_preference(dir / "directory", true));
}

TEST(UnixTime, WholeSecondsOfTheWallClock) {
  // The wall clock may tick between the two readings, so the upper bound leaves two seconds of
  // room instead of asking for equality.
  const auto before = static_cast<std::uint64_t>(std::time(nullptr));
  const auto now = kv::unix_time();
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 2);
}

// ---- the lock kinds ------------------------------------------------------------------------------

TEST(PoisoningLock, AHolderThatFailsPoisonsEveryLaterUse) {
  kv::PoisoningLock<int> lock(1);
  EXPECT_EQ(lock.replace(2), 1);
  EXPECT_EQ(lock.copy(), 2);
  // After a holder has failed, lock gives an empty guard, and copy and replace give nothing. Code
  // that uses this lock has to test the result before it dereferences it.
  poison(lock);
  EXPECT_FALSE(lock.lock());
  EXPECT_EQ(lock.copy(), std::nullopt);
  EXPECT_EQ(lock.replace(3), std::nullopt);
}

TEST(PoisoningLock, AnOrdinaryReleaseDoesNotPoison) {
  // A default-constructed lock holds an empty string. In the write below, the first star opens the
  // optional guard and the second reaches the string; the guard dies at the end of that statement,
  // which is a normal release.
  kv::PoisoningLock<std::string> lock;
  { **lock.lock() = "kept"; }
  try {
    // Thrown while no guard is alive, so the lock must not take this exception for a failed
    // holder.
    throw std::runtime_error("not while held");
  } catch (const std::runtime_error&) {
    EXPECT_EQ(lock.copy(), "kept");  // taken during unwinding elsewhere: no poison
  }
  EXPECT_EQ(lock.copy(), "kept");
}

TEST(AsyncLock, TryFailsWhileHeldAndWaitersGetItInOrder) {
  runtime::Runtime rt;
  runtime::AsyncLock lock;
  std::vector<int> order;
  // Taken outside any coroutine, so the test itself decides when the waiters may go on.
  auto held = lock.try_acquire();
  ASSERT_TRUE(held);
  EXPECT_FALSE(lock.try_acquire());
  // The lambda is a coroutine, and its closure is a temporary that is gone once spawn returns.
  // Captures would dangle after the first suspension, so lock, order and k travel as parameters,
  // which live in the coroutine's frame. The lock and the vector are references to locals that
  // outlive the tasks.
  for (int k = 0; k < 3; ++k)
    rt.spawn([](runtime::AsyncLock& lock, std::vector<int>& order, int k) -> runtime::Task<void> {
      auto guard = co_await lock.acquire();
      order.push_back(k);
    }(lock, order, k));
  // Let the waiters queue before the holder lets go.
  EXPECT_TRUE(rt.block_on([]() -> runtime::Task<void> { co_await runtime::sleep_for(50ms); }()));
  EXPECT_TRUE(order.empty());
  held.reset();
  // This fourth waiter queues behind the other three. Since the lock is handed over in order,
  // block_on returning means that 0, 1 and 2 have been pushed and their guards released, so no
  // further sleep is needed before the check.
  EXPECT_TRUE(
      rt.block_on([](runtime::AsyncLock& lock) -> runtime::Task<void> { auto guard = co_await lock.acquire(); }(lock)));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  // Every earlier guard has been destroyed by now, so an attempt without waiting succeeds.
  EXPECT_TRUE(lock.try_acquire());
}

// ---- construction ----------------------------------------------------------------------------------

class Construction : public StateHarness {};

// No launch preference is stored in this home, which counts as off, so the leftover login item is
// removed during construction.
TEST_F(Construction, FirstStartRemovesTheLoginItemAndRepairsNothing) {
  write_all(autostart::entry_path(home()), "stale");
  // Emptied here so that the log read further down holds the start's own git calls and not those
  // of the set-up.
  clear_git_log();
  AppState& state = make();
  EXPECT_FALSE(std::filesystem::exists(autostart::entry_path(home())));
  EXPECT_FALSE(state.git_restored_at_startup);
  // The application directory is closed to group and others.
  EXPECT_EQ(kv::testing::mode_of(state.paths.app_dir), 0700u);
  EXPECT_NE(log_text().find(" component=app Kestrelvane Vevavu started\n"), std::string::npos) << log_text();
  // Only the stale rewrite was looked at: no restore ran.
  EXPECT_EQ(git_log().find("--unset-all http.https"), std::string::npos) << git_log();
  // Values before any detection or proxy command has run: the remembered network is external and
  // the proxy generation is zero.
  EXPECT_EQ(probe(state.status_builder).network_mode.copy(), network::NetworkMode::External);
  EXPECT_EQ(probe(state.proxy_supervision).generation.load(), 0u);
  EXPECT_TRUE(state.in_startup_window());
}

// The preference file is the source of truth: with "enabled" stored and no login item present, the
// start writes the item again.
TEST_F(Construction, StoredLaunchAtLoginIsAppliedAgain) {
  write_all(paths_.launch_at_login, "enabled\n");
  make();
  EXPECT_EQ(read_all(autostart::entry_path(home())), autostart::desktop_entry());
}

TEST_F(Construction, LoginItemFailureDoesNotStopTheStart) {
  write_all(paths_.launch_at_login, "enabled\n");
  // A plain file where the autostart directory should be makes writing the entry impossible.
  // Construction must still succeed, because a broken login item is no reason to refuse the whole
  // client.
  write_all(home() / ".config/autostart", "a file where the directory belongs");
  EXPECT_TRUE(create(environment()));
}

// Recreates what a crashed session leaves behind: git still points at the forwarder, and the
// recovery file holds the value from before. The start puts that value back, deletes the file and
// raises git_restored_at_startup, from which the status takes its message.
TEST_F(Construction, LeftoverRecoveryIsRestoredAndSaidInTheStatus) {
  const std::string key = git_config::forwarder_proxy_key();
  add(key, git_config::forwarder_proxy_value());
  git_config::Snapshot snapshot;
  snapshot.values[key] = {"http://corp.example:3128"};
  write_all(paths_.git_config_recovery, kv::json::to_compact(snapshot));
  Environment env = environment();
  // Without an answering helper the status would have a proxy failure to report, which could
  // compete with the repair message.
  use_helper_stand_in(env, {SocketStandIn::reply(idle_helper_reply)});
  AppState& state = make(std::move(env));
  EXPECT_TRUE(state.git_restored_at_startup);
  EXPECT_FALSE(std::filesystem::exists(paths_.git_config_recovery));
  EXPECT_EQ(values(key), Strings{"http://corp.example:3128"});
  EXPECT_EQ(run(state.status()).message, "已修复上次异常退出遗留的 Git 配置。");
  // Ten minutes is well past the start-up window, so the repair message is not tied to it. A
  // command's own message still goes before it.
  clock_.advance(600s);
  EXPECT_EQ(run(state.status()).message, "已修复上次异常退出遗留的 Git 配置。");
  EXPECT_EQ(run(state.status_with_message(std::nullopt, "命令消息", {})).message, "命令消息");
}

// A git run past its limit (a huge ~/.gitconfig on a loaded machine) is asked to end, so it takes
// its ~/.gitconfig.lock away as git does: the user's git works at once, and the next start repairs
// what the interrupted one could not.
TEST_F(Construction, AGitRunPastItsLimitLeavesNoLockAndTheNextStartRepairs) {
  // The same leftover as in the previous test: the forwarder's value is in git and the earlier
  // value is in the recovery file.
  const std::string key = git_config::forwarder_proxy_key();
  add(key, git_config::forwarder_proxy_value());
  git_config::Snapshot snapshot;
  snapshot.values[key] = {"http://corp.example:3128"};
  write_all(paths_.git_config_recovery, kv::json::to_compact(snapshot));
  const auto lock = home() / ".gitconfig.lock";
  // Takes the lock as git does (refusing when it is taken) and never gets through its rewrite;
  // asked to end, it removes the lock as git's signal handler does.
  script("git",
         "if [ \"$3\" = --unset-all ]; then\n"
         "  set -C\n"
         "  : > \"$HOME/.gitconfig.lock\" 2>/dev/null || { echo 'could not lock config file' >&2; exit 255; }\n"
         "  trap '/bin/rm -f \"$HOME/.gitconfig.lock\"; kill $!; exit 143' TERM\n"
         "  /bin/sleep 30 & wait\n"
         "  exit 0\n"
         "fi\n"
         "exec " +
             real_git_ + " \"$@\"\n");

  const auto begun = std::chrono::steady_clock::now();
  auto interrupted = create(environment());
  ASSERT_FALSE(interrupted);
  // The error names the key being cleaned and says that it timed out, so the failed step can be
  // found from the text alone.
  EXPECT_EQ(interrupted.error().display(), "清理 Git 配置 " + key + " 超时");
  // The bound covers one git run at its limit, its grace for ending and two seconds of slack. It
  // is measured on the real clock because the child process runs in real time.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, git_config::git_time_limit + git_config::git_end_grace + 2s);
  EXPECT_FALSE(std::filesystem::exists(lock)) << "the user's git is locked out";
  EXPECT_TRUE(git({"--add", "user.name", "Somebody"}).success()) << "the user's own git fails";
  // The recovery file must outlive the failed attempt. It is the record of the user's earlier
  // value, and the next start has nothing else to repair from.
  EXPECT_TRUE(std::filesystem::exists(paths_.git_config_recovery));

  // From here git passes straight through to the real program, so the second start meets no delay.
  script("git", "exec " + real_git_ + " \"$@\"\n");
  auto next = create(environment());
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_TRUE((*next)->git_restored_at_startup);
  EXPECT_EQ(values(key), Strings{"http://corp.example:3128"});
  // Written between the two starts and absent from the snapshot. The repair changes the snapshot's
  // keys and does not put back a whole configuration file.
  EXPECT_EQ(values("user.name"), Strings{"Somebody"});
}

TEST_F(Construction, RecoveryWithAForeignKeyStopsTheStart) {
  git_config::Snapshot snapshot;
  snapshot.values["core.editor"] = {"vi"};
  write_all(paths_.git_config_recovery, kv::json::to_compact(snapshot));
  auto created = create(environment());
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().display(), "拒绝恢复未知 Git 配置");
}

// Both values sit under one key, so the removal has to select by value. Unsetting the whole key
// would also drop the user's mirror.
TEST_F(Construction, StaleHttpRewriteIsRemovedOthersKept) {
  add(git_config::rewrite_key(), git_config::stale_rewrite_value());
  add(git_config::rewrite_key(), "http://mirror.example/");
  make();
  EXPECT_EQ(values(git_config::rewrite_key()), Strings{"http://mirror.example/"});
}

// With HOME gone, construction fails with a message of its own and does not fall back to another
// directory.
TEST_F(Construction, MissingHomeIsRefused) {
  ::unsetenv("HOME");
  auto created = create(environment());
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().display(), "无法确定当前用户目录");
}

// ---- small synchronous operations -----------------------------------------------------------------

class SmallOperations : public StateHarness {
 protected:
  // A running office session on an ephemeral port, with the git configuration pointed at it.
  ActiveSession session() {
    // The guard redirects git before the forwarder exists, and both are then moved into the
    // session that owns them. Ending the session therefore has two effects to check: the
    // configuration goes back and the port closes.
    auto guard = git_config::GitConfigGuard::activate(paths_.git_config_recovery);
    EXPECT_TRUE(guard) << guard.error().display();
    device_api::GitEndpoint entrance{"127.0.0.1", 9, "gitlab.invalid"};
    // Port 0 lets the system choose a free port, so tests running side by side cannot collide.
    auto handle = tunnel::start_office_on_port(rt_->executor(), entrance, 0);
    EXPECT_TRUE(handle) << handle.error().display();
    // Read before the handle is moved into the session; afterwards the local handle no longer
    // stands for the forwarder.
    port_ = handle->port();
    return ActiveSession{std::move(*guard), std::move(*handle), network::NetworkMode::Office};
  }
  // The listener may close a little after the stop returns, so one attempt could still connect. Up
  // to 250 attempts with 20 ms pauses give it about five seconds or more; the first failed
  // connection counts as closed.
  bool forwarder_closed() {
    for (int k = 0; k < 250; ++k) {
      if (!kv::testing::connect_loopback(port_, 200ms)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Zero until session() has run, so forwarder_closed() says something useful only after that
  // call.
  std::uint16_t port_ = 0;
};

TEST_F(SmallOperations, StopGitSyncEndsTheSessionAndPutsTheConfigurationBack) {
  AppState& state = make();
  EXPECT_TRUE(state.gitlab.stop_git_sync());  // no session: nothing to do
  // The user's own proxy is set before the session starts. The forwarder's value must replace it
  // while the session lives, and the stop must bring it back.
  add(git_config::forwarder_proxy_key(), "http://corp.example:3128");
  (void)probe(state.gitlab).session.replace(session());
  EXPECT_EQ(values(git_config::forwarder_proxy_key()), Strings{git_config::forwarder_proxy_value()});
  EXPECT_TRUE(state.gitlab.stop_git_sync());
  EXPECT_EQ(values(git_config::forwarder_proxy_key()), Strings{"http://corp.example:3128"});
  EXPECT_FALSE(std::filesystem::exists(paths_.git_config_recovery));
  EXPECT_TRUE(forwarder_closed());
  // The first star opens the lock's guard and the second reaches the optional session. The lock is
  // still usable and holds nothing.
  EXPECT_FALSE(**probe(state.gitlab).session.lock());
}

// Restoring can fail while the tunnel is still running. The stop must then report the error and
// yet drop the session and close the port; otherwise git traffic would go on through a session the
// user has ended.
TEST_F(SmallOperations, StopGitSyncWhoseRestoreFailsLeavesNoSession) {
  AppState& state = make();
  add(git_config::forwarder_proxy_key(), "http://corp.example:3128");
  (void)probe(state.gitlab).session.replace(session());
  ::setenv("KV_TEST_GIT_REFUSE_ADD", "http://corp.example:3128", 1);
  // The variable is cleared straight after this call and before the assertions, because a failing
  // ASSERT leaves the test and would let the refusal reach later ones.
  auto stopped = state.gitlab.stop_git_sync();
  ::unsetenv("KV_TEST_GIT_REFUSE_ADD");
  ASSERT_FALSE(stopped);
  EXPECT_FALSE(stopped.error().display().empty());
  EXPECT_FALSE(**probe(state.gitlab).session.lock());
  EXPECT_TRUE(forwarder_closed());
}

// An unusable lock could hide a live session, so the stop returns an error here, where an empty
// session would count as success.
TEST_F(SmallOperations, PoisonedSessionLockIsReportedByTheStop) {
  AppState& state = make();
  poison(probe(state.gitlab).session);
  auto stopped = state.gitlab.stop_git_sync();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().display(), "客户端状态锁定失败");
}

// The exit stop covers two independent things, the Git session and the proxy at the helper, and
// returns nothing: failures must not hold up the exit.
TEST_F(SmallOperations, ExitStopEndsTheSessionAndAsksTheHelperToStop) {
  Environment env = environment();
  auto& helper = use_helper_stand_in(env, {SocketStandIn::reply(idle_helper_reply)});
  AppState& state = make(std::move(env));
  (void)probe(state.gitlab).session.replace(session());
  state.stop_for_exit_sync();
  EXPECT_FALSE(**probe(state.gitlab).session.lock());
  // No proxy was configured before the session, so putting things back means that the key has no
  // value at all.
  EXPECT_EQ(values(git_config::forwarder_proxy_key()), Strings{});
  // The exact text matters, as does the count: one request, with the same reason as a stop by the
  // user.
  EXPECT_EQ(helper.requests(), Strings{R"({"action":"stop","reason":"user-stop"})"});
  // Nothing answers at all: still no failure.
  state.stop_for_exit_sync();
}

TEST_F(SmallOperations, ExitStopEndsTheSessionAndTheProxyAtTheRealHelper) {
  KV_SKIP_UNLESS_ROOT("the worker secures root-owned directories");
  Environment env = environment();
  ASSERT_NO_FATAL_FAILURE(use_real_worker(env));
  AppState& state = make(std::move(env));
  // The helper is asked to keep a proxy running; with nothing cached to start from it keeps
  // trying to recover until it is stopped.
  (void)proxy::call_helper_once({"startCached", std::nullopt, "manual"}, false, state.environment.helper);
  auto before = proxy::call_helper_once({"status", std::nullopt, std::nullopt}, false, state.environment.helper);
  ASSERT_TRUE(before) << before.error().display();
  // Without this check the test would prove nothing: a helper that was idle from the beginning
  // would pass the comparison after the stop as well.
  ASSERT_TRUE(before->recovering);
  (void)probe(state.gitlab).session.replace(session());

  state.stop_for_exit_sync();
  EXPECT_FALSE(**probe(state.gitlab).session.lock());
  EXPECT_EQ(values(git_config::forwarder_proxy_key()), Strings{});
  EXPECT_TRUE(forwarder_closed());
  auto after = proxy::call_helper_once({"status", std::nullopt, std::nullopt}, false, state.environment.helper);
  ASSERT_TRUE(after) << after.error().display();
  // A default status plus the runtime-update value that the worker reports even when idle.
  // Comparing the whole status also catches a node or a recovery flag left behind.
  proxy::ProxyStatus idle;
  idle.runtime_update = worker_.idle_runtime_update();
  EXPECT_EQ(*after, idle);
}

// ---- preferences ---------------------------------------------------------------------------------

class Preferences : public StateHarness {
 protected:
  // A skip in the base SetUp returns from that function alone, so it has to be checked here before
  // the environment is used.
  void SetUp() override {
    StateHarness::SetUp();
    if (IsSkipped()) return;
    Environment env = environment();
    use_helper_stand_in(env, {SocketStandIn::reply(idle_helper_reply)});
    state_ptr_ = &make(std::move(env));
  }
  AppState& state() { return *state_ptr_; }
  // Not owned: the harness keeps the state, and this pointer is valid from the end of SetUp for
  // the rest of the test.
  AppState* state_ptr_ = nullptr;
};

TEST_F(Preferences, LaunchAtLoginWritesTheLoginItemAndTheSwitch) {
  auto on = run(state().set_launch_at_login(true));
  ASSERT_TRUE(on) << on.error().display();
  EXPECT_EQ(on->message, "已开启开机自启。");
  EXPECT_TRUE(on->launch_at_login);
  EXPECT_EQ(read_all(paths_.launch_at_login), "enabled\n");
  EXPECT_EQ(kv::testing::mode_of(paths_.launch_at_login), 0600u);
  EXPECT_EQ(read_all(autostart::entry_path(home())), autostart::desktop_entry());

  ::chmod(paths_.launch_at_login.c_str(), 0644);
  // The file has just been loosened to 0644. Finding 0600 afterwards shows that a write sets the
  // mode and does not inherit that of the existing file.
  auto off = run(state().set_launch_at_login(false));
  ASSERT_TRUE(off) << off.error().display();
  EXPECT_EQ(off->message, "已关闭开机自启。");
  EXPECT_FALSE(off->launch_at_login);
  EXPECT_EQ(read_all(paths_.launch_at_login), "disabled\n");
  EXPECT_EQ(kv::testing::mode_of(paths_.launch_at_login), 0600u);
  EXPECT_FALSE(std::filesystem::exists(autostart::entry_path(home())));

  // Switching off again without a login item still succeeds.
  EXPECT_TRUE(run(state().set_launch_at_login(false)));
}

// The login item is handled before the switch is written. When the item fails, the file still says
// "disabled", so the stored choice does not claim a login item that is not there.
TEST_F(Preferences, LoginItemFailureLeavesTheSwitchAlone) {
  write_all(paths_.launch_at_login, "disabled\n");
  write_all(home() / ".config/autostart", "a file where the directory belongs");
  auto on = run(state().set_launch_at_login(true));
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().kind(), AppError::Kind::Io);
  EXPECT_EQ(read_all(paths_.launch_at_login), "disabled\n");
}

TEST_F(Preferences, SwitchThatCannotBeWrittenIsAFileError) {
  // A directory with the switch's name makes the write fail; the error must carry the general
  // file-operation prefix.
  std::filesystem::create_directory(paths_.proxy_auto_connect);
  auto on = run(state().set_proxy_auto_connect(true));
  ASSERT_FALSE(on);
  EXPECT_TRUE(on.error().display().starts_with("文件操作失败: ")) << on.error().display();
}

TEST_F(Preferences, AutoConnectOnlyRecordsTheChoice) {
  auto on = run(state().set_proxy_auto_connect(true));
  ASSERT_TRUE(on) << on.error().display();
  EXPECT_EQ(on->message, "已开启自动代理。");
  EXPECT_TRUE(on->proxy_auto_connect);
  EXPECT_EQ(read_all(paths_.proxy_auto_connect), "enabled\n");
  EXPECT_EQ(kv::testing::mode_of(paths_.proxy_auto_connect), 0600u);
  auto off = run(state().set_proxy_auto_connect(false));
  ASSERT_TRUE(off);
  EXPECT_EQ(off->message, "已关闭自动代理。");
  EXPECT_FALSE(off->proxy_auto_connect);
  EXPECT_EQ(read_all(paths_.proxy_auto_connect), "disabled\n");
  // The helper was asked only for the status of each answer, never to start or stop.
  for (const auto& request : helper_stand_in_->requests()) EXPECT_EQ(request, R"({"action":"status"})");
  // copy gives an optional, so equality with false also requires the lock to be unpoisoned; an
  // absent value would not match.
  EXPECT_EQ(probe(state().proxy_supervision).stopped_by_user.copy(), false);
}

}  // namespace
