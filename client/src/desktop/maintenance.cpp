/*
 * Checks SSH requests before refusing them, and collects a diagnostics document into the log
 * folder. The export gathers SSH status, proxy status and the last SSH attempt in turn; a missing
 * piece becomes null or an error text in the document instead of ending the export. The document
 * then goes through a temporary file that is renamed into place, and the folder is opened last.
 * Folder creation is shared by the writer and the command that opens the logs, so either can run
 * first.
 */
#include "desktop/maintenance.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>

#include "kv/base64.hpp"
#include "kv/files.hpp"
#include "kv/settings.hpp"
#include "kv/unique_fd.hpp"
#include "kv/utf8.hpp"

namespace kv::client::maintenance {

using kv::json::Json;

namespace {

// Held for the length of one configure_ssh call; a second caller is turned away at once instead of
// waiting.
std::mutex ssh_action;

// Reads a whole small file, or gives nothing when it cannot be opened or read or is larger than
// the limit. An empty file gives an empty string, not nullopt.
std::optional<std::string> read_attempt(const std::filesystem::path& file) {
  kv::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string bytes;
  std::array<char, 4096> chunk;
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(chunk.data(), static_cast<std::size_t>(n));
    // Tested after each chunk, so memory stays bounded: 16384 bytes pass, 16385 are refused, and
    // at most 20480 are ever held.
    if (bytes.size() > ssh_attempt_limit) return std::nullopt;
  }
  return bytes;
}

}  // namespace

AppResult<Json> ssh_status() { return error::fail(ssh_unsupported); }

// The order decides which message the user sees: a running action first, then an unknown action,
// then a malformed key, and finally the refusal for the platform. A blank key with "enable" skips
// the key check and gets the platform message.
AppResult<Json> configure_ssh(std::string_view action, std::string_view public_key) {
  std::unique_lock lock(ssh_action, std::try_to_lock);
  if (!lock.owns_lock()) return error::fail("另一个 SSH 配置操作正在进行");
  if (action != "enable" && action != "disable") return error::fail("不支持的 SSH 操作");
  if (action == "enable" && !kv::utf8::trim(public_key).empty()) {
    if (auto key = normalized_public_key(public_key); !key) return std::unexpected(key.error());
  }
  return error::fail(ssh_unsupported);
}

// Accepts one line of "type data" with an optional trailing comment, which is dropped from the
// result. The size and control character tests apply to the trimmed text, and the type named in
// the text must agree with the type stored inside the decoded data.
AppResult<std::string> normalized_public_key(std::string_view public_key) {
  const std::string_view key = kv::utf8::trim(public_key);
  if (key.size() > 2048 || kv::utf8::has_control_character(key))
    return error::fail("请粘贴一行 SSH 公钥，不能包含私钥或多行内容");
  const std::vector<std::string_view> parts = kv::utf8::split_white_space(key);
  if (parts.empty()) return error::fail("请填写 SSH 公钥");
  if (parts.size() < 2) return error::fail("SSH 公钥缺少内容");
  const std::string_view type = parts[0];
  static constexpr std::array<std::string_view, 5> types{"ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256",
                                                         "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521"};
  if (std::ranges::find(types, type) == types.end()) return error::fail("支持 Ed25519、RSA 和 ECDSA SSH 公钥");
  auto blob = kv::base64::decode_standard(parts[1]);
  if (!blob) return error::fail("SSH 公钥编码无效");
  // The length prefix below reads bytes 0 to 3, so shorter data has to be refused first.
  if (blob->size() < 4) return error::fail("SSH 公钥结构无效");
  // Goes through unsigned char because a plain char may be negative, and sign extension would
  // spoil the shifted sum.
  const auto byte = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>((*blob)[i])); };
  const std::size_t n = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // The data starts with a big-endian length and the type name. For "ssh-ed25519" the prefix is 0,
  // 0, 0, 11, the name fills bytes 4 to 14, and at least 20 bytes are needed: 11 + 8 covers the
  // name, its prefix and one more four-byte prefix, with something after them. Comparing n with
  // the type's size first keeps n + 4 small.
  if (n != type.size() || blob->size() < n + 4 || std::string_view(*blob).substr(4, n) != type ||
      blob->size() <= type.size() + 8)
    return error::fail("SSH 公钥类型与内容不一致");
  return std::string(type) + " " + std::string(parts[1]);
}

namespace {

// The log folder, private as the log makes it (it is not inside the application directory).
AppResult<void> make_log_dir(const app_paths::AppPaths& paths) {
  std::error_code ec;
  std::filesystem::create_directories(paths.log_dir, ec);
  if (ec) return std::unexpected(error::io(ec));
  // create_directories leaves an existing folder's mode alone and applies the umask to a new one,
  // so the mode is set explicitly on each call.
  if (::chmod(paths.log_dir.c_str(), 0700) != 0) return std::unexpected(error::io_errno(errno));
  return {};
}

}  // namespace

AppResult<void> write_maintenance_json(const app_paths::AppPaths& paths, const std::string& name, const Json& value) {
  const std::filesystem::path target = paths.log_dir / name;
  if (auto made = make_log_dir(paths); !made) return made;
  std::filesystem::path temporary = target;
  // The temporary sits beside the target, because rename replaces a file in one step only within
  // one file system.
  temporary.replace_extension("json.tmp");
  std::string text;
  try {
    // Serialised before the temporary is opened, so a value that cannot be dumped touches no file.
    text = kv::json::dump_pretty(value);
  } catch (const std::exception& failure) {
    return std::unexpected(error::json(kv::Error(failure.what())));
  }
  kv::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(error::io_errno(errno));
  // write may accept only part of the text; the loop continues with the remainder and retries
  // after a signal.
  for (std::string_view rest = text; !rest.empty();) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(error::io_errno(errno));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data is flushed before the rename, so that the final name does not come to stand for
  // contents that never reached the disk.
  if (::fsync(fd.get()) != 0 || fd.close() != 0) return std::unexpected(error::io_errno(errno));
  if (::rename(temporary.c_str(), target.c_str()) != 0) return std::unexpected(error::io_errno(errno));
  return {};
}

AppResult<void> open_path(const std::filesystem::path& path, const platform::Opener& opener) {
  if (auto started = platform::open_detached(path.string(), opener); !started)
    return error::fail("无法打开维护文件：" + started.error().message);
  return {};
}

AppResult<void> open_logs(const app_paths::AppPaths& paths, const platform::Opener& opener) {
  if (auto made = make_log_dir(paths); !made) return made;
  return open_path(paths.log_dir, opener);
}

// `paths` and `blocking` are references held across suspensions, so the caller must keep both
// alive until the task has finished.
runtime::Task<AppResult<std::string>> export_diagnostics(const app_paths::AppPaths& paths, asio::thread_pool& blocking,
                                                         ProxyStatusQuery proxy_status, platform::Opener opener) {
  auto ssh_task = runtime::spawn_blocking(blocking, [] { return ssh_status(); });
  auto ssh = co_await std::move(ssh_task);
  // Two results are nested here: the outer one tells whether the job ran, the inner one is the
  // status itself. Only an outer failure ends the export; an inner one is recorded as "sshError".
  if (!ssh) co_return error::fail("SSH 状态采集任务失败");

  Json proxy = Json::object();
  if (auto status = co_await proxy_status(); status) {
    proxy["active"] = status->active;
    proxy["recovering"] = status->recovering;
    const auto& update = status->runtime_update;
    // Points into `status`, so it is used only inside this block. Each level is tested before it
    // is entered, and a missing one yields a null phase.
    const Json* phase = nullptr;
    if (update && update->is_object() && update->contains("deployment") && (*update)["deployment"].is_object() &&
        (*update)["deployment"].contains("phase"))
      phase = &(*update)["deployment"]["phase"];
    proxy["phase"] = phase ? *phase : Json(nullptr);
    proxy["runtimeVersion"] =
        update && update->is_object() && update->contains("version") ? (*update)["version"] : Json(nullptr);
  } else {
    proxy["error"] = status.error().display();
    proxy["unavailable"] = true;
  }

  // Stays null when the file is absent, too large or not valid JSON.
  Json attempt = nullptr;
  if (auto bytes = read_attempt(paths.log_dir / "ssh-last-attempt.json"))
    if (auto parsed = kv::json::parse(*bytes)) attempt = std::move(*parsed);

  Json document = Json::object();
  document["appVersion"] = std::string(kv::settings::client_version_text);
  document["platform"] = std::string(kv::settings::os_name);
  document["proxy"] = std::move(proxy);
  document["schemaVersion"] = 2;
  document["ssh"] = *ssh ? **ssh : Json(nullptr);
  document["sshAttempt"] = std::move(attempt);
  document["sshError"] = *ssh ? Json(nullptr) : Json(ssh->error().display());

  if (auto written = write_maintenance_json(paths, "maintenance-diagnostics.json", document); !written)
    co_return std::unexpected(written.error());
  // The document is already in place by now, so a failure to open the folder reports an error but
  // leaves the file.
  if (auto opened = open_path(paths.log_dir, opener); !opened) co_return std::unexpected(opened.error());
  co_return (paths.log_dir / "maintenance-diagnostics.json").string();
}

}  // namespace kv::client::maintenance
