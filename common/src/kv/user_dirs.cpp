/*
 * Computes the programs' per-user paths from a home directory and three optional base directories.
 * The environment is read in one step, apart from the path building, so explicit values can be
 * passed instead. Nothing is created or checked on disk.
 */
#include "kv/user_dirs.hpp"

#include <cstdlib>

namespace kv::user_dirs {
namespace {

// Copies the value, because a later change to the environment may invalidate the pointer from
// getenv.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::filesystem::path base(const std::optional<std::string>& value, const std::filesystem::path& fallback) {
  // A relative value would make the working directory decide where keys and logs go.
  if (value && !value->empty() && value->front() == '/') return *value;
  return fallback;
}

}  // namespace

XdgVariables XdgVariables::from_environment() {
  return {variable("XDG_DATA_HOME"), variable("XDG_STATE_HOME"), variable("XDG_CONFIG_HOME")};
}

// Each base falls back on its own: with home "/home/u" and only data_home set to "/d", the data
// paths start at "/d" while logs stay under "/home/u/.local/state".
Places places(const std::filesystem::path& home, const XdgVariables& variables) {
  const auto data = base(variables.data_home, home / ".local/share");
  const auto state = base(variables.state_home, home / ".local/state");
  const auto config = base(variables.config_home, home / ".config");
  return Places{
      .app_dir = data / "Kestrelvane/AccessApp",
      .log_dir = state / "Kestrelvane/AccessApp/logs",
      .device_dir = data / "Kestrelvane/VezIzuror",
      .key_store_dir = data / "Kestrelvane/key-store",
      .autostart_entry = config / "autostart/kestrelvane-access.desktop",
  };
}

Places places(const std::filesystem::path& home) { return places(home, XdgVariables::from_environment()); }

}  // namespace kv::user_dirs
