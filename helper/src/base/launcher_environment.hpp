// The environment variables by which the launcher tells a process it starts that it is supervised:
// such a process waits for a start byte on standard input, and a supervised worker hands runtime
// releases and deployments over to the launcher. Constants only.
#pragma once

#include <cstdlib>

namespace kv::helper {

// A check command run by the runtime-update checker.
inline constexpr const char* check_supervised_variable = "ACCESS_RUNTIME_CHECK_SUPERVISED";
// The worker.
inline constexpr const char* runtime_supervised_variable = "ACCESS_RUNTIME_SUPERVISED";
// Set to "1" for the worker: the launcher coordinates deployments that change the runtime.
inline constexpr const char* coordinator_version_variable = "ACCESS_UPDATE_COORDINATOR_VERSION";

// Whether this process was started by the launcher as its worker (presence alone counts).
inline bool started_by_launcher() { return std::getenv(runtime_supervised_variable) != nullptr; }

}  // namespace kv::helper
