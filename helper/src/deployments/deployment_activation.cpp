// Staging of a signed deployment and its activation by the worker and the launcher (declared in
// deployments/deployment.hpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/secure_fs.hpp"
#include "deployments/deployment.hpp"
#include "kv/files.hpp"
#include "kv/time.hpp"
#include "runtime_update/runtime_update.hpp"

namespace kv::helper::deployments {
namespace {

constexpr std::string_view component = "client-update";
// completed() wants the expiry to lie more than this far ahead: at time 1000 an expiry of 1300 is
// refused and 1301 passes.
constexpr std::uint64_t completion_margin_seconds = 300;
constexpr std::string_view deployment_update_reason = "deployment-update";

// Uses lstat, so a dangling symbolic link counts as present. A failing lstat reads as absent
// whatever the cause.
bool entry_exists(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// A file that is already gone is a failure here, so callers come with a path they have just seen
// or tested.
Result<void> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return kv::files::os_failure(errno);
  return {};
}

// Removes the file only when it is a regular file.
Result<void> remove_regular(const fs::path& path) {
  // A name that fails this test is left alone and still reported as success, so stage() can run
  // this over names that may not exist.
  if (!kv::files::is_regular_file(path, kv::files::Links::Refuse)) return {};
  return remove_file(path);
}

// The envelope of a state file verified as a deployment; nullopt when the file is not there.
Result<std::optional<std::pair<Deployment, Json>>> verified_file(const Config& config, const fs::path& path) {
  // Callers get the raw envelope beside the parsed deployment because they compare envelopes as a
  // whole and store the same JSON again as the applied record. An unreadable file and one that
  // fails verification are both errors, kept apart from an absent file.
  auto envelope = read_envelope(path);
  if (!envelope) return std::unexpected(envelope.error());
  if (!*envelope) return std::nullopt;
  auto deployment = verify(config, **envelope);
  if (!deployment) return std::unexpected(deployment.error());
  return std::make_optional(std::make_pair(std::move(*deployment), std::move(**envelope)));
}

// Whether the running configuration is the deployment's session: both identities equal, two
// absent values counting as equal.
bool serves(const EngineStatus& status, const Engine& engine, const Deployment& deployment) {
  // The active test cannot be dropped: a stopped engine has no identities, so it would otherwise
  // match a deployment that names none.
  return status.active && engine.policy_sha256() == deployment.policySha256 && status.node_id == deployment.nodeId;
}

std::string_view settled_phase(bool active) { return active ? phase_current : phase_ready; }

fs::path state_file(const Config& config, std::string_view name) { return fs::path(config.stateDirectory) / name; }

}  // namespace

// Verification comes before anything is written, so a rejected envelope leaves the state directory
// as it was. The accepted one becomes the desired deployment; activation happens later, through
// apply_ready() or runtime_started().
Result<EngineStatus> stage(Engine& engine, const Json& envelope) {
  if (!coordinator_enabled()) return fail("client update coordinator requires a full client upgrade");
  const Config& config = engine.config();
  auto deployment = verify(config, envelope);
  if (!deployment) return std::unexpected(deployment.error());
  const fs::path directory = runtime_update_directory(config);
  if (auto made = runtime_update::private_dir(directory); !made) return std::unexpected(made.error());

  // Staging the same envelope again changes nothing: no rewrite, no return to the pending phase,
  // no new check. A desired file that cannot be read does not stop staging; it is simply
  // overwritten below.
  if (auto current = desired(config); current && *current && (*current)->second == envelope) return engine.status();

  // The desired file is stored before the check is requested, so whatever answers the request
  // already finds the new envelope.
  if (auto stored = kv::files::persist_private_json((directory / desired_file).string(), envelope); !stored)
    return std::unexpected(stored.error());
  if (auto recorded = record(config, *deployment, phase_pending); !recorded) return std::unexpected(recorded.error());
  if (auto asked = request_check(config); !asked) return std::unexpected(asked.error());

  // A deployment that may not proxy takes effect at once instead of waiting for activation.
  // Stopping also clears the wanted marker, and removing both bootstrap files leaves a later
  // cached start nothing to start from.
  if (!deployment->canProxy) {
    if (auto stopped = engine.stop(); !stopped) return std::unexpected(stopped.error());
    for (std::string_view name : {signed_bootstrap_file, pending_bootstrap_file}) {
      if (auto removed = remove_regular(state_file(config, name)); !removed) return std::unexpected(removed.error());
    }
  }
  engine.logger().event(component, "deployment staged id=" + deployment->deploymentId +
                                       " runtime=" + std::to_string(deployment->runtimeVersion));
  return engine.status();
}

// Decides whether the prepared deployment may be applied now. Most reasons to wait return success
// and keep the ready file, so the call can be repeated until the condition changes.
Result<void> apply_ready(Engine& engine, Caller caller) {
  const Config& config = engine.config();
  const fs::path directory = runtime_update_directory(config);
  // While a runtime transaction is open, activation belongs to trial_ready(), runtime_started()
  // and committed(); the ready file waits for its end.
  if (entry_exists(directory / transaction_file)) return {};
  const fs::path ready_path = directory / ready_file;
  auto prepared = verified_file(config, ready_path);
  if (!prepared) return std::unexpected(prepared.error());
  if (!*prepared) return {};

  auto wanted = desired(config);
  if (!wanted) return std::unexpected(wanted.error());
  if (!*wanted) return {};
  // The desired deployment has changed since this one was prepared, so the prepared copy is stale
  // and is dropped without being applied.
  if ((*wanted)->second != (*prepared)->second) return remove_file(ready_path);

  const Deployment& deployment = (*prepared)->first;
  // A deployment needing runtime 7 waits while 6 is current; 7 or 8 lets it through.
  if (runtime_update::current(config) < deployment.runtimeVersion) return {};
  return apply_verified(engine, ready_path, (*prepared)->second, deployment, caller);
}

// Works as a sequence that can be repeated: record applying, hand the bootstrap to the engine,
// store the applied envelope, record the settled phase, remove the ready file. That removal is
// last, so an interruption earlier leaves the file for the next apply_ready() to start over.
Result<void> apply_verified(Engine& engine, const fs::path& ready_path, const Json& envelope,
                            const Deployment& deployment, Caller caller) {
  const Config& config = engine.config();
  auto before = engine.status();
  if (!before) return std::unexpected(before.error());
  const bool active = before->active;

  // The proxy is wanted or running, but the deployment brings no session to run it with. The
  // running core is left alone and the ready file stays.
  if (deployment.canProxy && !deployment.bootstrap && (engine.desired_enabled() || active)) {
    return record(config, deployment, phase_deferred, session_unavailable);
  }
  // A running session is not interrupted for a next-start deployment; the phase is untouched, and
  // a later call made while no core runs goes on from here.
  if (active && deployment.activation == activation_next_start) return {};
  if (auto recorded = record(config, deployment, phase_applying); !recorded) return recorded;

  if (deployment.bootstrap) {
    // A running core is always switched. With no core running, only the monitor starts one, and
    // only if the proxy is wanted; another caller in the same state merely stages the bootstrap
    // for the next start.
    const bool switch_now = active || (caller == Caller::Monitor && engine.desired_enabled());
    if (switch_now) {
      auto started = engine.start_with_validation(*deployment.bootstrap, deployment_update_reason, ConfigCheck::skip);
      if (!started) {
        // The ready file is removed after the rollback is on record, so the failing deployment is
        // not tried again on every call. The start error is still what the caller gets.
        if (auto recorded = record(config, deployment, phase_rolled_back, activation_failed); !recorded)
          return recorded;
        (void)remove_file(ready_path);
        return std::unexpected(started.error());
      }
    } else if (auto staged = engine.stage(*deployment.bootstrap); !staged) {
      return std::unexpected(staged.error());
    }
  }

  // Reached only after the engine has accepted the bootstrap, if there is one, so a failed start
  // never overwrites the applied record.
  if (auto written = kv::files::persist_private_json(state_file(config, applied_deployment_file).string(), envelope);
      !written)
    return written;
  // The earlier status is out of date by now: a start may have turned an idle engine active, and
  // the settled phase depends on it.
  auto after = engine.status();
  if (!after) return std::unexpected(after.error());
  if (auto recorded = record(config, deployment, settled_phase(after->active)); !recorded) return recorded;
  return remove_file(ready_path);
}

// Answers whether the deployment on trial can be accepted. No activating file means nothing is on
// trial, hence true; a file that cannot be read or verified means false.
bool trial_ready(Engine& engine) {
  const Config& config = engine.config();
  const fs::path path = state_file(config, activating_deployment_file);
  if (!entry_exists(path)) return true;
  auto trial = verified_file(config, path);
  if (!trial || !*trial) return false;
  // With the proxy not wanted there is no session to compare, so a verified file is enough.
  if (!engine.desired_enabled()) return true;
  auto now = engine.status();
  return now && serves(*now, engine, (*trial)->first);
}

// Turns the activating deployment into the applied one once the engine serves it, or at once when
// the proxy is not wanted.
Result<void> runtime_started(Engine& engine) {
  const Config& config = engine.config();
  const fs::path path = state_file(config, activating_deployment_file);
  auto trial = verified_file(config, path);
  if (!trial) return std::unexpected(trial.error());
  if (!*trial) return {};
  const Deployment& deployment = (*trial)->first;
  auto now = engine.status();
  if (!now) return std::unexpected(now.error());
  // Not serving yet is no error: the activating file stays, and a later call can finish the
  // promotion.
  if (engine.desired_enabled() && !serves(*now, engine, deployment)) return {};

  if (auto written =
          kv::files::persist_private_json(state_file(config, applied_deployment_file).string(), (*trial)->second);
      !written) {
    return written;
  }
  // While the transaction file exists the result is provisional, so the phase is validating;
  // committed() records the settled one.
  const bool on_trial = entry_exists(runtime_update_directory(config) / transaction_file);
  if (auto recorded = record(config, deployment, on_trial ? phase_validating : settled_phase(now->active)); !recorded)
    return recorded;
  return remove_file(path);
}

Result<void> request_check(const Config& config) {
  return kv::files::write_plain((runtime_update_directory(config) / check_file).string(), "1");
}

// Settles the phase once a runtime is accepted. It has only the configuration, no Engine, so the
// marker on disk stands in for the running state. If a different deployment has become desired
// meanwhile, it asks for a check instead of settling the old one.
Result<void> committed(const Config& config) {
  auto applied = verified_file(config, state_file(config, applied_deployment_file));
  if (!applied) return std::unexpected(applied.error());
  if (!*applied) return {};
  auto wanted = desired(config);
  if (!wanted) return std::unexpected(wanted.error());
  if (!*wanted) return {};
  if ((*wanted)->second == (*applied)->second) {
    auto enabled = desired_enabled_from_disk(config.stateDirectory);
    if (!enabled) return std::unexpected(enabled.error());
    return record(config, (*applied)->first, settled_phase(*enabled));
  }
  return request_check(config);
}

bool completed(const Config& config, const Deployment& deployment, const Clock& now) {
  const Json current = status(config);
  auto member = [&](std::string_view name) -> const Json* {
    auto it = current.find(name);
    return it == current.end() ? nullptr : &*it;
  };
  const Json* applied = member("appliedDeploymentId");
  const Json* phase = member("phase");
  const Json* expires = member("expiresAt");
  // The type test must precede get_ref, which throws when the JSON value is not a string. The
  // phase below is guarded the same way.
  if (!applied || !applied->is_string() || applied->get_ref<const std::string&>() != deployment.deploymentId)
    return false;
  if (!phase || !phase->is_string()) return false;
  const std::string& text = phase->get_ref<const std::string&>();
  if (text != phase_current && text != phase_ready) return false;
  // Negative and fractional expiries are refused here, which makes the unsigned read at the end
  // exact.
  if (!expires || !expires->is_number_unsigned()) return false;
  const std::uint64_t at = now ? now() : kv::unix_time();
  // Saturates instead of wrapping: with a clock near the 64-bit maximum the sum would become a
  // small number and almost any expiry would pass. At the maximum no expiry is greater, so the
  // answer is false.
  const std::uint64_t limit = at > std::numeric_limits<std::uint64_t>::max() - completion_margin_seconds
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : at + completion_margin_seconds;
  return expires->get<std::uint64_t>() > limit;
}

}  // namespace kv::helper::deployments
