#include "program/cli.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/journal.hpp"
#include "base/launcher_environment.hpp"
#include "base/threads.hpp"
#include "kv/error.hpp"
#include "program/modes.hpp"
#include "worker/worker.hpp"

namespace kv::helper {

std::optional<Invocation> choose_mode(const std::vector<std::string>& argv) {
  struct Row {
    std::size_t count;
    std::string_view flag;
    Mode mode;
  };
  static constexpr Row table[] = {
      {3, "--supervise", Mode::Supervise},
      {3, "--config", Mode::Worker},
      {5, "--check-bootstrap", Mode::CheckBootstrap},
      {5, "--check-upgrade", Mode::CheckUpgrade},
      {6, "--check-deployment", Mode::CheckDeployment},
  };
  for (const auto& row : table)
    if (argv.size() == row.count && argv[1] == row.flag)
      return Invocation{row.mode, std::vector<std::string>(argv.begin() + 2, argv.end())};
  return std::nullopt;
}

bool accept_start_byte(int fd) {
  char byte = 0;
  for (;;) {
    ssize_t n = ::read(fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1 && byte == '1';
  }
}

bool pass_start_gate(const char* variable, int fd) { return std::getenv(variable) == nullptr || accept_start_byte(fd); }

void start_parent_watch(pid_t parent, std::atomic<bool>& flag, std::chrono::milliseconds interval) {
  spawn_detached([parent, &flag, interval] {
    for (;;) {
      std::this_thread::sleep_for(interval);
      if (::getppid() != parent) {
        flag.store(true);
        return;
      }
    }
  });
}

namespace {

// A mode's error with the exit status it ends the program with.
struct ModeFailure {
  kv::Error error;
  int status = 1;
};

std::expected<void, ModeFailure> with_status(kv::Result<void> outcome) {
  if (!outcome) return std::unexpected(ModeFailure{outcome.error()});
  return {};
}

std::expected<void, ModeFailure> run_mode(const Invocation& call) {
  const auto& a = call.arguments;
  switch (call.mode) {
    case Mode::Supervise: {
      // A set-up that cannot work ends with a status of its own, which the service unit does not
      // restart: the service is marked failed where the administrator looks first.
      auto ended = supervise_mode(a[0]);
      if (!ended)
        return std::unexpected(
            ModeFailure{ended.error().error, ended.error().setup ? launcher::setup_failure_status : 1});
      return {};
    }
    case Mode::Worker:
      return with_status(run(a[0]));
    case Mode::CheckBootstrap:
      return with_status(check_bootstrap_mode(a[0], a[1], a[2]));
    case Mode::CheckUpgrade:
      return with_status(check_upgrade_mode(a[0], a[1], a[2]));
    case Mode::CheckDeployment:
      return with_status(check_deployment_mode(a[0], a[1], a[2], a[3]));
  }
  return with_status(kv::fail("unknown mode"));
}

}  // namespace

int main_entry(int argc, char** argv) {
  // Writes to a closed peer must fail with an error, not end the helper; children get the default
  // back from the process runner.
  ::signal(SIGPIPE, SIG_IGN);

  if (!pass_start_gate(check_supervised_variable)) return 1;

  auto call = choose_mode(std::vector<std::string>(argv, argv + argc));
  if (!call) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(usage_text.size()), usage_text.data());
    return 2;
  }
  if (call->mode == Mode::Worker && started_by_launcher()) {
    // The parent is taken before the byte is read: a launcher that dies after writing it must
    // still be noticed, so no worker outlives its launcher.
    const pid_t parent = ::getppid();
    if (!accept_start_byte(0)) return 1;
    start_parent_watch(parent);
  }

  auto outcome = run_mode(*call);
  const int status = outcome ? 0 : outcome.error().status;
  // Under systemd standard error is the journal, where the line is marked an error.
  if (!outcome) journal::report(Priority::Error, "proxy helper failed: " + outcome.error().error.message);
  // The worker and the launcher end with threads of theirs still running (connections being
  // answered, the monitor, the sampler, the checker, output forwarders).
  if (call->mode == Mode::Worker || call->mode == Mode::Supervise) end_process(status);
  return status;
}

}  // namespace kv::helper
