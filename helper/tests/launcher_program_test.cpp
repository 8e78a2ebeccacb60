// The built program as launcher, run as root in a temporary installation: the helper program as
// "cn.kestrelvane.proxy-helper" beside the stand-in core "sing-box", started with --supervise.
#include "launcher_program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "capture_namespace.hpp"
#include "kv/process.hpp"
#include "kv/time.hpp"
#include "launcher/launcher.hpp"
#include "sample_policy.hpp"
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
            std::string::npos)
      << log();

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

// ---------------------------------------------------------------------------------------------
// As systemd runs it: standard error is the journal's stream, which JOURNAL_STREAM names.

// Counts the lines of `text` that are exactly `line`.
std::size_t lines_equal(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  std::size_t count = 0;
  for (std::string read; std::getline(in, read);) count += read == line ? 1 : 0;
  return count;
}

class LauncherUnderJournal : public LauncherProgram {
 protected:
  // The launcher with its standard error appended to "journal", a file JOURNAL_STREAM names.
  kv::process::Spec journal_spec() {
    write_file(journal, "");
    const auto st = lstat_of(journal);
    auto spec = launcher_spec({{"JOURNAL_STREAM", std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)}});
    spec.args.insert(spec.args.begin(),
                     {"-c", "file=$1; shift; exec \"$@\" 2>>\"$file\"", "sh", journal.string(), helper.string()});
    spec.program = "/bin/sh";
    return spec;
  }
  std::string journal_text() const { return read_file(journal); }

  fs::path journal = dir / "journal";
};

// Each row: a set-up that cannot work. The launcher ends with status 78 (the unit is then left
// failed), and the journal names what is missing, and where, once.
TEST_F(LauncherUnderJournal, SetUpThatCannotWorkEndsWithItsOwnStatusAndTheJournalSaysWhy) {
  const std::string key = (dir / "signing.pem").string();
  const std::string core = sing_box.string();
  const std::string config = (dir / "helper.json").string();
  const std::string gave_up = "<3>proxy helper failed: the helper failed to start 3 times in a row";
  struct Case {
    const char* name;
    std::function<void()> break_it;
    std::vector<std::string> journal_lines;  // each exactly once
  };
  const Case cases[] = {
      {"signing key missing",
       [&] { fs::rename(key, key + ".away"); },
       {"<3>helper configuration " + config + ": signingPublicKeyFile " + key +
            ": No such file or directory (os error 2)",
        "<3>proxy helper failed: invalid helper configuration"}},
      {"core missing",
       [&] { fs::rename(core, core + ".away"); },
       {"<4>component=runtime-helper proxy helper failed: " + core + ": No such file or directory (os error 2)",
        "<4>component=runtime-helper helper exited: exit status: 1", gave_up}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "logs");
    c.break_it();
    const auto began = std::chrono::steady_clock::now();
    auto outcome = run_program(journal_spec());
    EXPECT_EQ(outcome.exit_code, launcher::setup_failure_status);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);  // a second, then two, between three attempts
    const std::string text = journal_text();
    for (const auto& line : c.journal_lines) EXPECT_EQ(lines_equal(text, line), 1u) << line << "\n" << text;
    // Restored for the next row.
    if (fs::exists(key + ".away")) fs::rename(key + ".away", key);
    write_file(key, signer().public_key_pem());
    if (fs::exists(core + ".away")) fs::rename(core + ".away", core);
    fs::copy_file(std::string(KV_BIN_DIR) + "/fake-sing-box", core, fs::copy_options::overwrite_existing);
  }
  // The log file has every attempt of the last row (the journal had one).
  std::size_t attempts = 0;
  std::istringstream in(log());
  for (std::string line; std::getline(in, line);)
    attempts += line.ends_with("component=runtime-helper proxy helper failed: " + core +
                               ": No such file or directory (os error 2)");
  EXPECT_EQ(attempts, launcher::start_attempts) << log();
}

// The worker's warnings reach the journal through its launcher, and the file once; the launcher's
// stop is logged with the signal that asked for it.
TEST_F(LauncherUnderJournal, WorkerWarningsAndTheStopReachTheJournal) {
  write_file(dir / "state/proxy-enabled", "enabled");  // wanted on, with nothing cached to start
  auto child = kv::process::spawn(journal_spec());
  ASSERT_TRUE(child) << child.error().message;
  launcher = std::move(*child);
  ASSERT_GT(wait_for_worker(), 0);
  ASSERT_TRUE(eventually([&] { return status_ok(); }));
  const std::string deferred = "component=monitor cached startup deferred for automatic recovery: ";
  ASSERT_TRUE(eventually([&] { return journal_text().find("<4>" + deferred) != std::string::npos; })) << journal_text();
  std::size_t in_file = 0;
  std::size_t at = 0;
  const std::string text = log();
  while ((at = text.find(deferred, at)) != std::string::npos) {
    ++in_file;
    ++at;
  }
  EXPECT_EQ(in_file, 1u) << text;

  auto outcome = stop_launcher(SIGTERM);
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(lines_equal(journal_text(), "<5>component=helper proxy helper stopped on SIGTERM"), 1u) << journal_text();
  EXPECT_NE(log().find(" component=helper proxy helper stopped on SIGTERM\n"), std::string::npos) << log();
}

}  // namespace
}  // namespace kv::helper
