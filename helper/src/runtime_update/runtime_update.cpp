// The shared operations of runtime updates (declared in runtime_update/runtime_update.hpp).
#include "runtime_update/runtime_update.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <csignal>
#include <limits>
#include <thread>

#include "base/state_files.hpp"
#include "kv/crypto.hpp"
#include "kv/files.hpp"
#include "kv/saturating.hpp"
#include "kv/time.hpp"
#include "platform/executable_path.hpp"

namespace kv::helper::runtime_update {
namespace {

// Stands for more bytes than can be counted. `available_bytes` returns it when its product
// overflows, and since no requirement can exceed it, such a file system passes the space rule.
constexpr std::uintmax_t saturated = std::numeric_limits<std::uintmax_t>::max();

// The directory holding `path`; none for the empty path and the root. A bare name lies in ".".
std::optional<fs::path> parent_of(const fs::path& path) {
  // "/" has no relative part and gives none, "/sing-box" gives "/", and "sing-box" gives "."
  // because its parent path is empty.
  if (path.empty() || !path.has_relative_path()) return std::nullopt;
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

Result<std::uintmax_t> size_of(const fs::path& path) {
  struct stat info {};
  // `stat` follows symbolic links, so a linked program counts with the size of its target. A
  // missing file is an error, not size 0.
  if (::stat(path.c_str(), &info) != 0) return kv::files::os_failure(errno);
  return static_cast<std::uintmax_t>(info.st_size);
}

Result<void> require_available(const SpaceReader& available, const fs::path& where, std::uintmax_t needed) {
  auto have = available(where);
  if (!have) return std::unexpected(have.error());
  // Exactly the needed amount is enough; one byte less is refused.
  if (*have < needed) return fail("insufficient disk space for complete runtime and rollback snapshot");
  return {};
}

}  // namespace

fs::path directory_of(const fs::path& state_directory) { return state_directory / directory_name; }

Result<std::string> read_text(const fs::path& path, std::size_t limit) {
  return kv::files::read_regular_file(path.string(), limit);
}

Result<kv::json::Json> read_json(const fs::path& path, std::size_t limit) {
  auto text = read_text(path, limit);
  if (!text) return std::unexpected(text.error());
  return kv::json::parse(*text);
}

// A status file that is missing, unreadable, malformed or not a JSON object is replaced by the
// default, so callers get an object in every case.
kv::json::Json recorded_status(const Config& config) {
  kv::json::Json value;
  auto read = read_json(directory_of(config.stateDirectory) / status_file);
  if (read && read->is_object()) {
    value = std::move(*read);
  } else {
    value = kv::json::Json{{"state", "current"}};
  }
  // Written over whatever the file says, because a recorded version can be stale after an
  // installation or a package upgrade.
  value["version"] = current(config);
  return value;
}

// The installed version is the exclusive minimum: with 7 installed, a pending 7 is refused and 8
// can pass. A pending document therefore stops verifying once its own version is recorded as
// installed.
Result<Manifest> pending_release(const Config& config, std::string_view release_key) {
  const fs::path document = directory_of(config.stateDirectory) / pending_directory / release_file;
  auto text = read_text(document, release_document_limit);
  if (!text) return std::unexpected(text.error());
  return verify(*text, release_key, current(config), kv::unix_time());
}

std::array<std::string_view, 5> state_files() {
  return {signed_bootstrap_file, pending_bootstrap_file, core_cache_file, applied_deployment_file,
          activating_deployment_file};
}

bool present(const fs::path& path) {
  struct stat info {};
  // A dangling link counts as present. Any `lstat` failure, including denied access to a parent
  // directory, reads as absent.
  return ::lstat(path.c_str(), &info) == 0;
}

Result<void> remove_tree(const fs::path& path) {
  std::error_code error;
  // `remove_all` removes a symbolic link itself and not its target, and reports no error for a
  // path that does not exist.
  fs::remove_all(path, error);
  if (error) return kv::files::os_failure(error.value());
  return {};
}

Result<fs::path> worker() {
  auto launcher = platform::executable_path::current();
  if (!launcher) return std::unexpected(launcher.error());
  auto parent = parent_of(*launcher);
  if (!parent) return fail("launcher parent missing");
  return *parent / helper_asset;
}

Result<fs::path> worker_or(const std::optional<fs::path>& given) {
  if (given) return *given;
  return worker();
}

// The asset name only selects between two fixed destinations and never becomes part of the
// returned path, so a name outside the pair ends in an error rather than in a new file location.
Result<fs::path> target_at(const fs::path& sing_box_path, const fs::path& worker, std::string_view name) {
  if (name == helper_asset) return worker;
  if (name == core_asset) {
    // Only the directory of the configured path is used: "/opt/kv/core" yields "/opt/kv/sing-box".
    auto parent = parent_of(sing_box_path);
    if (!parent) return fail("core parent missing");
    return *parent / core_asset;
  }
  return fail("unrecognized runtime asset");
}

Result<fs::path> target(const fs::path& sing_box_path, std::string_view name) {
  auto program = worker();
  if (!program) return std::unexpected(program.error());
  return target_at(sing_box_path, *program, name);
}

// Failures fold into 0, the lowest version, so that `current` falls back to the built-in version
// and `check_package_version` passes when nothing usable is recorded.
std::uint64_t read_number(const fs::path& path) {
  // The state directory can come from a check mode's command line: a FIFO or a device there must
  // neither hang the check nor fill its memory.
  auto text = kv::files::read_regular_file(path.string(), 64 * 1024);
  if (!text) return 0;
  auto value = kv::json::parse(*text);
  if (!value || !value->is_object()) return 0;
  auto it = value->find("version");
  // Strings, negative numbers and fractions are not unsigned integers: "7", -7 and 7.0 each give
  // 0.
  if (it == value->end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

std::uint64_t current(const Config& config) {
  // The maximum covers both directions: built-in 7 with 9 recorded gives 9, while a newer package
  // with built-in 10 over the same record gives 10.
  return std::max(seed_version(), read_number(directory_of(config.stateDirectory) / installed_file));
}

Result<void> record(const Config& config, const kv::json::Json& value) {
  return kv::files::persist_private_json((directory_of(config.stateDirectory) / status_file).string(), value);
}

Result<void> private_dir(const fs::path& path) {
  std::error_code created;
  // An error here is not final. The `lstat` below decides, and this error is used only if nothing
  // exists at the path afterwards.
  fs::create_directories(path, created);
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    // Nothing there: the creation's own error says why.
    return kv::files::os_failure(created ? created.value() : errno);
  }
  // `lstat` does not follow links, so a symbolic link to a directory is refused here, before
  // `chmod` could change the mode of its target.
  if (!S_ISDIR(info.st_mode)) return fail("runtime update directory is not a regular directory");
  // Needed for a directory that already existed, whose mode creation leaves alone, and for a new
  // one, whose mode came from the umask.
  if (::chmod(path.c_str(), 0700) != 0) return kv::files::os_failure(errno);
  return {};
}

Result<fs::path> scratch_directory(std::string_view prefix, const std::optional<fs::path>& parent) {
  std::error_code no_temporary;
  const fs::path base = parent ? *parent : fs::temp_directory_path(no_temporary);
  // Stays clear when `parent` is given, since the temporary directory is then not looked up.
  if (no_temporary) return kv::files::os_failure(no_temporary.value());
  auto secret = kv::random_secret();
  if (!secret) return std::unexpected(secret.error());
  const fs::path scratch = base / (std::string(prefix) + *secret);
  // A fresh name made exclusively: nothing that was there before is ever taken over.
  if (::mkdir(scratch.c_str(), 0700) != 0) return kv::files::os_failure(errno);
  // The umask can take bits away from the mode given to `mkdir`; this sets exactly 0700.
  if (::chmod(scratch.c_str(), 0700) != 0) {
    // Saved first because `rmdir` may overwrite `errno`.
    const int error_number = errno;
    ::rmdir(scratch.c_str());
    return kv::files::os_failure(error_number);
  }
  return scratch;
}

Result<void> sync_directory(const fs::path& path) { return kv::files::sync_directory(path.string()); }

Result<std::string> policy_digest(const fs::path& state_directory) {
  std::string material;
  for (std::string_view name : {signed_bootstrap_file, pending_bootstrap_file}) {
    // The name goes in even when the file is absent, which keeps the cases apart: only the first
    // file gives name, digest, name; only the second gives name, name, digest. Creating, deleting
    // or changing either file thus changes the result.
    material.append(name);
    const fs::path path = state_directory / name;
    std::error_code looked;
    const bool present = fs::exists(path, looked);
    // A missing file is not an error for `exists`; this catches real failures such as denied
    // access, which must not pass as absence.
    if (looked) return kv::files::os_failure(looked.value());
    if (!present) continue;
    auto text = digest(path);
    if (!text) return std::unexpected(text.error());
    material.append(*text);
  }
  return kv::sha256_hex(material);
}

Result<bool> staged_policy_current(const fs::path& stage_directory, const fs::path& state_directory) {
  auto staged = kv::files::read_file((stage_directory / policy_file).string());
  if (!staged) return std::unexpected(staged.error());
  auto now = policy_digest(state_directory);
  if (!now) return std::unexpected(now.error());
  // Compared byte for byte, so even an added line end in the stored digest counts as a change.
  return *now == *staged;
}

bool policy_unchanged(const fs::path& stage_directory, const fs::path& state_directory) {
  auto same = staged_policy_current(stage_directory, state_directory);
  return same && *same;
}

Result<std::uintmax_t> available_bytes(const fs::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return kv::files::os_failure(errno);
  std::uintmax_t bytes = 0;
  // `f_bavail` counts units of `f_frsize` bytes: 1000000 units of 4096 give 4096000000 bytes.
  if (__builtin_mul_overflow(static_cast<std::uintmax_t>(info.f_bavail), static_cast<std::uintmax_t>(info.f_frsize),
                             &bytes)) {
    return saturated;
  }
  return bytes;
}

// Example with 60 MiB incoming, 50 MiB installed and 1 MiB of state files: the state directory
// needs 60 + 50 + 1 + 32 = 143 MiB, or 203 MiB when staging, and the directories of the core and
// the helper need 60 + 32 = 92 MiB each. The three checks are separate, and their needs are not
// added up when directories share a file system.
Result<void> ensure_capacity_at(const Config& config, const fs::path& worker, const std::vector<Asset>& assets,
                                bool staging, const SpaceReader& available) {
  std::uintmax_t incoming = 0;
  for (const Asset& asset : assets) incoming = saturating_add(incoming, asset.size);

  std::uintmax_t installed = 0;
  for (std::string_view name : names()) {
    auto path = target_at(config.singBoxPath, worker, name);
    if (!path) return std::unexpected(path.error());
    // Both programs must already be installed; a missing one fails the whole check.
    auto size = size_of(*path);
    if (!size) return std::unexpected(size.error());
    installed = saturating_add(installed, *size);
  }

  const fs::path state(config.stateDirectory);
  std::uintmax_t snapshot = 0;
  for (std::string_view name : state_files()) {
    struct stat info {};
    if (::stat((state / name).c_str(), &info) != 0) {
      // State files are optional, so an absent one adds nothing. Other errors stop the check, as
      // the snapshot size would be unknown.
      if (errno == ENOENT) continue;
      return kv::files::os_failure(errno);
    }
    snapshot = saturating_add(snapshot, static_cast<std::uintmax_t>(info.st_size));
  }

  std::uintmax_t state_needed =
      saturating_add(saturating_add(saturating_add(incoming, installed), snapshot), reserve_bytes);
  if (staging) state_needed = saturating_add(state_needed, incoming);
  if (auto enough = require_available(available, state, state_needed); !enough) return enough;

  auto core_parent = parent_of(config.singBoxPath);
  if (!core_parent) return fail("core parent missing");
  // The full incoming size is asked for here and again for the helper's directory, not just the
  // size of the one file that goes there.
  if (auto enough = require_available(available, *core_parent, saturating_add(incoming, reserve_bytes)); !enough)
    return enough;

  auto helper_parent = parent_of(worker);
  if (!helper_parent) return fail("helper parent missing");
  return require_available(available, *helper_parent, saturating_add(incoming, reserve_bytes));
}

Result<void> ensure_capacity(const Config& config, const std::vector<Asset>& assets, bool staging) {
  auto program = worker();
  if (!program) return std::unexpected(program.error());
  return ensure_capacity_at(config, *program, assets, staging, available_bytes);
}

Result<void> check_package_version(const fs::path& state_directory) {
  // Equal versions pass: built-in 8 accepts a recorded 8 and refuses 9.
  if (read_number(directory_of(state_directory) / installed_file) > seed_version()) {
    return fail("已安装的运行组件比此安装包更新，请使用最新完整安装包");
  }
  return {};
}

kv::process::Spec curl() {
  kv::process::Spec spec;
  spec.program = "/usr/bin/curl";
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy",
                           "CURL_HOME", "CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    spec.environment.emplace_back(name, std::nullopt);
  }
  // Set in both spellings, so a proxy named in some other way is not used for any host either.
  spec.environment.emplace_back("NO_PROXY", "*");
  spec.environment.emplace_back("no_proxy", "*");
  return spec;
}

// The child gets about 5 seconds (50 polls of 100 ms) to end by itself. The last `wait` has no
// time limit and collects the killed child.
void stop(kv::process::Child& child, const Pause& pause) {
  constexpr int polls = 50;
  constexpr auto interval = std::chrono::milliseconds(100);
  (void)child.kill(SIGTERM);
  for (int k = 0; k < polls; ++k) {
    auto polled = child.try_wait();
    // A failed poll counts as still running, so the loop goes on towards SIGKILL.
    if (polled && *polled) return;
    if (pause) {
      pause(interval);
    } else {
      std::this_thread::sleep_for(interval);
    }
  }
  (void)child.kill(SIGKILL);
  (void)child.wait();
}

}  // namespace kv::helper::runtime_update
