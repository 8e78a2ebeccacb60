// Launch at login: installs or removes the user's autostart entry (a desktop entry in the XDG
// autostart folder, which desktop sessions read at login) that starts the desktop application at
// the user's next login. Only the file is managed. Not synchronised: callers serialise calls for
// one home.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace kv::client::autostart {

// The installed program, not the running file: the entry must outlive where this run came from.
inline constexpr std::string_view installed_program = "/usr/bin/kestrelvane-access";

// The entry, byte for byte.
std::string_view desktop_entry();

// The entry's file for a home and this process's XDG variables:
// "$XDG_CONFIG_HOME/autostart/kestrelvane-access.desktop", by default under "~/.config".
std::filesystem::path entry_path(const std::filesystem::path& home);

// Enabled: writes the entry in place (mode 0600), creating its folder when missing.
// Disabled: deletes it; a missing file is success.
AppResult<void> configure(bool enabled);
AppResult<void> configure_entry(const std::filesystem::path& entry, bool enabled);

}  // namespace kv::client::autostart
