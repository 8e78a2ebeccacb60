// Runtime activation, commit and rollback, and the runtime-update status (declared in
// launcher/runtime_activation.hpp).
//
// Crash safety rests on one rule: "transaction.json" exists exactly while the programs or state
// files may differ from what "installed.json" says. It is written after the backup is durable and
// before anything is replaced, and removed only after "installed.json", "status.json" and the
// pending release agree with what is in place. So a process killed at any point leaves either no
// transaction (old or new runtime complete, the records agreeing) or one that the next launcher
// start rolls back in full.
#include "launcher/runtime_activation.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>

#include "base/logger.hpp"
#include "base/secure_fs.hpp"
#include "deployments/deployment.hpp"
#include "kv/files.hpp"
#include "kv/json_record.hpp"
#include "kv/time.hpp"
#include "launcher/runtime_staging.hpp"

namespace kv::helper::launcher {

using namespace runtime_update;

namespace {

using kv::json::Json;

constexpr std::string_view snapshot_bounds = "cached runtime state exceeds safe snapshot bounds";
constexpr std::string_view deployment_mismatch = "deployment and pending runtime release do not match";
constexpr std::string_view deployment_changed = "deployment changed before activation";
constexpr std::string_view activation_in_progress = "runtime activation already in progress";
constexpr std::string_view startup_failed = "candidate-startup-failed";
// automatic_activation_ready_at compares this text with the message of the capacity check. If the
// wording differs on either side, a lack of space is no longer recorded as a deferral.
constexpr std::string_view insufficient_space = "insufficient disk space for complete runtime and rollback snapshot";
// Doubles as the mark that a deferral has already been reported, see
// automatic_activation_ready_at.
constexpr std::string_view deferred_for_space = "insufficient-runtime-disk-space";
constexpr std::string_view temporary_extension = "runtime-new";

constexpr mode_t program_mode = 0755;
constexpr mode_t state_mode = 0600;

// The transaction record, read back to learn its versions; written and copied as the JSON value.
struct Transaction {
  // Null when the release came without a deployment; activate_at writes the key in either case, as
  // the field is required.
  std::optional<std::string> deploymentId;
  // The version that rollback_at puts back into the installed record.
  std::uint64_t previousVersion = 0;
  std::uint64_t version = 0;

  static constexpr std::string_view json_name = "Transaction";
  static constexpr auto json_fields() {
    return std::tuple{kv::json::required("deploymentId", &Transaction::deploymentId),
                      kv::json::required("previousVersion", &Transaction::previousVersion),
                      kv::json::required("version", &Transaction::version)};
  }
};

// The places one activation works with.
struct Paths {
  // The order of these fields matters: members are initialised as declared, directory is built
  // from state, and the last three are built from directory.
  fs::path state;
  fs::path directory;  // "runtime-update"
  fs::path pending;
  fs::path backup;
  fs::path transaction;

  explicit Paths(const Config& config)
      : state(config.stateDirectory),
        directory(directory_of(state)),
        pending(directory / pending_directory),
        backup(directory / backup_directory),
        transaction(directory / deployments::transaction_file) {}
};

// Syncs nothing itself. The argument has already done its write or sync when this runs; a success
// then marks the step for fault_point, while a failure passes through without reaching it.
Result<void> durable(Result<void> result, std::string_view step) {
  if (result) fault_point(step);
  return result;
}

Result<void> record_version(const Config& config, std::string_view state, std::uint64_t version) {
  return record(config, Json{{"state", std::string(state)}, {"version", version}});
}

// Writes a record with nothing but the version, such as {"version":7}. Where a transaction is at
// hand, commit and rollback_at store its whole value instead.
Result<void> write_version(const fs::path& path, std::uint64_t version) {
  return kv::files::persist_private_json(path.string(), Json{{"version", version}});
}

// "<destination minus extension>.runtime-new" beside the destination.
fs::path temporary_for(const fs::path& destination) {
  fs::path temporary = destination;
  // The old extension is dropped, so "a.json" and "a.txt" would share "a.runtime-new". That works
  // because the callers replace one file at a time.
  return temporary.replace_extension(temporary_extension);
}

Result<void> check_copy(const fs::path& copy, const Asset& expected) {
  struct stat info {};
  if (::lstat(copy.c_str(), &info) != 0) return kv::files::os_failure(errno);
  auto text = digest(copy);
  if (!text) return std::unexpected(text.error());
  // The size comes from lstat, which describes the entry itself and not the target of a link.
  if (static_cast<std::uint64_t>(info.st_size) != expected.size || *text != expected.sha256) {
    return fail("runtime asset checksum mismatch");
  }
  return {};
}

// Replaces `destination` by a flushed copy of `source` made beside it with `mode`, then syncs the
// directory. With `expected`, the copy's own bytes must be the signed asset before it is renamed
// into place, so what runs is exactly what was verified.
Result<void> replace_with_copy(const fs::path& source, const fs::path& destination, mode_t mode,
                               const Asset* expected = nullptr) {
  const fs::path temporary = temporary_for(destination);
  // A copy left by an earlier attempt that was cut short is replaced.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return kv::files::os_failure(errno);
  if (auto copied = kv::files::copy_flushed(source.string(), temporary.string(), mode); !copied) return copied;
  if (expected) {
    // A mismatch returns before the rename: the destination keeps its old content, and the
    // rejected copy stays beside it until the next attempt unlinks it.
    if (auto checked = check_copy(temporary, *expected); !checked) return checked;
  }
  // The rename swaps the file in one step, so a reader finds the old or the new content and never
  // a part of it. That needs both names on one file system, hence the copy beside the destination.
  if (::rename(temporary.c_str(), destination.c_str()) != 0) return kv::files::os_failure(errno);
  if (!destination.has_parent_path()) return fail("destination parent missing");
  return sync_directory(destination.parent_path());
}

// Removes a file or directory that may be missing; the directory holding it is synced.
Result<void> remove_synced(const fs::path& path) {
  // A missing path counts as success, so a rollback that was cut short after a removal can pass
  // this step again.
  if (!present(path)) return {};
  if (auto removed = remove_tree(path); !removed) return removed;
  return sync_directory(path.parent_path());
}

// An unreadable deployment is treated like an absent one. Callers use the result to record a
// phase, and a failure to read it must not keep the old runtime from being restored.
std::optional<std::pair<deployments::Deployment, Json>> desired_or_none(const Config& config) {
  auto wanted = deployments::desired(config);
  if (!wanted || !*wanted) return std::nullopt;
  return std::move(**wanted);
}

// ---------------------------------------------------------------------------------------------
// Activation steps.

// The programs as installed and the state files, into a fresh "backup".
Result<void> make_backup(const Config& config, const Paths& paths, const fs::path& worker) {
  if (present(paths.backup)) {
    // Deleting an old backup is allowed only because activate_at has already refused to run beside
    // a transaction; without one, this is a leftover that no rollback needs.
    if (auto removed = remove_tree(paths.backup); !removed) return removed;
  }
  if (auto made = private_dir(paths.backup); !made) return made;
  for (std::string_view name : names()) {
    auto installed = target_at(config.singBoxPath, worker, name);
    if (!installed) return std::unexpected(installed.error());
    if (auto copied = kv::files::copy_flushed(installed->string(), (paths.backup / name).string()); !copied)
      return copied;
  }
  if (auto snapshot = snapshot_state(paths.state, paths.backup); !snapshot) return snapshot;
  // snapshot_state has synced its own subdirectory; this sync covers the program copies and the
  // subdirectory's entry, and must come before the transaction is written.
  return durable(sync_directory(paths.backup), "activate-after-backup");
}

// The deployment that travels with the release, when there is one.
Result<std::optional<std::pair<deployments::Deployment, Json>>> travelling_deployment(const Config& config,
                                                                                      const Paths& paths,
                                                                                      const Manifest& manifest,
                                                                                      std::string_view release_key) {
  auto envelope = deployments::read_envelope(paths.pending / staged_deployment_file);
  if (!envelope) return std::unexpected(envelope.error());
  // An empty result means the release travels alone, which is valid; activate_at then skips the
  // hand-over.
  if (!*envelope) return std::nullopt;
  auto deployment = deployments::verify_with_release_key(config, **envelope, release_key);
  if (!deployment) return std::unexpected(deployment.error());
  auto release = read_json(paths.pending / release_file, release_document_limit);
  if (!release) return std::unexpected(release.error());
  // The manifest inside the deployment must equal the staged release file as a JSON value, so
  // spacing does not matter but any differing field does.
  if (deployment->runtimeVersion != manifest.version || deployment->runtimeManifest != *release) {
    return fail(std::string(deployment_mismatch));
  }
  // The desired deployment must be there to compare with: a missing or unreadable one is its read
  // error, not a change.
  auto desired_text = kv::files::read_regular_file((paths.directory / deployments::desired_file).string(),
                                                   deployments::max_envelope_file_bytes, kv::files::Links::Refuse);
  if (!desired_text) return std::unexpected(desired_text.error());
  auto desired = kv::json::parse(*desired_text);
  if (!desired) return std::unexpected(desired.error());
  // The desired deployment may have been replaced since this one was staged; going on would hand
  // an outdated deployment to the new worker.
  if (*desired != **envelope) return fail(std::string(deployment_changed));
  return std::make_optional(std::make_pair(std::move(*deployment), std::move(**envelope)));
}

// Each program from "pending" to its install target, checked before it is renamed.
Result<void> install_programs(const Config& config, const Paths& paths, const fs::path& worker,
                              const Manifest& manifest) {
  for (std::string_view name : names()) {
    auto installed = target_at(config.singBoxPath, worker, name);
    if (!installed) return std::unexpected(installed.error());
    const Asset* asset = nullptr;
    for (const Asset& entry : manifest.files) {
      if (entry.name == name) asset = &entry;
    }
    // The transaction is already written here, and an earlier program may already be replaced, so
    // this error leaves work for rollback_at.
    if (asset == nullptr) return fail("runtime release file set mismatch");
    // The pending files were checked before the backup was made; passing the asset checks the
    // bytes again in the copy that will actually run.
    auto placed = replace_with_copy(paths.pending / name, *installed, program_mode, asset);
    const bool helper = name == helper_asset;
    if (auto done = durable(std::move(placed), helper ? "activate-after-helper" : "activate-after-core"); !done)
      return done;
  }
  return {};
}

// What the new worker picks up of a deployment that came with the release.
Result<void> hand_over_deployment(const Config& config, const Paths& paths, const deployments::Deployment& deployment,
                                  const Json& envelope) {
  if (deployment.bootstrap) {
    // Written before the activating envelope, so a process killed between the two cannot leave an
    // envelope whose bootstrap is missing.
    const fs::path bootstrap = paths.state / pending_bootstrap_file;
    if (auto written = kv::files::persist_private_json(bootstrap.string(), *deployment.bootstrap); !written)
      return written;
  }
  const fs::path activating = paths.state / activating_deployment_file;
  if (auto written = kv::files::persist_private_json(activating.string(), envelope); !written) return written;
  // Recorded last, so the applying phase is not reported before the files for the new worker are
  // in place.
  return durable(deployments::record(config, deployment, deployments::phase_applying), "activate-after-deployment");
}

// ---------------------------------------------------------------------------------------------
// Rollback steps.

// The state files as the snapshot shows them; a file the snapshot lacks did not exist.
Result<void> restore_state(const Paths& paths) {
  const fs::path saved = paths.backup / backup_state_directory;
  struct stat info {};
  // Without a snapshot directory the state is left alone. Going on would find no copy of any file
  // and delete all the live ones.
  if (::lstat(saved.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return {};
  for (std::string_view name : state_files()) {
    const fs::path copy = saved / name;
    const fs::path live = paths.state / name;
    if (present(copy)) {
      // Restored at the state files' own mode before the rename: never readable by others.
      if (auto restored = replace_with_copy(copy, live, state_mode); !restored) return restored;
    } else if (present(live)) {
      // The file appeared after the backup, so returning to the old state means removing it.
      if (::unlink(live.c_str()) != 0) return kv::files::os_failure(errno);
    }
  }
  // replace_with_copy syncs after its own rename, but the unlinks above are made durable only
  // here.
  return durable(sync_directory(paths.state), "rollback-after-state");
}

// Gives the record in two forms: the parsed result for its versions, and the JSON in value, which
// callers store under another name. On failure value is left untouched.
Result<Transaction> read_transaction(const fs::path& path, Json& value) {
  auto read = read_json(path);
  if (!read) return std::unexpected(read.error());
  auto transaction = kv::json::from_value<Transaction>(*read);
  if (!transaction) return std::unexpected(transaction.error());
  value = std::move(*read);
  return transaction;
}

}  // namespace

void fault_point(std::string_view step) {
#if KV_TEST_SEAMS
  const char* named = std::getenv(fault_point_variable);
  // SIGKILL cannot be caught and runs no destructors, so the disk stays as it was at the named
  // step, as after a sudden death of the process.
  if (named != nullptr && step == named) ::kill(::getpid(), SIGKILL);
#else
  (void)step;
#endif
}

// Sets mode 0755 whatever the source had. No asset is passed for checking, because rollback_at
// copies the earlier programs from the backup and the pending manifest describes the new ones.
Result<void> copy_private(const fs::path& source, const fs::path& destination) {
  return replace_with_copy(source, destination, program_mode);
}

Result<void> snapshot_state(const fs::path& state_directory, const fs::path& backup) {
  const fs::path saved = backup / backup_state_directory;
  if (auto made = private_dir(saved); !made) return made;
  for (std::string_view name : state_files()) {
    const fs::path live = state_directory / name;
    struct stat followed {};
    // A missing file, or a link without a target, is skipped. Its absence from the snapshot later
    // tells restore_state to delete whatever has appeared under that name.
    if (::stat(live.c_str(), &followed) != 0) continue;
    struct stat info {};
    if (::lstat(live.c_str(), &info) != 0) return kv::files::os_failure(errno);
    // stat followed links but lstat does not, so a link to an existing file gets this far and is
    // refused here as not regular.
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > snapshot_file_limit) {
      return fail(std::string(snapshot_bounds));
    }
    // Links are refused again at the copy, since the entry may have been replaced after the lstat.
    if (auto copied =
            kv::files::copy_flushed(live.string(), (saved / name).string(), std::nullopt, kv::files::Links::Refuse);
        !copied) {
      return copied;
    }
  }
  return sync_directory(saved);
}

// False means that nothing was activated and nothing failed; an error means the release could not
// be processed; true means the new programs are in place and await commit or rollback.
Result<bool> activate(const Config& config) {
  const Paths paths(config);
  if (!present(paths.pending)) return false;
  auto key = public_key();
  if (!key) return std::unexpected(key.error());
  auto manifest = pending_release(config, *key);
  if (!manifest) return std::unexpected(manifest.error());
  // A failed capacity check is no error here: nothing has been touched, and the pending release
  // stays for a later attempt.
  if (!ensure_capacity(config, manifest->files, false)) return false;
  auto program = worker();
  if (!program) return std::unexpected(program.error());
  return activate_at(config, *program, *key);
}

// Works in two halves. Up to the transaction record it only checks and copies, so a failure leaves
// the live programs and state as they were. After that record, a failure leaves the transaction in
// place, and rollback_at undoes what was done.
Result<bool> activate_at(const Config& config, const fs::path& worker, std::string_view release_key) {
  const Paths paths(config);
  if (!present(paths.pending)) return false;
  // An unfinished activation is rolled back, never started over: its backup is the only copy of
  // the runtime to return to.
  if (present(paths.transaction)) return fail(std::string(activation_in_progress));
  auto same_policy = staged_policy_current(paths.pending, paths.state);
  if (!same_policy) return std::unexpected(same_policy.error());
  // A staged policy that is no longer current leaves the release waiting, without an error and
  // before the backup is touched.
  if (!*same_policy) return false;

  auto manifest = pending_release(config, release_key);
  if (!manifest) return std::unexpected(manifest.error());
  if (auto checked = checked_files(paths.pending, manifest->files); !checked) return std::unexpected(checked.error());

  if (auto backup = make_backup(config, paths, worker); !backup) return std::unexpected(backup.error());
  // Checked before the transaction is written: a mismatch leaves just a backup behind, which the
  // next make_backup replaces.
  auto deployment = travelling_deployment(config, paths, *manifest, release_key);
  if (!deployment) return std::unexpected(deployment.error());

  // current is read while the old runtime is still the recorded one. Going from 7 to 8 without a
  // deployment gives {"deploymentId":null,"previousVersion":7,"version":8}.
  const Json transaction{{"deploymentId", *deployment ? Json((*deployment)->first.deploymentId) : Json(nullptr)},
                         {"previousVersion", current(config)},
                         {"version", manifest->version}};
  if (auto written = durable(kv::files::persist_private_json(paths.transaction.string(), transaction),
                             "activate-after-transaction");
      !written) {
    return std::unexpected(written.error());
  }

  if (auto installed = install_programs(config, paths, worker, *manifest); !installed)
    return std::unexpected(installed.error());
  if (*deployment) {
    if (auto handed = hand_over_deployment(config, paths, (*deployment)->first, (*deployment)->second); !handed)
      return std::unexpected(handed.error());
  }
  // "validating" stands until commit turns it into "current" or rollback_at into "rolledBack".
  if (auto recorded = durable(record_version(config, "validating", manifest->version), "activate-after-status");
      !recorded) {
    return std::unexpected(recorded.error());
  }
  return true;
}

// Needs a transaction left by activate_at; without one the read fails and nothing is changed.
Result<void> commit(const Config& config, const RotatingLogger& logger) {
  const Paths paths(config);
  Json value;
  auto transaction = read_transaction(paths.transaction, value);
  if (!transaction) return std::unexpected(transaction.error());
  const fs::path installed = paths.directory / installed_file;
  // The whole transaction becomes the installed record. While transaction.json still exists this
  // is not final: a rollback after a kill here overwrites it with the previous version.
  if (auto written = durable(kv::files::persist_private_json(installed.string(), value), "commit-after-installed");
      !written) {
    return written;
  }
  // The status and the pending release are settled while the transaction still stands, so no
  // moment after the commit point shows a stale "validating" or an old release waiting.
  if (auto recorded = durable(record_version(config, "current", transaction->version), "commit-after-status");
      !recorded) {
    return recorded;
  }
  (void)remove_synced(paths.pending);
  fault_point("commit-after-pending");
  if (::unlink(paths.transaction.c_str()) != 0) return kv::files::os_failure(errno);
  // The backup may go only after this sync. Otherwise a power loss could bring the transaction
  // back when the runtime it should return to is already deleted.
  if (auto synced = durable(sync_directory(paths.directory), "commit-after-transaction"); !synced) return synced;
  (void)remove_tree(paths.backup);
  fault_point("commit-after-backup");

  // The new runtime is committed by now, so a failure here is logged and a new check requested,
  // but the caller still gets success.
  if (auto told = deployments::committed(config); !told) {
    logger.event("client-update", "runtime committed; receipt refresh deferred: " + told.error().message);
    (void)deployments::request_check(config);
  }
  return {};
}

Result<void> rollback(const Config& config) {
  auto program = worker();
  if (!program) return std::unexpected(program.error());
  return rollback_at(config, *program);
}

// Can be run again from the start after a kill at any step before the transaction is removed:
// programs and state are copied from the backup, not moved, and the records are simply
// overwritten.
Result<void> rollback_at(const Config& config, const fs::path& worker) {
  const Paths paths(config);
  if (!present(paths.transaction)) return {};

  for (std::string_view name : names()) {
    auto installed = target_at(config.singBoxPath, worker, name);
    if (!installed) return std::unexpected(installed.error());
    const bool helper = name == helper_asset;
    // Restores each program regardless of how far the activation got; one that was not yet
    // replaced is just overwritten with its own content.
    if (auto restored = durable(copy_private(paths.backup / name, *installed),
                                helper ? "rollback-after-helper" : "rollback-after-core");
        !restored) {
      return restored;
    }
  }
  if (auto restored = restore_state(paths); !restored) return restored;
  // The phase is a report only, so a failure to record it does not stop the rollback.
  if (auto desired = desired_or_none(config)) {
    (void)deployments::record(config, desired->first, deployments::phase_rolled_back, startup_failed);
  }

  Json value;
  // Read after the programs and state are back, so a damaged record cannot prevent their
  // restoration; the error then leaves the transaction standing.
  auto transaction = read_transaction(paths.transaction, value);
  if (!transaction) return std::unexpected(transaction.error());
  // Keeps the whole record of the failed attempt, for example version 8 with previousVersion 7.
  if (auto written = durable(kv::files::persist_private_json((paths.directory / failed_file).string(), value),
                             "rollback-after-failed");
      !written) {
    return written;
  }
  // Needed even though activation does not touch this file: a commit cut short may already have
  // written the new version, 8, and this puts 7 back.
  if (auto written = durable(write_version(paths.directory / installed_file, transaction->previousVersion),
                             "rollback-after-installed");
      !written) {
    return written;
  }
  // As in a commit, the records and the pending release are settled before the transaction ends.
  if (auto recorded = durable(record_version(config, "rolledBack", transaction->version), "rollback-after-status");
      !recorded) {
    return recorded;
  }
  // Unlike in commit, an error here stops the rollback, because the failed release would otherwise
  // still be waiting once the transaction is gone.
  if (auto removed = durable(remove_synced(paths.pending), "rollback-after-pending"); !removed) return removed;
  if (::unlink(paths.transaction.c_str()) != 0) return kv::files::os_failure(errno);
  if (auto synced = durable(sync_directory(paths.directory), "rollback-after-transaction"); !synced) return synced;
  // Removed last, after the end of the transaction is synced, since until then a repeated rollback
  // still needs the copies.
  return durable(remove_synced(paths.backup), "rollback-after-backup");
}

Result<void> activation_failed(const Config& config) {
  auto program = worker();
  if (!program) return std::unexpected(program.error());
  auto key = public_key();
  if (!key) return std::unexpected(key.error());
  return activation_failed_at(config, *program, *key);
}

Result<void> activation_failed_at(const Config& config, const fs::path& worker, std::string_view release_key) {
  const Paths paths(config);
  // Must come first, as the backup it restores from is deleted below. Without a transaction it
  // does nothing and the rest clears a release that was refused before anything was replaced.
  if (auto undone = rollback_at(config, worker); !undone) return undone;
  if (auto desired = desired_or_none(config)) {
    // Replaces the startup-failed reason that rollback_at may just have recorded with the refusal.
    if (auto recorded = deployments::record(config, desired->first, deployments::phase_rolled_back, activation_refused);
        !recorded) {
      return recorded;
    }
  }
  // When the release cannot be read or verified its version is unknown, so the failed record is
  // left as it is and the clean-up goes on.
  if (auto manifest = pending_release(config, release_key)) {
    if (auto written = write_version(paths.directory / failed_file, manifest->version); !written) return written;
  }
  if (auto removed = remove_synced(paths.pending); !removed) return removed;
  if (auto removed = remove_synced(paths.backup); !removed) return removed;
  // Written last, so "failed" also replaces a "rolledBack" status from the rollback above.
  return record(config, Json{{"error", std::string(activation_refused)}, {"state", "failed"}});
}

bool automatic_activation_ready(const Config& config, const RotatingLogger& logger) {
  auto program = worker();
  auto key = public_key();
  if (!program || !key) return false;
  return automatic_activation_ready_at(config, logger, *program, *key, available_bytes);
}

// Answers whether a waiting release may be activated without being asked for. A release without a
// deployment does not qualify, and whatever cannot be read or verified gives false; a lack of
// space is the one refusal that is also recorded.
bool automatic_activation_ready_at(const Config& config, const RotatingLogger& logger, const fs::path& worker,
                                   std::string_view release_key, const SpaceReader& available) {
  const Paths paths(config);
  auto envelope = deployments::read_envelope(paths.pending / staged_deployment_file);
  if (!envelope || !*envelope) return false;
  auto pending = deployments::verify_with_release_key(config, **envelope, release_key);
  if (!pending) return false;
  auto desired = deployments::desired(config);
  if (!desired || !*desired) return false;
  auto enabled = desired_enabled_from_disk(config.stateDirectory);
  if (!enabled) return false;
  // The installed version and the present time go into the check, because both may have moved on
  // since the release was staged.
  auto manifest =
      verify(kv::json::dump_compact(pending->runtimeManifest), release_key, current(config), kv::unix_time());
  if (!manifest) return false;

  if (auto room = ensure_capacity_at(config, worker, manifest->files, false, available); !room) {
    // Other capacity errors also refuse, but they are not reported as a deferral.
    if (room.error().message != insufficient_space) return false;
    const Json now = deployments::status(config);
    auto error = now.find("error");
    // Keeps repeated calls quiet: the first one records the reason and logs a warning, and later
    // ones find the same reason in the status and just return false.
    const bool known =
        error != now.end() && error->is_string() && error->get_ref<const std::string&>() == deferred_for_space;
    if (!known) {
      (void)deployments::record(config, *pending, deployments::phase_deferred, deferred_for_space);
      logger.event(Priority::Warning, "runtime-update",
                   "activation deferred: insufficient disk space; keeping current connection");
    }
    return false;
  }

  // The staged deployment must still be the desired one; activate_at would refuse a differing pair
  // with an error.
  if ((*desired)->second != **envelope) return false;
  // With the desired-enabled flag set, two kinds wait: a deployment that has canProxy and brings
  // no bootstrap, and one marked for the next start. With the flag off, neither test holds and the
  // release may go ahead.
  if (pending->canProxy && !pending->bootstrap && *enabled) return false;
  if (pending->activation == deployments::activation_next_start && *enabled) return false;
  return true;
}

}  // namespace kv::helper::launcher
