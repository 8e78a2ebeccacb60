// The small operations of runtime updates that the launcher, the worker, the deployments and the
// check modes share around runtime releases (runtime_update/runtime_release.hpp): the files of the
// runtime-update directory, install targets, the installed version, the status record, the pending
// release, private directories, the policy digest, the disk-space rule, the package version check,
// the prepared curl command and the graceful stop of a child. Nothing here keeps state or
// locks: callers that must not overlap (staging against activation) hold the runtime-update lock
// around these calls.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/config.hpp"
#include "kv/error.hpp"
#include "kv/json.hpp"
#include "kv/json_record.hpp"
#include "kv/process.hpp"
#include "runtime_update/runtime_release.hpp"

namespace kv::helper::runtime_update {

namespace fs = std::filesystem;

inline constexpr std::uintmax_t reserve_bytes = 33554432;  // 32 MiB kept free on every file system

// "runtime-update" in the state directory, and the files of it that this module reads or writes.
inline constexpr std::string_view directory_name = "runtime-update";
inline constexpr std::string_view installed_file = "installed.json";
inline constexpr std::string_view status_file = "status.json";
inline constexpr std::string_view policy_file = "policy.sha256";
// A staged release ("pending", see launcher/runtime_staging.hpp), its release document and the
// signed deployment that came with it.
inline constexpr std::string_view pending_directory = "pending";
inline constexpr std::string_view release_file = "release.json";
inline constexpr std::string_view staged_deployment_file = "deployment.json";
// Markers of the runtime-update directory: "activate" ("1": install the pending release before
// the next worker starts) and "healthy" (the worker's process id in decimal, no line end).
inline constexpr std::string_view activate_marker = "activate";
inline constexpr std::string_view healthy_marker = "healthy";

// The signed size of a release document, and the most a download of it may bring.
inline constexpr std::uint64_t release_document_limit = 16384;
// The most the record files of the runtime-update directory are read of.
inline constexpr std::size_t record_file_limit = 64 * 1024;

fs::path directory_of(const fs::path& state_directory);

// The state files of the state directory that a rollback snapshot copies (and whose room an
// activation must leave), in the order they are copied.
std::array<std::string_view, 5> state_files();

// Whether anything is at the path (a symbolic link is not followed).
bool present(const fs::path& path);
// Removes the path with everything below it; nothing there is success.
Result<void> remove_tree(const fs::path& path);

// "cn.kestrelvane.proxy-helper" beside the running program's own file.
Result<fs::path> worker();
// `given` when there is one (tests name their own program), else `worker()`.
Result<fs::path> worker_or(const std::optional<fs::path>& given);
// Where an asset is installed: the helper program at `worker`, sing-box as "sing-box" in the
// directory of `sing_box_path`. `target` works out the worker program path first.
Result<fs::path> target_at(const fs::path& sing_box_path, const fs::path& worker, std::string_view name);
Result<fs::path> target(const fs::path& sing_box_path, std::string_view name);

// The larger of the built-in runtime version and the one recorded in "installed.json".
std::uint64_t current(const Config& config);
// The unsigned integer member `version` of a JSON file; 0 on any failure.
std::uint64_t read_number(const fs::path& path);

// Writes "status.json" of the runtime-update directory with the private atomic write.
Result<void> record(const Config& config, const kv::json::Json& value);
// "status.json" of the runtime-update directory (else {"state":"current"}) with `version` the
// installed runtime version. Never fails.
kv::json::Json recorded_status(const Config& config);

// A regular file's text, or its JSON value, of at most `limit` bytes.
Result<std::string> read_text(const fs::path& path, std::size_t limit = record_file_limit);
Result<kv::json::Json> read_json(const fs::path& path, std::size_t limit = record_file_limit);

// The release document of "pending", verified with `release_key` (32 raw bytes) as newer than the
// installed runtime and unexpired now.
Result<Manifest> pending_release(const Config& config, std::string_view release_key);

// Creates the directory (and missing parents) and makes sure it is a real directory of mode 0700.
Result<void> private_dir(const fs::path& path);
// A new private directory (mode 0700) named `prefix` and 64 random hexadecimal digits inside
// `parent`, by default the system's temporary directory (TMPDIR, else /tmp). The caller removes it.
Result<fs::path> scratch_directory(std::string_view prefix, const std::optional<fs::path>& parent = std::nullopt);
// Flushes a directory's entries to disk.
Result<void> sync_directory(const fs::path& path);

// Digest over the names and digests of the two cached signed bootstraps of the state directory.
Result<std::string> policy_digest(const fs::path& state_directory);
// Whether a staged release (`stage_directory` holding "policy.sha256") was checked against the
// cached bootstraps as they are now. A file that cannot be read, or a digest that cannot be
// computed, counts as changed: a damaged stage is redone rather than trusted.
bool policy_unchanged(const fs::path& stage_directory, const fs::path& state_directory);
// The same question with the errors of reading "policy.sha256" and of the digest returned.
Result<bool> staged_policy_current(const fs::path& stage_directory, const fs::path& state_directory);

// Bytes available to unprivileged users on the file system holding `path`.
Result<std::uintmax_t> available_bytes(const fs::path& path);
using SpaceReader = std::function<Result<std::uintmax_t>(const fs::path&)>;

// The disk-space rule for installing `assets` with a rollback snapshot; `staging` also leaves room
// for the download itself. `ensure_capacity_at` takes the worker program path and the free-space
// reader as given.
Result<void> ensure_capacity(const Config& config, const std::vector<Asset>& assets, bool staging);
Result<void> ensure_capacity_at(const Config& config, const fs::path& worker, const std::vector<Asset>& assets,
                                bool staging, const SpaceReader& available);

// Refuses a package older than the runtime installed in `state_directory`.
Result<void> check_package_version(const fs::path& state_directory);

// "/usr/bin/curl" with the proxy and certificate-authority variables removed from its environment
// and every host exempt from proxies; callers add the arguments and streams.
kv::process::Spec curl();

// SIGTERM to the child, up to 50 polls `pause` apart (100 ms), then SIGKILL; waits for it.
// Every error is ignored. `pause` lets tests run the polls without real time.
using Pause = std::function<void(std::chrono::milliseconds)>;
void stop(kv::process::Child& child, const Pause& pause = {});

}  // namespace kv::helper::runtime_update
