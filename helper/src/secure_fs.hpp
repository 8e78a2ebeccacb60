// File-system and socket helpers for the helper's privileged state: securing the runtime and
// state directories, clearing stale runtime files, reading the desired-enabled marker, giving a
// socket file to the allowed user and reading a socket peer's user id. None of them locks or logs;
// failures are returned as the system's text or the messages below.
#pragma once

#include <cstdint>
#include <string>

#include "kv/error.hpp"

namespace kv::helper {

struct Config;

inline constexpr std::string_view desired_enabled_marker = "proxy-enabled";

// `runtimeDirectory` must be a real directory (not a link); it becomes root:wheel 0755.
kv::Result<void> secure_runtime_directory(const Config& config);
// `directory` must be a real directory; it becomes root-owned (group kept when already root's) 0700.
kv::Result<void> secure_private_directory(const std::string& directory);
// Deletes the regular files "sing-box.json" and "sing-box.json.pending-*" left by an earlier worker.
kv::Result<void> remove_stale_runtime_files(const std::string& directory);
// Whether the marker "proxy-enabled" in `state_directory` says "enabled"; a missing marker is false.
kv::Result<bool> desired_enabled_from_disk(const std::string& state_directory);
// Gives `socketPath` to `allowedUid` and group 0 (4294967295 keeps the owner).
kv::Result<void> set_socket_access(const Config& config);
// The user id the peer of a connected Unix stream socket had when it connected.
kv::Result<std::uint32_t> peer_uid(int socket_fd);

}  // namespace kv::helper
