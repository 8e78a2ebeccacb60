// File-system helpers for the helper's privileged state: securing the runtime and state
// directories, clearing stale runtime files, reading the desired-enabled marker and giving a
// socket file to the allowed user. None of them locks or logs; failures are returned as the
// system's text or the messages below. (A socket peer's user id: platform/unix_socket.hpp.)
#pragma once

#include <cstdint>
#include <string>

#include "kv/error.hpp"
#include "kv/unique_fd.hpp"

namespace kv::helper {

struct Config;

inline constexpr std::string_view desired_enabled_marker = "proxy-enabled";

// `runtimeDirectory` must be a real directory (not a link); it becomes root:wheel 0755. Returns the
// directory opened without following links: every later step in it goes through this descriptor,
// so a directory swapped for a link after it was secured never sends root's work elsewhere.
kv::Result<kv::UniqueFd> secure_runtime_directory(const Config& config);
// `directory` must be a real directory; it becomes root-owned (group kept when already root's) 0700.
kv::Result<void> secure_private_directory(const std::string& directory);
// Deletes the regular files "sing-box.json" and "sing-box.json.pending-*" left by an earlier worker
// in the secured directory.
kv::Result<void> remove_stale_runtime_files(int directory_fd);
// Whether the marker "proxy-enabled" in `state_directory` says "enabled"; a missing marker is false.
kv::Result<bool> desired_enabled_from_disk(const std::string& state_directory);
// Gives the socket file `name` of the secured directory to `allowed_uid` and group 0 (4294967295
// keeps the owner).
kv::Result<void> set_socket_access(int directory_fd, const std::string& name, std::uint32_t allowed_uid);

}  // namespace kv::helper
