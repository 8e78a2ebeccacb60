/*
 * Builds the access status record from local files, shared state, the network mode, the helper and
 * the access service. status and status_with_message only fill in arguments; status_with_reads
 * does the work in one ordered pass, ending with the report to the service. A failed read of the
 * permissions, the helper or the approval state turns into a message beside cached or default
 * values, so the caller still gets a record. Permissions read during the call can also end running
 * access, which is why they are settled before the record's fields are filled.
 */
#include "access_status.hpp"

#include <limits>

#include "diagnostics.hpp"
#include "enrollment.hpp"
#include "kv/settings.hpp"
#include "state.hpp"
#include "kv/saturating.hpp"

namespace kv::client {
namespace {

using kv::saturating_add;

// This note and the next have the lowest priority: they show only when neither the caller nor a
// failed read supplied a message.
constexpr std::string_view auto_start_note = "正在使用本地配置自动启动流量代理。";
constexpr std::string_view git_repaired_note = "已修复上次异常退出遗留的 Git 配置。";
// Remains the permission read's error when the startup time limit passes before an answer arrives.
constexpr std::string_view network_not_ready = "系统网络尚未就绪";

}  // namespace

// Only the first hyphen becomes a space: "0.3.1-build0034" would show as "0.3.1 build0034". A text
// without a hyphen is returned unchanged.
std::string app_version_display() {
  std::string text(kv::settings::client_version_text);
  if (auto hyphen = text.find('-'); hyphen != std::string::npos) text[hyphen] = ' ';
  return text;
}

// The totals come from the permissions and the rates from the helper, so either half can be
// missing and then keeps its defaults. Each rate is shown doubled: with 100 up and 50 down, the
// record gets 200, 100 and a sum of 300. The additions saturate, so huge counters cannot wrap
// round to small numbers.
device_api::ProxyUsage displayed_usage(const std::optional<device_api::ProxyUsage>& permitted, bool proxy_active,
                                       std::uint64_t upload_bytes_per_second, std::uint64_t download_bytes_per_second) {
  device_api::ProxyUsage usage;
  if (permitted) {
    usage.month_bytes = permitted->month_bytes;
    usage.today_bytes = permitted->today_bytes;
    usage.sampled_at = permitted->sampled_at;
  }
  if (proxy_active) {
    usage.upload_bytes_per_second = saturating_add(upload_bytes_per_second, upload_bytes_per_second);
    usage.download_bytes_per_second = saturating_add(download_bytes_per_second, download_bytes_per_second);
    const std::uint64_t sum = saturating_add(upload_bytes_per_second, download_bytes_per_second);
    usage.bytes_per_second = saturating_add(sum, sum);
  }
  return usage;
}

runtime::Task<AccessStatus> AppState::status() {
  auto status_task = status_with_message(std::nullopt, std::nullopt, false, false);
  co_return co_await std::move(status_task);
}

// The guard lives in this coroutine until the helper has answered, so the read cannot overlap an
// operation holding the same lock. A caller that already holds the lock has to pass its own
// proxy_status to the record methods, or this acquire would wait for that caller.
runtime::Task<AppResult<proxy::ProxyStatus>> AppState::locked_helper_status() {
  auto guard = co_await proxy_operation_lock.acquire();
  co_return co_await proxy::status(helper);
}

AppState::LocalReads AppState::local_reads() const {
  LocalReads local;
  // An unreadable join request counts as none.
  if (auto loaded = enrollment::load(paths); loaded) local.join = std::move(*loaded);
  local.enrolled = paths.is_enrolled();
  local.launch_at_login = state::stored_preference(paths.launch_at_login, false);
  local.proxy_auto_connect = state::stored_preference(paths.proxy_auto_connect, false);
  local.device_name = enrollment::display_name();
  local.app_update = app_updates.status();
  return local;
}

// The empty RecordReads means that nothing was read in advance, so status_with_reads starts or
// performs each read it needs.
runtime::Task<AccessStatus> AppState::status_with_message(std::optional<proxy::ProxyStatus> proxy_status,
                                                          std::optional<std::string> message, bool force_permissions,
                                                          bool cached_only) {
  auto record_task = status_with_reads({}, std::move(proxy_status), std::move(message), force_permissions, cached_only);
  co_return co_await std::move(record_task);
}

// Values in early were read or started by the caller and are used instead of new reads. A given
// proxy_status replaces the helper exchange altogether. cached_only skips the network detection
// and the permission and approval queries, but the helper is still asked when no proxy_status came
// in. force_permissions is passed on to the permission read and lifts its startup time limit.
runtime::Task<AccessStatus> AppState::status_with_reads(RecordReads early, std::optional<proxy::ProxyStatus> proxy_status,
                                                        std::optional<std::string> message, bool force_permissions,
                                                        bool cached_only) {
  // The helper's status (step 9) and the network detection (step 3) change nothing the steps
  // between them read, and nothing between them changes what they read: both start here, the
  // helper's exchange first as it takes longest, and the files the record shows are read while
  // they wait. Each result is used at its own step, so the record's effects keep their order.
  {
    auto ex = co_await asio::this_coro::executor;
    // A finished status or an exchange that the caller has already started both prevent a second
    // one.
    if (!proxy_status && !early.helper_status) early.helper_status.emplace(ex, locked_helper_status());
    if (!cached_only && !early.network_mode && !early.detection)
      early.detection.emplace(ex, network::detect(environment.office_probe));
  }
  LocalReads local = early.local ? std::move(*early.local) : local_reads();
  AccessStatus record;
  // Sampled once, so the time limits and message choices below agree even if the startup window
  // closes during one of the awaits.
  const bool startup = in_startup_window();

  // A poisoned lock reads as "not running" here: the record is for display only.
  auto session = git_session.lock();
  bool git_active = session && (*session)->has_value();
  // Released before the later awaits, so the session lock is not held while this coroutine is
  // suspended.
  session.reset();
  auto access = gitlab_access.copy();
  bool gitlab_on = access && access->has_value();

  // Without detection the last stored mode is shown, or External when the copy yields none.
  if (cached_only) {
    record.network_mode = network_mode.copy().value_or(network::NetworkMode::External);
  } else {
    // When the caller gave no mode, a detection exists here: the block at the top started one
    // unless the caller had.
    if (!early.network_mode) {
      auto detecting = early.detection->result();
      early.network_mode = co_await std::move(detecting);
    }
    record.network_mode = *early.network_mode;
    (void)network_mode.replace(record.network_mode);
  }
  const bool repair_armed = git_restored_at_startup && !message;

  const std::optional<enrollment::JoinState>& join = local.join;
  const bool enrolled = local.enrolled;

  // Permissions: fresh only when read from the access service during this call.
  std::optional<device_api::DevicePermissions> permissions;
  // Stays false for cached permissions, which may fill the record but must neither end running
  // access nor trigger a report.
  bool fresh = false;
  std::optional<std::string> permission_message;
  // Yields nothing both when the cache cannot be copied and when it is still empty.
  auto from_cache = [this]() -> std::optional<device_api::DevicePermissions> {
    auto cached = permissions_cache.copy();
    if (!cached || !*cached) return std::nullopt;
    return (*cached)->second;
  };
  if (cached_only) {
    permissions = from_cache();
  } else if (enrolled) {
    // Begins as a failure, so a startup read that runs out of time needs no branch of its own:
    // limited is then empty and this error stands.
    AppResult<device_api::DevicePermissions> read = error::fail(network_not_ready);
    if (startup && !force_permissions) {
      auto limiting = runtime::with_timeout(device_permissions(false), state::startup_permission_limit);
      auto limited = co_await std::move(limiting);
      if (limited) read = std::move(*limited);
    } else {
      read = co_await device_permissions(force_permissions);
    }
    if (read) {
      permissions = std::move(*read);
      fresh = true;
    } else {
      permission_message = "暂时无法刷新设备功能权限：" + read.error().display();
      permissions = from_cache();
    }
  }

  // Access the administrator has withdrawn ends here and now.
  if (fresh) {
    const auto& device = permissions->device;
    // The flag drops only when stopping succeeded; after a failed stop the record goes on showing
    // the session as active.
    if (git_active && !device.can_git) {
      auto stopping = stop_git_session();
      if (co_await std::move(stopping)) git_active = false;
    }
    // Either permission is enough to keep this access: a device with can_git false and
    // can_gitlab_web true retains it.
    if (gitlab_on && !device.can_git && !device.can_gitlab_web) {
      gitlab_on = false;
      (void)gitlab_access.replace(std::nullopt);
    }
  }

  std::optional<std::string> helper_message;
  // After this block proxy_status holds a value on every path, which the reference taken below
  // relies on. A failed read is logged and replaced by a default status, and the helper's message
  // tells the user why.
  if (!proxy_status) {
    auto reading = early.helper_status->result();
    AppResult<proxy::ProxyStatus> read = co_await std::move(reading);
    if (read) {
      proxy_status = std::move(*read);
    } else {
      const std::string text = read.error().display();
      diagnostics::event("proxy", "status unavailable: " + text);
      helper_message = "流量代理状态读取失败：" + text;
      proxy_status = proxy::ProxyStatus{};
    }
  }
  const proxy::ProxyStatus& proxy = *proxy_status;

  // During startup a passing network failure is not worth alarming the user; the cached
  // permissions remain in use without the message.
  if (startup && permission_message && state::is_transient_startup_error(*permission_message))
    permission_message.reset();

  std::optional<enrollment::RemoteStatus> remote;
  std::optional<std::string> approval_message;
  // Only a device that has a join request and is not yet enrolled has an approval to ask about. On
  // failure remote stays empty, so the enrollment status keeps its default.
  if (!enrolled && join && !cached_only) {
    auto asked = co_await enrollment::remote_status(*join, environment.enrollment);
    if (asked)
      remote = std::move(*asked);
    else
      approval_message = "暂时无法查询审批状态：" + asked.error().display() + "。请检查网络后点击刷新状态。";
  }

  bool auto_start_armed = false;
  // Announces the automatic start only if the user has not stopped the proxy and it is not already
  // active. A stop flag that cannot be read counts against the start.
  if (startup && enrolled && local.proxy_auto_connect) {
    auto stopped = proxy_stopped_by_user.copy();
    auto_start_armed = stopped && !*stopped && !proxy.active;
  }

  record.app_update = std::move(local.app_update);
  record.device_name = std::move(local.device_name);
  record.enrolled = enrolled;
  record.active = gitlab_on;
  record.git_active = git_active;
  record.proxy_active = proxy.active;
  record.proxy_recovering = proxy.recovering;
  record.runtime_update = proxy.runtime_update;
  record.proxy_node = proxy.node_id;
  // Month and day totals may come from cached permissions, while the rates always belong to the
  // helper status used in this record.
  record.proxy_usage = displayed_usage(permissions ? std::optional(permissions->device.proxy_usage) : std::nullopt,
                                       proxy.active, proxy.upload_bytes_per_second, proxy.download_bytes_per_second);
  record.launch_at_login = local.launch_at_login;
  record.proxy_auto_connect = local.proxy_auto_connect;
  // With neither fresh nor cached permissions, these fields keep the record's defaults.
  if (permissions) {
    record.can_git = permissions->device.can_git;
    record.can_gitlab_web = permissions->device.can_gitlab_web;
    record.can_proxy = permissions->device.can_proxy;
    record.is_admin = permissions->is_admin;
  }
  // The record carries one message, so the first present wins. If both the helper and the
  // permission read failed, only the helper's text is shown.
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
  if (enrolled) {
    record.enrollment_status = "enrolled";
  } else if (remote) {
    record.enrollment_status = remote->status;
    record.enrollment_cancellable = remote->cancellable;
  }
  record.admin_biometric_supported = enrolled;

  // Reported last, because the service receives the finished record, and only after it answered
  // the permission read in this same call. During startup the report has a time limit and its
  // outcome is ignored, so a slow service delays the record no longer than that.
  if (enrolled && fresh) {
    if (startup) {
      auto reporting = runtime::with_timeout(report_status(record), state::startup_report_limit);
      (void)co_await std::move(reporting);
    } else {
      co_await report_status(record);
    }
  }
  co_return record;
}

}  // namespace kv::client
