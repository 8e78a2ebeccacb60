// GitLab access: the start_access and stop_access command bodies, the Git session start and the
// office activation. Every change of the Git session or of GitLab access runs under gitlab_lock.
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "access_status.hpp"
#include "git_certificate.hpp"
#include "state.hpp"

namespace kv::client {
namespace {

// The session's mode; none without a session, an error when the lock is poisoned.
AppResult<std::optional<network::NetworkMode>> session_mode(AppState& state) {
  // The guard wraps the optional session, so `**held` is that optional. The mode is returned by
  // value and the lock is released on return, so a caller that acts on it later relies on
  // gitlab_lock to keep it true.
  auto held = state.git_session.lock();
  if (!held) return error::fail(state::git_session_lock_failed);
  if (!**held) return std::optional<network::NetworkMode>{};
  return std::optional<network::NetworkMode>{(**held)->mode};
}

// Records locally where access is on, or none for off; it does not contact the access service. The
// office and maintenance steps below decide from this record.
AppResult<void> set_gitlab_access(AppState& state, std::optional<network::NetworkMode> mode) {
  if (!state.gitlab_access.replace(mode)) return error::fail(state::gitlab_access_lock_failed);
  return {};
}

// An empty time makes the next activation due at once.
AppResult<void> set_last_gitlab_check(AppState& state, std::optional<state::Instant> when) {
  if (!state.last_gitlab_check.replace(when)) return error::fail(state::gitlab_check_lock_failed);
  return {};
}

// The activation is due when none was recorded or more than 59 whole seconds have passed.
AppResult<bool> gitlab_activation_due(AppState& state) {
  auto last = state.last_gitlab_check.copy();
  if (!last) return error::fail(state::gitlab_check_lock_failed);
  // The cast drops fractions: 59.9 seconds count as 59 and are not due, 60.0 seconds count as 60
  // and are. The test for an empty time comes first because `**last` may only be read when a time
  // exists.
  return !*last || std::chrono::duration_cast<std::chrono::seconds>(state.now() - **last).count() > 59;
}

// Ends the Git session and lets the event loop close its listener, which the forwarder closes on
// the loop, before a new forwarder binds the same port.
runtime::Task<AppResult<void>> end_session(AppState& state) {
  auto stopping = state.stop_git_session();
  auto stopped = co_await std::move(stopping);
  const auto executor = co_await asio::this_coro::executor;
  // Awaiting a post puts this coroutine behind the handlers already queued on the executor, so a
  // close queued by the stop runs first. Without this pass a new forwarder could find the port
  // still taken.
  co_await asio::post(executor, asio::use_awaitable);
  // The result is returned only now, so the pass through the loop happens even when stopping
  // failed.
  co_return stopped;
}

}  // namespace

enrollment::GitCertificateService AppState::git_certificate_service() const {
  return {.curl = environment.device_api.curl,
          .access_base = environment.device_api.public_base,
          .certificate_base = environment.device_api.mtls_base};
}

// Local checks come first, then the permission query, then the network probe. The office path and
// the Git path are handed to methods that take gitlab_lock themselves, so the lock is acquired
// here only for web-only access.
runtime::Task<AppResult<AccessStatus>> AppState::start() {
  if (app_updates.mandatory()) co_return error::fail(state::update_required_text);
  if (!paths.is_enrolled()) co_return error::fail("设备尚未登记，不能开启 GitLab 访问");
  auto permissions = co_await device_permissions(true);
  if (!permissions) co_return std::unexpected(std::move(permissions.error()));
  if (!permissions->device.can_gitlab_web && !permissions->device.can_git)
    co_return error::fail("管理员尚未为此设备启用 GitLab 访问权限");

  const auto mode = co_await network::detect(environment.office_probe);
  if (mode == network::NetworkMode::Office) {
    if (auto ensured = co_await ensure_office_gitlab_access(*permissions); !ensured)
      co_return std::unexpected(std::move(ensured.error()));
    auto status_task = status_with_message(std::nullopt, std::string("办公室内网已自动连接。"), false, false);
    co_return co_await std::move(status_task);
  }
  if (permissions->device.can_git) co_return co_await start_git();

  // Web pages only: GitLab access is switched on at the access service and nothing runs here.
  auto guard = co_await gitlab_lock.acquire();
  // The service is asked before the local records change, so a refusal leaves them as they were.
  if (auto activated = co_await device_api::activate_gitlab_access(paths, environment.device_api); !activated)
    co_return std::unexpected(std::move(activated.error()));
  if (auto set = set_gitlab_access(*this, network::NetworkMode::External); !set)
    co_return std::unexpected(std::move(set.error()));
  // Starts the 59-second window, so maintenance does not activate again straight away.
  if (auto set = set_last_gitlab_check(*this, now()); !set) co_return std::unexpected(std::move(set.error()));
  co_return co_await status();
}

runtime::Task<AppResult<AccessStatus>> AppState::stop() {
  const auto mode = co_await network::detect(environment.office_probe);
  if (mode == network::NetworkMode::Office) {
    // In the office access is automatic: it is set up again rather than taken down.
    auto permissions = co_await device_permissions(true);
    if (!permissions) co_return std::unexpected(std::move(permissions.error()));
    if (auto ensured = co_await ensure_office_gitlab_access(*permissions); !ensured)
      co_return std::unexpected(std::move(ensured.error()));
    auto status_task =
        status_with_message(std::nullopt, std::string("办公室内网使用自动连接，无需手动关闭。"), false, false);
    co_return co_await std::move(status_task);
  }
  auto guard = co_await gitlab_lock.acquire();
  // The service comes first: if it fails, the Git session and the local records stay as they are
  // and the stop can be tried again.
  if (auto deactivated = co_await device_api::deactivate_gitlab_access(paths, environment.device_api); !deactivated)
    co_return std::unexpected(std::move(deactivated.error()));
  if (auto stopped = co_await stop_git_session(); !stopped) co_return std::unexpected(std::move(stopped.error()));
  // With no access recorded, maintain_gitlab_access_if_due returns early outside the office, so
  // background work does not switch a stopped access on again.
  if (auto set = set_gitlab_access(*this, std::nullopt); !set) co_return std::unexpected(std::move(set.error()));
  if (auto set = set_last_gitlab_check(*this, std::nullopt); !set) co_return std::unexpected(std::move(set.error()));
  co_return co_await status();
}

// Builds the session in steps: forwarder, git configuration, activation at the service, then
// storage in git_session. Until an ActiveSession owns the pieces, each failing step has to undo
// the earlier ones by hand.
runtime::Task<AppResult<AccessStatus>> AppState::start_git() {
  if (app_updates.mandatory()) co_return error::fail(state::update_required_text);
  auto guard = co_await gitlab_lock.acquire();
  // Enrolment, permissions and network are examined under the lock, even after start() has done
  // so, because they may have changed while this call waited.
  if (!paths.is_enrolled()) co_return error::fail("设备尚未登记，不能开启外网 Git");
  auto permissions = co_await device_permissions(true);
  if (!permissions) co_return std::unexpected(std::move(permissions.error()));
  if (!permissions->device.can_git) co_return error::fail("管理员尚未为此设备启用 Git 功能");

  const auto mode = co_await network::detect(environment.office_probe);
  auto running = session_mode(*this);
  if (!running) co_return std::unexpected(std::move(running.error()));
  // An empty optional equals no mode, so without a session the start goes on. A running External
  // session with External detected only reports status, while an Office session is ended first and
  // rebuilt.
  if (*running == mode) co_return co_await status();
  if (*running) {
    // Both kinds of forwarder bind environment.git_port, so the old listener must be closed, not
    // just told to stop, before the next one starts.
    if (auto stopped = co_await end_session(*this); !stopped) co_return std::unexpected(std::move(stopped.error()));
  }

  const auto executor = co_await asio::this_coro::executor;
  // Holds a failure until a branch assigns the real result; each branch either does so or returns.
  AppResult<tunnel::TunnelHandle> tunnel = error::fail("");
  if (mode == network::NetworkMode::Office) {
    const auto& lan = permissions->device.git_lan_endpoint;
    // From here on a failure leaves no Git session, since one of the other mode has already been
    // ended.
    if (!lan) co_return error::fail("权威鉴权服务尚未下发办公室 Git 入口");
    auto endpoint = lan->validated();
    if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
    tunnel = tunnel::start_office_on_port(executor, *endpoint, environment.git_port);
  } else {
    // The certificate is prepared before the forwarder starts, so a failure here has nothing to
    // undo.
    if (auto prepared = co_await enrollment::prepare_git_access(paths, git_certificate_service()); !prepared)
      co_return std::unexpected(std::move(prepared.error()));
    const auto& node = permissions->device.git_endpoint;
    if (!node) co_return error::fail("权威鉴权服务尚未下发 Git 节点；请刷新状态后重试");
    auto endpoint = node->validated();
    if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
    auto building = tunnel::macos_connector_on(blocking, paths);
    auto connector = co_await std::move(building);
    if (!connector) co_return std::unexpected(std::move(connector.error()));
    tunnel = tunnel::start_macos_with(executor, *endpoint, std::move(*connector), environment.git_port);
  }
  if (!tunnel) co_return std::unexpected(std::move(tunnel.error()));

  // The git configuration is touched only once a forwarder exists, so if this step fails only the
  // forwarder has to be stopped.
  auto activating = git_config::activate_on(blocking, paths.git_config_recovery);
  auto git_guard = co_await std::move(activating);
  if (!git_guard) {
    tunnel::TunnelHandle::stop(std::move(*tunnel));
    co_return std::unexpected(std::move(git_guard.error()));
  }
  if (auto activated = co_await device_api::activate_gitlab_access(paths, environment.device_api); !activated) {
    tunnel::TunnelHandle::stop(std::move(*tunnel));
    // Both local pieces are undone when the service refuses. The result of the restore is dropped
    // so that the caller gets the service's error, which is the cause.
    auto restoring = git_config::restore_on(blocking, std::move(*git_guard));
    (void)co_await std::move(restoring);
    co_return std::unexpected(std::move(activated.error()));
  }
  {
    // A poisoned lock drops the new session here, which stops the forwarder and restores git.
    ActiveSession session{std::move(*git_guard), std::move(*tunnel), mode};
    // The enclosing block releases this lock before the access records are written and the status
    // is built.
    auto held = git_session.lock();
    if (!held) co_return error::fail(state::git_session_lock_failed);
    **held = std::nullopt;
    **held = std::move(session);
  }
  if (auto set = set_gitlab_access(*this, mode); !set) co_return std::unexpected(std::move(set.error()));
  if (auto set = set_last_gitlab_check(*this, now()); !set) co_return std::unexpected(std::move(set.error()));
  co_return co_await status();
}

// Brings the office state in line with the permissions and can be called repeatedly: start, stop
// and maintenance all use it. With an Office session running and an activation 30 seconds old, it
// only writes the same access record again.
runtime::Task<AppResult<void>> AppState::ensure_office_gitlab_access(const device_api::DevicePermissions& permissions) {
  auto guard = co_await gitlab_lock.acquire();
  const auto& device = permissions.device;

  if (!device.can_git) {
    // Git is not permitted, so a session left from before is ended. A device with web access alone
    // still goes on to the activation below.
    if (auto stopped = co_await stop_git_session(); !stopped) co_return std::unexpected(std::move(stopped.error()));
    if (!device.can_gitlab_web) {
      // Nothing is permitted: access is off, and the service needs no deactivation for it.
      if (auto set = set_gitlab_access(*this, std::nullopt); !set) co_return std::unexpected(std::move(set.error()));
      if (auto set = set_last_gitlab_check(*this, std::nullopt); !set) co_return std::unexpected(std::move(set.error()));
      co_return AppResult<void>{};
    }
  } else {
    auto running = session_mode(*this);
    if (!running) co_return std::unexpected(std::move(running.error()));
    // True for an External session and for none at all, since an empty optional differs from
    // Office. A session already in Office mode is kept, so open connections are not cut by a
    // repeated call.
    if (*running != network::NetworkMode::Office) {
      if (auto stopped = co_await end_session(*this); !stopped) co_return std::unexpected(std::move(stopped.error()));
      if (!device.git_lan_endpoint) co_return error::fail("权威鉴权服务尚未下发办公室 Git 入口");
      auto endpoint = device.git_lan_endpoint->validated();
      if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
      const auto executor = co_await asio::this_coro::executor;
      auto tunnel = tunnel::start_office_on_port(executor, *endpoint, environment.git_port);
      if (!tunnel) co_return std::unexpected(std::move(tunnel.error()));
      auto activating = git_config::activate_on(blocking, paths.git_config_recovery);
      auto git_guard = co_await std::move(activating);
      if (!git_guard) {
        tunnel::TunnelHandle::stop(std::move(*tunnel));
        co_return std::unexpected(std::move(git_guard.error()));
      }
      // Unlike start_git, the session is stored before the service is asked, so a later refusal is
      // undone through stop_git_session instead of piece by piece.
      ActiveSession session{std::move(*git_guard), std::move(*tunnel), network::NetworkMode::Office};
      auto held = git_session.lock();
      if (!held) co_return error::fail(state::git_session_lock_failed);
      **held = std::move(session);
    }
  }

  auto access_now = gitlab_access.copy();
  if (!access_now) co_return error::fail(state::gitlab_access_lock_failed);
  // False when access is off or was switched on as External; both need a fresh activation in the
  // office.
  const bool already_office = *access_now == network::NetworkMode::Office;
  auto due = gitlab_activation_due(*this);
  if (!due) co_return std::unexpected(std::move(due.error()));
  // Office access activated 30 seconds ago is skipped and at 60 seconds it is renewed. External
  // access activated 5 seconds ago is activated again at once, because the mode differs.
  if (*due || !already_office) {
    auto activated = co_await device_api::activate_gitlab_access(paths, environment.device_api);
    if (!activated) {
      // Access that was not on in the office does not keep a forwarder the service refused.
      if (!already_office)
        if (auto stopped = co_await stop_git_session(); !stopped) co_return std::unexpected(std::move(stopped.error()));
      // When office access was already on, a failed renewal keeps the forwarder and the old check
      // time, so the activation stays due and the next call tries again.
      co_return std::unexpected(std::move(activated.error()));
    }
    if (auto set = set_last_gitlab_check(*this, now()); !set) co_return std::unexpected(std::move(set.error()));
  }
  if (auto set = set_gitlab_access(*this, network::NetworkMode::Office); !set)
    co_return std::unexpected(std::move(set.error()));
  co_return AppResult<void>{};
}

// Takes office access down once the device is elsewhere. It works on the local side first and the
// service last, the reverse of stop(), so an unreachable service cannot keep the forwarder
// running.
runtime::Task<AppResult<void>> AppState::leave_office_gitlab_access() {
  auto access_now = gitlab_access.copy();
  if (!access_now) co_return error::fail(state::gitlab_access_lock_failed);
  auto running = session_mode(*this);
  if (!running) co_return std::unexpected(std::move(running.error()));
  // Either sign of the office is enough to go on: a device with web access alone has Office
  // recorded but no session.
  if (*access_now != network::NetworkMode::Office && *running != network::NetworkMode::Office)
    co_return AppResult<void>{};

  auto guard = co_await gitlab_lock.acquire();
  if (auto stopped = co_await stop_git_session(); !stopped) co_return std::unexpected(std::move(stopped.error()));
  if (auto set = set_gitlab_access(*this, std::nullopt); !set) co_return std::unexpected(std::move(set.error()));
  if (auto set = set_last_gitlab_check(*this, std::nullopt); !set) co_return std::unexpected(std::move(set.error()));
  // The local side is off already; a failed deactivation is reported once and not repeated.
  co_return co_await device_api::deactivate_gitlab_access(paths, environment.device_api);
}

// A caller that has just probed the network can pass the result in; with none, the probe runs
// here. A mandatory update makes this a successful no-op.
runtime::Task<AppResult<void>> AppState::maintain_gitlab_access_if_due(std::optional<network::NetworkMode> detected) {
  if (app_updates.mandatory()) co_return AppResult<void>{};
  if (!detected) {
    auto detecting = network::detect(environment.office_probe);
    detected = co_await std::move(detecting);
  }
  const auto mode = *detected;
  if (mode == network::NetworkMode::Office) {
    // Not being enrolled is an error in start(), but here it only means there is nothing to
    // maintain.
    if (!paths.is_enrolled()) co_return AppResult<void>{};
    auto permissions = co_await device_permissions(false);
    if (!permissions) co_return std::unexpected(std::move(permissions.error()));
    co_return co_await ensure_office_gitlab_access(*permissions);
  }

  // Office access is cleared here, and the check below then finds none and ends the pass. External
  // access without an Office session goes through unchanged.
  if (auto left = co_await leave_office_gitlab_access(); !left) co_return left;
  auto access_now = gitlab_access.copy();
  if (!access_now) co_return error::fail(state::gitlab_access_lock_failed);
  if (!*access_now) co_return AppResult<void>{};
  auto due = gitlab_activation_due(*this);
  if (!due) co_return std::unexpected(std::move(due.error()));
  // Both early exits come before the lock, so a pass with nothing to do does not wait for a start
  // or stop in progress.
  if (!*due) co_return AppResult<void>{};

  auto guard = co_await gitlab_lock.acquire();
  // A stop may have switched access off while this step waited.
  access_now = gitlab_access.copy();
  if (!access_now) co_return error::fail(state::gitlab_access_lock_failed);
  if (!*access_now) co_return AppResult<void>{};
  // A failure leaves the access record and the old check time alone, so the activation is still
  // due on the next pass.
  if (auto activated = co_await device_api::activate_gitlab_access(paths, environment.device_api); !activated)
    co_return activated;
  if (auto set = set_last_gitlab_check(*this, now()); !set) co_return std::unexpected(std::move(set.error()));
  co_return AppResult<void>{};
}

}  // namespace kv::client
