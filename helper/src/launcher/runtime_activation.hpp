// Installing a staged runtime release (a new helper program and a new sing-box) as one transaction
// that survives a crash at any point, and finishing it: commit after a healthy trial, rollback after
// a failed one or at launcher start. Everything here runs in the launcher's supervision loop
// (activate under the runtime-update lock, commit and rollback with it held); every file is
// replaced by rename, so a concurrent reader (a worker's request thread reading the status) sees
// the old or the new document.
//
// The runtime-update directory while a release is activated:
//   transaction.json   {"deploymentId":id|null,"previousVersion":old,"version":new}; its presence
//                      is the transaction: the next launcher start rolls it back
//   backup/            the replaced programs under their asset names, mode 0700
//     state/           copies of the state files (`snapshot_files`) that existed
//   installed.json     after a commit the transaction record, after a rollback {"version":old}
//   failed.json        after a rollback the transaction record, after a refused activation
//                      {"version":refused}
//   status.json        "validating", then "current", "rolledBack" or "failed"
//
// Fault points (test builds only): when the environment variable KV_TEST_FAULT_POINT names one of
// these steps, the process kills itself with SIGKILL right after that step became durable.
//   activate-after-backup          backup/ holds both programs and the state snapshot
//   activate-after-transaction     transaction.json written
//   activate-after-helper          the new helper program is in place
//   activate-after-core            the new sing-box is in place
//   activate-after-deployment      the deployment files of a release with a deployment written
//   activate-after-status          status "validating" written
//   commit-after-installed         installed.json holds the transaction
//   commit-after-status            status "current" written
//   commit-after-pending           pending/ removed
//   commit-after-transaction       transaction.json removed (the commit point)
//   commit-after-backup            backup/ removed
//   rollback-after-helper          the old helper program is back
//   rollback-after-core            the old sing-box is back
//   rollback-after-state           the state files are back
//   rollback-after-failed          failed.json written
//   rollback-after-installed       installed.json holds the previous version
//   rollback-after-status          status "rolledBack" written
//   rollback-after-pending         pending/ removed
//   rollback-after-transaction     transaction.json removed (the end of the undo)
//   rollback-after-backup          backup/ removed
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/config.hpp"
#include "base/logger.hpp"
#include "kv/error.hpp"
#include "kv/json.hpp"
#include "runtime_update/runtime_update.hpp"

namespace kv::helper::launcher {

namespace fs = std::filesystem;

inline constexpr std::string_view backup_directory = "backup";
inline constexpr std::string_view backup_state_directory = "state";

inline constexpr std::string_view activation_refused = "runtime-activation-refused";
inline constexpr std::uint64_t snapshot_file_limit = 201326592;  // 192 MiB

// The environment variable naming a fault point (test builds only; product builds ignore it).
inline constexpr const char* fault_point_variable = "KV_TEST_FAULT_POINT";
// Kills this process with SIGKILL when the fault-point variable names `step`; does nothing in a
// product build.
void fault_point(std::string_view step);

// True when the pending release was installed and is now on trial; false when there is nothing to
// activate (no "pending", a stage checked against another signed policy, not enough disk space);
// an error when the release does not verify or the activation failed part-way (the caller then
// runs `activation_failed`).
Result<bool> activate(const Config& config);
// The body of `activate` with the worker program path and the release public key (32 raw bytes).
Result<bool> activate_at(const Config& config, const fs::path& worker, std::string_view release_key);

// Finishes a trial: the transaction becomes "installed.json". A deferred receipt refresh is
// logged through `logger`, the launcher's own.
Result<void> commit(const Config& config, const RotatingLogger& logger);

// Undoes the transaction if "transaction.json" exists, else does nothing. A rollback cut short is
// repeated in full by the next call. `rollback_at` takes the worker program path.
Result<void> rollback(const Config& config);
Result<void> rollback_at(const Config& config, const fs::path& worker);

// After `activate` returned an error: rollback, then the release is recorded as failed and the
// pending release and backup removed.
Result<void> activation_failed(const Config& config);
Result<void> activation_failed_at(const Config& config, const fs::path& worker, std::string_view release_key);

// Whether a pending release that came with the desired deployment may be activated now without a
// request from the user. Never fails: every error means false. The `_at` form takes the worker
// program path, the release key and the free-space reader.
bool automatic_activation_ready(const Config& config, const RotatingLogger& logger);
bool automatic_activation_ready_at(const Config& config, const RotatingLogger& logger, const fs::path& worker,
                                   std::string_view release_key, const runtime_update::SpaceReader& available);

// Replaces `destination` with a copy of `source` (mode 0755) through "<destination>.runtime-new":
// copied, flushed, renamed, the directory synced.
Result<void> copy_private(const fs::path& source, const fs::path& destination);

// Copies the state files of `state_directory` that exist into `backup`/state (a private
// directory), each flushed, then syncs it. A state file that is not a regular file or is larger
// than 192 MiB fails with "cached runtime state exceeds safe snapshot bounds".
Result<void> snapshot_state(const fs::path& state_directory, const fs::path& backup);

}  // namespace kv::helper::launcher
