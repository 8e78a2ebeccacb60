// The process-wide shutdown flag and the signal handlers that set it. SHUTDOWN_REQUESTED may be
// set from a signal handler or any thread and is never cleared; loops poll it.
#pragma once

#include <atomic>

namespace kv::helper {

extern std::atomic<bool> SHUTDOWN_REQUESTED;
// The signal that set it last (0: none), for the log line of the stop.
extern std::atomic<int> SHUTDOWN_SIGNAL;

// Signal handler of SIGTERM and SIGINT: only sets SHUTDOWN_REQUESTED (and notes the signal).
extern "C" void request_shutdown(int signal_number);
void install_signal_handlers();

}  // namespace kv::helper
