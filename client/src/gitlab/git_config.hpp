// The user's global git configuration while a Git session runs: the office GitLab host's HTTPS
// proxy points at the local forwarder, and the user's own values come back exactly, even after a
// crash, through the recovery file written before anything changes. Also the primitive git calls
// (found through PATH) and the removal of a stale URL rewrite of earlier versions.
// Blocking functions (and two wrappers that run them on the blocking pool). Activations and
// restores are serialised by one process-wide lock, since they
// share the recovery file; the other calls take no lock. Every git run is limited to
// git_time_limit: one that runs longer (a FIFO or a huge file at ~/.gitconfig, a hung file
// system) is asked to end, killed if it has not within git_end_grace, and its call fails with its
// own time-out text, so the lock is never held for longer than the runs of one call, each within
// the limit and the grace.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <asio/thread_pool.hpp>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "kv/json_record.hpp"

namespace kv::client::git_config {

inline constexpr std::uint16_t forwarder_port = 17444;
// The longest one git run may take; an ordinary one takes milliseconds.
inline constexpr std::chrono::seconds git_time_limit{5};
// How long a git run past the limit has, once asked to end (SIGTERM), before it is killed. git
// then removes its ~/.gitconfig.lock and stops, in well under a millisecond; one killed outright
// leaves the lock behind and every later `git config --global` of the user fails until someone
// deletes it. A second covers a machine so loaded that the signal's handler waits for a core, and
// is short beside the limit itself.
inline constexpr std::chrono::seconds git_end_grace{1};

// "http.{scheme}://{host}.{suffix}": the "http" five, then the "https" five.
std::vector<std::string> proxy_keys();
std::string forwarder_proxy_key();    // "http.https://{host}.proxy"
std::string forwarder_proxy_value();  // "http://127.0.0.1:17444"
std::string rewrite_key();            // "url.https://{host}/.insteadof"
std::string stale_rewrite_value();    // "http://{host}/"

// `git config --global --add KEY VALUE`, the application's own streams; "无法写入 Git 配置 {}",
// or "写入 Git 配置 {} 超时" past the time limit.
AppResult<void> add(std::string_view key, std::string_view value);
// `git config --global --unset-all KEY`; exit 5 (no such key) counts as success; "清理 Git 配置 {} 超时"
// past the time limit.
AppResult<void> unset(std::string_view key);
// Every value of KEY in git's order; none when git exits 1. Values are read NUL-separated, so a
// value holding a line feed stays one value. "读取 Git 全局配置超时" past the time limit.
AppResult<std::vector<std::string>> get_all(std::string_view key);

// Private atomic write through "<path with extension tmp>": mode 0600, synced, renamed over.
AppResult<void> atomic_write_private(const std::filesystem::path& path, std::string_view bytes);

// The recovery file: every recorded key with all its values (an empty list: the key was absent).
struct Snapshot {
  std::uint8_t version = 1;
  std::map<std::string, std::vector<std::string>> values;

  static constexpr std::string_view json_name = "Snapshot";
  static constexpr auto json_unknown = kv::json::Unknown::Ignore;
  static constexpr auto json_fields() {
    return std::tuple{kv::json::required("version", &Snapshot::version),
                      kv::json::required("values", &Snapshot::values)};
  }
};

// Puts the recorded values back and deletes the file. A file with another version or a key
// outside the managed ones is refused before anything changes ("拒绝恢复未知 Git 配置").
AppResult<void> restore(const std::filesystem::path& snapshot_file);

// Takes "http://{host}/" out of the rewrite key's values, keeping the others in their order.
AppResult<void> remove_http_rewrite();

// One active change of the git configuration; restoring (or dropping it while active) puts the
// user's values back. Move-only.
class GitConfigGuard {
 public:
  static AppResult<GitConfigGuard> activate(const std::filesystem::path& recovery_file);
  GitConfigGuard(GitConfigGuard&& other) noexcept;
  GitConfigGuard& operator=(GitConfigGuard&& other) noexcept;
  GitConfigGuard(const GitConfigGuard&) = delete;
  GitConfigGuard& operator=(const GitConfigGuard&) = delete;
  ~GitConfigGuard();

  // Consumes the guard: restores, retrying once on failure; the first attempt's result.
  AppResult<void> restore() &&;
  bool active() const { return active_; }
  const std::filesystem::path& recovery_file() const { return path_; }

 private:
  GitConfigGuard(std::filesystem::path path, bool active) : path_(std::move(path)), active_(active) {}
  std::filesystem::path path_;
  bool active_ = false;
};

// activate and restore on the blocking pool, for callers on the event thread: the event thread
// goes on serving while git runs. "Git 配置任务异常退出" when the job ends without an answer.
runtime::Task<AppResult<GitConfigGuard>> activate_on(asio::thread_pool& pool, std::filesystem::path recovery_file);
runtime::Task<AppResult<void>> restore_on(asio::thread_pool& pool, GitConfigGuard guard);

}  // namespace kv::client::git_config
