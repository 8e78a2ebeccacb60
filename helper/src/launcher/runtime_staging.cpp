// The runtime-update checker (declared in launcher/runtime_staging.hpp).
#include "launcher/runtime_staging.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <thread>

#include "base/launcher_environment.hpp"
#include "base/shutdown.hpp"
#include "kv/files.hpp"
#include "kv/settings.hpp"
#include "kv/time.hpp"
#include "kv/unique_fd.hpp"
#include "kv/utf8.hpp"
#include "runtime_update/runtime_process.hpp"
#include "runtime_update/runtime_update.hpp"

namespace kv::helper::launcher {

using namespace runtime_update;

namespace {

using kv::json::Json;
using namespace std::chrono_literals;

// Deployment phases this checker records, and the error code of a failed attempt.
constexpr std::string_view phase_downloading = "downloading";
constexpr std::string_view phase_checking = "checking";
constexpr std::string_view phase_prepared = "prepared";
// Stored with the deferred phase whatever step of the preparation failed; the detailed message
// travels in the returned error instead.
constexpr std::string_view candidate_failed = "candidate-download-or-preflight-failed";

constexpr std::size_t error_text_bytes = 4096;
// Also bounds how far past its time-out a command can run before `watch` notices, about a tenth of
// a second.
constexpr auto command_poll = 100ms;
// How long a check command's standard error may stay open after the command ended: whatever the
// command left running must not hold the checker past its time-out.
constexpr auto error_reader_grace = 1s;

constexpr auto attempt_interval = 600s;
constexpr auto retry_interval = 30s;
// Sets how quickly the idle loop of `run_checker` notices the marker or a shutdown request.
constexpr auto checker_pause = 250ms;

Result<void> rename_path(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return kv::files::os_failure(errno);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Download.

// Steps of `fetch` after curl started; the caller kills and reaps curl whatever happens here.
Result<void> receive(kv::process::Child& curl, const fs::path& destination, std::uint64_t limit) {
  if (curl.stdout_fd() < 0) return fail("download stream missing");
  // O_EXCL makes a file that already exists an error, so `destination` must not exist;
  // `fresh_download` provides the empty directory that this relies on.
  kv::UniqueFd file(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return kv::files::os_failure(errno);

  // One byte more than allowed is requested so that an oversized body can be told from one that
  // fits exactly. With a limit of 100, a body of 100 bytes ends the loop at end of stream with
  // `copied` at 100, while a longer one stops it at 101. The largest value is kept as it is, since
  // adding one would wrap to 0 and read nothing.
  const std::uint64_t most = limit == UINT64_MAX ? limit : limit + 1;
  std::uint64_t copied = 0;
  char block[65536];
  while (copied < most) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof block, most - copied));
    const ssize_t got = ::read(curl.stdout_fd(), block, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return kv::files::os_failure(errno);
    if (got == 0) break;
    if (auto written = kv::files::write_all(file.get(), std::string_view(block, static_cast<std::size_t>(got)));
        !written) {
      return kv::files::os_failure(written.error());
    }
    copied += static_cast<std::uint64_t>(got);
  }
  // This must come before the wait below: when the loop stopped at the limit, curl may be blocked
  // writing to a pipe nobody reads any more, and waiting for it would hang. The caller's SIGKILL
  // ends it instead.
  if (copied > limit) return fail("runtime download exceeds signed size limit");

  if (::fsync(file.get()) != 0) return kv::files::os_failure(errno);
  if (file.close() != 0) return kv::files::os_failure(errno);
  // End of stream does not prove a complete body, because a transfer that broke off closes the
  // pipe as well. Only curl's exit status tells the two apart.
  auto ended = curl.wait();
  if (!ended) return std::unexpected(ended.error());
  if (!ended->success()) return fail("runtime HTTPS download failed");
  return {};
}

// ---------------------------------------------------------------------------------------------
// Check commands.

// Reads up to the end of `fd`, keeping the first 4,096 bytes; stops early when `wake` (if any)
// becomes readable.
std::string read_error_text(int fd, int wake) {
  std::string kept;
  char block[1024];
  for (;;) {
    if (wake >= 0) {
      // Waits on both descriptors without a time limit. A wake-up wins over pending data, so
      // whatever is still unread in `fd` at that moment is dropped and the text kept so far is
      // returned.
      pollfd watched[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      const int ready = ::poll(watched, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || watched[1].revents != 0) break;
    }
    const ssize_t got = ::read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Once 4,096 bytes are kept, `room` is 0 and later blocks are read but discarded. Reading has
    // to go on, or a talkative command would fill the pipe and block. With 4,000 bytes kept and
    // 1,024 read, 96 are appended.
    const std::size_t room = error_text_bytes - std::min(kept.size(), error_text_bytes);
    kept.append(block, std::min(room, static_cast<std::size_t>(got)));
  }
  // Decoding comes after the cut, since the size limit can fall in the middle of a multi-byte
  // character.
  std::string text = kv::utf8::decode_lossy(kept);
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return std::string(kv::utf8::trim(text));
}

// The thread that drains a check command's standard error while the caller polls the command.
class ErrorReader {
 public:
  // Takes ownership of `fd`. The wake pipe has to exist before the thread starts, because the
  // thread reads `wake_read_` without any lock.
  explicit ErrorReader(int fd) : fd_(fd) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == 0) {
      wake_read_.reset(ends[0]);
      wake_write_.reset(ends[1]);
    }
    std::promise<std::string> promise;
    text_ = promise.get_future();
    thread_ = std::thread([this, promise = std::move(promise)]() mutable {
      promise.set_value(read_error_text(fd_.get(), wake_read_.get()));
    });
  }
  ErrorReader(const ErrorReader&) = delete;
  ErrorReader& operator=(const ErrorReader&) = delete;
  ~ErrorReader() {
    // After an explicit `finish` the thread is no longer joinable, so the future is not read a
    // second time here.
    if (thread_.joinable()) (void)finish();
  }

  // The text, once the stream ended or the grace after the command's end ran out.
  std::string finish() {
    // The stream stays open as long as any process holds its write end, even one the command left
    // behind. After one second without a result, a byte in the wake pipe makes `read_error_text`
    // leave its poll, so that the join below can return.
    if (text_.wait_for(error_reader_grace) != std::future_status::ready && wake_write_) {
      (void)kv::files::write_all(wake_write_.get(), "1");
    }
    thread_.join();
    return text_.get();
  }

 private:
  kv::UniqueFd fd_;
  kv::UniqueFd wake_read_;
  kv::UniqueFd wake_write_;
  std::future<std::string> text_;
  std::thread thread_;
};

// Polls the command until it ends or the deadline passes.
Result<void> watch(kv::process::Child& child, std::chrono::seconds timeout) {
  // The steady clock keeps the time-out independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The state is polled before the deadline is compared, so a command that ended just in time is
    // judged by its exit status and not reported as timed out. On each return from this function
    // the child has been reaped or a kill and wait were attempted.
    auto polled = child.try_wait();
    if (!polled) {
      (void)child.kill(SIGKILL);
      (void)child.wait();
      return std::unexpected(polled.error());
    }
    if (*polled) {
      if ((*polled)->success()) return {};
      return fail("runtime command failed: " + kv::process::exit_text(**polled));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)child.kill(SIGKILL);
      (void)child.wait();
      return fail("runtime command timed out");
    }
    std::this_thread::sleep_for(command_poll);
  }
}

// The variable counts as set whatever its value is; an entry that carries no value does not count.
bool is_supervised(const kv::process::Spec& command) {
  return std::any_of(command.environment.begin(), command.environment.end(), [](const auto& setting) {
    return setting.first == check_supervised_variable && setting.second.has_value();
  });
}

// ---------------------------------------------------------------------------------------------
// Staging.

struct Attempt {
  // Both references point at the arguments of `stage`, so an `Attempt` must not outlive that call.
  const Config& config;
  const StagingSettings& settings;
  fs::path worker;
  fs::path directory;  // "runtime-update"
  fs::path download;
  fs::path pending;

  fs::path state() const { return config.stateDirectory; }
  std::uint64_t now() const { return settings.now ? settings.now() : kv::unix_time(); }
};

Result<void> record_state(const Attempt& a, std::string_view state, std::uint64_t version) {
  return record(a.config, Json{{"state", std::string(state)}, {"version", version}});
}

// Steps 3 of either attempt: an empty private "download".
Result<void> fresh_download(const Attempt& a) {
  // A process killed during an attempt leaves this directory behind. Its files would make the
  // exclusive creation in `receive` and the copy in `acquire` fail, so it is removed first.
  if (present(a.download)) {
    if (auto removed = remove_tree(a.download); !removed) return removed;
  }
  return private_dir(a.download);
}

// Runs after success too: once `commit_download` has renamed the directory there is nothing left
// to remove. Errors can be ignored because `fresh_download` clears a leftover at the next attempt.
void discard_download(const Attempt& a) {
  std::error_code ignored;
  fs::remove_all(a.download, ignored);
}

// Whether the installed file already is the signed asset.
bool installed_copy_matches(const fs::path& target, std::string_view sha256) {
  // A missing, unreadable or different file yields false, which merely means that the asset is
  // downloaded.
  std::error_code error;
  if (!fs::is_regular_file(target, error)) return false;
  auto text = digest(target);
  return text && *text == sha256;
}

// The assets into "download": an unchanged installed program is copied, the others downloaded.
Result<void> acquire(const Attempt& a, const Manifest& manifest) {
  for (const Asset& asset : manifest.files) {
    auto target = target_at(a.config.singBoxPath, a.worker, asset.name);
    if (!target) return std::unexpected(target.error());
    const fs::path into = a.download / asset.name;
    // If a release changes only one of the two programs, the other is copied from the installation
    // and costs no download. The copy is checked again with the downloads in
    // `assets_into_download`.
    if (installed_copy_matches(*target, asset.sha256)) {
      std::error_code error;
      fs::copy_file(*target, into, error);
      if (error) return kv::files::os_failure(error.value());
      continue;
    }
    // The size from the verified manifest is the download limit, so a longer file is refused while
    // it streams in.
    if (auto fetched =
            fetch(asset_address(a.settings, manifest.version, asset.name), into, asset.size, a.settings.test_ca_file);
        !fetched) {
      return fetched;
    }
  }
  return {};
}

// Acquires, checks and makes the assets runnable (mode 0700, in the manifest's order).
Result<void> assets_into_download(const Attempt& a, const Manifest& manifest) {
  if (auto acquired = acquire(a, manifest); !acquired) return acquired;
  // The check precedes the chmod so that a downloaded file, created with mode 0600, becomes
  // executable only after it matched the manifest.
  if (auto checked = checked_files(a.download, manifest.files); !checked) return checked;
  for (const Asset& asset : manifest.files) {
    if (::chmod((a.download / asset.name).c_str(), 0700) != 0) return kv::files::os_failure(errno);
  }
  return {};
}

// `minimum` is passed on to `verify`. The release attempt gives 0 and compares versions itself,
// which lets it report an old release as "current"; the deployment attempt gives the installed
// version.
Result<Manifest> verified_release(std::string_view document, std::uint64_t minimum, std::uint64_t now) {
  auto key = public_key();
  if (!key) return std::unexpected(key.error());
  return verify(document, *key, minimum, now);
}

// The policy digest as "policy.sha256" of "download", then "download" becomes "pending".
Result<void> commit_download(const Attempt& a, std::string_view policy) {
  // The digest must be in place before the rename, or a crash between the two steps could leave a
  // "pending" without it. Callers have already removed an earlier "pending", since a directory
  // cannot be renamed over one that has entries.
  if (auto written = kv::files::create_private_file((a.download / policy_file).string(), policy); !written) {
    return written;
  }
  return rename_path(a.download, a.pending);
}

// Release attempt, steps 4 to 17.
Result<void> release_into_download(const Attempt& a) {
  const fs::path document = a.download / release_file;
  if (auto fetched = fetch(release_address(a.settings), document, release_document_limit, a.settings.test_ca_file);
      !fetched) {
    return fetched;
  }
  auto text = kv::files::read_file(document.string());
  if (!text) return std::unexpected(text.error());
  auto manifest = verified_release(*text, 0, a.now());
  if (!manifest) return std::unexpected(manifest.error());

  const std::uint64_t installed = current(a.config);
  // Being up to date is a success, not an error. With version 7 installed and 7 offered, the
  // status becomes "current" with 7 and no program is downloaded; `release_attempt` then discards
  // the directory.
  if (manifest->version <= installed) return record_state(a, "current", installed);
  // A version at or below the recorded failure is refused: after a failure of 9, another 9 is
  // turned down and 10 goes ahead. As this is an error, `run_checker` logs it and tries again
  // after the short interval.
  if (manifest->version <= read_number(a.directory / failed_file)) {
    return fail("runtime release previously failed; waiting for a newer release");
  }
  if (auto recorded = record_state(a, "downloading", manifest->version); !recorded) return recorded;
  if (auto assets = assets_into_download(a, *manifest); !assets) return assets;

  // The digest is taken on both sides of the check. If they are equal, the value stored with the
  // stage describes the policy that the candidate was checked against.
  auto before = policy_digest(a.state());
  if (!before) return std::unexpected(before.error());
  kv::process::Spec check;
  check.program = (a.download / helper_asset).string();
  // The downloaded helper checks itself together with the downloaded core, so a program that
  // cannot even start here is not staged.
  check.args = {"--check-upgrade", a.config.signingPublicKeyFile, (a.download / core_asset).string(),
                a.config.stateDirectory};
  if (auto checked = command_status(std::move(check), a.settings.upgrade_check_timeout); !checked) return checked;
  auto after = policy_digest(a.state());
  if (!after) return std::unexpected(after.error());
  if (*after != *before) return fail("policy changed during runtime validation");

  if (auto committed = commit_download(a, *before); !committed) return committed;
  // Recorded after the rename, so "ready" does not appear before "pending" exists. If this write
  // fails, the stage stays and the next attempt accepts it as long as the policy is unchanged.
  return record_state(a, "ready", manifest->version);
}

Result<void> release_attempt(const Attempt& a) {
  // While a transaction exists nothing is staged and the status is left alone; the call still
  // counts as a success.
  if (present(a.directory / deployments::transaction_file)) return {};
  if (present(a.pending)) {
    // A stage checked against other cached bootstraps (or whose digest cannot be read) is redone.
    if (policy_unchanged(a.pending, a.state())) return {};
    if (auto removed = remove_tree(a.pending); !removed) return removed;
  }
  if (auto fresh = fresh_download(a); !fresh) return fresh;
  auto staged = release_into_download(a);
  discard_download(a);
  return staged;
}

// Deployment attempt, steps 7 to 13.
Result<void> deployment_into_download(const Attempt& a, const deployments::Deployment& deployment,
                                      const Json& envelope) {
  // Written into "download" so that it moves into "pending" with the programs.
  // `deployment_attempt` later compares it with the desired envelope to recognise a finished
  // stage.
  const fs::path staged_envelope = a.download / staged_deployment_file;
  if (auto written = kv::files::persist_private_json(staged_envelope.string(), envelope); !written) return written;
  const std::uint64_t installed = current(a.config);
  if (auto recorded = deployments::record(a.config, deployment, phase_downloading); !recorded) return recorded;

  // With runtime 5 installed, a deployment naming 6 needs new programs; one naming 5 or less is
  // checked with the installed ones, which `helper` and `core` point to until replaced below.
  const bool new_runtime = installed < deployment.runtimeVersion;
  fs::path helper = a.worker;
  fs::path core = a.config.singBoxPath;
  if (new_runtime) {
    if (auto written =
            kv::files::persist_private_json((a.download / release_file).string(), deployment.runtimeManifest);
        !written) {
      return written;
    }
    // The manifest embedded in the deployment passes the same verification as a downloaded release
    // before its file list is used.
    auto manifest = verified_release(kv::json::dump_compact(deployment.runtimeManifest), installed, a.now());
    if (!manifest) return std::unexpected(manifest.error());
    // Disk space is checked before the first asset is fetched.
    if (auto room = ensure_capacity_at(a.config, a.worker, manifest->files, true, available_bytes); !room) return room;
    if (auto assets = assets_into_download(a, *manifest); !assets) return assets;
    helper = a.download / helper_asset;
    core = a.download / core_asset;
  }

  if (auto recorded = deployments::record(a.config, deployment, phase_checking); !recorded) return recorded;
  kv::process::Spec check;
  check.program = helper.string();
  // This variable makes `command_status` treat the check as supervised, so processes the check
  // started are killed when it ends.
  check.environment.emplace_back(check_supervised_variable, "1");
  check.args = {"--check-deployment", a.config.signingPublicKeyFile, core.string(), staged_envelope.string(),
                a.config.stateDirectory};
  if (auto checked = command_status(std::move(check), a.settings.deployment_check_timeout); !checked) return checked;

  // The check can take many seconds, in which the desired deployment may be withdrawn or replaced.
  // It is read again so that an outdated one is not marked prepared.
  auto again = deployments::desired(a.config);
  if (!again) return std::unexpected(again.error());
  if (!*again) return fail("deployment cancelled during preflight");
  if ((*again)->second != envelope) return fail("deployment changed during preflight");

  if (new_runtime) {
    auto policy = policy_digest(a.state());
    if (!policy) return std::unexpected(policy.error());
    if (auto committed = commit_download(a, *policy); !committed) return committed;
  } else {
    // No programs need installing here, so the envelope alone signals readiness and "download" is
    // thrown away by the caller.
    const fs::path ready = a.directory / deployments::ready_file;
    if (auto written = kv::files::persist_private_json(ready.string(), envelope); !written) return written;
  }
  return deployments::record(a.config, deployment, phase_prepared);
}

bool rolled_back(const Config& config, const deployments::Deployment& deployment) {
  const Json status = deployments::status(config);
  auto id = status.find("deploymentId");
  auto phase = status.find("phase");
  // The types are tested before the strings are fetched, so a missing or malformed field gives
  // false. The identifier must match as well: a rollback of one deployment does not block another.
  return id != status.end() && id->is_string() && id->get_ref<const std::string&>() == deployment.deploymentId &&
         phase != status.end() && phase->is_string() &&
         phase->get_ref<const std::string&>() == deployments::phase_rolled_back;
}

Result<void> deployment_attempt(const Attempt& a, const deployments::Deployment& deployment, const Json& envelope) {
  // A deployment that is completed or was rolled back is not staged again, and none is staged
  // during a transaction. These cases end as successes, so the checker waits the long interval.
  if (deployments::completed(a.config, deployment, a.settings.now)) return {};
  if (rolled_back(a.config, deployment)) return {};
  if (present(a.directory / deployments::transaction_file)) return {};

  auto staged = deployments::read_envelope(a.pending / staged_deployment_file);
  if (!staged) return std::unexpected(staged.error());
  // An existing stage is kept only if it holds exactly this envelope and the policy is unchanged.
  // A release staged without a deployment has no matching envelope and is therefore replaced.
  if (*staged && **staged == envelope && policy_unchanged(a.pending, a.state())) return {};
  if (present(a.pending)) {
    if (auto removed = remove_tree(a.pending); !removed) return removed;
  }
  if (auto fresh = fresh_download(a); !fresh) return fresh;

  auto prepared = deployment_into_download(a, deployment, envelope);
  discard_download(a);
  // The result of this write is dropped so that the original error reaches the caller.
  if (!prepared) (void)deployments::record(a.config, deployment, deployments::phase_deferred, candidate_failed);
  return prepared;
}

}  // namespace

std::string StagingSettings::default_origin() { return std::string(kv::settings::download_base); }

std::string release_address(const StagingSettings& settings) {
  // The origin must not end in a slash, since one is added here.
  return settings.origin + "/public/runtime/" + std::string(kv::settings::runtime_platform) + "/latest.json";
}

std::string asset_address(const StagingSettings& settings, std::uint64_t version, std::string_view name) {
  return settings.origin + "/public/runtime/" + std::string(kv::settings::runtime_platform) + "/" +
         std::to_string(version) + "/" + std::string(name);
}

Result<void> fetch(std::string_view url, const fs::path& destination, std::uint64_t limit,
                   std::string_view test_ca_file) {
  kv::process::Spec spec = curl();
  // curl honours --disable only as the first argument; it keeps a user's curl configuration file
  // from changing the transfer. --fail turns an HTTP error status into a failing exit status,
  // which `receive` depends on. The size limit is given to curl as well, but `receive` counts for
  // itself because a server need not announce the length.
  spec.args = {"--disable",         "--fail", "--silent",   "--show-error", "--proto",        "=https",
               "--connect-timeout", "10",     "--max-time", "300",          "--max-filesize", std::to_string(limit)};
#if KV_TEST_SEAMS
  if (!test_ca_file.empty()) {
    spec.args.emplace_back("--cacert");
    spec.args.emplace_back(test_ca_file);
  }
#else
  (void)test_ca_file;
#endif
  spec.args.emplace_back(url);
  // A download still running when the launcher ends goes with it.
  spec.die_with_parent = true;
  spec.in = kv::process::Stream::Null;
  spec.out = kv::process::Stream::Pipe;
  spec.err = kv::process::Stream::Null;
  auto child = kv::process::spawn(spec);
  if (!child) return std::unexpected(child.error());
  // `receive` may return early with curl still running, for instance when the disk is full or the
  // limit is passed.
  auto received = receive(*child, destination, limit);
  // However the copy ended, curl ends with this call (both fail harmlessly once it was reaped).
  (void)child->kill(SIGKILL);
  (void)child->wait();
  return received;
}

// Without a wake descriptor this blocks until every holder of the write end has closed it.
std::string read_command_error(int fd) { return read_error_text(fd, -1); }

Result<void> command_status(kv::process::Spec command, std::chrono::seconds timeout) {
  const bool supervised = is_supervised(command);
  // A supervised command needs a pipe as its standard input for the start byte; any other reads
  // end of file at once.
  command.in = supervised ? kv::process::Stream::Pipe : kv::process::Stream::Null;
  command.out = kv::process::Stream::Null;
  command.err = kv::process::Stream::Pipe;
  // A group of its own lets the whole tree be killed without hitting the launcher, which would
  // otherwise share the group.
  command.own_process_group = supervised;
  // A check still running when the launcher ends goes with it.
  command.die_with_parent = true;
  auto child = kv::process::spawn(command);
  if (!child) return std::unexpected(child.error());

  std::optional<ProcessTree> tree;
  if (supervised) {
    auto attached = ProcessTree::attach(*child);
    if (!attached) {
      (void)child->kill(SIGKILL);
      (void)child->wait();
      return std::unexpected(attached.error());
    }
    tree = *attached;
  }
  if (child->stderr_fd() < 0) {
    if (tree) (void)tree->kill(SIGKILL);
    (void)child->kill(SIGKILL);
    (void)child->wait();
    return fail("runtime command stderr pipe missing");
  }

  // The reader must run before `watch` starts, or a command that writes more than the pipe holds
  // would block until it timed out.
  ErrorReader reader(child->release_stderr());
  auto outcome = watch(*child, timeout);
  // Nothing a supervised check started outlives it, also after success.
  if (tree) (void)tree->kill(SIGKILL);
  // Collected after the kill above, which closes the write ends held by the killed processes, so
  // the stream normally ends without using up the grace period.
  const std::string text = reader.finish();
  // The outcome comes first and the command's own words follow, as in "runtime command timed out:
  // " and then the text. Output of a successful command is dropped.
  if (!outcome && !text.empty()) outcome.error().message += ": " + text;
  return outcome;
}

Result<void> stage(const Config& config, const StagingSettings& settings) {
  auto found = worker_or(settings.worker);
  if (!found) return std::unexpected(found.error());
  const fs::path program = std::move(*found);
  const fs::path directory = directory_of(config.stateDirectory);
  const Attempt attempt{
      config, settings, program, directory, directory / download_directory, directory / pending_directory};

  auto desired = deployments::desired(config);
  if (!desired) return std::unexpected(desired.error());
  // A desired deployment takes precedence: while there is one, the latest release is not looked
  // up.
  if (!*desired) return release_attempt(attempt);
  return deployment_attempt(attempt, (*desired)->first, (*desired)->second);
}

void run_checker(const Config& config, const RotatingLogger& logger, std::mutex& lock, const StagingSettings& settings,
                 const CheckerHooks& hooks) {
  const auto now = [&] { return hooks.now ? hooks.now() : std::chrono::steady_clock::now(); };
  const auto pause = [&](std::chrono::milliseconds length) {
    if (hooks.sleep) {
      hooks.sleep(length);
    } else {
      std::this_thread::sleep_for(length);
    }
  };
  const auto shutdown = [&] { return hooks.shutdown ? hooks.shutdown() : SHUTDOWN_REQUESTED.load(); };
  const fs::path marker = directory_of(config.stateDirectory) / deployments::check_file;

  // Due at once, so the first attempt needs no marker.
  auto next_due = now();
  for (;;) {
    std::error_code error;
    const bool due = now() >= next_due || fs::exists(marker, error);
    if (!due) {
      if (shutdown()) return;
      pause(checker_pause);
      continue;
    }
    // Removed before the attempt, not after it, so that a request made while the attempt runs
    // survives and triggers another one.
    fs::remove(marker, error);
    {
      // Held for the attempt and the recording of its failure, but released before the pause so
      // that other users of the lock get a turn.
      const std::lock_guard hold(lock);
      auto staged = hooks.attempt ? hooks.attempt() : stage(config, settings);
      if (staged) {
        // Counted from the end of the attempt: one that starts at 0 s and takes 40 s is followed
        // by the next at 640 s unless the marker appears.
        next_due = now() + attempt_interval;
      } else {
        logger.event("runtime-update", staged.error().message);
        (void)record(config, Json{{"error", staged.error().message}, {"state", "deferred"}});
        next_due = now() + retry_interval;
      }
    }
    // Shutdown is looked at between attempts, so this loop lets a running one finish first.
    if (shutdown()) return;
    pause(checker_pause);
  }
}

}  // namespace kv::helper::launcher
