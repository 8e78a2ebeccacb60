// Where this user's files of the desktop program and the key tool live: below the XDG base
// directories, with the same folder and file names on every machine. The one definition both
// programs use, so the key tool finds the device directory the desktop program made.
// Pure functions of a home directory and the environment's values; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kv::user_dirs {

// The base-directory variables as the environment holds them (nullopt: not set).
struct XdgVariables {
  std::optional<std::string> data_home;    // XDG_DATA_HOME
  std::optional<std::string> state_home;   // XDG_STATE_HOME
  std::optional<std::string> config_home;  // XDG_CONFIG_HOME

  static XdgVariables from_environment();
};

struct Places {
  std::filesystem::path app_dir;          // data base / "Kestrelvane/AccessApp"
  std::filesystem::path log_dir;          // state base / "Kestrelvane/AccessApp/logs"
  std::filesystem::path device_dir;       // data base / "Kestrelvane/VezIzuror"
  std::filesystem::path key_store_dir;    // data base / "Kestrelvane/key-store"
  std::filesystem::path autostart_entry;  // config base / "autostart/kestrelvane-access.desktop"
};

// A base is its variable when that holds an absolute path; an unset, empty or relative value is
// ignored, as the base-directory rules say, and the default below `home` is used instead:
// ".local/share" (data), ".local/state" (state), ".config" (config).
Places places(const std::filesystem::path& home, const XdgVariables& variables);
// The same with the variables of this process's environment.
Places places(const std::filesystem::path& home);

}  // namespace kv::user_dirs
