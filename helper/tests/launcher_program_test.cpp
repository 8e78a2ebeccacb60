// The built program as launcher, run as root in a temporary installation: the helper program as
// "cn.kestrelvane.proxy-helper" beside the stand-in core "sing-box", started with --supervise.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "capture_namespace.hpp"
#include "kv/time.hpp"
#include "kv/process.hpp"
#include "sample_policy.hpp"
#include "launcher_program.hpp"
#include "unix_client.hpp"

namespace kv::helper {
namespace {

// True while the process's main thread is blocked in read() on its standard input ("/proc/PID/syscall"
// starts with the call's number and its first argument).
bool blocked_reading_stdin(const std::string& syscall_file) {
  char text[64] = {};
  const int fd = ::open(syscall_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  const std::string expected = std::to_string(SYS_read) + " 0x0 ";
  return n > 0 && std::string_view(text, static_cast<std::size_t>(n)).starts_with(expected);
}

using namespace std::chrono_literals;
using namespace kv::testing;
using kv::testing::eventually;

TEST_F(LauncherProgram, RunsAWorkerServesStopRequestsAndLeavesNothingBehind) {
  ASSERT_NO_FATAL_FAILURE(start_launcher());
  const pid_t first = wait_for_worker();
  ASSERT_GT(first, 0);
  ASSERT_TRUE(eventually([&] { return status_ok(); }));

  auto control = lstat_of(control_socket);
  EXPECT_TRUE(S_ISSOCK(control.st_mode));
  EXPECT_EQ(control.st_uid, allowed_uid);
  EXPECT_EQ(control.st_gid, 0u);
  EXPECT_EQ(control.st_mode & 07777, 0600u);

  write_file(dir / "state/proxy-enabled", "enabled");
  EXPECT_EQ(kv::testing::exchange_unix(control_socket, R"({"action":"stop","reason":"user-stop"})"), R"({"ok":true})");
  EXPECT_TRUE(gone(first));
  EXPECT_FALSE(exists_no_follow(dir / "state/proxy-enabled"));
  EXPECT_FALSE(exists_no_follow(dir / "state/runtime-update/user-stop.json"));
  // A fresh worker serves again.
  pid_t second = 0;
  ASSERT_TRUE(eventually([&] {
    second = worker_of(launcher_pid());
    return second > 0 && second != first && status_ok();
  }));
  EXPECT_NE(log().find(" component=lifecycle user stop persisted after the complete helper tree exited"),
            std::string::npos) << log();

  auto outcome = stop_launcher(SIGTERM);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_TRUE(gone(second));
  EXPECT_TRUE(group_gone(second));
  EXPECT_FALSE(exists_no_follow(dir / "run/proxy-helper.sock"));
}

// The whole tree: launcher, worker and the stand-in core it runs. A user stop ends the core with
// its worker, and SIGTERM to the launcher leaves no process of the tree behind.
TEST_F(LauncherProgram, RunsTheStandInCoreThroughItsWorkerAndLeavesNothingBehind) {
  kv::testing::CaptureNamespace ns;
  if (!ns.ready()) GTEST_SKIP() << "no network namespace could be made here";
  const kv::json::Json start = {
      {"action", "start"},
      {"reason", "user"},
      {"bootstrap", kv::testing::signer().envelope("proxy-client-bootstrap",
                                            kv::testing::sample_bootstrap(kv::testing::sample_policy("vless"),
                                                                          "node-1", kv::unix_time() + 3600))}};
  const std::string helper_socket = (dir / "run/proxy-helper.sock").string();
  // The launcher runs inside the namespace ("ip netns exec" becomes the launcher itself).
  auto spec = launcher_spec();
  std::vector<std::string> inside = ns.launcher();
  spec.program = inside.front();
  spec.args.insert(spec.args.begin(), helper.string());
  spec.args.insert(spec.args.begin(), inside.begin() + 1, inside.end());
  auto child = kv::process::spawn(spec);
  ASSERT_TRUE(child) << child.error().message;
  launcher = std::move(*child);

  const pid_t first = wait_for_worker();
  ASSERT_GT(first, 0);
  ASSERT_TRUE(eventually([&] { return status_ok(); }));
  // The machine's one dynamic store may hold another test's DNS service for a moment
  // ("SCError 1005"): the start is asked again until that one has gone.
  std::string reply;
  const auto started = [&] {
    reply = kv::testing::exchange_unix(helper_socket, kv::json::dump_compact(start));
    return reply.find(R"("ok":true,"active":true)") != std::string::npos;
  };
  ASSERT_TRUE(eventually(started, 30s)) << reply << "\n" << log();
  const pid_t core = core_of(first);
  ASSERT_GT(core, 0);

  EXPECT_EQ(kv::testing::exchange_unix(control_socket, R"({"action":"stop","reason":"user-stop"})"), R"({"ok":true})");
  EXPECT_TRUE(gone(first));
  EXPECT_TRUE(gone(core));
  pid_t second = 0;
  ASSERT_TRUE(eventually([&] {
    second = worker_of(launcher_pid());
    return second > 0 && second != first && status_ok();
  }));
  ASSERT_TRUE(eventually(started, 30s)) << reply;
  const pid_t second_core = core_of(second);
  ASSERT_GT(second_core, 0) << reply << "\n" << log();

  auto outcome = stop_launcher(SIGTERM);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_TRUE(gone(second));
  EXPECT_TRUE(gone(second_core));
  EXPECT_TRUE(group_gone(second));
}

TEST_F(LauncherProgram, WorkerThatDiesIsRestartedAndItsExitLogged) {
  ASSERT_NO_FATAL_FAILURE(start_launcher());
  const pid_t first = wait_for_worker();
  ASSERT_GT(first, 0);
  ASSERT_TRUE(eventually([&] { return status_ok(); }));
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  pid_t second = 0;
  ASSERT_TRUE(eventually([&] {
    second = worker_of(launcher_pid());
    return second > 0 && second != first && status_ok();
  }));
  EXPECT_NE(log().find(" component=runtime-helper helper exited: signal: 9"), std::string::npos) << log();
  auto outcome = stop_launcher(SIGTERM);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_TRUE(gone(second));
}

// A launcher that ends without its orderly stop (SIGKILL) still leaves no worker behind: the
// worker is told at once and stops in order, removing its socket.
TEST_F(LauncherProgram, KilledLauncherLeavesNoWorkerBehind) {
  ASSERT_NO_FATAL_FAILURE(start_launcher());
  const pid_t worker = wait_for_worker();
  ASSERT_GT(worker, 0);
  ASSERT_TRUE(eventually([&] { return status_ok(); }));
  stop_launcher(SIGKILL);
  EXPECT_TRUE(gone(worker, 3s));
  EXPECT_TRUE(eventually([&] { return !exists_no_follow(dir / "run/proxy-helper.sock"); }, 3s));
}

// The worker takes its parent before it reads the start byte: a launcher that writes the byte and
// dies before the worker has read it is still noticed.
TEST_F(LauncherProgram, WorkerWhoseLauncherDiesBeforeTheByteIsReadStops) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t middle = ::fork();
  if (middle == 0) {
    // The stand-in launcher: starts the worker without any parent-death request, waits until the
    // worker is blocked on its start byte, writes it and ends at once.
    ::close(report[0]);
    kv::process::Spec spec;
    spec.program = helper.string();
    spec.args = {"--config", (dir / "helper.json").string()};
    spec.environment = {{"ACCESS_RUNTIME_SUPERVISED", "1"}, {"ACCESS_RUNTIME_CHECK_SUPERVISED", std::nullopt}};
    spec.in = kv::process::Stream::Pipe;
    spec.out = kv::process::Stream::Null;
    spec.err = kv::process::Stream::Null;
    auto worker = kv::process::spawn(spec);
    if (!worker) ::_exit(2);
    const pid_t pid = worker->pid();
    (void)!::write(report[1], &pid, sizeof pid);
    // Written only once the worker waits for it, whatever the machine's load.
    const std::string syscall_file = "/proc/" + std::to_string(pid) + "/syscall";
    for (int k = 0; k < 1000 && !blocked_reading_stdin(syscall_file); ++k) std::this_thread::sleep_for(10ms);
    (void)!::write(worker->stdin_fd(), "1", 1);
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t worker = 0;
  ASSERT_EQ(::read(report[0], &worker, sizeof worker), static_cast<ssize_t>(sizeof worker));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(middle, &status, 0), middle);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const bool stopped = gone(worker, 5s);
  if (!stopped) ::kill(worker, SIGKILL);
  EXPECT_TRUE(stopped);
}

TEST_F(LauncherProgram, UnsafeControlSocketPathEndsTheStart) {
  fs::create_directories(dir / "run");
  write_file(control_socket, "a file");
  auto outcome = run_launcher_to_end();
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.err, "proxy helper failed: unsafe lifecycle socket path\n");
}

}  // namespace
}  // namespace kv::helper
