// The registration's two device-side commands: confirming a GitLab web sign-in intent and giving up
// the Mac's registration.
#include <system_error>

#include "access_status.hpp"
#include "runtime_control.hpp"
#include "state.hpp"

namespace kv::client {
namespace fs = std::filesystem;

namespace {

// The separator goes in once something has been joined, so {"a", "b"} with "；" gives "a；b", one
// text comes back unchanged and an empty list gives an empty string.
std::string join_with(const std::vector<std::string>& texts, std::string_view separator) {
  std::string joined;
  for (const auto& text : texts) {
    if (!joined.empty()) joined += separator;
    joined += text;
  }
  return joined;
}

// Deletes the device directory and the join-request files; the failure texts in that order. A
// symbolic link in their place is read through like the real thing elsewhere (enrolment follows
// it), so it is removed as well: the link itself, never what it points at.
std::vector<std::string> remove_registration(const config::AppPaths& paths) {
  std::vector<std::string> failures;
  std::error_code ec;
  // symlink_status describes the entry itself while status follows it; both are needed to tell a
  // link to a directory from a real directory.
  const auto link = fs::symlink_status(paths.device_dir, ec);
  if (fs::is_symlink(link) && fs::is_directory(fs::status(paths.device_dir, ec))) {
    // remove also returns false when the entry is already gone, without setting ec, so both tests
    // are needed for a missing entry not to count as a failure.
    if (!fs::remove(paths.device_dir, ec) && ec) failures.push_back("无法删除本机设备凭据目录: " + ec.message());
  } else if (fs::is_directory(link)) {
    // The recursive delete is kept to a real directory; a directory that is already absent reaches
    // neither branch and reports nothing.
    fs::remove_all(paths.device_dir, ec);
    if (ec) failures.push_back("无法删除本机设备凭据目录: " + ec.message());
  }
  for (const fs::path& file : {paths.join_request, paths.join_request_draft_id}) {
    // A file that was never written is skipped silently. status follows links, so a link to a
    // regular file passes the test, and remove then deletes the link.
    if (!fs::is_regular_file(fs::status(file, ec))) continue;
    if (!fs::remove(file, ec) && ec) failures.push_back("无法删除 " + file.string() + ": " + ec.message());
  }
  return failures;
}

}  // namespace

// The checks go from local to remote: a pending mandatory update, a missing enrolment or a
// malformed intent ends the call before a request is made. The permission is then asked for ahead
// of the confirmation, so that a device without it gets a specific message.
runtime::Task<AppResult<AccessStatus>> AppState::complete_gitlab_web_intent(std::string intent) {
  if (app_updates.mandatory()) co_return error::fail(state::update_required_text);
  if (!paths.is_enrolled()) co_return error::fail("设备尚未登记，不能验证 GitLab 网页访问");
  if (!enrollment::is_token(intent)) co_return error::fail("GitLab 网页验证请求无效");
  auto permissions = co_await device_permissions(true);
  if (!permissions) co_return std::unexpected(std::move(permissions.error()));
  if (!permissions->device.can_gitlab_web) co_return error::fail("管理员尚未为此设备启用 GitLab 网页权限");
  // Dumping a JSON object, rather than joining strings, takes care of quoting: the intent abc
  // becomes {"intent":"abc"}.
  const std::string body = kv::json::dump_compact(kv::json::Json{{"intent", intent}});
  auto confirmed_task = device_api::request<kv::json::Json>(paths, "POST", "/api/v1/gitlab-web/device-intents/complete",
                                                            body, environment.device_api);
  auto confirmed = co_await std::move(confirmed_task);
  // Success of the request is the whole answer; the content of the reply is not looked at.
  if (!confirmed) co_return std::unexpected(std::move(confirmed.error()));
  auto status_task =
      status_with_message(std::nullopt, std::string("已在后台确认 GitLab 网页访问；原浏览器页面将自动进入。"), true, false);
  co_return co_await std::move(status_task);
}

// Ends the registration on the service first and on this device second. A device that is not
// enrolled just gets its status, so a repeated call after a complete cleanup is no error.
runtime::Task<AppResult<AccessStatus>> AppState::revoke_registration() {
  if (!paths.is_enrolled()) co_return co_await status();
  auto permissions = co_await device_permissions(true);
  if (!permissions) co_return std::unexpected(std::move(permissions.error()));
  // Refused before a lock is taken or the revoke request is sent, so an administrator's device
  // keeps its registration.
  if (permissions->is_admin) co_return error::fail("管理员设备不能注销自身权限");

  // gitlab_lock is taken before proxy_operation_lock. Code that needs both must keep this order,
  // or two tasks could wait for each other.
  auto gitlab_guard = co_await gitlab_lock.acquire();
  std::vector<std::string> warnings;
  {
    // The inner block releases this lock before the status is put together, while gitlab_guard
    // stays alive until the coroutine ends.
    auto proxy_guard = co_await proxy_operation_lock.acquire();
    // This request has to precede remove_registration, because curl authenticates it with the
    // certificate and key in the device directory.
    auto revoked_task =
        device_api::request<kv::json::Json>(paths, "POST", "/api/v1/me/revoke", std::string("{}"), environment.device_api);
    auto revoked = co_await std::move(revoked_task);
    // No local cleanup has started here, so a refused or failed request leaves the registration in
    // place and the command can be repeated.
    if (!revoked) co_return std::unexpected(std::move(revoked.error()));

    // The service has revoked the device: from here every local failure is a warning.
    const proxy::Endpoint helper_endpoint = environment.helper;
    // The endpoint is captured by value, so the job does not depend on this object while it runs
    // on the pool.
    auto stop_job = [helper_endpoint] { return proxy::stop_sync(helper_endpoint); };
    // The result has two levels: an empty outer one means the job gave no result, an inner error
    // means that stopping the proxy failed. Both become warnings and the cleanup goes on.
    auto stopped = co_await runtime::spawn_blocking(blocking, std::move(stop_job));
    if (!stopped)
      warnings.push_back("流量代理停止失败: 代理关闭请求尚未完成");
    else if (!*stopped)
      warnings.push_back("流量代理停止失败: " + stopped->error().display());
    auto git_stopping = stop_git_session();
    if (auto git = co_await std::move(git_stopping); !git)
      warnings.push_back("Git 配置恢复失败: " + git.error().display());
    if (auto failures = remove_registration(paths); !failures.empty()) warnings.push_back(join_with(failures, "；"));

    (void)permissions_cache.replace(std::nullopt);
    (void)gitlab_access.replace(std::nullopt);
    (void)last_gitlab_check.replace(std::nullopt);
    (void)proxy_stopped_by_user.replace(true);
  }
  // The call succeeds even with warnings, since the service side is done; two of them appear after
  // the colon as "first；second".
  std::string message = warnings.empty() ? "设备权限已注销；服务端凭据和本机登记信息均已清除。"
                                         : "设备权限已在服务端注销；部分本机清理需要处理: " + join_with(warnings, "；");
  auto status_task = status_with_message(std::nullopt, std::move(message), false, false);
  co_return co_await std::move(status_task);
}

}  // namespace kv::client
