/*
 * Temporarily points the user's global Git proxy settings for one host at a local forwarder and
 * puts the old values back later. Activation saves the old values to a recovery file, clears the
 * keys and adds the forwarder; restoring replays the file and deletes it. The recovery file, not
 * the guard object, holds the saved state, so an activation cut short can be undone by the next
 * one. Activation and restore run under one lock. A separate routine removes an outdated URL
 * rewrite.
 */
#include "gitlab/git_config.hpp"

#include <cerrno>
#include <mutex>
#include <system_error>

#include "kv/files.hpp"
#include "kv/process.hpp"
#include "kv/search_path.hpp"
#include "kv/settings.hpp"
#include "kv/thread_annotations.hpp"
#include "kv/utf8.hpp"
#include "service/enrollment.hpp"

namespace kv::client::git_config {

namespace fs = std::filesystem;

namespace {

// Activations and restores read and rewrite the same keys and the same recovery file: two at once
// could record the forwarder's value as the user's and lose the user's own for good.
kv::Mutex git_config_lock;

std::string host() { return std::string(kv::settings::gitlab_host); }

constexpr std::string_view task_failed_text = "Git 配置任务异常退出";

// Runs git with the arguments; the outcome, "无法执行 git: {}" when it cannot be started, or
// `timed_out` when it ran past the time limit (it is asked to end then, and killed after the grace).
AppResult<kv::process::Outcome> run_git(std::vector<std::string> args, bool capture, std::string_view timed_out) {
  auto program = kv::process::find_program("git");
  if (!program) return error::fail("无法执行 git: " + program.error().message);
  kv::process::Spec spec;
  spec.program = *program;
  spec.args = std::move(args);
  // A captured run has no input and hides git's error text; otherwise git shares the program's own
  // streams.
  spec.in = capture ? kv::process::Stream::Null : kv::process::Stream::Inherit;
  spec.out = capture ? kv::process::Stream::Pipe : kv::process::Stream::Inherit;
  spec.err = capture ? kv::process::Stream::Null : kv::process::Stream::Inherit;
  spec.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(git_time_limit);
  spec.terminate_grace = std::chrono::duration_cast<std::chrono::milliseconds>(git_end_grace);
  auto outcome = kv::process::run(spec);
  if (!outcome) return error::fail("无法执行 git: " + outcome.error().message);
  // Tested before the outcome is handed on, so callers do not mistake a run that was ended for an
  // exit code of git's.
  if (outcome->timed_out) return error::fail(std::string(timed_out));
  return std::move(*outcome);
}

// False when there is no exit code at all, rather than reading an empty optional.
bool exit_is(const kv::process::Outcome& outcome, int code) { return outcome.exit_code && *outcome.exit_code == code; }

// The recovery file is input from disk, so only the ten proxy keys and the rewrite key may be
// changed on its word.
bool allowed_key(const std::string& key) {
  if (key == rewrite_key()) return true;
  for (const auto& managed : proxy_keys())
    if (key == managed) return true;
  return false;
}

// The caller holds the lock. Each key is cleared before its values are added, so running this
// again after a failure halfway does not double them.
AppResult<void> restore_locked(const fs::path& snapshot_file) KV_REQUIRES(git_config_lock) {
  auto text = kv::files::read_file(snapshot_file.string());
  if (!text) return std::unexpected(error::io(text.error()));
  auto snapshot = kv::json::read_text<Snapshot>(*text);
  if (!snapshot) return std::unexpected(error::json(snapshot.error()));
  if (snapshot->version != 1) return error::fail("拒绝恢复未知 Git 配置");
  // All keys are checked before the first change, so a refused file leaves the Git configuration
  // untouched.
  for (const auto& [key, values] : snapshot->values)
    if (!allowed_key(key)) return error::fail("拒绝恢复未知 Git 配置");
  for (const auto& [key, values] : snapshot->values) {
    if (auto r = unset(key); !r) return r;
    for (const auto& value : values)
      if (auto r = add(key, value); !r) return r;
  }
  // Removed last: after any earlier failure the file is still there for another attempt. A file
  // already gone is not an error, as remove then returns false with `ec` clear.
  std::error_code ec;
  if (!fs::remove(snapshot_file, ec) && ec) return std::unexpected(error::io(ec));
  return {};
}

}  // namespace

std::vector<std::string> proxy_keys() {
  std::vector<std::string> keys;
  for (const char* scheme : {"http", "https"})
    for (const char* suffix :
         {"proxy", "proxySSLCAInfo", "proxySSLCert", "proxySSLKey", "proxySSLCertPasswordProtected"})
      keys.push_back("http." + std::string(scheme) + "://" + host() + "." + suffix);
  return keys;
}

// Equals one of the ten names from proxy_keys(), so the snapshot covers it and a restore clears
// the forwarder's value.
std::string forwarder_proxy_key() { return "http.https://" + host() + ".proxy"; }
std::string forwarder_proxy_value() { return "http://127.0.0.1:" + std::to_string(forwarder_port); }
// Git replaces a URL prefix equal to this key's value with the address in the key. Paired with
// stale_rewrite_value() it turns http addresses of the host into https ones.
std::string rewrite_key() { return "url.https://" + host() + "/.insteadof"; }
std::string stale_rewrite_value() { return "http://" + host() + "/"; }

// --add appends beside existing values, which lets a key with several values be rebuilt one by one
// in order.
AppResult<void> add(std::string_view key, std::string_view value) {
  auto outcome = run_git({"config", "--global", "--add", std::string(key), std::string(value)}, false,
                         "写入 Git 配置 " + std::string(key) + " 超时");
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (!outcome->success()) return error::fail("无法写入 Git 配置 " + std::string(key));
  return {};
}

AppResult<void> unset(std::string_view key) {
  auto outcome = run_git({"config", "--global", "--unset-all", std::string(key)}, false,
                         "清理 Git 配置 " + std::string(key) + " 超时");
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // git exits with 5 when the key to unset does not exist, which is the state wanted here.
  if (!outcome->success() && !exit_is(*outcome, 5)) return error::fail("无法清理 Git 配置 " + std::string(key));
  return {};
}

AppResult<std::vector<std::string>> get_all(std::string_view key) {
  auto outcome =
      run_git({"config", "--global", "--null", "--get-all", std::string(key)}, true, "读取 Git 全局配置超时");
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // git exits with 1 when the key has no value; that is an empty list, not a failure.
  if (exit_is(*outcome, 1)) return std::vector<std::string>{};
  // Output beyond the capture limit is refused, since a shortened list saved in a snapshot would
  // lose the user's remaining values.
  if (!outcome->success() || outcome->out_exceeded) return error::fail("读取 Git 全局配置失败");
  std::vector<std::string> values;
  std::string_view rest = outcome->out;
  while (!rest.empty()) {
    // --null ends each value with a zero byte, so values with line feeds stay whole: "a", 0, "b",
    // 0 gives two values, and a lone 0 gives one empty value.
    std::size_t end = rest.find('\0');
    values.push_back(kv::utf8::decode_lossy(rest.substr(0, end)));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return values;
}

AppResult<void> atomic_write_private(const fs::path& path, std::string_view bytes) {
  return enrollment::write_private(path, bytes);
}

AppResult<void> restore(const fs::path& snapshot_file) {
  kv::MutexLock lock(git_config_lock);
  return restore_locked(snapshot_file);
}

// --unset-all clears the whole key, so the values other than the stale one are added back in their
// old order. Without a stale value nothing is written.
AppResult<void> remove_http_rewrite() {
  auto values = get_all(rewrite_key());
  if (!values) return std::unexpected(std::move(values.error()));
  const std::string stale = stale_rewrite_value();
  bool found = false;
  for (const auto& value : *values) found = found || value == stale;
  if (!found) return {};
  if (auto r = unset(rewrite_key()); !r) return r;
  for (const auto& value : *values)
    if (value != stale)
      if (auto r = add(rewrite_key(), value); !r) return r;
  return {};
}

// ---- GitConfigGuard -----------------------------------------------------------------------------

AppResult<GitConfigGuard> GitConfigGuard::activate(const fs::path& recovery_file) {
  kv::MutexLock lock(git_config_lock);
  std::error_code ec;
  // A recovery file here means an earlier activation was not undone. It must be replayed before
  // the snapshot, or the forwarder's address would be saved as the user's. symlink_status also
  // notices a dangling link.
  if (fs::exists(fs::symlink_status(recovery_file, ec)))
    if (auto r = restore_locked(recovery_file); !r) return std::unexpected(std::move(r.error()));

  Snapshot snapshot;
  for (const auto& key : proxy_keys()) {
    auto values = get_all(key);
    if (!values) return std::unexpected(std::move(values.error()));
    // Keys without values are stored with an empty list, so a restore knows to clear them.
    snapshot.values.emplace(key, std::move(*values));
  }
  // Written before the first change, so the old values are on record if the program ends at any
  // later step.
  if (auto w = atomic_write_private(recovery_file, kv::json::to_compact(snapshot)); !w)
    return std::unexpected(std::move(w.error()));

  AppResult<void> changed;
  for (const auto& key : proxy_keys()) {
    changed = unset(key);
    if (!changed) break;
  }
  if (changed) changed = add(forwarder_proxy_key(), forwarder_proxy_value());
  // The caller gets the error that stopped the change. If undoing fails too, the recovery file
  // stays for the next activation.
  if (!changed) {
    (void)restore_locked(recovery_file);
    return std::unexpected(std::move(changed.error()));
  }
  return GitConfigGuard(recovery_file, true);
}

// The source becomes inactive, so only one of the two guards restores on destruction.
GitConfigGuard::GitConfigGuard(GitConfigGuard&& other) noexcept
    : path_(std::move(other.path_)), active_(std::exchange(other.active_, false)) {}

GitConfigGuard& GitConfigGuard::operator=(GitConfigGuard&& other) noexcept {
  if (this != &other) {
    // Undoes this guard's own activation before its path is overwritten, as the path is needed to
    // find the recovery file.
    if (active_) (void)std::move(*this).restore();
    path_ = std::move(other.path_);
    active_ = std::exchange(other.active_, false);
  }
  return *this;
}

GitConfigGuard::~GitConfigGuard() {
  // Errors are lost here; a caller that wants to know the result calls restore() itself.
  if (active_) (void)std::move(*this).restore();
}

AppResult<void> GitConfigGuard::restore() && {
  // Cleared first so that the destructor does not restore once more. A failed attempt is repeated
  // once for an active guard, but the result returned is that of the first attempt.
  const bool was_active = std::exchange(active_, false);
  auto first = git_config::restore(path_);
  if (!first && was_active) (void)git_config::restore(path_);
  return first;
}

// (Not coroutines: each builds its job here, outside any coroutine, as g++ 12 miscompiles lambdas
// that move a coroutine's parameters into their captures.)
runtime::Task<AppResult<GitConfigGuard>> activate_on(asio::thread_pool& pool, fs::path recovery_file) {
  // The path is moved into the job because the job may run after this function has returned.
  return runtime::run_blocking(
      pool, [recovery_file = std::move(recovery_file)] { return GitConfigGuard::activate(recovery_file); },
      error::message(task_failed_text));
}

runtime::Task<AppResult<void>> restore_on(asio::thread_pool& pool, GitConfigGuard guard) {
  // The job owns the guard, so if it is destroyed without running, the guard's destructor still
  // restores. It is mutable because restore() consumes the captured guard.
  return runtime::run_blocking(
      pool, [guard = std::move(guard)]() mutable { return std::move(guard).restore(); },
      error::message(task_failed_text));
}

}  // namespace kv::client::git_config
