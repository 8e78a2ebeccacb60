/*
 * Switches GitLab access on and off and keeps it up, combining a local forwarder that git is
 * pointed at with an activation at the access service. The session, the access mode and the time
 * of the last activation sit behind plain locks, while lock_ serialises the longer changes that
 * await in between. In the office, access is set up automatically by ensure_office; outside it,
 * start switches it on and maintain_if_due repeats the activation. A session is built forwarder
 * first, then git's configuration. Access for web pages alone has a mode but no session, so the
 * two are tracked separately.
 */
#include "state/gitlab_access.hpp"

#include <filesystem>
#include <utility>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "service/device_api.hpp"

namespace kv::client {

namespace {

// Points git at a forwarder that has just started; when that fails, the forwarder is stopped.
runtime::Task<AppResult<git_config::GitConfigGuard>> point_git_at(asio::thread_pool& blocking,
                                                                  const std::filesystem::path& recovery,
                                                                  tunnel::TunnelHandle& forwarder) {
  auto activating = git_config::activate_on(blocking, recovery);
  auto git_guard = co_await std::move(activating);
  // On success the forwarder stays with the caller; after a failure it has been moved away, and
  // the caller has only the error to return.
  if (!git_guard) tunnel::TunnelHandle::stop(std::move(forwarder));
  co_return git_guard;
}

}  // namespace

GitlabAccess::GitlabAccess(const AppContext& context, DeviceIdentity& identity, const IntentsAndUpdates& updates,
                           StatusSource& status)
    : context_(context), identity_(identity), updates_(updates), status_(status) {}

AppResult<std::optional<network::NetworkMode>> GitlabAccess::session_mode() {
  auto held = session_.lock();
  if (!held) return error::fail(state::git_session_lock_failed);
  // Two kinds of absence are kept apart: an error means the lock failed, an empty optional means
  // no session runs.
  if (!**held) return std::optional<network::NetworkMode>{};
  return std::optional<network::NetworkMode>{(**held)->mode};
}

// Records the mode in which access is on, none for off. It neither starts nor stops a forwarder
// and does not call the service.
AppResult<void> GitlabAccess::set_access(std::optional<network::NetworkMode> mode) {
  if (!access_.replace(mode)) return error::fail(state::gitlab_access_lock_failed);
  return {};
}

// Clearing the time makes the next activation_due answer true at once.
AppResult<void> GitlabAccess::set_last_check(std::optional<state::Instant> when) {
  if (!last_check_.replace(when)) return error::fail(state::gitlab_check_lock_failed);
  return {};
}

AppResult<bool> GitlabAccess::activation_due() {
  auto last = last_check_.copy();
  if (!last) return error::fail(state::gitlab_check_lock_failed);
  // Fractions are cut off before comparing: 59.9 s counts as 59 and is not due, 60 s is. No
  // recorded activation is due at once.
  return !*last || std::chrono::duration_cast<std::chrono::seconds>(context_.now() - **last).count() > 59;
}

// The forwarder closes its listener on the event loop: one turn of the loop lets it go before a
// new forwarder binds the same port.
runtime::Task<AppResult<void>> GitlabAccess::end_session() {
  auto stopping = stop_session();
  auto stopped = co_await std::move(stopping);
  const auto executor = co_await asio::this_coro::executor;
  // The turn is taken even when stopping failed; the stop's own result is returned afterwards.
  co_await asio::post(executor, asio::use_awaitable);
  co_return stopped;
}

// Reuses the device API's curl and addresses, with its mtls_base as the certificate address, so
// both kinds of request follow one environment.
git_certificate::GitCertificateService GitlabAccess::git_certificate_service() const {
  return {.curl = context_.environment.device_api.curl,
          .access_base = context_.environment.device_api.public_base,
          .certificate_base = context_.environment.device_api.mtls_base};
}

// A lock that cannot be taken reads as no session, so a caller that must tell the two apart needs
// session_mode.
bool GitlabAccess::session_running() {
  auto held = session_.lock();
  return held && (*held)->has_value();
}

// Can be true while session_running is false, as with access for web pages alone.
bool GitlabAccess::access_on() {
  auto on = access_.copy();
  return on && on->has_value();
}

// Clears the mode only: a running session and the time of the last activation stay as they are.
void GitlabAccess::end_withdrawn_access() { (void)access_.replace(std::nullopt); }

// Clears the time as well as the mode, so a later activation does not wait out the old interval.
// The session is left alone here too.
void GitlabAccess::forget_access() {
  (void)access_.replace(std::nullopt);
  (void)last_check_.replace(std::nullopt);
}

// While the caller keeps the guard, start, stop and the upkeep wait at their own acquire. Calling
// one of them under the guard would wait for the caller itself; stop_git_sync and stop_session do
// not take lock_.
runtime::Task<runtime::AsyncLock::Guard> GitlabAccess::hold_changes() { co_return co_await lock_.acquire(); }

// ---- the Git session's end ------------------------------------------------------------------------

AppResult<std::optional<git_config::GitConfigGuard>> GitlabAccess::take_session() {
  std::optional<ActiveSession> taken;
  {
    auto held = session_.lock();
    if (!held) return error::fail(state::git_session_lock_failed);
    // Emptying the slot under the lock gives the session to one caller; a second stop finds none
    // and has nothing to undo.
    taken = std::exchange(**held, std::nullopt);
  }
  if (!taken) return std::optional<git_config::GitConfigGuard>{};
  // Stopped outside the session lock. The git guard goes back unrestored, because the two callers
  // restore it in different ways.
  tunnel::TunnelHandle::stop(std::move(taken->tunnel));
  return std::optional<git_config::GitConfigGuard>{std::move(taken->guard)};
}

// Restores git's configuration on the calling thread, for callers that cannot await; stop_session
// hands the same work to the blocking pool.
AppResult<void> GitlabAccess::stop_git_sync() {
  auto guard = take_session();
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (!*guard) return {};
  return std::move(**guard).restore();
}

runtime::Task<AppResult<void>> GitlabAccess::stop_session() {
  auto guard = take_session();
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  if (!*guard) co_return AppResult<void>{};
  auto restoring = git_config::restore_on(context_.blocking, std::move(**guard));
  co_return co_await std::move(restoring);
}

// ---- the commands and the upkeep ------------------------------------------------------------------

runtime::Task<AppResult<AccessStatus>> GitlabAccess::start() {
  if (updates_.update_policy.mandatory()) co_return error::fail(state::update_required_text);
  if (!context_.paths.is_enrolled()) co_return error::fail("设备尚未登记，不能开启 GitLab 访问");
  // Forced, so a failed request ends the start instead of falling back to a cached record whose
  // rights may have changed.
  auto permissions = co_await identity_.device_permissions(true);
  if (!permissions) co_return std::unexpected(std::move(permissions.error()));
  if (!permissions->device.can_gitlab_web && !permissions->device.can_git)
    co_return error::fail("管理员尚未为此设备启用 GitLab 访问权限");

  const auto mode = co_await network::detect(context_.environment.office_probe);
  if (mode == network::NetworkMode::Office) {
    // lock_ is not held at this point because ensure_office, like start_git below, acquires it
    // itself.
    if (auto ensured = co_await ensure_office(*permissions); !ensured)
      co_return std::unexpected(std::move(ensured.error()));
    auto status_task = status_.status_with_message(std::nullopt, std::string("办公室内网已自动连接。"), {});
    co_return co_await std::move(status_task);
  }
  if (permissions->device.can_git) co_return co_await start_git();

  // Web pages only: GitLab access is switched on at the access service and nothing runs here.
  auto guard = co_await lock_.acquire();
  // The service is asked before the local state changes, so a refusal leaves the mode and the time
  // as they were.
  if (auto activated = co_await device_api::activate_gitlab_access(context_.paths, context_.environment.device_api);
      !activated)
    co_return std::unexpected(std::move(activated.error()));
  // Recorded without a session; this mode is what makes maintain_if_due repeat the activation
  // later.
  if (auto set = set_access(network::NetworkMode::External); !set) co_return std::unexpected(std::move(set.error()));
  if (auto set = set_last_check(context_.now()); !set) co_return std::unexpected(std::move(set.error()));
  co_return co_await status_.status();
}

runtime::Task<AppResult<AccessStatus>> GitlabAccess::stop() {
  const auto mode = co_await network::detect(context_.environment.office_probe);
  if (mode == network::NetworkMode::Office) {
    // In the office access is automatic: it is set up again rather than taken down.
    auto permissions = co_await identity_.device_permissions(true);
    if (!permissions) co_return std::unexpected(std::move(permissions.error()));
    if (auto ensured = co_await ensure_office(*permissions); !ensured)
      co_return std::unexpected(std::move(ensured.error()));
    auto status_task =
        status_.status_with_message(std::nullopt, std::string("办公室内网使用自动连接，无需手动关闭。"), {});
    co_return co_await std::move(status_task);
  }
  auto guard = co_await lock_.acquire();
  // The service comes first: when it cannot be reached, the forwarder keeps running, the mode
  // stays on and the stop can be tried again.
  if (auto deactivated = co_await device_api::deactivate_gitlab_access(context_.paths, context_.environment.device_api);
      !deactivated)
    co_return std::unexpected(std::move(deactivated.error()));
  if (auto stopped = co_await stop_session(); !stopped) co_return std::unexpected(std::move(stopped.error()));
  if (auto set = set_access(std::nullopt); !set) co_return std::unexpected(std::move(set.error()));
  // Cleared with the mode, so the next switch to office access activates without waiting for the
  // interval.
  if (auto set = set_last_check(std::nullopt); !set) co_return std::unexpected(std::move(set.error()));
  co_return co_await status_.status();
}

runtime::Task<AppResult<AccessStatus>> GitlabAccess::start_git() {
  if (updates_.update_policy.mandatory()) co_return error::fail(state::update_required_text);
  // Held to the end of the start. A second start waits here, then finds the first one's session
  // below and answers with the status. Enrolment and rights are read after the wait, as they may
  // have changed during it.
  auto guard = co_await lock_.acquire();
  if (!context_.paths.is_enrolled()) co_return error::fail("设备尚未登记，不能开启外网 Git");
  auto permissions = co_await identity_.device_permissions(true);
  if (!permissions) co_return std::unexpected(std::move(permissions.error()));
  if (!permissions->device.can_git) co_return error::fail("管理员尚未为此设备启用 Git 功能");

  const auto mode = co_await network::detect(context_.environment.office_probe);
  auto running = session_mode();
  if (!running) co_return std::unexpected(std::move(running.error()));
  // An empty mode equals neither network mode, so without a session the start goes on.
  if (*running == mode) co_return co_await status_.status();
  if (*running) {
    // A session of the other mode, such as an office one after moving outside, must release its
    // port first, since the new forwarder binds the same git_port.
    if (auto stopped = co_await end_session(); !stopped) co_return std::unexpected(std::move(stopped.error()));
  }

  const auto executor = co_await asio::this_coro::executor;
  // A placeholder: each branch below assigns it or returns before it is read.
  AppResult<tunnel::TunnelHandle> tunnel = error::fail("");
  if (mode == network::NetworkMode::Office) {
    const auto& lan = permissions->device.git_lan_endpoint;
    if (!lan) co_return error::fail("权威鉴权服务尚未下发办公室 Git 入口");
    auto endpoint = lan->validated();
    if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
    tunnel = tunnel::start_office_on_port(executor, *endpoint, context_.environment.git_port);
  } else {
    // Only the external route prepares a certificate. A failure here ends the start before a new
    // forwarder exists, so there is nothing new to undo.
    if (auto prepared = co_await git_certificate::prepare_git_access(context_.paths, git_certificate_service());
        !prepared)
      co_return std::unexpected(std::move(prepared.error()));
    const auto& node = permissions->device.git_endpoint;
    if (!node) co_return error::fail("权威鉴权服务尚未下发 Git 节点；请刷新状态后重试");
    auto endpoint = node->validated();
    if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
    // Built on the blocking pool so that the event loop is not held up meanwhile.
    auto building = tunnel::git_node_connector_on(context_.blocking, context_.paths);
    auto connector = co_await std::move(building);
    if (!connector) co_return std::unexpected(std::move(connector.error()));
    tunnel = tunnel::start_external_with(executor, *endpoint, std::move(*connector), context_.environment.git_port);
  }
  if (!tunnel) co_return std::unexpected(std::move(tunnel.error()));

  // Git is redirected only once the forwarder has started, so it is not sent to a port where
  // nothing listens. On failure the helper has already stopped the forwarder.
  auto pointing = point_git_at(context_.blocking, context_.paths.git_config_recovery, *tunnel);
  auto git_guard = co_await std::move(pointing);
  if (!git_guard) co_return std::unexpected(std::move(git_guard.error()));
  if (auto activated = co_await device_api::activate_gitlab_access(context_.paths, context_.environment.device_api);
      !activated) {
    // The service refused, so both local steps are undone. The result of restoring git is dropped
    // in favour of the activation error, which is the cause the caller needs.
    tunnel::TunnelHandle::stop(std::move(*tunnel));
    auto restoring = git_config::restore_on(context_.blocking, std::move(*git_guard));
    (void)co_await std::move(restoring);
    co_return std::unexpected(std::move(activated.error()));
  }
  {
    // A poisoned lock drops the new session here, which stops the forwarder and restores git.
    ActiveSession started{std::move(*git_guard), std::move(*tunnel), mode};
    // Reached only after the service accepted the activation, so a refused start leaves no session
    // in the slot.
    auto held = session_.lock();
    if (!held) co_return error::fail(state::git_session_lock_failed);
    **held = std::nullopt;
    **held = std::move(started);
  }
  if (auto set = set_access(mode); !set) co_return std::unexpected(std::move(set.error()));
  if (auto set = set_last_check(context_.now()); !set) co_return std::unexpected(std::move(set.error()));
  co_return co_await status_.status();
}

// Brings the device to the office state its rights allow, and may be called repeatedly: with an
// office session running and a recent activation it changes nothing. The caller must not hold
// lock_.
runtime::Task<AppResult<void>> GitlabAccess::ensure_office(const device_api::DevicePermissions& permissions) {
  auto guard = co_await lock_.acquire();
  const auto& device = permissions.device;

  if (!device.can_git) {
    // Without the Git right a running forwarder is stopped whatever its mode; a device with the
    // web right still goes on to the activation below.
    if (auto stopped = co_await stop_session(); !stopped) co_return std::unexpected(std::move(stopped.error()));
    if (!device.can_gitlab_web) {
      // Nothing is permitted: access is off, and the service needs no deactivation for it.
      if (auto set = set_access(std::nullopt); !set) co_return std::unexpected(std::move(set.error()));
      if (auto set = set_last_check(std::nullopt); !set) co_return std::unexpected(std::move(set.error()));
      co_return AppResult<void>{};
    }
  } else {
    auto running = session_mode();
    if (!running) co_return std::unexpected(std::move(running.error()));
    // True for no session as well as for an external one; end_session succeeds when there is
    // nothing to stop.
    if (*running != network::NetworkMode::Office) {
      if (auto stopped = co_await end_session(); !stopped) co_return std::unexpected(std::move(stopped.error()));
      if (!device.git_lan_endpoint) co_return error::fail("权威鉴权服务尚未下发办公室 Git 入口");
      auto endpoint = device.git_lan_endpoint->validated();
      if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
      const auto executor = co_await asio::this_coro::executor;
      auto tunnel = tunnel::start_office_on_port(executor, *endpoint, context_.environment.git_port);
      if (!tunnel) co_return std::unexpected(std::move(tunnel.error()));
      auto pointing = point_git_at(context_.blocking, context_.paths.git_config_recovery, *tunnel);
      auto git_guard = co_await std::move(pointing);
      if (!git_guard) co_return std::unexpected(std::move(git_guard.error()));
      // Stored before the activation, unlike in start_git, so the refusal branch below can end it
      // through stop_session.
      ActiveSession started{std::move(*git_guard), std::move(*tunnel), network::NetworkMode::Office};
      auto held = session_.lock();
      if (!held) co_return error::fail(state::git_session_lock_failed);
      **held = std::move(started);
    }
  }

  auto access_now = access_.copy();
  if (!access_now) co_return error::fail(state::gitlab_access_lock_failed);
  // Read before this call sets the mode, so it tells a first entry into office access from a
  // repeated check.
  const bool already_office = *access_now == network::NetworkMode::Office;
  auto due = activation_due();
  if (!due) co_return std::unexpected(std::move(due.error()));
  // With passes at 0, 30 and 60 s, the first activates as access is new, the second skips the
  // service and the third activates again.
  if (*due || !already_office) {
    auto activated = co_await device_api::activate_gitlab_access(context_.paths, context_.environment.device_api);
    if (!activated) {
      // Access that was not on in the office does not keep a forwarder the service refused.
      if (!already_office)
        if (auto stopped = co_await stop_session(); !stopped) co_return std::unexpected(std::move(stopped.error()));
      // When access was already on in the office, the session and mode survive a failed repeat.
      // The time is not moved either, so the next pass tries again at once.
      co_return std::unexpected(std::move(activated.error()));
    }
    if (auto set = set_last_check(context_.now()); !set) co_return std::unexpected(std::move(set.error()));
  }
  if (auto set = set_access(network::NetworkMode::Office); !set) co_return std::unexpected(std::move(set.error()));
  co_return AppResult<void>{};
}

runtime::Task<AppResult<void>> GitlabAccess::leave_office() {
  // Looked at without lock_, so a pass outside the office with nothing to leave does not wait
  // behind a start or stop.
  auto access_now = access_.copy();
  if (!access_now) co_return error::fail(state::gitlab_access_lock_failed);
  auto running = session_mode();
  if (!running) co_return std::unexpected(std::move(running.error()));
  // Either sign is enough: access for web pages alone has the office mode but no session, and
  // would be missed by looking at the session only.
  if (*access_now != network::NetworkMode::Office && *running != network::NetworkMode::Office)
    co_return AppResult<void>{};

  auto guard = co_await lock_.acquire();
  // The local side goes first, the reverse of stop, so the office forwarder ends whatever the
  // service answers.
  if (auto stopped = co_await stop_session(); !stopped) co_return std::unexpected(std::move(stopped.error()));
  if (auto set = set_access(std::nullopt); !set) co_return std::unexpected(std::move(set.error()));
  if (auto set = set_last_check(std::nullopt); !set) co_return std::unexpected(std::move(set.error()));
  // The local side is off already; a failed deactivation is reported once and not repeated.
  co_return co_await device_api::deactivate_gitlab_access(context_.paths, context_.environment.device_api);
}

// The periodic step: in the office it sets access up, outside it ends office access and renews
// what the user switched on. A caller that already knows the network mode passes it and saves a
// probe.
runtime::Task<AppResult<void>> GitlabAccess::maintain_if_due(std::optional<network::NetworkMode> detected) {
  if (updates_.update_policy.mandatory()) co_return AppResult<void>{};
  if (!detected) {
    auto detecting = network::detect(context_.environment.office_probe);
    detected = co_await std::move(detecting);
  }
  const auto mode = *detected;
  if (mode == network::NetworkMode::Office) {
    if (!context_.paths.is_enrolled()) co_return AppResult<void>{};
    // Unforced, so frequent passes share the cached record, and a stale one still serves while the
    // service cannot be reached.
    auto permissions = co_await identity_.device_permissions(false);
    if (!permissions) co_return std::unexpected(std::move(permissions.error()));
    co_return co_await ensure_office(*permissions);
  }

  // When office access was ended here, the mode is now empty and the pass stops at the check
  // below; external access passes through untouched.
  if (auto left = co_await leave_office(); !left) co_return left;
  auto access_now = access_.copy();
  if (!access_now) co_return error::fail(state::gitlab_access_lock_failed);
  if (!*access_now) co_return AppResult<void>{};
  auto due = activation_due();
  if (!due) co_return std::unexpected(std::move(due.error()));
  if (!*due) co_return AppResult<void>{};

  auto guard = co_await lock_.acquire();
  // A stop may have switched access off while this step waited.
  access_now = access_.copy();
  if (!access_now) co_return error::fail(state::gitlab_access_lock_failed);
  if (!*access_now) co_return AppResult<void>{};
  // A failure returns before the time is updated, so the activation remains due for the next pass.
  if (auto activated = co_await device_api::activate_gitlab_access(context_.paths, context_.environment.device_api);
      !activated)
    co_return activated;
  if (auto set = set_last_check(context_.now()); !set) co_return std::unexpected(std::move(set.error()));
  co_return AppResult<void>{};
}

}  // namespace kv::client
