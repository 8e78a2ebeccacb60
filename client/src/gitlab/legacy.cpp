/*
 * Works through a fixed sequence in which the marker file decides whether anything runs at all.
 * Agents are stopped and renamed first, then the git values are read, saved, checked and only then
 * unset, and the marker is written last. An error before that final write leaves no marker, so the
 * next call starts again from the top. Nothing is kept in memory between calls.
 */
#include "gitlab/legacy.hpp"

#include <system_error>

#include "gitlab/git_config.hpp"
#include "kv/process.hpp"
#include "kv/search_path.hpp"
#include "kv/settings.hpp"
#include "kv/utf8.hpp"

namespace kv::client::legacy {

namespace fs = std::filesystem;

namespace {

// Looks at the path itself without following a link, so a dangling symlink counts as present. A
// path that cannot be examined counts as absent.
bool something_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

AppResult<std::string> user_id() {
  auto program = kv::process::find_program("id");
  if (!program) return error::fail("无法读取当前用户 ID: " + program.error().message);
  kv::process::Spec spec;
  spec.program = *program;
  spec.args = {"-u"};
  spec.err = kv::process::Stream::Null;
  auto outcome = kv::process::run(spec);
  if (!outcome) return error::fail("无法读取当前用户 ID: " + outcome.error().message);
  if (!outcome->success()) return error::fail("无法读取当前用户 ID");
  // id ends its output with a line feed, which must go before the number becomes part of a
  // launchctl domain such as "gui/501".
  return std::string(kv::utf8::trim(kv::utf8::decode_lossy(outcome->out)));
}

// launchctl's outcome does not matter: an agent that is not loaded, or no launchctl at all on
// this platform, leaves nothing to stop.
void boot_out(const std::string& domain, const fs::path& plist) {
  auto program = kv::process::find_program("launchctl");
  if (!program) return;
  kv::process::Spec spec;
  spec.program = *program;
  spec.args = {"bootout", domain, plist.string()};
  spec.in = kv::process::Stream::Inherit;
  spec.out = kv::process::Stream::Inherit;
  spec.err = kv::process::Stream::Inherit;
  (void)kv::process::run(spec);
}

}  // namespace

std::array<std::string, 5> legacy_keys() {
  const std::string prefix = "http.http://" + std::string(kv::settings::gitlab_host) + ".";
  return {prefix + "proxy", prefix + "proxySSLCAInfo", prefix + "proxySSLCert", prefix + "proxySSLKey",
          prefix + "proxySSLCertPasswordProtected"};
}

std::array<std::string, 2> platform_proxy_values() {
  return {git_config::forwarder_proxy_value(), "https://" + std::string(kv::settings::legacy_proxy_ipv4) + ":7444"};
}

AppResult<bool> decommission_legacy_background(const app_paths::AppPaths& paths) {
  if (something_at(paths.legacy_client_migrated)) return false;
  auto home = app_paths::home_directory();
  if (!home) return std::unexpected(std::move(home.error()));
  auto uid = user_id();
  if (!uid) return std::unexpected(std::move(uid.error()));
  const std::string domain = "gui/" + *uid;

  bool found = false;
  for (std::string_view agent : legacy_agents) {
    const fs::path plist = *home / "Library/LaunchAgents" / agent;
    if (!something_at(plist)) continue;
    found = true;
    // Runs before the rename because launchctl is given the plist by its present path.
    boot_out(domain, plist);
    const fs::path disabled = plist.string() + std::string(disabled_suffix);
    // A rename would replace an existing disabled copy, so that copy is kept and the plist stays
    // where it is.
    if (something_at(disabled)) continue;
    std::error_code ec;
    fs::rename(plist, disabled, ec);
    if (ec) return std::unexpected(error::io(ec));
  }

  git_config::Snapshot backup;
  for (const auto& key : legacy_keys()) {
    auto values = git_config::get_all(key);
    if (!values) return std::unexpected(std::move(values.error()));
    found = found || !values->empty();
    backup.values.emplace(key, std::move(*values));
  }
  // Saved before the first unset, so a failure partway through the removal still leaves the values
  // on disk. Absent keys are recorded as empty lists.
  if (auto w = git_config::atomic_write_private(paths.app_dir / legacy_backup_name, kv::json::to_compact(backup)); !w)
    return std::unexpected(std::move(w.error()));

  const auto allowed = platform_proxy_values();
  for (const auto& value : backup.values.at(legacy_keys()[0]))
    if (!value.empty() && value != allowed[0] && value != allowed[1])
      return error::fail("检测到该 Git 域名存在非平台代理配置，已停止自动迁移以避免覆盖用户设置");

  for (const auto& key : legacy_keys())
    if (auto r = git_config::unset(key); !r) return std::unexpected(std::move(r.error()));
  if (auto w = git_config::atomic_write_private(paths.legacy_client_migrated, legacy_marker_content); !w)
    return std::unexpected(std::move(w.error()));
  return found;
}

}  // namespace kv::client::legacy
