// The environment variables by which the launcher tells a process it starts that it is supervised:
// such a process waits for a start byte on standard input, and a supervised worker hands runtime
// releases and deployments over to the launcher. Constants only.
#pragma once

namespace kv::helper {

// A check command run by the runtime-update checker.
inline constexpr const char* check_supervised_variable = "ACCESS_RUNTIME_CHECK_SUPERVISED";
// The worker.
inline constexpr const char* runtime_supervised_variable = "ACCESS_RUNTIME_SUPERVISED";
// Set to "1" for the worker: the launcher coordinates deployments that change the runtime.
inline constexpr const char* coordinator_version_variable = "ACCESS_UPDATE_COORDINATOR_VERSION";

}  // namespace kv::helper
