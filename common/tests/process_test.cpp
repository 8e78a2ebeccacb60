/*
 * Runs real child processes, mostly short /bin/sh scripts, through run and spawn and checks what
 * comes back: captured output, exit code or signal, time-out and limit flags, or the system's
 * error text. The run cases fill a Spec and compare the resulting Outcome; the spawn cases hold
 * the child and drive its pipes, kill and wait by hand. Small helpers read /proc to tell whether a
 * process that is not the test's own child has ended. Some cases change state of the whole test
 * process, such as its environment or descriptor 0, so they must undo that before the next case
 * runs.
 */
#include "kv/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "signal_state.hpp"
#include "temp_dir.hpp"

namespace kv::process {
namespace {

using namespace std::chrono_literals;

// Shell scripts stand in for outside programs here only.
Spec shell(const std::string& script, std::vector<std::string> args = {}) {
  Spec spec;
  spec.program = "/bin/sh";
  // After `-c script` the shell takes the next word as $0, so the extra "sh" makes the caller's
  // args begin at $1 and "$@" hold exactly those.
  spec.args = {"-c", script, "sh"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  return spec;
}

// A failed start is recorded as a non-fatal failure and an empty Outcome returned, so the caller's
// checks go on without dereferencing an error.
Outcome run_ok(const Spec& spec) {
  auto outcome = run(spec);
  EXPECT_TRUE(outcome) << outcome.error().message;
  return outcome ? *outcome : Outcome{};
}

TEST(Run, CollectsBothStreamsAndTheExitCode) {
  auto o = run_ok(shell("printf out; printf err >&2; exit 3"));
  EXPECT_EQ(o.out, "out");
  EXPECT_EQ(o.err, "err");
  EXPECT_EQ(o.exit_code, 3);
  EXPECT_FALSE(o.signal);
  EXPECT_FALSE(o.success());
  EXPECT_TRUE(run_ok(shell("exit 0")).success());
}

TEST(Run, ReportsTheSignalThatEndedTheChild) {
  // $$ is the shell's own pid. A child ended by a signal has no exit code, so exactly one of the
  // two fields is set.
  auto o = run_ok(shell("kill -TERM $$"));
  EXPECT_EQ(o.signal, SIGTERM);
  EXPECT_FALSE(o.exit_code);
  EXPECT_FALSE(o.success());
}

TEST(Run, PassesArgumentsVerbatimWithoutAShell) {
  // printf repeats its format for each argument, so the empty fourth one shows as the two adjacent
  // bars in ";||". Another round of shell parsing would split "a b" and expand $HOME and *.
  auto o = run_ok(shell(R"(printf '%s|' "$@")", {"a b", "$HOME", ";", "", "*"}));
  EXPECT_EQ(o.out, "a b|$HOME|;||*|");
}

struct StartFailure {
  std::string program;
  std::optional<std::string> working_directory;
  std::string error;
};

class RunStartFailure : public ::testing::TestWithParam<StartFailure> {};

TEST_P(RunStartFailure, GivesTheSystemText) {
  Spec spec;
  spec.program = GetParam().program;
  spec.working_directory = GetParam().working_directory;
  // Calls run directly, because run_ok would record the expected error as a test failure.
  auto o = run(spec);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message, GetParam().error);
}

// In order: a missing file, a regular file without execute permission, a directory, a bare name,
// and an existing program whose working directory is missing. The last shows that a failed
// directory change is reported like a failed exec.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunStartFailure,
    ::testing::Values(StartFailure{"/nonexistent/program", std::nullopt, "No such file or directory (os error 2)"},
                      StartFailure{KV_SOURCE_DIR "/common/CMakeLists.txt", std::nullopt,
                                   "Permission denied (os error 13)"},
                      StartFailure{"/bin", std::nullopt, "Permission denied (os error 13)"},
                      StartFailure{"sh", std::nullopt, "No such file or directory (os error 2)"},  // no search path
                      StartFailure{"/bin/true", "/nonexistent", "No such file or directory (os error 2)"}));

TEST(Run, WritesInputWhileReadingBothOutputs) {
  // Far more than a pipe holds in every direction at once: sequential handling would deadlock.
  std::string input(3 * 1024 * 1024, 'x');
  // The step is 3 more than 4096, so the marks drift through blocks of that size and a lost or
  // swapped block shows up in the comparison. The first marks are 'a' (0), 'r' (4099 % 26 = 17)
  // and 'i' (8198 % 26 = 8).
  for (std::size_t k = 0; k < input.size(); k += 4099) input[k] = static_cast<char>('a' + k % 26);
  Spec spec = shell("tee /dev/stderr");
  spec.in = Stream::Pipe;
  spec.input = input;
  auto o = run_ok(spec);
  EXPECT_TRUE(o.success());
  // Compared inside EXPECT_TRUE so that a mismatch prints only the size, not megabytes of text.
  EXPECT_TRUE(o.out == input) << o.out.size();
  EXPECT_TRUE(o.err == input) << o.err.size();
}

TEST(Run, ChildThatIgnoresItsInputDoesNotHurtTheCaller) {
  // The shell closes its standard input, so most of the 4 MiB can never be delivered. The broken
  // pipe must neither end the test program nor turn the outcome into an error.
  Spec spec = shell("exec 0<&-; printf done");
  spec.in = Stream::Pipe;
  spec.input = std::string(4 * 1024 * 1024, 'x');
  auto o = run_ok(spec);
  EXPECT_TRUE(o.success());
  EXPECT_EQ(o.out, "done");
}

TEST(Run, KeepsOutputUpToTheLimitAndDrainsTheRest) {
  // 300000 bytes exceed a pipe's usual capacity, so head can finish only if reading goes on after
  // the first 1000 bytes are kept. The limit counts for each stream separately: 10 bytes on
  // standard error stay below it.
  Spec spec = shell("head -c 300000 /dev/zero; head -c 10 /dev/zero >&2");
  spec.output_limit = 1000;
  auto o = run_ok(spec);
  EXPECT_TRUE(o.success());
  EXPECT_EQ(o.out.size(), 1000u);
  EXPECT_TRUE(o.out_exceeded);
  EXPECT_EQ(o.err.size(), 10u);
  EXPECT_FALSE(o.err_exceeded);
}

TEST(Run, NullAndInheritedStreams) {
  Spec spec = shell("cat; printf x; printf y >&2");
  // Null input ends at once, so cat prints nothing and the script moves on.
  spec.in = Stream::Null;
  spec.err = Stream::Null;
  auto o = run_ok(spec);
  EXPECT_EQ(o.out, "x");
  EXPECT_EQ(o.err, "");
  // The x now goes to the test's own standard output, so nothing is captured for it.
  spec.out = Stream::Inherit;
  spec.err = Stream::Pipe;
  o = run_ok(spec);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "y");
}

TEST(Run, TimeoutKillsTheChild) {
  // exec replaces the shell with sleep, so the kill hits the very process that holds the output
  // open. Without a grace the child ends by SIGKILL, well before its 20 seconds.
  Spec spec = shell("printf started; exec sleep 20");
  spec.timeout = 300ms;
  auto begin = std::chrono::steady_clock::now();
  auto o = run_ok(spec);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_TRUE(o.timed_out);
  EXPECT_EQ(o.signal, SIGKILL);
  EXPECT_EQ(o.out, "started");
}

// With a grace, a child past its time-out is asked to end (SIGTERM) and may finish in order: what
// it writes meanwhile is kept and its own exit status reported. One that ignores the request is
// killed when the grace has passed.
struct GraceCase {
  const char* name;
  std::string script;
  std::optional<int> exit_code;
  std::optional<int> signal;
  std::string out;
  friend void PrintTo(const GraceCase& c, std::ostream* os) { *os << c.name; }
};

class TimeoutWithGrace : public ::testing::TestWithParam<GraceCase> {};

TEST_P(TimeoutWithGrace, AsksFirstThenKills) {
  const auto& c = GetParam();
  Spec spec = shell(c.script);
  spec.timeout = 300ms;
  spec.terminate_grace = 700ms;
  const auto begin = std::chrono::steady_clock::now();
  auto o = run_ok(spec);
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_TRUE(o.timed_out);
  EXPECT_EQ(o.exit_code, c.exit_code);
  EXPECT_EQ(o.signal, c.signal);
  EXPECT_EQ(o.out, c.out);
  // SIGKILL may come no earlier than 300 + 700 = 1000 ms after the start; a child that ends on
  // request must be reported before that.
  if (c.signal == SIGKILL) {
    EXPECT_GE(took, 1000ms) << "killed before its grace had passed";
  } else {
    EXPECT_LT(took, 1000ms) << "waited out the grace after the child had ended";
  }
  EXPECT_LT(took, 5s);
}

// The first script sleeps in the background because a shell runs a trap only after a foreground
// command ends, while `wait` is interrupted at once. Its trap also kills the sleeper. In the
// second script the ignored SIGTERM stays ignored across exec, so sleep does not react to it
// either.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimeoutWithGrace,
    ::testing::Values(GraceCase{"EndsInOrder",
                                "trap 'kill $!; printf asked; exit 7' TERM; printf started; sleep 20 & wait", 7,
                                std::nullopt, "startedasked"},
                      GraceCase{"IgnoresTheRequest", "trap '' TERM; printf started; exec sleep 20", std::nullopt,
                                SIGKILL, "started"}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks up to 100 times, 20 ms apart, so it gives up after about two seconds.
bool process_gone(pid_t pid) {
  // Killed and reaped, or killed and waiting as a zombie for whoever adopted it.
  for (int k = 0; k < 100; ++k) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    // The program name stands in parentheses and may itself hold spaces or ')', so the fields are
    // counted from the last ')'. In "42 (sleep) Z 1" that is index 9 and the state letter is at
    // 11.
    auto close = text.rfind(')');
    if (close != std::string::npos && text.substr(close + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(Run, TimeoutKillsTheWholeOwnGroup) {
  Spec spec = shell("sleep 20 & echo $!; wait");
  spec.timeout = 300ms;
  spec.own_process_group = true;
  auto o = run_ok(spec);
  EXPECT_TRUE(o.timed_out);
  pid_t grandchild = std::stoi(o.out);
  EXPECT_TRUE(process_gone(grandchild));
  // Keeps a failed check from leaving the sleeper behind.
  if (!process_gone(grandchild)) ::kill(grandchild, SIGKILL);
}

TEST(Run, DescendantHoldingTheOutputOpenDoesNotKeepTheCallerWaiting) {
  auto begin = std::chrono::steady_clock::now();
  // The shell exits at once, but the sleeper inherits its standard output, so end of file would
  // come only after 20 seconds. The child's own end has to be enough for run to return.
  auto o = run_ok(shell("sleep 20 & echo $!"));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_TRUE(o.success());
  // Fatal, because std::stoi throws on empty text.
  ASSERT_FALSE(o.out.empty());
  ::kill(std::stoi(o.out), SIGKILL);
}

TEST(Run, EnvironmentEditsApplyInOrder) {
  // The form ${X-unset} without a colon prints "unset" only for a missing variable, so a removed
  // variable differs from an empty one.
  Spec spec = shell(R"(printf '%s/%s/%s' "$KV_A" "${KV_B-unset}" "${HOME-unset}")");
  ::setenv("KV_B", "inherited", 1);
  // The later edit of KV_A wins, and nullopt removes the inherited KV_B.
  spec.environment = {{"KV_A", "first"}, {"KV_A", "second"}, {"KV_B", std::nullopt}};
  EXPECT_EQ(run_ok(spec).out, "second/unset/" + std::string(::getenv("HOME") ? ::getenv("HOME") : "unset"));
  spec.environment = {};
  // KV_A is now missing and prints as nothing; the ten characters compared leave HOME out.
  EXPECT_EQ(run_ok(spec).out.substr(0, 10), "/inherited");
  ::unsetenv("KV_B");

  Spec env;
  env.program = "/usr/bin/env";
  // env is started directly because a shell may add variables of its own to the cleared
  // environment.
  env.clear_environment = true;
  env.environment = {{"ONLY", "1"}, {"EMPTY", ""}};
  EXPECT_EQ(run_ok(env).out, "ONLY=1\nEMPTY=\n");
}

// A child that asks for a umask is started another way than one that does not; both ways set the
// working directory.
TEST(Run, WorkingDirectoryAndUmask) {
  testing::TempDir dir;
  // The mask can be read only by setting it, so it is put back right away.
  const mode_t own = ::umask(022);
  ::umask(own);
  struct Case {
    bool directory;
    std::optional<mode_t> umask;
  };
  for (const Case& c : {Case{true, std::nullopt}, Case{false, 027}, Case{true, 027}}) {
    Spec spec = shell("pwd; umask");
    if (c.directory) spec.working_directory = dir.path().string();
    spec.umask = c.umask;
    char mask[8];
    // The shell prints four octal digits, 0027 for 027. Where the case asks for no umask, the
    // caller's own must show.
    std::snprintf(mask, sizeof mask, "%04o", static_cast<unsigned>(c.umask.value_or(own)));
    const std::string where = c.directory ? dir.path().string() : std::filesystem::current_path().string();
    EXPECT_EQ(run_ok(spec).out, where + "\n" + mask + "\n") << c.directory << " " << mask;
  }
}

TEST(Run, ChildGetsDefaultSigpipeAndAnEmptySignalMask) {
  kv::testing::SignalStateGuard guard{SIGPIPE};
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t term;
  ::sigemptyset(&term);
  ::sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
  // Ignored and blocked signals are inherited across exec. Unless both are reset for the child,
  // these shells would outlive their own kill and print "survived".
  EXPECT_EQ(run_ok(shell("kill -PIPE $$; echo survived")).signal, SIGPIPE);
  EXPECT_EQ(run_ok(shell("kill -TERM $$; echo survived")).signal, SIGTERM);
}

TEST(Run, NoOtherDescriptorReachesTheChild) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaked, 0);
  // ls prints one name per line into a pipe, so an inherited descriptor would add a line.
  auto o = run_ok(shell("ls /proc/$$/fd"));
  ::close(leaked);
  EXPECT_EQ(o.out, "0\n1\n2\n");
}

TEST(Run, DescriptorsBelowThreeInTheCallerStillLandRight) {
  // With standard input closed in the caller, a new pipe may be numbered 0.
  int saved = ::dup(0);
  ::close(0);
  Spec spec = shell("cat; printf .");
  spec.in = Stream::Pipe;
  spec.input = "in";
  // The result is checked only after descriptor 0 is restored, since a fatal assertion in between
  // would leave later tests without it.
  auto o = run(spec);
  ::dup2(saved, 0);
  ::close(saved);
  ASSERT_TRUE(o) << o.error().message;
  EXPECT_EQ(o->out, "in.");
}

TEST(Spawn, ExposesPipesAndWaitsForTheEnd) {
  Spec spec;
  spec.program = "/bin/cat";
  spec.in = Stream::Pipe;
  auto child = spawn(spec);
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_GE(child->stdin_fd(), 0);
  ASSERT_EQ(::write(child->stdin_fd(), "hello", 5), 5);
  EXPECT_FALSE(child->try_wait().value());  // still running: waits for more input
  // cat ends only at the end of its input; without this the read loop below would wait forever.
  child->close_stdin();
  std::string out;
  char buffer[64];
  ssize_t got;
  while ((got = ::read(child->stdout_fd(), buffer, sizeof buffer)) > 0) out.append(buffer, got);
  EXPECT_EQ(out, "hello");
  // The pidfd may be absent (negative). Polling it reports the end without reaping the child, so
  // wait can still collect the status.
  if (child->pidfd() >= 0) {
    pollfd p{child->pidfd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
  }
  auto outcome = child->wait();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->exit_code, 0);
  // Once the child is reaped its pid may be given to another process, so a further wait or kill
  // must fail instead of acting on it.
  EXPECT_FALSE(child->wait());
  EXPECT_FALSE(child->kill(SIGTERM));
}

TEST(Spawn, KillsTheChildOrItsGroup) {
  Spec spec = shell("sleep 20 & echo $!; wait");
  spec.own_process_group = true;
  spec.err = Stream::Inherit;
  auto child = spawn(spec);
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  std::string out;
  // Stops at the newline, because end of file would not come while the shell and the sleeper run.
  // Having the pid also proves that the sleeper exists before the group is killed.
  char c;
  while (::read(child->stdout_fd(), &c, 1) == 1 && c != '\n') out.push_back(c);
  ASSERT_TRUE(child->kill(SIGKILL, true));
  auto outcome = child->wait();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->signal, SIGKILL);
  EXPECT_TRUE(process_gone(std::stoi(out)));
}

// State letter of /proc/<pid>/stat; 'X' when the process is gone.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  // A missing file reads as empty text, which has no ')' and so gives 'X'.
  return close == std::string::npos || close + 2 >= text.size() ? 'X' : text[close + 2];
}

// A zombie counts as ended, since reaping it is up to the process that adopted it.
bool ended_within(pid_t pid, std::chrono::milliseconds limit) {
  for (auto waited = 0ms; waited < limit; waited += 10ms) {
    char state = process_state(pid);
    if (state == 'X' || state == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A forked process that starts `sleep` from a thread that then ends, reports the sleeper's pid on
// `out` and waits to be killed. (This test process itself never asks for such a child, so the
// forked copy starts its own lasting forking thread.)
pid_t start_sleeper_parent(int out, bool die_with_parent) {
  const pid_t parent = ::fork();
  if (parent != 0) return parent;
  pid_t sleeper = -1;
  // Joined before the pid is reported, so the starting thread is already gone when the test looks
  // at the sleeper. If spawn fails, the pid stays -1 and the test's ASSERT_GT catches it.
  std::thread([&] {
    Spec spec;
    spec.program = "/bin/sleep";
    spec.args = {"30"};
    spec.out = Stream::Null;
    spec.err = Stream::Null;
    spec.die_with_parent = die_with_parent;
    if (auto child = spawn(spec)) sleeper = child->pid();
  }).join();
  (void)::write(out, &sleeper, sizeof sleeper);
  // The forked copy must not return into the test runner, and pause returns after a handled
  // signal, hence the loop.
  for (;;) ::pause();
}

TEST(Spawn, ChildDiesWithItsParentButNotWithTheThreadThatStartedIt) {
  for (bool die_with_parent : {true, false}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t parent = start_sleeper_parent(fds[1], die_with_parent);
    ::close(fds[1]);
    pid_t sleeper = -1;
    // The test's write end is closed by now, so a forked copy that dies before starting the
    // sleeper gives end of file here instead of a hang.
    ASSERT_EQ(::read(fds[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
    ::close(fds[0]);
    ASSERT_GT(sleeper, 0);
    EXPECT_FALSE(ended_within(sleeper, 100ms)) << "the starting thread's end must not kill the child";
    ::kill(parent, SIGKILL);
    ::waitpid(parent, nullptr, 0);
    // The sleeper that outlives its parent shows that the other one's end is due to
    // die_with_parent. It would run for 30 seconds, so it is killed below.
    if (die_with_parent) {
      EXPECT_TRUE(ended_within(sleeper, 3000ms));
    } else {
      EXPECT_FALSE(ended_within(sleeper, 200ms));
    }
    ::kill(sleeper, SIGKILL);
  }
}

}  // namespace
}  // namespace kv::process
