#include "launcher/launcher.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

#include "deployments/deployment.hpp"
#include "engine/engine.hpp"
#include "kv/files.hpp"
#include "launcher/launcher_environment.hpp"
#include "launcher/runtime_activation.hpp"
#include "launcher/runtime_process.hpp"
#include "launcher/runtime_update.hpp"
#include "base/secure_fs.hpp"
#include "base/shutdown.hpp"
#include "base/threads.hpp"

namespace kv::helper::runtime_update {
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
  Result<void> watch(kv::process::Child& worker, const ProcessTree& tree, bool& trial);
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
  logger_.event("runtime-update", "activation refused: " + activated.error().message);
  if (auto handled = operations_.activation_failed(config_); !handled) return std::unexpected(handled.error());
  return false;
}

// Leaves the watch with success when the worker has exited or has been stopped; an error ends
// the launcher (the worker's group has been killed then).
Result<void> Supervisor::watch(kv::process::Child& worker, const ProcessTree& tree, bool& trial) {
  const SteadyTime trial_start = now();
  SteadyTime next_check = trial_start;
  const fs::path healthy = updates_ / healthy_marker;
  const auto fatal = [&](Error error) -> Result<void> {
    (void)tree.kill(SIGKILL);
    return std::unexpected(std::move(error));
  };
  for (;;) {
    auto polled = worker.try_wait();
    if (!polled) return fatal(polled.error());
    if (*polled) {
      logger_.event("runtime-helper", "helper exited: " + kv::process::exit_text(**polled));
      return {};
    }
    if (shutdown() || launcher_socket::pending(config_, requests_).pending) {
      stop_worker(worker);
      return {};
    }
    if (trial) {
      if (healthy_marker_counts(healthy, worker.pid(), wall_now()) && now() - trial_start >= earliest_commit) {
        const std::lock_guard hold(lock_);
        if (auto committed = operations_.commit(config_); !committed) return fatal(committed.error());
        logger_.event("runtime-update", "runtime release committed; backup removed");
        trial = false;
      } else if (now() - trial_start >= trial_limit) {
        stop_worker(worker);
        return {};
      }
    } else if (now() >= next_check) {
      next_check = now() + automatic_check_interval;
      auto left = automatic_activation(worker);
      if (!left) return fatal(left.error());
      if (*left) return {};
    }
    pause(watch_pause);
  }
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
  logger_.event("runtime-update", "runtime startup failed; complete runtime restored");
  return {};
}

Result<void> Supervisor::run(bool activate_first, std::unique_lock<std::mutex> held) {
  for (;;) {
    if (shutdown()) return {};
    auto prepared = prepare(activate_first, std::move(held));
    if (!prepared) return std::unexpected(prepared.error());
    bool trial = *prepared;

    ::unlink((updates_ / activate_marker).c_str());
    ::unlink((updates_ / healthy_marker).c_str());

    auto worker = kv::process::spawn(worker_command(program_, config_path_));
    if (!worker) return std::unexpected(worker.error());
    if (worker->stderr_fd() >= 0)
      forward_process_output(worker->release_stderr(), logger_.clone(), "runtime-helper",
                             std::make_shared<std::atomic<bool>>(false));
    auto tree = ProcessTree::attach(*worker);
    if (!tree) {
      // A worker that ended on its own before taking its start byte (a new runtime that cannot
      // even start) has exited like any other: its trial fails and is rolled back here, rather
      // than ending the launcher on the broken pipe.
      auto ended = worker->wait();
      if (!ended || (ended->signal && *ended->signal == SIGKILL)) return std::unexpected(tree.error());
      logger_.event("runtime-helper", "helper exited: " + kv::process::exit_text(*ended));
    } else {
      if (auto watched = watch(*worker, *tree, trial); !watched) {
        (void)worker->wait();
        return watched;
      }
      // Nothing of this worker's tree survives into the next pass.
      (void)tree->kill(SIGKILL);
      (void)worker->wait();
    }

    auto stop_intent = launcher_socket::pending(config_, requests_);
    if (stop_intent.pending) {
      if (auto applied = launcher_socket::acknowledge(config_, stop_intent.count, requests_); !applied)
        return std::unexpected(applied.error());
      logger_.event("lifecycle", "user stop persisted after the complete helper tree exited");
    }
    if (trial) {
      if (auto restored = roll_back_trial(stop_intent.pending); !restored) return restored;
    }

    if (stop_intent.pending) {
      activate_first = false;
    } else {
      activate_first = present(updates_ / activate_marker);
    }
    if (!activate_first) pause(restart_pause);
  }
}

}  // namespace

ActivationOperations product_operations(const RotatingLogger& logger) {
  return ActivationOperations{
      .activate = [](const Config& config) { return activate(config); },
      .activation_failed = [](const Config& config) { return activation_failed(config); },
      .commit = [logger = logger.clone()](const Config& config) { return commit(config, logger); },
      .rollback = [](const Config& config) { return rollback(config); },
      .automatic_activation_ready = [logger = logger.clone()](const Config& config) {
        return automatic_activation_ready(config, logger);
      },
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
  const auto written = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  return written <= now && now - written < healthy_freshness;
}

Result<void> supervise_loop(const Config& config, const std::string& config_path, const RotatingLogger& logger,
                            std::mutex& update_lock, launcher_socket::StopRequests& requests, bool activate_first,
                            const SupervisorSettings& settings, std::unique_lock<std::mutex> held) {
  auto program = worker_or(settings.worker);
  if (!program) return std::unexpected(program.error());
  Supervisor supervisor(config, config_path, logger, update_lock, requests, settings, std::move(*program));
  return supervisor.run(activate_first, std::move(held));
}

Result<void> supervise(const std::string& config_path) {
  auto loaded = Config::load(config_path);
  if (!loaded) return std::unexpected(loaded.error());
  const Config& config = *loaded;
  const fs::path state(config.stateDirectory);
  if (auto made = private_dir(state); !made) return made;
  if (auto made = private_dir(directory_of(state)); !made) return made;

  std::error_code created;
  fs::create_directories(config.runtimeDirectory, created);
  if (created) return kv::files::os_failure(created.value());
  auto runtime = secure_runtime_directory(config);
  if (!runtime) return std::unexpected(runtime.error());
  if (auto secured = secure_private_directory(config.stateDirectory); !secured) return secured;

  const RotatingLogger logger = RotatingLogger::from_config(config);
  if (auto restored = product_operations(logger).rollback(config); !restored) return restored;
  auto control = launcher_socket::start(config, runtime->get(), logger);
  if (!control) return std::unexpected(control.error());

  // Held until the first pass has tried its activation, so the checker's first attempt cannot
  // make the launcher skip a release that was staged before it started.
  auto update_lock = std::make_shared<std::mutex>();
  std::unique_lock first_pass(*update_lock);
  auto checker = try_spawn_detached([config, logger = logger.clone(), update_lock] {
    run_checker(config, logger, *update_lock);
  });
  if (!checker) return fail("failed to spawn thread");
  install_signal_handlers();

  auto enabled = desired_enabled_from_disk(config.stateDirectory);
  if (!enabled) return std::unexpected(enabled.error());
  auto ended = supervise_loop(config, config_path, logger, *update_lock, launcher_socket::process_requests(), *enabled, {},
                              std::move(first_pass));
  // The process ends as soon as this returns: on a shutdown the control socket's file goes first
  // (its accept loop sees the shutdown within one idle wait).
  if (ended) control->wait_for(std::chrono::seconds(2));
  return ended;
}

}  // namespace kv::helper::runtime_update
