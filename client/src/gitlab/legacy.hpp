// Retiring the earlier Git access client once per user account: its two LaunchAgents are booted
// out and moved aside, its plain-"http" git proxy keys are backed up and removed (only when they
// hold values this platform set), and a marker keeps the work from running again.
// Blocking; runs id, launchctl and git found through PATH. No lock of its own.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/app_paths.hpp"
#include "base/error.hpp"

namespace kv::client::legacy {

inline constexpr std::string_view legacy_marker_content = R"({"version":1,"managedBy":"Kestrelvane Vevavu"})";
inline constexpr std::string_view legacy_backup_name = "legacy-git-config-backup.json";
inline constexpr std::array<std::string_view, 2> legacy_agents = {"cn.kestrelvane.external-git.network.plist",
                                                                  "cn.kestrelvane.external-git.certificate.plist"};
inline constexpr std::string_view disabled_suffix = ".disabled-by-access-app";

// The five "http.http://{host}.*" keys of the earlier client, "proxy" first.
std::array<std::string, 5> legacy_keys();
// The proxy values this platform set: the local forwarder and the earlier external proxy server.
std::array<std::string, 2> platform_proxy_values();

// True when something of the earlier client was found; false when the marker existed or nothing
// was found.
AppResult<bool> decommission_legacy_background(const app_paths::AppPaths& paths);

}  // namespace kv::client::legacy
