// One running program per user when there is no session bus to arbitrate it: an advisory lock on
// a file in the private application directory, held for the life of the process.
// Not thread-safe; used once at start-up.
#pragma once

#include <filesystem>
#include <optional>

#include "kv/unique_fd.hpp"

namespace kv::client::platform {

// True when a session bus answers (the application then relies on its own registration).
bool session_bus_available();

// The held lock, or none when another process holds it (or the file cannot be opened).
std::optional<kv::UniqueFd> hold_instance_lock(const std::filesystem::path& lock_file);

}  // namespace kv::client::platform
