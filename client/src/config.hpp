// Where the desktop application keeps its state in the user's home: the application directory,
// the device directory and the files of the first. Immutable after discovery; safe to share.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "error.hpp"

namespace kv::client::config {

inline constexpr std::string_view app_dir_name = "Library/Application Support/Kestrelvane/AccessApp";
inline constexpr std::string_view device_dir_name = "Library/Application Support/Kestrelvane/VezIzuror";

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

  // Builds the paths from HOME and creates the application directory with mode 0700.
  static AppResult<AppPaths> discover();
  // The same for a given HOME value (nullopt: not set).
  static AppResult<AppPaths> discover(std::optional<std::string_view> home_value);

  // True when "device-identity-chain.crt", "device-key.pem" and "device.conf" are all regular files
  // (links followed) in the device directory. Never fails.
  bool is_enrolled() const;
};

}  // namespace kv::client::config
