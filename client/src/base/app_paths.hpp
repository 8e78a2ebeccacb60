// Where the desktop application keeps its state in the user's home: the application directory,
// the device directory and the files of the first, and the log folder. The folders are those of
// kv/user_dirs.hpp (below the XDG base directories). Immutable after discovery; safe to share.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "kv/user_dirs.hpp"

namespace kv::client::app_paths {

// The user's home from HOME. A missing, empty or relative value is refused ("无法确定当前用户目录"):
// a relative home would put private keys wherever the program happened to be started.
AppResult<std::filesystem::path> home_directory();
AppResult<std::filesystem::path> home_directory(std::optional<std::string_view> home_value);

struct AppPaths {
  std::filesystem::path app_dir;
  std::filesystem::path device_dir;
  std::filesystem::path git_config_recovery;
  std::filesystem::path join_request;
  std::filesystem::path join_request_draft_id;
  std::filesystem::path legacy_client_migrated;
  std::filesystem::path launch_at_login;
  std::filesystem::path proxy_auto_connect;
  // The log and the maintenance files ("logs" of the application directory elsewhere); not
  // created here.
  std::filesystem::path log_dir;

  // Builds the paths from HOME and the XDG variables and creates the application directory with
  // mode 0700.
  static AppResult<AppPaths> discover();
  // The same for a given HOME value (nullopt: not set) and given variables.
  static AppResult<AppPaths> discover(
      std::optional<std::string_view> home_value,
      const kv::user_dirs::XdgVariables& variables = kv::user_dirs::XdgVariables::from_environment());

  // True when "device-identity-chain.crt", "device-key.pem" and "device.conf" are all regular files
  // (links followed) in the device directory. Never fails.
  bool is_enrolled() const;
};

}  // namespace kv::client::app_paths
