#include "launcher/launcher.hpp"

#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <thread>

#include "base/journal.hpp"
#include "base/launcher_environment.hpp"
#include "base/secure_fs.hpp"
#include "base/shutdown.hpp"
#include "base/threads.hpp"
#include "deployments/deployment.hpp"
#include "engine/engine.hpp"
#include "kv/files.hpp"
#include "kv/saturating.hpp"
#include "launcher/runtime_activation.hpp"
#include "runtime_update/runtime_process.hpp"
#include "runtime_update/runtime_update.hpp"

namespace kv::helper::launcher {

using namespace runtime_update;

namespace {

using std::chrono::milliseconds;
using SteadyTime = std::chrono::steady_clock::time_point;

// Everything one run of the loop works with.
class Supervisor {
 public:
  Supervisor(const Config& config, const std::string& config_path, const RotatingLogger& logger, std::mutex& lock,
             launcher_socket::StopRequests& requests, const SupervisorSettings& settings, fs::path program)
      : config_(config),
        config_path_(config_path),
        logger_(logger),
        lock_(lock),
        requests_(requests),
        settings_(settings),
        operations_(complete(settings.operations, logger)),
        program_(std::move(program)),
        updates_(directory_of(config.stateDirectory)) {}

  Result<void> run(bool activate_first, std::unique_lock<std::mutex> held);
  // Whether the error `run` returned means the set-up cannot work (no worker ever started).
  bool ended_on_setup() const { return ended_on_setup_; }

 private:
  static ActivationOperations complete(ActivationOperations given, const RotatingLogger& logger) {
    ActivationOperations product = product_operations(logger);
    if (!given.activate) given.activate = product.activate;
    if (!given.activation_failed) given.activation_failed = product.activation_failed;
    if (!given.commit) given.commit = product.commit;
    if (!given.rollback) given.rollback = product.rollback;
    if (!given.automatic_activation_ready) given.automatic_activation_ready = product.automatic_activation_ready;
    return given;
  }

  SteadyTime now() const { return settings_.now ? settings_.now() : std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const {
    return settings_.wall_now ? settings_.wall_now() : std::chrono::system_clock::now();
  }
  void pause(milliseconds length) const {
    if (settings_.sleep) {
      settings_.sleep(length);
    } else {
      std::this_thread::sleep_for(length);
    }
  }
  bool shutdown() const { return settings_.shutdown ? settings_.shutdown() : SHUTDOWN_REQUESTED.load(); }
  void stop_worker(kv::process::Child& worker) const {
    stop(worker, [this](milliseconds length) { pause(length); });
  }

  Result<bool> prepare(bool activate_first, std::unique_lock<std::mutex> held);
  Result<bool> try_activation(std::unique_lock<std::mutex> held);
  Result<std::optional<kv::process::Outcome>> watch(kv::process::Child& worker, const ProcessTree& tree, bool& trial);
  void log_exit(const kv::process::Outcome& ended) const;
  std::chrono::milliseconds pause_after(const std::optional<kv::process::Outcome>& exited,
                                        std::chrono::steady_clock::duration ran, bool on_trial);
  Result<bool> automatic_activation(kv::process::Child& worker);
  Result<void> roll_back_trial(bool user_stop);

  const Config& config_;
  const std::string& config_path_;
  const RotatingLogger& logger_;
  std::mutex& lock_;
  launcher_socket::StopRequests& requests_;
  const SupervisorSettings& settings_;
  const ActivationOperations operations_;
  const fs::path program_;
  const fs::path updates_;
  StartBackoff backoff_;
  bool worker_started_ = false;  // a worker of this launcher got past its start
  bool ended_on_setup_ = false;
};

// Before a worker starts: a pending stop intent is applied (and nothing is activated), else a
// wanted activation is tried without waiting for the lock. True when a release is now on trial.
Result<bool> Supervisor::prepare(bool activate_first, std::unique_lock<std::mutex> held) {
  auto stop_intent = launcher_socket::pending(config_, requests_);
  if (stop_intent.pending) {
    if (auto applied = launcher_socket::acknowledge(config_, stop_intent.count, requests_); !applied)
      return std::unexpected(applied.error());
    logger_.event("lifecycle", "saved stop intent applied before helper startup");
    return false;
  }
  if (!activate_first) return false;
  return try_activation(std::move(held));
}

Result<bool> Supervisor::try_activation(std::unique_lock<std::mutex> held) {
  if (!held.owns_lock()) held = std::unique_lock(lock_, std::try_to_lock);
  // The checker is staging: this activation waits for a later request.
  if (!held.owns_lock()) return false;
  auto activated = operations_.activate(config_);
  if (activated) return *activated;
  logger_.event(Priority::Warning, "runtime-update", "activation refused: " + activated.error().message);
  if (auto handled = operations_.activation_failed(config_); !handled) return std::unexpected(handled.error());
  return false;
}

// Leaves the watch with how the worker ended when it exited on its own, or nothing when it has
// been stopped; an error ends the launcher (the worker's group has been killed then).
Result<std::optional<kv::process::Outcome>> Supervisor::watch(kv::process::Child& worker, const ProcessTree& tree,
                                                              bool& trial) {
  using Watched = std::optional<kv::process::Outcome>;
  const SteadyTime trial_start = now();
  SteadyTime next_check = trial_start;
  const fs::path healthy = updates_ / healthy_marker;
  const auto fatal = [&](Error error) -> Result<Watched> {
    (void)tree.kill(SIGKILL);
    return std::unexpected(std::move(error));
  };
  for (;;) {
    auto polled = worker.try_wait();
    if (!polled) return fatal(polled.error());
    if (*polled) {
      log_exit(**polled);
      return *polled;
    }
    if (shutdown() || launcher_socket::pending(config_, requests_).pending) {
      stop_worker(worker);
      return Watched();
    }
    if (trial) {
      if (healthy_marker_counts(healthy, worker.pid(), wall_now()) && now() - trial_start >= earliest_commit) {
        const std::lock_guard hold(lock_);
        if (auto committed = operations_.commit(config_); !committed) return fatal(committed.error());
        logger_.event("runtime-update", "runtime release committed; backup removed");
        trial = false;
      } else if (now() - trial_start >= trial_limit) {
        stop_worker(worker);
        return Watched();
      }
    } else if (now() >= next_check) {
      next_check = now() + automatic_check_interval;
      auto left = automatic_activation(worker);
      if (!left) return fatal(left.error());
      if (*left) return Watched();
    }
    pause(watch_pause);
  }
}

// A worker that ended well is a line of the log; one that failed or crashed is a warning, which
// reaches the journal too.
void Supervisor::log_exit(const kv::process::Outcome& ended) const {
  logger_.event(ended.success() ? Priority::Info : Priority::Warning, "runtime-helper",
                "helper exited: " + kv::process::exit_text(ended));
}

// The pause before the next worker. A worker that failed at start is restarted after a pause that
// grows with each such failure in a row; any other end (a crash of a worker that had started, a
// stop) keeps the one-second pace and ends the row. A trial worker's failure is its release's,
// which has been rolled back: it neither counts nor ends the row. No pause on the set-up error:
// the launcher ends.
std::chrono::milliseconds Supervisor::pause_after(const std::optional<kv::process::Outcome>& exited,
                                                  std::chrono::steady_clock::duration ran, bool on_trial) {
  const bool failed = exited && failed_at_start(*exited, ran);
  if (!failed) {
    backoff_.started();
    worker_started_ = true;
    return restart_pause;
  }
  if (on_trial) return restart_pause;
  const auto pause_length = backoff_.failed();
  if (!worker_started_ && backoff_.failures() >= start_attempts) ended_on_setup_ = true;
  return pause_length;
}

// A pending release that came with the desired deployment may be installed now: "activate" is
// written and the worker stopped. True when the worker was stopped for it.
Result<bool> Supervisor::automatic_activation(kv::process::Child& worker) {
  if (!operations_.automatic_activation_ready(config_)) return false;
  const std::unique_lock hold(lock_, std::try_to_lock);
  if (!hold.owns_lock() || !operations_.automatic_activation_ready(config_)) return false;
  if (auto written = kv::files::write_plain((updates_ / activate_marker).string(), "1"); !written)
    return std::unexpected(written.error());
  stop_worker(worker);
  return true;
}

// The trial ended without a commit. A trial the user stopped does not count against the release:
// it may be staged and tried again at once.
Result<void> Supervisor::roll_back_trial(bool user_stop) {
  const std::lock_guard hold(lock_);
  if (auto restored = operations_.rollback(config_); !restored) return restored;
  if (user_stop) {
    ::unlink((updates_ / failed_file).c_str());
    if (auto desired = deployments::desired(config_); desired && *desired)
      (void)deployments::record(config_, (*desired)->first, deployments::phase_pending);
    (void)deployments::request_check(config_);
  }
  logger_.event(Priority::Warning, "runtime-update", "runtime startup failed; complete runtime restored");
  return {};
}

Result<void> Supervisor::run(bool activate_first, std::unique_lock<std::mutex> held) {
  for (;;) {
    if (shutdown()) return {};
    auto prepared = prepare(activate_first, std::move(held));
    if (!prepared) return std::unexpected(prepared.error());
    bool trial = *prepared;
    const bool on_trial = trial;

    ::unlink((updates_ / activate_marker).c_str());
    ::unlink((updates_ / healthy_marker).c_str());

    auto worker = kv::process::spawn(worker_command(program_, config_path_));
    if (!worker) return std::unexpected(worker.error());
    // Whatever the worker writes on standard error is a warning: it writes there only as it
    // fails. Its own notices and warnings come with their journal priority and go on as they are.
    if (worker->stderr_fd() >= 0)
      forward_process_output(worker->release_stderr(), logger_.clone(), "runtime-helper",
                             std::make_shared<std::atomic<bool>>(false), {},
                             ForwardedLines{.priority = Priority::Warning, .pass_on_prefixed = true});
    const SteadyTime started = now();
    std::optional<kv::process::Outcome> exited;
    auto tree = ProcessTree::attach(*worker);
    if (!tree) {
      // A worker that ended on its own before taking its start byte (a new runtime that cannot
      // even start) has exited like any other: its trial fails and is rolled back here, rather
      // than ending the launcher on the broken pipe.
      auto ended = worker->wait();
      if (!ended || (ended->signal && *ended->signal == SIGKILL)) return std::unexpected(tree.error());
      log_exit(*ended);
      exited = *ended;
    } else {
      auto watched = watch(*worker, *tree, trial);
      if (!watched) {
        (void)worker->wait();
        return std::unexpected(watched.error());
      }
      exited = *watched;
      // Nothing of this worker's tree survives into the next pass.
      (void)tree->kill(SIGKILL);
      (void)worker->wait();
    }
    const auto ran = now() - started;

    auto stop_intent = launcher_socket::pending(config_, requests_);
    if (stop_intent.pending) {
      if (auto applied = launcher_socket::acknowledge(config_, stop_intent.count, requests_); !applied)
        return std::unexpected(applied.error());
      logger_.event("lifecycle", "user stop persisted after the complete helper tree exited");
    }
    if (trial) {
      if (auto restored = roll_back_trial(stop_intent.pending); !restored) return restored;
    }

    const auto pause_length = pause_after(exited, ran, on_trial);
    if (ended_on_setup_)
      return fail("the helper failed to start " + std::to_string(backoff_.failures()) + " times in a row");
    if (stop_intent.pending) {
      activate_first = false;
    } else {
      activate_first = present(updates_ / activate_marker);
    }
    if (!activate_first) pause(pause_length);
  }
}

}  // namespace

bool failed_at_start(const kv::process::Outcome& ended, std::chrono::steady_clock::duration ran) {
  return !ended.signal && ended.exit_code && *ended.exit_code != 0 && ran < start_failure_window;
}

std::chrono::milliseconds StartBackoff::failed() {
  ++failures_;
  return kv::doubled_up_to<std::chrono::milliseconds>(restart_pause, failures_ - 1, restart_pause_limit);
}

ActivationOperations product_operations(const RotatingLogger& logger) {
  return ActivationOperations{
      .activate = [](const Config& config) { return activate(config); },
      .activation_failed = [](const Config& config) { return activation_failed(config); },
      .commit = [logger = logger.clone()](const Config& config) { return commit(config, logger); },
      .rollback = [](const Config& config) { return rollback(config); },
      .automatic_activation_ready =
          [logger = logger.clone()](const Config& config) { return automatic_activation_ready(config, logger); },
  };
}

kv::process::Spec worker_command(const fs::path& program, const std::string& config_path) {
  kv::process::Spec spec;
  spec.program = program.string();
  spec.args = {"--config", config_path};
  spec.environment = {{runtime_supervised_variable, "1"}, {coordinator_version_variable, "1"}};
  spec.in = kv::process::Stream::Pipe;
  spec.out = kv::process::Stream::Null;
  spec.err = kv::process::Stream::Pipe;
  spec.own_process_group = true;
  // Should the launcher end in any way before its worker, the worker is asked to stop in order, so
  // no root worker outlives its launcher (the worker's own parent watch is the second net).
  spec.die_with_parent = true;
  spec.parent_death_signal = SIGTERM;
  return spec;
}

bool healthy_marker_counts(const fs::path& marker, pid_t worker, std::chrono::system_clock::time_point now) {
  auto text = kv::files::read_regular_file(marker.string(), 64);
  if (!text || *text != std::to_string(worker)) return false;
  struct stat info {};
  if (::stat(marker.c_str(), &info) != 0) return false;
  const auto written =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  return written <= now && now - written < healthy_freshness;
}

LauncherResult supervise_loop(const Config& config, const std::string& config_path, const RotatingLogger& logger,
                              std::mutex& update_lock, launcher_socket::StopRequests& requests, bool activate_first,
                              const SupervisorSettings& settings, std::unique_lock<std::mutex> held) {
  auto program = worker_or(settings.worker);
  if (!program) return std::unexpected(LauncherError{program.error()});
  Supervisor supervisor(config, config_path, logger, update_lock, requests, settings, std::move(*program));
  auto ended = supervisor.run(activate_first, std::move(held));
  if (!ended) return std::unexpected(LauncherError{ended.error(), supervisor.ended_on_setup()});
  return {};
}

namespace {

// The start sequence and the loop; `logger` is set once the launcher has one.
LauncherResult start_and_supervise(const std::string& config_path, std::optional<RotatingLogger>& logger) {
  std::string why;
  auto loaded = Config::load(config_path, &why);
  if (!loaded) {
    if (!why.empty()) journal::report(Priority::Error, why);
    return std::unexpected(LauncherError{loaded.error(), true});
  }
  const Config& config = *loaded;
  const fs::path state(config.stateDirectory);
  if (auto made = private_dir(state); !made) return std::unexpected(LauncherError{made.error()});
  if (auto made = private_dir(directory_of(state)); !made) return std::unexpected(LauncherError{made.error()});

  std::error_code created;
  fs::create_directories(config.runtimeDirectory, created);
  if (created)
    return std::unexpected(LauncherError{kv::files::os_failure(config.runtimeDirectory, created.value()).error()});
  auto runtime = secure_runtime_directory(config);
  if (!runtime) return std::unexpected(LauncherError{runtime.error()});
  if (auto secured = secure_private_directory(config.stateDirectory); !secured)
    return std::unexpected(LauncherError{secured.error()});

  logger = RotatingLogger::from_config(config).with_journal(Journal::for_process(false));
  if (auto restored = product_operations(*logger).rollback(config); !restored)
    return std::unexpected(LauncherError{restored.error()});
  auto control = launcher_socket::start(config, runtime->get(), *logger);
  if (!control) return std::unexpected(LauncherError{control.error()});

  // Held until the first pass has tried its activation, so the checker's first attempt cannot
  // make the launcher skip a release that was staged before it started.
  auto update_lock = std::make_shared<std::mutex>();
  std::unique_lock first_pass(*update_lock);
  auto checker = try_spawn_detached(
      [config, logger = logger->clone(), update_lock] { run_checker(config, logger, *update_lock); });
  if (!checker) return std::unexpected(LauncherError{Error("failed to spawn thread")});
  install_signal_handlers();

  auto enabled = desired_enabled_from_disk(config.stateDirectory);
  if (!enabled) return std::unexpected(LauncherError{enabled.error()});
  auto ended = supervise_loop(config, config_path, *logger, *update_lock, launcher_socket::process_requests(), *enabled,
                              {}, std::move(first_pass));
  // The process ends as soon as this returns: on a shutdown the control socket's file goes first
  // (its accept loop sees the shutdown within one idle wait).
  if (ended) control->wait_for(std::chrono::seconds(2));
  return ended;
}

}  // namespace

std::string stop_reason(const LauncherResult& ended, int signal_number) {
  if (!ended) return "proxy helper stopped on error: " + ended.error().error.message;
  if (signal_number <= 0) return "proxy helper stopped on request";
  const char* name = ::sigabbrev_np(signal_number);
  return "proxy helper stopped on " + (name ? "SIG" + std::string(name) : "signal " + std::to_string(signal_number));
}

LauncherResult supervise(const std::string& config_path) {
  std::optional<RotatingLogger> logger;
  auto ended = start_and_supervise(config_path, logger);
  // An orderly stop is a notice for the journal too; an error reaches it as the program's
  // failure line, so the log file alone gets it here.
  if (logger)
    logger->event(ended ? Priority::Notice : Priority::Info, "helper", stop_reason(ended, SHUTDOWN_SIGNAL.load()));
  return ended;
}

}  // namespace kv::helper::launcher
