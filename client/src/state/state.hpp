// The one supervising state of the desktop application: the shared context (paths, environment,
// clocks, helper client, blocking pool) and the owners of its parts, each with its own locks:
// intents and updates, enrolment and identity, GitLab access and the Git session, proxy
// supervision, and the status record's builder, which reads them all. The commands that cross
// owners (the preferences, the revocation, the exit) are AppState's own.
//
// Shared by every command body, the deep-link router and the background tasks for the whole life
// of the application. Every owner keeps its locks, caches and flags private; what others need is an
// operation of the owner. Plain locks (PoisoningLock) are held only to read, copy or replace one value,
// never across a wait, a process run or a request. Asynchronous locks are held across long
// operations; where two are held together the order is the proxy supervision's maintenance lock
// before its operation lock, and GitLab access's lock (hold_changes) before the proxy supervision's
// operation lock (hold_operations; the revocation). Nothing holds the operation lock while it
// builds a status record: the status builder takes it itself.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/thread_pool.hpp>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "kv/poisoning_lock.hpp"
#include "state/access_status.hpp"
#include "state/app_context.hpp"
#include "state/device_identity.hpp"
#include "state/gitlab_access.hpp"
#include "state/intents_updates.hpp"
#include "state/proxy_supervision.hpp"
#include "state/status_builder.hpp"

namespace kv::client {

class AppState final : public AppContext, public StatusSource {
 public:
  // Discovers the paths, starts the log, re-applies launch at login, repairs a git configuration a
  // crashed run left, removes the stale http rewrite and creates the update monitor. `blocking` is
  // the runtime's pool for blocking work; it must outlive the state.
  static AppResult<std::shared_ptr<AppState>> create(asio::thread_pool& blocking, Environment environment = {});

  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // ---- the owners, in the order they are made (each reaches only those before it) ----
  IntentsAndUpdates intents_updates;
  DeviceIdentity identity;
  GitlabAccess gitlab;
  ProxySupervision proxy_supervision;
  StatusBuilder status_builder;

  // The fingerprint of the last device status report sent and when (see status_report); none
  // before the first one (or when its lock is poisoned).
  std::optional<std::pair<state::Instant, std::string>> last_status_report();
  // A report of this fingerprint was sent now.
  void note_status_report(std::string fingerprint);

  // The record by the status builder.
  runtime::Task<AccessStatus> status_with_message(std::optional<proxy::ProxyStatus> proxy_status,
                                                  std::optional<std::string> message, StatusOptions options) override;

  runtime::Task<AppResult<AccessStatus>> set_launch_at_login(bool enabled);
  runtime::Task<AppResult<AccessStatus>> set_proxy_auto_connect(bool enabled);

  // Revokes the device at the access service, then stops proxy and Git and deletes the local
  // registration; local failures become warnings of the message. Holds GitLab access's lock
  // throughout and the proxy operation lock from the request to the end of the clean-up.
  runtime::Task<AppResult<AccessStatus>> revoke_registration();

  // At exit: the Git session, then the proxy through the helper (and its launcher). Blocking;
  // every failure is ignored.
  void stop_for_exit_sync();

 private:
  friend struct kv::testing::StateProbe;

  AppState(app_paths::AppPaths discovered, bool git_restored, asio::thread_pool& pool, Environment env);

  PoisoningLock<std::optional<std::pair<state::Instant, std::string>>> last_status_report_;
};

}  // namespace kv::client
