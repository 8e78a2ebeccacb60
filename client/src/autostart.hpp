// Launch at login: installs or removes the per-user LaunchAgent property list that starts the
// desktop application at the user's next login. Only the file is managed. Not synchronised:
// callers serialise calls for one home.
#pragma once

#include <filesystem>
#include <string_view>

#include "error.hpp"

namespace kv::client::autostart {

inline constexpr std::string_view label = "cn.kestrelvane.access";

// The property list, byte for byte.
std::string_view property_list();

// The agent's file under a home: "Library/LaunchAgents/cn.kestrelvane.access.plist".
std::filesystem::path agent_path(const std::filesystem::path& home);

// Enabled: writes the property list in place (mode 0600), creating the directory when missing.
// Disabled: deletes it; a missing file is success.
AppResult<void> configure(bool enabled);
AppResult<void> configure(const std::filesystem::path& home, bool enabled);

}  // namespace kv::client::autostart
