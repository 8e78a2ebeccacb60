// The launcher (`--supervise`): keeps exactly one worker (this program run with `--config`) alive,
// installs a staged runtime release between two workers, commits it once its first worker proves
// healthy and rolls it back when it does not, and applies stop requests of its control socket.
// The loop runs on the main thread; it shares the runtime-update lock with the checker thread and
// the stop-request counters with the control socket's accept thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/config.hpp"
#include "base/logger.hpp"
#include "kv/error.hpp"
#include "kv/process.hpp"
#include "launcher/launcher_socket.hpp"
#include "launcher/runtime_staging.hpp"

namespace kv::helper::launcher {

namespace fs = std::filesystem;

// Timing of the loop.
inline constexpr std::chrono::milliseconds watch_pause{100};
inline constexpr std::chrono::seconds automatic_check_interval{3};
inline constexpr std::chrono::seconds earliest_commit{5};
inline constexpr std::chrono::seconds healthy_freshness{4};
inline constexpr std::chrono::seconds trial_limit{45};
inline constexpr std::chrono::seconds restart_pause{1};
// A worker that fails at start (see `failed_at_start`) is restarted after a pause that doubles
// with each such failure in a row, up to this.
inline constexpr std::chrono::seconds restart_pause_limit{60};
// A worker that ends on its own with a nonzero exit code this soon after its start byte has
// failed at start (its start sequence takes well under a second).
inline constexpr std::chrono::seconds start_failure_window{10};
// When this many workers in a row fail at start before any worker of the launcher has started,
// the set-up cannot work: the launcher ends with `setup_failure_status`.
inline constexpr unsigned start_attempts = 3;
// The exit status of a launcher whose set-up cannot work (its configuration, or a worker that
// never starts): EX_CONFIG of sysexits.h, which the service unit does not restart.
inline constexpr int setup_failure_status = 78;

// Why the launcher ended with an error; `setup` when restarting it cannot help (the configuration
// cannot be used, or no worker ever started).
struct LauncherError {
  Error error;
  bool setup = false;
};
using LauncherResult = std::expected<void, LauncherError>;

// Whether a worker that ended on its own (`ended`) after running `ran` failed at start.
bool failed_at_start(const kv::process::Outcome& ended, std::chrono::steady_clock::duration ran);

// The pause before the next worker while workers fail at start: 1 s after the first failure,
// doubled after each further one in a row, at most 60 s. A worker that starts ends the row.
class StartBackoff {
 public:
  // Counts one more failure in the row; the pause before the next worker.
  std::chrono::milliseconds failed();
  void started() { failures_ = 0; }
  unsigned failures() const { return failures_; }

 private:
  unsigned failures_ = 0;
};

// The transaction operations the loop drives (runtime activation, commit and rollback). Tests
// replace them; an empty member means the product's operation.
struct ActivationOperations {
  std::function<Result<bool>(const Config&)> activate;
  std::function<Result<void>(const Config&)> activation_failed;
  std::function<Result<void>(const Config&)> commit;
  std::function<Result<void>(const Config&)> rollback;
  std::function<bool(const Config&)> automatic_activation_ready;
};
// The product's operations, logging through the launcher's `logger`.
ActivationOperations product_operations(const RotatingLogger& logger);

// What the loop works with besides the configuration. The defaults are the product's; tests
// replace the clocks, the pause, the worker program and the operations.
struct SupervisorSettings {
  std::optional<fs::path> worker;  // default: `worker()`, beside this program
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<std::chrono::system_clock::time_point()> wall_now;  // compared with "healthy"
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<bool()> shutdown;  // default: SHUTDOWN_REQUESTED
  ActivationOperations operations;
};

// The worker's command: "--config" and the configuration path as the launcher got it, the two
// supervision variables, the start byte on a pipe, standard error on a pipe, a process group of
// its own, and SIGTERM should the launcher end first.
kv::process::Spec worker_command(const fs::path& program, const std::string& config_path);

// Whether "healthy" names `worker` exactly and was written less than 4 s before `now` (a time in
// the future does not count).
bool healthy_marker_counts(const fs::path& marker, pid_t worker, std::chrono::system_clock::time_point now);

// The loop after the start sequence, until shutdown (success) or an error that ends the launcher.
// `activate_first` is the desired-enabled state read at start; `held`, when it holds
// `update_lock`, is released once the first pass has tried its activation.
LauncherResult supervise_loop(const Config& config, const std::string& config_path, const RotatingLogger& logger,
                              std::mutex& update_lock, launcher_socket::StopRequests& requests, bool activate_first,
                              const SupervisorSettings& settings = {}, std::unique_lock<std::mutex> held = {});

// The whole launcher: the start sequence (configuration, directories, logger, rollback of an
// unfinished activation, control socket, checker thread, signal handlers), then the loop. Its
// stop is logged with why; a configuration that cannot be used is a set-up error, with the key
// at fault written on standard error.
LauncherResult supervise(const std::string& config_path);

// The launcher's last log line: "proxy helper stopped on SIGTERM" after a shutdown by that signal
// (`signal_number`, 0 when none), "proxy helper stopped on error: " and the error otherwise.
std::string stop_reason(const LauncherResult& ended, int signal_number);

}  // namespace kv::helper::launcher
