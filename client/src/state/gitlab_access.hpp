// GitLab access and the Git session: the start_access and stop_access command bodies, the Git
// session start, the office activation and its upkeep, and the end of the session.
//
// Locks, all private: every change of the Git session or of GitLab access runs under lock_
// (asynchronous), which is taken before the proxy supervision's operation lock where both are held
// (the revocation, through hold_changes). session_, access_ and last_check_ are plain locks held
// only to read, copy or replace their value, never across a wait.
#pragma once

#include <optional>

#include "base/async_lock.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "gitlab/git_certificate.hpp"
#include "gitlab/git_config.hpp"
#include "gitlab/network.hpp"
#include "gitlab/tunnel.hpp"
#include "kv/poisoning_lock.hpp"
#include "service/device_api_types.hpp"
#include "service/enrollment.hpp"
#include "state/access_status.hpp"
#include "state/app_context.hpp"
#include "state/device_identity.hpp"
#include "state/intents_updates.hpp"

namespace kv::client {

// The running Git session: the local forwarder, the git configuration pointed at it, and the
// network it was opened for. Dropping it stops the forwarder and, while the guard is still active,
// puts the git configuration back (a failure ignored).
struct ActiveSession {
  git_config::GitConfigGuard guard;  // declared first, so it is restored after the forwarder stopped
  tunnel::TunnelHandle tunnel;
  network::NetworkMode mode = network::NetworkMode::External;
};

class GitlabAccess {
 public:
  GitlabAccess(const AppContext& context, DeviceIdentity& identity, const IntentsAndUpdates& updates,
               StatusSource& status);
  GitlabAccess(const GitlabAccess&) = delete;
  GitlabAccess& operator=(const GitlabAccess&) = delete;

  // GitLab access on and off (start_access, stop_access), by the network detected now.
  runtime::Task<AppResult<AccessStatus>> start();
  runtime::Task<AppResult<AccessStatus>> stop();
  // The Git session of the detected network; takes lock_ itself.
  runtime::Task<AppResult<AccessStatus>> start_git();
  // Office GitLab access for these permissions: the office forwarder when Git is allowed, and the
  // activation at the access service when it is not fresh; takes lock_ itself.
  runtime::Task<AppResult<void>> ensure_office(const device_api::DevicePermissions& permissions);
  // Office access off (session, state, activation at the service) when it is on.
  runtime::Task<AppResult<void>> leave_office();
  // The GitLab step of the supervision: office access by the permissions in the office; outside,
  // office access left and switched-on access activated again when due. `detected`: the network
  // mode a detection of the caller's found just before (then it detects none of its own).
  runtime::Task<AppResult<void>> maintain_if_due(std::optional<network::NetworkMode> detected = {});

  // Ends the Git session: its forwarder is stopped and the git configuration put back. Runs git on
  // the calling thread: for the exit path; tasks use stop_session.
  AppResult<void> stop_git_sync();
  // The same for tasks on the event thread: the forwarder stops there, and the git configuration is
  // put back on the blocking pool while the event thread goes on.
  runtime::Task<AppResult<void>> stop_session();

  // For the status record, where a poisoned lock reads as "off": whether a Git session runs, and
  // whether GitLab access is on.
  bool session_running();
  bool access_on();
  // The access service no longer allows Git nor GitLab web pages: access is recorded as off (the
  // service needs no deactivation for access it withdrew itself).
  void end_withdrawn_access();
  // Access and its last activation forgotten (the registration is gone).
  void forget_access();
  // lock_ for a change that crosses owners (the revocation), held until the guard goes.
  runtime::Task<runtime::AsyncLock::Guard> hold_changes();

 private:
  friend struct kv::testing::StateProbe;

  // Takes the Git session out of its lock (none when no session runs) and stops its forwarder;
  // the session's guard is left to the caller to restore.
  AppResult<std::optional<git_config::GitConfigGuard>> take_session();
  // The session's mode; none without a session, an error when the lock is poisoned.
  AppResult<std::optional<network::NetworkMode>> session_mode();
  AppResult<void> set_access(std::optional<network::NetworkMode> mode);
  AppResult<void> set_last_check(std::optional<state::Instant> when);
  // The activation is due when none was recorded or more than 59 whole seconds have passed.
  AppResult<bool> activation_due();
  // Ends the Git session and lets the event loop close its listener before a new forwarder binds.
  runtime::Task<AppResult<void>> end_session();
  git_certificate::GitCertificateService git_certificate_service() const;

  const AppContext& context_;
  DeviceIdentity& identity_;
  const IntentsAndUpdates& updates_;
  StatusSource& status_;

  PoisoningLock<std::optional<ActiveSession>> session_;
  // The network GitLab access is on for; none while it is off.
  PoisoningLock<std::optional<network::NetworkMode>> access_;
  runtime::AsyncLock lock_;
  PoisoningLock<std::optional<state::Instant>> last_check_;  // the last activation at the access service
};

}  // namespace kv::client
