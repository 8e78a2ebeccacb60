// Stopping the proxy when the helper's worker is stuck or busy: the graceful "stop" through the
// helper socket first, then the same request to the helper's launcher on "runtime-control.sock"
// beside it. Blocking functions without state; any thread may call them.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "proxy/proxy.hpp"

namespace kv::client::proxy {

namespace runtime_control {

inline constexpr std::size_t reply_limit = 4'096;
inline constexpr std::chrono::seconds read_timeout{20};
inline constexpr std::chrono::seconds write_timeout{2};

// Nobody listens on the launcher socket (or there is none).
struct LauncherUnavailable {};
// Stopped (an inactive status with nothing known), launcher unavailable, or failed.
using Outcome = std::variant<ProxyStatus, LauncherUnavailable, AppError>;

// The helper socket's path with its file name replaced by "runtime-control.sock".
std::filesystem::path socket_path(const Endpoint& endpoint);

// Sends {"action":"stop","reason":"user-stop"} to the launcher; with `wait` reads its answer,
// without it counts the delivered request as stopped.
Outcome stop(bool wait, const Endpoint& endpoint = {});

// The graceful stop's result when it left the proxy inactive; otherwise logs the cause and asks
// the launcher (waiting for its answer when `wait`).
AppResult<ProxyStatus> stop_with_fallback(AppResult<ProxyStatus> graceful, bool wait, const Endpoint& endpoint = {});

}  // namespace runtime_control

// The stop of the user and of the supervisor: waits for the launcher when it is asked.
AppResult<ProxyStatus> stop_sync(const Endpoint& endpoint = {});
// The stop at the application's exit: delivers the launcher request without waiting for it.
AppResult<ProxyStatus> stop_for_exit_sync(const Endpoint& endpoint = {});

}  // namespace kv::client::proxy
