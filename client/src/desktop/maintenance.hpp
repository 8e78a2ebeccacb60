// The maintenance menu: the SSH commands (remote SSH maintenance exists only on another platform,
// so they check their input and refuse), opening the log folder, and the diagnostics export.
// SSH configuration is serialised by one process-wide flag; everything else keeps no state.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_paths.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "kv/json.hpp"
#include "platform/opener.hpp"

namespace kv::client::maintenance {

inline constexpr std::string_view ssh_unsupported = "SSH 维护目前仅支持 Windows";
inline constexpr std::size_t ssh_attempt_limit = 16 * 1024;

// What the export needs of the proxy's status; the proxy client provides it (proxy::status).
struct ProxyFacts {
  bool active = false;
  bool recovering = false;
  std::optional<kv::json::Json> runtime_update;
};
using ProxyStatusQuery = std::function<runtime::Task<AppResult<ProxyFacts>>()>;

// The SSH status record (never produced here: the status request always refuses).
AppResult<kv::json::Json> ssh_status();
AppResult<kv::json::Json> configure_ssh(std::string_view action, std::string_view public_key);
// Key type and data part joined by one space.
AppResult<std::string> normalized_public_key(std::string_view public_key);

// Pretty JSON (two spaces, no final line feed) to "<name>" in the log folder (mode 0700),
// through "<name minus extension>.json.tmp".
AppResult<void> write_maintenance_json(const app_paths::AppPaths& paths, const std::string& name,
                                       const kv::json::Json& value);

AppResult<void> open_path(const std::filesystem::path& path, const platform::Opener& opener = {});
AppResult<void> open_logs(const app_paths::AppPaths& paths, const platform::Opener& opener = {});

// Writes "maintenance-diagnostics.json" in the log folder, opens its folder and returns the file's path.
runtime::Task<AppResult<std::string>> export_diagnostics(const app_paths::AppPaths& paths, asio::thread_pool& blocking,
                                                         ProxyStatusQuery proxy_status, platform::Opener opener = {});

}  // namespace kv::client::maintenance
