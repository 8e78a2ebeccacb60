/*
 * Builds the application's state and carries out the commands that touch several owners: the
 * start-up preferences, the revocation and the exit. create runs the steps that can fail before
 * the private constructor, so a failure leaves no half-built state. Each preference command stores
 * its value first and then builds a record through status_with_message. The revocation changes
 * nothing on this machine until the access service has accepted it, and it must let go of the
 * proxy operation lock before it builds its record.
 */
#include "state/state.hpp"

#include <system_error>

#include "base/diagnostics.hpp"
#include "base/plain_file.hpp"
#include "desktop/autostart.hpp"
#include "gitlab/git_config.hpp"
#include "proxy/runtime_control.hpp"

namespace kv::client {
namespace {

// Each operation is called in a statement of its own and then awaited: g++ 12 mishandles
// temporaries (arguments included) inside a co_await expression.

std::string_view preference_text(bool enabled) { return enabled ? "enabled\n" : "disabled\n"; }

// The separator goes in only once joined holds text, so empty leading entries add none: "", "a",
// "b" with "; " gives "a; b".
std::string join_with(const std::vector<std::string>& texts, std::string_view separator) {
  std::string joined;
  for (const auto& text : texts) {
    if (!joined.empty()) joined += separator;
    joined += text;
  }
  return joined;
}

}  // namespace

// ---- construction ---------------------------------------------------------------------------------

AppResult<std::shared_ptr<AppState>> AppState::create(asio::thread_pool& blocking, Environment environment) {
  auto paths = app_paths::AppPaths::discover();
  if (!paths) return std::unexpected(std::move(paths.error()));

  // A logger that already exists is kept.
  if (diagnostics::logger() == nullptr) diagnostics::initialize(*paths);
  diagnostics::event("app", "Kestrelvane Vevavu started");

  // The login item always follows the stored preference; a failure here must not stop the start.
  (void)autostart::configure(state::stored_preference(paths->launch_at_login, false));

  // The error-code overload does not throw, and a failed lookup counts as no recovery file. A
  // restore that fails ends creation instead. git_restored becomes true only after a successful
  // restore, and compose later turns it into the repair note.
  bool git_restored = false;
  std::error_code lookup_failed;
  if (std::filesystem::exists(paths->git_config_recovery, lookup_failed)) {
    if (auto restored = git_config::restore(paths->git_config_recovery); !restored)
      return std::unexpected(std::move(restored.error()));
    git_restored = true;
  }
  // Runs after the restore so that it works on the configuration the restore left behind.
  if (auto removed = git_config::remove_http_rewrite(); !removed) return std::unexpected(std::move(removed.error()));

  // Must be set before the environment is moved into the state; it replaces whatever pointer the
  // caller had put there.
  environment.enrollment.blocking = &blocking;
  // std::make_shared cannot reach the private constructor, hence the plain new.
  return std::shared_ptr<AppState>(new AppState(std::move(*paths), git_restored, blocking, std::move(environment)));
}

// The members are built in the order the class declares them, and each gets references only to
// those before it. They also receive *this as the source of records while status_builder does not
// exist yet, so no owner's constructor may ask for a record.
AppState::AppState(app_paths::AppPaths discovered, bool git_restored, asio::thread_pool& pool, Environment env)
    : AppContext(std::move(discovered), git_restored, pool, std::move(env)),
      intents_updates(*this),
      identity(*this, intents_updates, *this),
      gitlab(*this, identity, intents_updates, *this),
      proxy_supervision(*this, identity, intents_updates, *this),
      status_builder(*this, *this, intents_updates, identity, gitlab, proxy_supervision) {
  // Taken last of all: the start-up window begins when the state is ready.
  mark_started();
}

runtime::Task<AccessStatus> AppState::status_with_message(std::optional<proxy::ProxyStatus> proxy_status,
                                                          std::optional<std::string> message, StatusOptions options) {
  auto record_task = status_builder.record(std::move(proxy_status), std::move(message), options);
  co_return co_await std::move(record_task);
}

// copy() wraps the stored optional in one of its own; value_or flattens the two.
std::optional<std::pair<state::Instant, std::string>> AppState::last_status_report() {
  return last_status_report_.copy().value_or(std::nullopt);
}

void AppState::note_status_report(std::string fingerprint) {
  (void)last_status_report_.replace(std::pair{now(), std::move(fingerprint)});
}

// ---- the start-up preferences; each answers a fresh status -----------------------------------------

runtime::Task<AppResult<AccessStatus>> AppState::set_launch_at_login(bool enabled) {
  // The login item changes before the file. If only the write fails, the next create applies the
  // stored preference to the login item again.
  if (auto configured = autostart::configure(enabled); !configured) co_return std::unexpected(configured.error());
  if (auto written = plain_file::write_private_in_place(paths.launch_at_login, preference_text(enabled)); !written)
    co_return std::unexpected(written.error());
  auto status_task =
      status_with_message(std::nullopt, std::string(enabled ? "已开启开机自启。" : "已关闭开机自启。"), {});
  co_return co_await std::move(status_task);
}

runtime::Task<AppResult<AccessStatus>> AppState::set_proxy_auto_connect(bool enabled) {
  // Only the stored preference changes here; this command itself neither starts nor stops the
  // proxy.
  if (auto written = plain_file::write_private_in_place(paths.proxy_auto_connect, preference_text(enabled)); !written)
    co_return std::unexpected(written.error());
  auto status_task =
      status_with_message(std::nullopt, std::string(enabled ? "已开启自动代理。" : "已关闭自动代理。"), {});
  co_return co_await std::move(status_task);
}

// ---- giving up the registration -------------------------------------------------------------------

runtime::Task<AppResult<AccessStatus>> AppState::revoke_registration() {
  if (!paths.is_enrolled()) co_return co_await status();
  // Forced, and asked before any lock is taken: a failed answer or an administrator's device ends
  // the command with nothing changed.
  auto permissions = co_await identity.device_permissions(true);
  if (!permissions) co_return std::unexpected(std::move(permissions.error()));
  if (permissions->is_admin) co_return error::fail("管理员设备不能注销自身权限");

  // Taken before the proxy operation lock, the order the two locks must keep.
  auto gitlab_guard = co_await gitlab.hold_changes();
  std::vector<std::string> warnings;
  {
    // The block ends this guard before the record is built. The record's helper read waits for the
    // same lock and would otherwise wait on this function forever.
    auto proxy_guard = co_await proxy_supervision.hold_operations();
    auto revoked_task = device_api::request<kv::json::Json>(paths, "POST", "/api/v1/me/revoke", std::string("{}"),
                                                            environment.device_api);
    auto revoked = co_await std::move(revoked_task);
    if (!revoked) co_return std::unexpected(std::move(revoked.error()));

    // The service has revoked the device: from here every local failure is a warning.
    const proxy::Endpoint helper_endpoint = environment.helper;
    // Calls the helper directly, since proxy_supervision.stop() would wait for the operation lock
    // held here. The job owns a copy of the endpoint.
    auto stop_job = [helper_endpoint] { return proxy::stop_sync(helper_endpoint); };
    // Two layers of result: the outer one is empty when the pool job gave no answer, the inner one
    // carries the helper's own error.
    auto stopped = co_await runtime::spawn_blocking(blocking, std::move(stop_job));
    if (!stopped)
      warnings.push_back("流量代理停止失败: 代理关闭请求尚未完成");
    else if (!*stopped)
      warnings.push_back("流量代理停止失败: " + stopped->error().display());
    auto git_stopping = gitlab.stop_session();
    if (auto git = co_await std::move(git_stopping); !git)
      warnings.push_back("Git 配置恢复失败: " + git.error().display());
    if (auto failures = DeviceIdentity::remove_registration(paths); !failures.empty())
      warnings.push_back(join_with(failures, "；"));

    // Still under both locks. The stop mark turns auto-connect off, so a later maintenance pass
    // does not bring the proxy back for a device that is no longer registered.
    identity.forget_permissions();
    gitlab.forget_access();
    proxy_supervision.mark_stopped_by_user();
  }
  std::string message = warnings.empty() ? "设备权限已注销；服务端凭据和本机登记信息均已清除。"
                                         : "设备权限已在服务端注销；部分本机清理需要处理: " + join_with(warnings, "；");
  auto status_task = status_with_message(std::nullopt, std::move(message), {});
  co_return co_await std::move(status_task);
}

// ---- exit -----------------------------------------------------------------------------------------

void AppState::stop_for_exit_sync() {
  (void)gitlab.stop_git_sync();
  (void)proxy::stop_for_exit_sync(environment.helper);
}

}  // namespace kv::client
