/*
 * Turns SIGTERM and SIGINT into two lock-free atomics for other code to poll; the handler only
 * stores to them, which keeps it async-signal-safe.
 */
#include "base/shutdown.hpp"

#include <signal.h>

namespace kv::helper {

std::atomic<bool> SHUTDOWN_REQUESTED{false};
std::atomic<int> SHUTDOWN_SIGNAL{0};
static_assert(std::atomic<bool>::is_always_lock_free, "the shutdown flag is set from a signal handler");
static_assert(std::atomic<int>::is_always_lock_free, "the shutdown signal is noted in a signal handler");

extern "C" void request_shutdown(int signal_number) {
  // Stored before the flag, so a thread that sees the flag set also finds a signal number.
  SHUTDOWN_SIGNAL.store(signal_number);
  SHUTDOWN_REQUESTED.store(true);
}

void install_signal_handlers() {
  struct sigaction action {};
  action.sa_handler = request_shutdown;
  sigemptyset(&action.sa_mask);
  // Lets many interrupted system calls resume instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

}  // namespace kv::helper
