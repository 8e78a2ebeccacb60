// The launcher's supervision loop with a stand-in worker (a shell script) on an injected clock, the
// healthy marker, and the control socket "runtime-control.sock".
#include "launcher/launcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "descriptor_limit.hpp"
#include "kv/files.hpp"
#include "launcher/launcher_socket.hpp"
#include "platform/unix_socket.hpp"
#include "root_guard.hpp"
#include "runtime_update/runtime_update.hpp"
#include "test_support.hpp"
#include "unix_client.hpp"

namespace kv::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::testing::read_file;
using kv::testing::TempDir;
using kv::testing::write_file;

constexpr std::uint32_t launcher_uid = 4321;

Config test_config(const TempDir& dir) {
  Config config;
  config.socketPath = (dir / "run/proxy-helper.sock").string();
  config.allowedUid = launcher_uid;
  config.singBoxPath = (dir / "bin/sing-box").string();
  config.runtimeDirectory = (dir / "run").string();
  config.stateDirectory = (dir / "state").string();
  config.metricsListenAddress = "127.0.0.1:17999";
  config.logFile = (dir / "logs/helper.log").string();
  fs::create_directories(dir / "run");
  fs::create_directories(dir / "state/runtime-update");
  return config;
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

using kv::testing::NoNewDescriptors;

// ---------------------------------------------------------------------------------------------
// The healthy marker.

TEST(HealthyMarker, CountsOnlyTheWorkersOwnFreshProcessId) {
  TempDir dir;
  const fs::path marker = dir / "healthy";
  const auto now = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nullopt: no file
    std::chrono::milliseconds age;    // how long before `now` it was written
    bool counts;
  };
  const Case cases[] = {
      {"fresh", "4242", 0ms, true},
      {"almost stale", "4242", 3900ms, true},
      {"four seconds old", "4242", 4000ms, false},
      {"written in the future", "4242", -2000ms, false},
      {"another worker", "4243", 0ms, false},
      {"line end", "4242\n", 0ms, false},
      {"leading zero", "04242", 0ms, false},
      {"missing", std::nullopt, 0ms, false},
  };
  for (const Case& c : cases) {
    fs::remove(marker);
    if (c.text) {
      write_file(marker, *c.text);
      const auto written = now - c.age;
      const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(written.time_since_epoch());
      timespec times[2] = {{static_cast<time_t>(since_epoch.count() / 1'000'000'000),
                            static_cast<long>(since_epoch.count() % 1'000'000'000)},
                           {static_cast<time_t>(since_epoch.count() / 1'000'000'000),
                            static_cast<long>(since_epoch.count() % 1'000'000'000)}};
      ASSERT_EQ(::utimensat(AT_FDCWD, marker.c_str(), times, 0), 0);
    }
    EXPECT_EQ(launcher::healthy_marker_counts(marker, 4242, now), c.counts) << c.name;
  }
}

TEST(WorkerCommand, StartsTheWorkerSupervisedInItsOwnGroup) {
  auto spec = launcher::worker_command("/opt/h/cn.kestrelvane.proxy-helper", "rel/helper.json");
  EXPECT_EQ(spec.program, "/opt/h/cn.kestrelvane.proxy-helper");
  EXPECT_EQ(spec.args, (std::vector<std::string>{"--config", "rel/helper.json"}));
  using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;
  EXPECT_EQ(spec.environment, (Env{{"ACCESS_RUNTIME_SUPERVISED", "1"}, {"ACCESS_UPDATE_COORDINATOR_VERSION", "1"}}));
  EXPECT_EQ(spec.in, kv::process::Stream::Pipe);
  EXPECT_EQ(spec.out, kv::process::Stream::Null);
  EXPECT_EQ(spec.err, kv::process::Stream::Pipe);
  EXPECT_TRUE(spec.own_process_group);
  EXPECT_TRUE(spec.die_with_parent);
  EXPECT_EQ(spec.parent_death_signal, SIGTERM);
}

// ---------------------------------------------------------------------------------------------
// The supervision loop with a stand-in worker on an injected clock.

// Steady time moves only when the loop pauses; each pause also gives real processes a moment.
class FakeClock {
 public:
  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(elapsed_.load()));
  }
  std::chrono::milliseconds elapsed() const { return std::chrono::milliseconds(elapsed_.load()); }
  void sleep(std::chrono::milliseconds length) {
    elapsed_ += length.count();
    std::this_thread::sleep_for(1ms);
  }

 private:
  std::atomic<long long> elapsed_{1'000'000};
};

class SupervisionLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.worker = dir / "worker.sh";
    settings.now = [this] { return clock.now(); };
    settings.sleep = [this](std::chrono::milliseconds d) { clock.sleep(d); };
    settings.shutdown = [this] { return stop_loop.load(); };
    auto& ops = settings.operations;
    ops.activate = [this](const Config&) -> Result<bool> {
      note("activate");
      if (activation_error) return fail(*activation_error);
      return activate_result;
    };
    ops.activation_failed = [this](const Config&) -> Result<void> {
      note("activation_failed");
      return {};
    };
    ops.commit = [this](const Config&) -> Result<void> {
      note("commit");
      commit_at = clock.elapsed();
      stop_loop = true;
      return {};
    };
    ops.rollback = [this](const Config&) -> Result<void> {
      note("rollback");
      rollback_at = clock.elapsed();
      if (stop_after_rollback) stop_loop = true;
      return {};
    };
    ops.automatic_activation_ready = [](const Config&) { return false; };
  }

  // The stand-in worker: reads the start byte, records its pid in "started", then runs `body`.
  void worker_script(const std::string& body) {
    write_file(dir / "worker.sh",
               "#!/bin/sh\nhead -c1 >/dev/null\necho $$ >> " + (dir / "started").string() + "\n" + body + "\n");
    fs::permissions(dir / "worker.sh", fs::perms::owner_all);
  }
  std::string healthy_path() const { return (dir / "state/runtime-update/healthy").string(); }

  launcher::LauncherResult run_loop(bool activate_first = true) {
    return launcher::supervise_loop(config, (dir / "helper.json").string(), logger, lock, requests, activate_first,
                                    settings);
  }
  std::vector<pid_t> started_workers() const {
    std::vector<pid_t> pids;
    std::istringstream in(read_file(dir / "started"));
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids;
  }
  void note(const std::string& what) {
    const std::lock_guard hold(calls_lock);
    calls.push_back(what);
  }
  std::string log() const { return read_file(dir / "logs/helper.log"); }
  // Keeps every pause the loop asks for in `pauses`; the clock runs as ever.
  void record_pauses() {
    settings.sleep = [this](std::chrono::milliseconds d) {
      pauses.push_back(d);
      clock.sleep(d);
    };
  }

  TempDir dir;
  Config config = test_config(dir);
  RotatingLogger logger = RotatingLogger::from_config(config);
  std::mutex lock;
  launcher_socket::StopRequests requests;
  FakeClock clock;
  launcher::SupervisorSettings settings;
  std::atomic<bool> stop_loop{false};
  bool activate_result = true;
  std::optional<std::string> activation_error;
  bool stop_after_rollback = true;
  std::optional<std::chrono::milliseconds> commit_at;
  std::optional<std::chrono::milliseconds> rollback_at;
  std::mutex calls_lock;
  std::vector<std::string> calls;
  std::vector<std::chrono::milliseconds> pauses;
};

TEST_F(SupervisionLoop, HealthyTrialCommitsNoEarlierThanFiveSeconds) {
  worker_script("while true; do echo -n $$ > " + healthy_path() + "; sleep 0.2; done");
  const auto begun = clock.elapsed();
  ASSERT_TRUE(run_loop());
  ASSERT_TRUE(commit_at);
  EXPECT_GE(*commit_at - begun, 5s);
  EXPECT_LT(*commit_at - begun, launcher::trial_limit);  // once the marker counts, well inside the trial
  EXPECT_EQ(calls, (std::vector<std::string>{"activate", "commit"}));
  EXPECT_NE(log().find("runtime-update runtime release committed; backup removed"), std::string::npos) << log();
  auto workers = started_workers();
  ASSERT_EQ(workers.size(), 1u);
  EXPECT_TRUE(kv::testing::eventually([&] { return process_gone(workers[0]); }));
}

// Each row: a worker that never proves healthy, and by when (on the loop's clock) it is rolled back.
TEST_F(SupervisionLoop, TrialWithoutHealthRollsBackWithinItsBound) {
  struct Case {
    const char* name;
    std::string body;
    std::chrono::milliseconds earliest;
    std::chrono::milliseconds latest;
    const char* logged;
  };
  const Case cases[] = {
      // The stop after the trial limit may take its grace of up to 5 s on top.
      {"never ready", "sleep 600", 45s, 50500ms, nullptr},
      {"another process's marker", "echo -n 1 > " + healthy_path() + "; sleep 600", 45s, 50500ms, nullptr},
      // Well before the limit (the loop's clock also runs while the real worker ends).
      {"dies at once", "exit 3", 0ms, 30s, "runtime-helper helper exited: exit status: 3"},
      {"ignores SIGTERM when stopped", "trap '' TERM; while true; do sleep 0.1; done", 45s, 51s, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stop_loop = false;
    calls.clear();
    rollback_at.reset();
    fs::remove(dir / "started");
    worker_script(c.body);
    const auto begun = clock.elapsed();
    ASSERT_TRUE(run_loop());
    ASSERT_TRUE(rollback_at);
    EXPECT_GE(*rollback_at - begun, c.earliest);
    EXPECT_LE(*rollback_at - begun, c.latest);
    EXPECT_EQ(calls, (std::vector<std::string>{"activate", "rollback"}));
    if (c.logged) {
      EXPECT_NE(log().find(c.logged), std::string::npos) << log();
    }
    auto workers = started_workers();
    ASSERT_EQ(workers.size(), 1u);
    EXPECT_TRUE(kv::testing::eventually([&] { return process_gone(workers[0]); }));
  }
  EXPECT_NE(log().find("runtime-update runtime startup failed; complete runtime restored"), std::string::npos);
}

// A new runtime whose worker ends before it takes its start byte has simply exited: the trial is
// rolled back and the launcher goes on (whichever of the two comes first, the byte or the exit).
TEST_F(SupervisionLoop, WorkerThatEndsBeforeItsStartByteIsRolledBack) {
  write_file(dir / "worker.sh", "#!/bin/sh\nexec 0<&-\nexit 3\n");
  fs::permissions(dir / "worker.sh", fs::perms::owner_all);
  for (int round = 0; round < 20; ++round) {
    stop_loop = false;
    calls.clear();
    ASSERT_TRUE(run_loop()) << round;
    EXPECT_EQ(calls, (std::vector<std::string>{"activate", "rollback"})) << round;
  }
  EXPECT_NE(log().find("runtime-helper helper exited: exit status: 3"), std::string::npos) << log();
}

TEST_F(SupervisionLoop, RefusedActivationIsHandedToItsRecoveryAndTheOldRuntimeRuns) {
  activation_error = "deployment and pending runtime release do not match";
  worker_script("sleep 600");
  settings.shutdown = [this] { return started_workers().size() >= 1; };
  ASSERT_TRUE(run_loop());
  EXPECT_EQ(calls, (std::vector<std::string>{"activate", "activation_failed"}));
  EXPECT_NE(log().find("runtime-update activation refused: deployment and pending runtime release do not match"),
            std::string::npos);
}

TEST_F(SupervisionLoop, ActivationAskedByTheWorkerStartsTheNextWorkerAtOnce) {
  // The first worker asks for an activation and exits; the second runs the installed release.
  worker_script("if [ ! -e " + (dir / "asked").string() + " ]; then touch " + (dir / "asked").string() +
                "; echo -n 1 > " + (dir / "state/runtime-update/activate").string() + "; exit 0; fi; sleep 600");
  int activations = 0;
  int restart_pauses = 0;
  int restart_pauses_before_activation = -1;
  settings.sleep = [&](std::chrono::milliseconds d) {
    if (d == launcher::restart_pause) ++restart_pauses;
    clock.sleep(d);
  };
  settings.operations.activate = [&](const Config&) -> Result<bool> {
    ++activations;
    restart_pauses_before_activation = restart_pauses;
    return false;
  };
  settings.shutdown = [&] { return activations >= 1 && started_workers().size() >= 2; };
  ASSERT_TRUE(run_loop(false));
  EXPECT_EQ(activations, 1);                       // only after the worker asked: the first pass had no reason to
  EXPECT_EQ(restart_pauses_before_activation, 0);  // no restart pause before it
  EXPECT_EQ(started_workers().size(), 2u);
  EXPECT_FALSE(fs::exists(dir / "state/runtime-update/activate"));
}

TEST_F(SupervisionLoop, ActivationWaitsWhileTheCheckerHoldsTheLock) {
  worker_script("sleep 600");
  // The checker, staging on its own thread, holds the lock throughout.
  std::promise<void> held, release;
  std::thread checker([&] {
    const std::lock_guard hold(lock);
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  settings.shutdown = [this] { return !started_workers().empty(); };
  write_file(dir / "state/runtime-update/activate", "1");
  auto ended = run_loop(true);
  release.set_value();
  checker.join();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(calls.empty());  // skipped, not waited for
  EXPECT_FALSE(fs::exists(dir / "state/runtime-update/activate"));
}

TEST_F(SupervisionLoop, AutomaticActivationStopsTheWorkerAndActivatesBeforeTheNextOne) {
  worker_script("sleep 600");
  bool ready = true;
  // Ready once the first worker runs; the activation before the next worker settles it.
  settings.operations.automatic_activation_ready = [&](const Config&) { return ready && !started_workers().empty(); };
  settings.operations.activate = [&](const Config&) -> Result<bool> {
    ready = false;
    return false;
  };
  settings.shutdown = [&] { return !ready && started_workers().size() >= 2; };
  ASSERT_TRUE(run_loop(false));
  auto workers = started_workers();
  ASSERT_EQ(workers.size(), 2u);  // the second after the activation
  for (pid_t pid : workers) EXPECT_TRUE(kv::testing::eventually([&] { return process_gone(pid); }));
}

TEST_F(SupervisionLoop, UserStopDuringATrialRollsBackWithoutCountingAgainstTheRelease) {
  worker_script("sleep 600");
  write_file(dir / "state/proxy-enabled", "enabled");
  write_file(dir / "state/runtime-update/failed.json", R"({"version":9})");
  stop_after_rollback = false;
  // The intent as the control socket leaves it: file written, request counted.
  settings.sleep = [&](std::chrono::milliseconds d) {
    if (!started_workers().empty() && requests.requested.load() == 0) {
      write_file(launcher_socket::journal(config.stateDirectory), R"({"requestedAt":1})");
      requests.requested = 1;
    }
    if (requests.applied.load() == 1 && started_workers().size() >= 2) stop_loop = true;
    clock.sleep(d);
  };
  ASSERT_TRUE(run_loop());
  EXPECT_EQ(calls, (std::vector<std::string>{"activate", "rollback"}));  // the next pass activates nothing
  EXPECT_EQ(requests.applied.load(), 1u);
  EXPECT_FALSE(fs::exists(dir / "state/proxy-enabled"));
  EXPECT_FALSE(fs::exists(launcher_socket::journal(config.stateDirectory)));
  EXPECT_FALSE(fs::exists(dir / "state/runtime-update/failed.json"));
  EXPECT_EQ(read_file(dir / "state/runtime-update/check"), "1");
  EXPECT_NE(log().find("lifecycle user stop persisted after the complete helper tree exited"), std::string::npos);
  EXPECT_EQ(started_workers().size(), 2u);
}

// The whole road of a user stop: the control socket records it, the loop stops a worker that
// ignores SIGTERM (killed after its 5 s of grace on the loop's clock) and the reply follows.
TEST_F(SupervisionLoop, UserStopEndsAWorkerThatIgnoresSigterm) {
  KV_SKIP_UNLESS_ROOT("the socket is given to another user");
  worker_script("trap '' TERM; while true; do sleep 0.1; done");
  kv::UniqueFd directory(::open(config.runtimeDirectory.c_str(), O_DIRECTORY | O_CLOEXEC));
  auto listener = launcher_socket::open_socket(config, directory.get());
  ASSERT_TRUE(listener) << listener.error().message;
  std::atomic<bool> serving_done{false};
  launcher_socket::Settings socket_settings{.stop = [&] { return serving_done.load(); }};
  std::thread server([&, listener = std::move(*listener)]() mutable {
    launcher_socket::serve(std::move(listener), kv::UniqueFd(::dup(directory.get())), config, logger, requests,
                           socket_settings);
  });
  std::thread loop([&] { EXPECT_TRUE(run_loop(false)); });
  ASSERT_TRUE(kv::testing::eventually([&] { return !started_workers().empty(); }));
  const pid_t first = started_workers()[0];

  const auto asked = std::chrono::steady_clock::now();
  const auto asked_on_loop_clock = clock.elapsed();
  const std::string reply = kv::testing::exchange_unix((dir / "run/runtime-control.sock").string(),
                                                       R"({"action":"stop","reason":"user-stop"})");
  const auto answered_on_loop_clock = clock.elapsed();
  EXPECT_EQ(reply, R"({"ok":true})");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s);
  EXPECT_GE(answered_on_loop_clock - asked_on_loop_clock, 5s);  // the grace before SIGKILL
  EXPECT_TRUE(process_gone(first));
  stop_loop = true;
  loop.join();
  serving_done = true;
  server.join();
}

TEST_F(SupervisionLoop, StopIntentLeftByAnEarlierLauncherIsAppliedBeforeTheFirstWorker) {
  worker_script("sleep 600");
  write_file(dir / "state/proxy-enabled", "enabled");
  write_file(launcher_socket::journal(config.stateDirectory), R"({"requestedAt":1})");
  settings.shutdown = [this] { return !started_workers().empty(); };
  ASSERT_TRUE(run_loop(true));
  EXPECT_TRUE(calls.empty());  // no activation in that pass
  EXPECT_FALSE(fs::exists(dir / "state/proxy-enabled"));
  EXPECT_FALSE(fs::exists(launcher_socket::journal(config.stateDirectory)));
  EXPECT_NE(log().find("lifecycle saved stop intent applied before helper startup"), std::string::npos);
}

TEST_F(SupervisionLoop, WorkerThatCannotStartEndsTheLauncher) {
  settings.worker = dir / "missing";
  auto ended = run_loop(false);
  ASSERT_FALSE(ended);
  EXPECT_FALSE(ended.error().setup);
}

// ---------------------------------------------------------------------------------------------
// Workers that fail at start.

TEST(StartBackoff, DoublesFromOneSecondToAMinuteAndStartsOverAfterAStart) {
  launcher::StartBackoff backoff;
  std::vector<std::chrono::milliseconds> pauses;
  for (int k = 0; k < 9; ++k) pauses.push_back(backoff.failed());
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}));
  EXPECT_EQ(backoff.failures(), 9u);
  backoff.started();
  EXPECT_EQ(backoff.failed(), 1s);
  for (int k = 0; k < 100; ++k) backoff.failed();  // no overflow however long the row
  EXPECT_EQ(backoff.failed(), 60s);
}

TEST(FailedAtStart, OnlyAnExitWithAnErrorCodeSoonAfterTheStart) {
  const auto exit_code = [](int code) {
    kv::process::Outcome ended;
    ended.exit_code = code;
    return ended;
  };
  const auto signal = [](int number) {
    kv::process::Outcome ended;
    ended.signal = number;
    return ended;
  };
  struct Case {
    const char* name;
    kv::process::Outcome ended;
    std::chrono::milliseconds ran;
    bool failed;
  };
  const Case cases[] = {
      {"its start failed", exit_code(1), 50ms, true},
      {"just inside the window", exit_code(1), 9999ms, true},
      {"ran ten seconds", exit_code(1), 10s, false},
      {"ended well (handing over to a release)", exit_code(0), 50ms, false},
      {"crashed", signal(SIGSEGV), 50ms, false},
      {"killed", signal(SIGKILL), 50ms, false},
  };
  for (const Case& c : cases) EXPECT_EQ(launcher::failed_at_start(c.ended, c.ran), c.failed) << c.name;
}

// The restart pauses of one run of the loop, as the loop asked for them (a watch pause is 100 ms).
std::vector<std::chrono::milliseconds> restart_pauses(const std::vector<std::chrono::milliseconds>& pauses) {
  std::vector<std::chrono::milliseconds> restarts;
  for (auto pause : pauses)
    if (pause >= launcher::restart_pause) restarts.push_back(pause);
  return restarts;
}

// A set-up in which no worker ever starts ends the launcher as a set-up error after three
// attempts, one and then two seconds apart; the log has every attempt.
TEST_F(SupervisionLoop, WorkersThatNeverStartEndTheLauncherAsASetUpError) {
  worker_script("echo 'proxy helper failed: /x/sing-box: No such file or directory (os error 2)' >&2; exit 1");
  record_pauses();
  settings.shutdown = [&] { return started_workers().size() > 10; };  // should it never give up
  auto ended = run_loop(false);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().setup);
  EXPECT_EQ(ended.error().error.message, "the helper failed to start 3 times in a row");
  EXPECT_EQ(started_workers().size(), launcher::start_attempts);
  EXPECT_EQ(restart_pauses(pauses), (std::vector<std::chrono::milliseconds>{1s, 2s}));
  ASSERT_TRUE(kv::testing::eventually([&] {
    std::size_t at = 0;
    int count = 0;
    const std::string text = log();
    while ((at = text.find("component=runtime-helper proxy helper failed: /x/sing-box", at)) != std::string::npos) {
      ++count;
      ++at;
    }
    return count == 3;
  })) << log();
  EXPECT_NE(log().find("runtime-helper helper exited: exit status: 1"), std::string::npos);
}

// Once a worker of the launcher has started, later start failures back off up to a minute and
// never end the launcher; a worker that crashes after its start keeps the one-second pace and
// starts the row over.
TEST_F(SupervisionLoop, StartFailuresAfterAGoodStartBackOffAndACrashKeepsThePace) {
  // The first worker runs past the start window and crashes; then eight fail at once; then one
  // crashes at once (a signal), and the next fails at start again.
  const std::string count = (dir / "count").string();
  worker_script("n=$(cat " + count + " 2>/dev/null || echo 0); echo $((n + 1)) > " + count +
                "\ncase $n in 0) sleep 2; kill -SEGV $$;; 9) kill -SEGV $$;; *) exit 1;; esac");
  record_pauses();
  settings.shutdown = [&] { return started_workers().size() >= 11; };
  auto ended = run_loop(false);
  ASSERT_TRUE(ended) << ended.error().error.message;
  EXPECT_EQ(restart_pauses(pauses),
            (std::vector<std::chrono::milliseconds>{1s, 1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 1s, 1s}));
  EXPECT_NE(log().find("runtime-helper helper exited: signal: 11"), std::string::npos) << log();
}

// A new runtime whose worker fails at start is rolled back; that failure is the release's and
// does not count towards ending the launcher.
TEST_F(SupervisionLoop, TrialWorkerThatFailsAtStartIsRolledBackWithoutCounting) {
  stop_after_rollback = false;
  worker_script("exit 1");
  record_pauses();
  settings.shutdown = [&] { return started_workers().size() > 10; };  // should it never give up
  auto ended = run_loop(true);
  ASSERT_FALSE(ended);  // the three failures after the trial end it
  EXPECT_TRUE(ended.error().setup);
  EXPECT_EQ(started_workers().size(), 1u + launcher::start_attempts);
  EXPECT_EQ(restart_pauses(pauses), (std::vector<std::chrono::milliseconds>{1s, 1s, 2s}));
  EXPECT_EQ(calls, (std::vector<std::string>{"activate", "rollback"}));
}

TEST(StopReason, SaysWhyTheLauncherStopped) {
  using launcher::LauncherError;
  using launcher::LauncherResult;
  EXPECT_EQ(launcher::stop_reason(LauncherResult(), SIGTERM), "proxy helper stopped on SIGTERM");
  EXPECT_EQ(launcher::stop_reason(LauncherResult(), SIGINT), "proxy helper stopped on SIGINT");
  EXPECT_EQ(launcher::stop_reason(LauncherResult(), 0), "proxy helper stopped on request");
  EXPECT_EQ(launcher::stop_reason(std::unexpected(LauncherError{Error("lifecycle lock poisoned")}), SIGTERM),
            "proxy helper stopped on error: lifecycle lock poisoned");
}

// ---------------------------------------------------------------------------------------------
// The control socket.

class LauncherControlSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_SKIP_UNLESS_ROOT("the socket is given to another user");
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    directory = kv::UniqueFd(::open(config.runtimeDirectory.c_str(), O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(directory);
  }
  void TearDown() override {
    stop_acknowledging = true;
    if (acknowledger.joinable()) acknowledger.join();
    stop_serving = true;
    if (server.joinable()) server.join();
  }
  void start_serving() {
    auto listener = launcher_socket::open_socket(config, directory.get());
    ASSERT_TRUE(listener) << listener.error().message;
    kv::UniqueFd copy(::dup(directory.get()));
    server = std::thread([this, listener = std::move(*listener), copy = std::move(copy)]() mutable {
      launcher_socket::serve(std::move(listener), std::move(copy), config, logger, requests, settings);
    });
  }
  // The supervision loop's part, done by hand: apply whatever is pending.
  void acknowledge_pending() {
    auto pending = launcher_socket::pending(config, requests);
    if (pending.pending) {
      ASSERT_TRUE(launcher_socket::acknowledge(config, pending.count, requests));
    }
  }
  // The same on a thread of its own, every 5 ms until the test ends.
  void keep_acknowledging() {
    acknowledger = std::thread([this] {
      while (!stop_acknowledging) {
        acknowledge_pending();
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  // One exchange made by a process running as `uid`.
  std::string exchange_as(uid_t uid, const std::string& request) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe_fds[0]);
      if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
      std::string reply = kv::testing::exchange_unix(socket_path, request);
      (void)kv::files::write_all(pipe_fds[1], reply);
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string reply = kv::testing::read_to_end(pipe_fds[0]);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return reply;
  }

  TempDir dir;
  Config config = test_config(dir);
  RotatingLogger logger = RotatingLogger::from_config(config);
  kv::UniqueFd directory;
  std::string socket_path = (dir / "run/runtime-control.sock").string();
  launcher_socket::StopRequests requests;
  std::atomic<bool> stop_serving{false};
  launcher_socket::Settings settings{
      .read_timeout = 3s, .answer_within = 15s, .check_every = 5ms, .exhausted_pause = 5ms, .stop = [this] {
        return stop_serving.load();
      }};
  std::thread server;
  std::atomic<bool> stop_acknowledging{false};
  std::thread acknowledger;
};

TEST_F(LauncherControlSocket, SocketBelongsToTheAllowedUserAndReplacesOnlyAnOldSocket) {
  write_file(socket_path, "not a socket");
  auto refused = launcher_socket::open_socket(config, directory.get());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "unsafe lifecycle socket path");
  fs::remove(socket_path);
  fs::create_directory(socket_path);
  EXPECT_FALSE(launcher_socket::open_socket(config, directory.get()));
  fs::remove(socket_path);

  {
    auto old = platform::unix_socket::listen_at(socket_path);
    ASSERT_TRUE(old);
  }
  ASSERT_NO_FATAL_FAILURE(start_serving());
  auto socket = kv::testing::lstat_of(socket_path);
  EXPECT_TRUE(S_ISSOCK(socket.st_mode));
  EXPECT_EQ(socket.st_uid, launcher_uid);
  EXPECT_EQ(socket.st_gid, 0u);
  EXPECT_EQ(socket.st_mode & 07777, 0600u);
  stop_serving = true;
  server.join();
  EXPECT_FALSE(kv::testing::exists_no_follow(socket_path));
}

TEST_F(LauncherControlSocket, ServesOnlyRootAndTheAllowedUser) {
  ASSERT_NO_FATAL_FAILURE(start_serving());
  ::chmod(socket_path.c_str(), 0666);  // let a stranger reach the peer check
  keep_acknowledging();
  EXPECT_EQ(exchange_as(5555, R"({"action":"stop","reason":"user-stop"})"),
            R"({"error":"lifecycle user is not authorized","ok":false})");
  EXPECT_EQ(requests.requested.load(), 0u);
  EXPECT_EQ(exchange_as(launcher_uid, R"({"action":"stop","reason":"user-stop"})"), R"({"ok":true})");
  EXPECT_EQ(kv::testing::exchange_unix(socket_path, R"({"action":"stop"})"), R"({"ok":true})");
  EXPECT_EQ(requests.requested.load(), 2u);
}

// Each row: a request and its reply. None of them records a stop.
TEST_F(LauncherControlSocket, RefusesWhatIsNotAStop) {
  ASSERT_NO_FATAL_FAILURE(start_serving());
  struct Case {
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {R"({"action":"start"})", R"({"error":"unsupported lifecycle action","ok":false})"},
      {R"({"action":"stop","bootstrap":{}})", R"({"error":"unsupported lifecycle action","ok":false})"},
      {R"({"action":"stop"})" + std::string(4097 - 17, ' '), R"({"error":"lifecycle request too large","ok":false})"},
  };
  for (const Case& c : cases) EXPECT_EQ(kv::testing::exchange_unix(socket_path, c.request), c.reply) << c.request;
  auto malformed = kv::testing::exchange_unix(socket_path, R"({"action":"stop","debug":1})");
  EXPECT_TRUE(malformed.starts_with(R"({"error":)")) << malformed;
  EXPECT_TRUE(malformed.ends_with(R"("ok":false})")) << malformed;
  EXPECT_EQ(requests.requested.load(), 0u);
  EXPECT_FALSE(fs::exists(launcher_socket::journal(config.stateDirectory)));
}

TEST_F(LauncherControlSocket, RequestOfExactlyTheLimitIsServed) {
  ASSERT_NO_FATAL_FAILURE(start_serving());
  keep_acknowledging();
  EXPECT_EQ(kv::testing::exchange_unix(socket_path, R"({"action":"stop"})" + std::string(4096 - 17, ' ')),
            R"({"ok":true})");
}

TEST_F(LauncherControlSocket, UnappliedStopIsAnsweredPendingAndStaysOnDisk) {
  settings.answer_within = 200ms;
  ASSERT_NO_FATAL_FAILURE(start_serving());
  EXPECT_EQ(kv::testing::exchange_unix(socket_path, R"({"action":"stop"})"),
            R"({"error":"stop queued; runtime shutdown is still pending","ok":false})");
  auto intent = kv::json::parse(read_file(launcher_socket::journal(config.stateDirectory)));
  ASSERT_TRUE(intent);
  EXPECT_TRUE((*intent)["requestedAt"].is_number_unsigned());
  EXPECT_EQ(kv::testing::lstat_of(launcher_socket::journal(config.stateDirectory)).st_mode & 07777, 0600u);
  auto pending = launcher_socket::pending(config, requests);
  EXPECT_TRUE(pending.pending);
  EXPECT_EQ(pending.count, 1u);
}

TEST_F(LauncherControlSocket, ClientThatNeverEndsItsRequestGetsTheReadTimeOut) {
  settings.read_timeout = 200ms;
  ASSERT_NO_FATAL_FAILURE(start_serving());
  auto client = kv::testing::connect_unix(socket_path);
  ASSERT_TRUE(client);
  std::string reply = kv::testing::read_to_end(client.get());
  EXPECT_EQ(reply, R"x({"error":"Resource temporarily unavailable (os error 11)","ok":false})x");
}

// Connections are served side by side: clients that never send a request delay neither a stop
// nor each other, each getting its read time-out on its own deadline. Beyond the bound of
// connections served at once, a client waits in the listen queue for a free place, not refused.
TEST_F(LauncherControlSocket, SilentClientsDelayNeitherAStopNorEachOther) {
  settings.read_timeout = 1s;
  ASSERT_NO_FATAL_FAILURE(start_serving());
  keep_acknowledging();
  const std::string timed_out = R"x({"error":"Resource temporarily unavailable (os error 11)","ok":false})x";
  auto connect_silent = [&](std::size_t count) {
    std::vector<kv::UniqueFd> clients;
    for (std::size_t k = 0; k < count; ++k) clients.push_back(kv::testing::connect_unix(socket_path));
    std::this_thread::sleep_for(100ms);  // taken by the server before the next client comes
    return clients;
  };

  auto began = std::chrono::steady_clock::now();
  auto silent = connect_silent(5);
  EXPECT_EQ(kv::testing::exchange_unix(socket_path, R"({"action":"stop"})"), R"({"ok":true})");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 800ms);
  for (auto& client : silent) EXPECT_EQ(kv::testing::read_to_end(client.get()), timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2500ms);  // five in turn would take 5 s

  began = std::chrono::steady_clock::now();
  silent = connect_silent(launcher_socket::max_connections);
  EXPECT_EQ(kv::testing::exchange_unix(socket_path, R"({"action":"stop"})"), R"({"ok":true})");
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1s);
  for (auto& client : silent) EXPECT_EQ(kv::testing::read_to_end(client.get()), timed_out);
  EXPECT_EQ(requests.requested.load(), 2u);
}

// Running out of descriptors pauses the accept loop instead of ending it: a client that connects
// meanwhile is served once descriptors are back. (The log line of the pause is dropped too, as
// the log file cannot be opened then.)
class DescriptorStarvation : public LauncherControlSocket {};

TEST_F(DescriptorStarvation, TheLauncherSocketKeepsServingAfterDescriptorsRanOut) {
  ASSERT_NO_FATAL_FAILURE(start_serving());
  kv::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  int connected = -1;
  {
    NoNewDescriptors starved;
    ASSERT_TRUE(starved.active());
    connected = ::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    std::this_thread::sleep_for(50ms);  // the server's accepts fail with EMFILE meanwhile
  }
  ASSERT_EQ(connected, 0);

  timeval wait{.tv_sec = 5, .tv_usec = 0};  // a loop that ended never answers: fail, not hang
  ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ASSERT_TRUE(kv::files::write_all(client.get(), R"({"action":"start"})"));
  ::shutdown(client.get(), SHUT_WR);
  EXPECT_EQ(kv::testing::read_to_end(client.get()), R"({"error":"unsupported lifecycle action","ok":false})");
}

TEST(StopIntent, PendingFollowsTheCountersAndTheFileOfAnEarlierLauncher) {
  TempDir dir;
  Config config = test_config(dir);
  launcher_socket::StopRequests requests;
  EXPECT_FALSE(launcher_socket::pending(config, requests).pending);
  write_file(launcher_socket::journal(config.stateDirectory), R"({"requestedAt":5})");
  EXPECT_TRUE(launcher_socket::pending(config, requests).pending);
  ASSERT_TRUE(launcher_socket::acknowledge(config, 0, requests));
  EXPECT_FALSE(launcher_socket::pending(config, requests).pending);

  // A request counted after the loop looked stays pending through the counters.
  requests.requested = 2;
  ASSERT_TRUE(launcher_socket::acknowledge(config, 1, requests));
  auto later = launcher_socket::pending(config, requests);
  EXPECT_TRUE(later.pending);
  EXPECT_EQ(later.count, 2u);
}

// ---------------------------------------------------------------------------------------------
// The accept-error policy shared by both control sockets.

TEST(AcceptNext, PausesWhileDescriptorsRunOutAndServesAfterwards) {
  TempDir dir;
  auto listener = platform::unix_socket::listen_at((dir / "s.sock").string());
  ASSERT_TRUE(listener);
  auto client = kv::testing::connect_unix((dir / "s.sock").string());
  ASSERT_TRUE(client);

  platform::unix_socket::Accepted starved;
  {
    NoNewDescriptors limit;
    ASSERT_TRUE(limit.active());
    starved = platform::unix_socket::accept_next(listener->get(), 10ms);
  }
  EXPECT_EQ(starved.step, platform::unix_socket::AcceptStep::Pause);
  EXPECT_EQ(starved.error_number, EMFILE);

  auto served = platform::unix_socket::accept_next(listener->get(), 10ms);
  EXPECT_EQ(served.step, platform::unix_socket::AcceptStep::Serve);
  auto idle = platform::unix_socket::accept_next(listener->get(), 10ms);
  EXPECT_EQ(idle.step, platform::unix_socket::AcceptStep::Idle);
  int not_a_socket = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto failed = platform::unix_socket::accept_next(not_a_socket, 10ms);
  ::close(not_a_socket);
  EXPECT_EQ(failed.step, platform::unix_socket::AcceptStep::Fail);
  EXPECT_EQ(failed.error_number, ENOTSOCK);
}

}  // namespace
}  // namespace kv::helper
