/*
 * Turns the local files, the detected network, the permissions and the helper's answer into one
 * AccessStatus. record_with_reads starts the slow reads side by side and then runs observe,
 * end_withdrawn_access and compose in that order. Observed carries the findings from step to step,
 * so a Git session ended in the second step shows as off in the third. A cached-only record starts
 * no network detection and sends no permission request, approval query or report, but it still
 * asks the helper unless the caller supplies a status.
 */
#include "state/status_builder.hpp"

#include <utility>

#include <asio/this_coro.hpp>

#include "base/diagnostics.hpp"

namespace kv::client {
namespace {

// Each operation is called in a statement of its own and then awaited: g++ 12 mishandles
// temporaries (arguments included) inside a co_await expression.

constexpr std::string_view auto_start_note = "正在使用本地配置自动启动流量代理。";
constexpr std::string_view git_repaired_note = "已修复上次异常退出遗留的 Git 配置。";
constexpr std::string_view network_not_ready = "系统网络尚未就绪";

}  // namespace

// Only binds references. The application state is still under construction when this runs, so
// nothing may be called on it here.
StatusBuilder::StatusBuilder(const AppContext& context, AppState& app, const IntentsAndUpdates& updates,
                             DeviceIdentity& identity, GitlabAccess& gitlab, ProxySupervision& proxy_supervision)
    : context_(context),
      app_(app),
      updates_(updates),
      identity_(identity),
      gitlab_(gitlab),
      proxy_supervision_(proxy_supervision) {}

LocalReads StatusBuilder::local_reads() const {
  const app_paths::AppPaths& paths = context_.paths;
  // The parent is listed too because creating or removing the device directory itself is a change
  // in its parent.
  const auto directories = [&] {
    return std::vector<std::string>{paths.device_dir.parent_path().string(), paths.app_dir.string(),
                                    paths.device_dir.string()};
  };
  LocalReads local = stored_files_.get({}, directories, [&] {
    LocalReads files;
    // An unreadable join request counts as none.
    if (auto loaded = enrollment::load(paths); loaded) files.join = std::move(*loaded);
    files.enrolled = paths.is_enrolled();
    files.launch_at_login = state::stored_preference(paths.launch_at_login, false);
    files.proxy_auto_connect = state::stored_preference(paths.proxy_auto_connect, false);
    return files;
  });
  // The name and the update status do not come from the watched files, so they are read anew on
  // each call and put into this call's copy.
  local.device_name = enrollment::display_name();
  local.app_update = updates_.update_policy.status();
  return local;
}

runtime::Task<AccessStatus> StatusBuilder::record(std::optional<proxy::ProxyStatus> proxy_status,
                                                  std::optional<std::string> message, StatusOptions options) {
  // Empty early reads: everything the record needs is read by this call.
  auto record_task = record_with_reads({}, std::move(proxy_status), std::move(message), options);
  co_return co_await std::move(record_task);
}

// early is held by value in this coroutine's frame; observe and compose borrow it by reference and
// are awaited here, so it outlives both.
runtime::Task<AccessStatus> StatusBuilder::record_with_reads(RecordReads early,
                                                             std::optional<proxy::ProxyStatus> proxy_status,
                                                             std::optional<std::string> message,
                                                             StatusOptions options) {
  const bool cached_only = options.cached_only;
  // The helper's status and the network detection change nothing the steps between them read, and
  // nothing between them changes what they read: both start here, and the files the record shows
  // are read while they wait. Each result is used at its own step, so the record's effects keep
  // their order. The helper's request goes out first: a local connect and write, done in a few
  // microseconds, after which the helper wakes a thread and reads its files while this thread goes
  // on; the probe's TCP connect, when the office is near, makes the whole handshake before it
  // returns, and the helper would only start after it.
  {
    auto ex = co_await asio::this_coro::executor;
    // compose reads early.helper_status without a check when proxy_status is empty, so one of the
    // two must be set from here on.
    if (!proxy_status && !early.helper_status)
      early.helper_status.emplace(ex, proxy_supervision_.locked_helper_status());
    // observe relies on this: unless cached only, either the mode or a running detection is
    // present.
    if (!cached_only && !early.network_mode && !early.detection)
      early.detection.emplace(ex, network::detect(context_.environment.office_probe));
  }
  auto observing = observe(early, options);
  Observed observed = co_await std::move(observing);
  auto ending = end_withdrawn_access(observed);
  co_await std::move(ending);
  auto composing = compose(std::move(observed), early, std::move(proxy_status), std::move(message), cached_only);
  co_return co_await std::move(composing);
}

runtime::Task<StatusBuilder::Observed> StatusBuilder::observe(RecordReads& early, StatusOptions options) {
  const bool force_permissions = options.force_permissions;
  const bool cached_only = options.cached_only;
  Observed observed;
  // Moves the early reads out, so early.local must not be used after this.
  observed.local = early.local ? std::move(*early.local) : local_reads();
  observed.startup = context_.in_startup_window();

  // A poisoned lock reads as "not running" here: the record is for display only.
  observed.git_active = gitlab_.session_running();
  observed.gitlab_on = gitlab_.access_on();

  if (cached_only) {
    // External stands in when the lock is poisoned, and it is also the value before the first
    // detection.
    observed.network_mode = network_mode_.copy().value_or(network::NetworkMode::External);
  } else {
    if (!early.network_mode) {
      auto detecting = early.detection->result();
      early.network_mode = co_await std::move(detecting);
    }
    observed.network_mode = *early.network_mode;
    (void)network_mode_.replace(observed.network_mode);
  }

  if (cached_only) {
    // fresh stays false, so cached permissions neither end access nor cause a report.
    observed.permissions = identity_.cached_permissions();
  } else if (observed.local.enrolled) {
    // The preset error remains when the time limit below runs out, so a timeout takes the same
    // path as a failed request.
    AppResult<device_api::DevicePermissions> read = error::fail(network_not_ready);
    // The limit keeps a slow service from holding up the first records. A forced read is not
    // limited, even in the start-up window.
    if (observed.startup && !force_permissions) {
      auto limiting = runtime::with_timeout(identity_.device_permissions(false), state::startup_permission_limit);
      auto limited = co_await std::move(limiting);
      if (limited) read = std::move(*limited);
    } else {
      read = co_await identity_.device_permissions(force_permissions);
    }
    if (read) {
      observed.permissions = std::move(*read);
      observed.fresh = true;
    } else {
      // The last known permissions are still shown, with the reason beside them. Without any, the
      // optional stays empty and the record keeps its default rights.
      observed.permission_message = "暂时无法刷新设备功能权限：" + read.error().display();
      observed.permissions = identity_.cached_permissions();
    }
  }
  co_return observed;
}

runtime::Task<void> StatusBuilder::end_withdrawn_access(Observed& observed) {
  // Stale permissions must not end a running session. fresh also guarantees that permissions holds
  // a value, which the next line dereferences.
  if (!observed.fresh) co_return;
  const auto& device = observed.permissions->device;
  if (observed.git_active && !device.can_git) {
    auto stopping = gitlab_.stop_session();
    // The flag is cleared only when the stop succeeded, so a session that could not be stopped
    // still shows as active.
    if (co_await std::move(stopping)) observed.git_active = false;
  }
  // GitLab access serves both Git and the web, so it ends only when both are refused. With can_git
  // false and can_gitlab_web true, the Git session stops but gitlab_on stays true.
  if (observed.gitlab_on && !device.can_git && !device.can_gitlab_web) {
    observed.gitlab_on = false;
    gitlab_.end_withdrawn_access();
  }
}

runtime::Task<AccessStatus> StatusBuilder::compose(Observed observed, RecordReads& early,
                                                   std::optional<proxy::ProxyStatus> proxy_status,
                                                   std::optional<std::string> message, bool cached_only) {
  const bool repair_armed = context_.git_restored_at_startup && !message;
  // These references point into observed, a by-value parameter that lives in the coroutine frame,
  // so they stay valid across the waits below.
  const std::optional<enrollment::JoinState>& join = observed.local.join;
  const bool enrolled = observed.local.enrolled;
  const bool startup = observed.startup;
  const auto& permissions = observed.permissions;
  std::optional<std::string>& permission_message = observed.permission_message;

  std::optional<std::string> helper_message;
  // A status passed in by the caller wins, and the helper's read is then not awaited.
  if (!proxy_status) {
    auto reading = early.helper_status->result();
    AppResult<proxy::ProxyStatus> read = co_await std::move(reading);
    if (read) {
      proxy_status = std::move(*read);
    } else {
      const std::string text = read.error().display();
      diagnostics::event("proxy", "status unavailable: " + text);
      helper_message = "流量代理状态读取失败：" + text;
      // A default status stands in so that the rest of the record can still be composed;
      // helper_message tells the user why.
      proxy_status = proxy::ProxyStatus{};
    }
  }
  const proxy::ProxyStatus& proxy = *proxy_status;

  // A permission error judged transient is dropped during start-up, which lets a lower-ranked note
  // appear instead.
  if (startup && permission_message && state::is_transient_startup_error(*permission_message))
    permission_message.reset();

  std::optional<enrollment::RemoteStatus> remote;
  std::optional<std::string> approval_message;
  // Only a device that has a join request and is not yet enrolled has an approval to ask about. On
  // failure remote stays empty and the enrolment status keeps its default.
  if (!enrolled && join && !cached_only) {
    auto asked = co_await enrollment::remote_status(*join, context_.environment.enrollment);
    if (asked)
      remote = std::move(*asked);
    else
      approval_message = "暂时无法查询审批状态：" + asked.error().display() + "。请检查网络后点击刷新状态。";
  }

  bool auto_start_armed = false;
  // This only chooses a note and starts nothing. A user's stop or an already active proxy rules
  // the note out.
  if (startup && enrolled && observed.local.proxy_auto_connect) {
    auto_start_armed = !proxy_supervision_.stopped_by_user() && !proxy.active;
  }

  AccessStatus record;
  record.network_mode = observed.network_mode;
  record.app_update = std::move(observed.local.app_update);
  record.device_name = std::move(observed.local.device_name);
  record.enrolled = enrolled;
  record.active = observed.gitlab_on;
  record.git_active = observed.git_active;
  record.proxy_active = proxy.active;
  record.proxy_recovering = proxy.recovering;
  record.runtime_update = proxy.runtime_update;
  record.proxy_node = proxy.node_id;
  record.proxy_usage = displayed_usage(permissions ? std::optional(permissions->device.proxy_usage) : std::nullopt,
                                       proxy.active, proxy.upload_bytes_per_second, proxy.download_bytes_per_second);
  record.launch_at_login = observed.local.launch_at_login;
  record.proxy_auto_connect = observed.local.proxy_auto_connect;
  // Without permissions, fresh or cached, the rights keep the defaults of AccessStatus.
  if (permissions) {
    record.can_git = permissions->device.can_git;
    record.can_gitlab_web = permissions->device.can_gitlab_web;
    record.can_proxy = permissions->device.can_proxy;
    record.is_admin = permissions->is_admin;
  }
  // One message is shown, the first present in this order. If the helper read and the permission
  // read both fail, only the helper's text appears; a command's own message hides both.
  if (message)
    record.message = std::move(message);
  else if (helper_message)
    record.message = std::move(helper_message);
  else if (approval_message)
    record.message = std::move(approval_message);
  else if (permission_message)
    record.message = std::move(permission_message);
  else if (auto_start_armed)
    record.message = std::string(auto_start_note);
  else if (repair_armed)
    record.message = std::string(git_repaired_note);
  if (join) record.enrollment_code = join->verification_code;
  // Local enrolment decides first; remote is set only for a device that is not enrolled.
  if (enrolled) {
    record.enrollment_status = "enrolled";
  } else if (remote) {
    record.enrollment_status = remote->status;
    record.enrollment_cancellable = remote->cancellable;
  }
  record.admin_biometric_supported = enrolled;

  // The report comes last because it sends the finished record, and it needs permissions read
  // during this call. In the start-up window it is limited in time and its outcome ignored, so the
  // record is returned either way.
  if (enrolled && observed.fresh) {
    if (startup) {
      auto reporting = runtime::with_timeout(report(record), state::startup_report_limit);
      (void)co_await std::move(reporting);
    } else {
      co_await report(record);
    }
  }
  co_return record;
}

runtime::Task<void> StatusBuilder::report(const AccessStatus& record) {
  // The report step is optional in the environment; when it is empty nothing is sent.
  if (context_.environment.steps.report_status) co_await context_.environment.steps.report_status(app_, record);
}

}  // namespace kv::client
