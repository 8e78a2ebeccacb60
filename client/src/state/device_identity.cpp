#include "state/device_identity.hpp"

#include <system_error>

#include "kv/files.hpp"
#include "kv/json.hpp"
#include "service/enrollment.hpp"
#include "service/identity_renewal.hpp"

namespace kv::client {
namespace fs = std::filesystem;

namespace {

// Each operation is called in a statement of its own and then awaited: g++ 12 mishandles
// temporaries (arguments included) inside a co_await expression.

constexpr std::int64_t identity_check_interval_seconds = 21'600;

// Whether a check is due by the instant of the last completed one.
AppResult<bool> identity_check_due(const AppContext& context,
                                   PoisoningLock<std::optional<state::Instant>>& last_check) {
  auto last = last_check.copy();
  if (!last) return error::fail(state::identity_check_lock_failed);
  if (!*last) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(context.now() - **last).count() >=
         identity_check_interval_seconds;
}

}  // namespace

DeviceIdentity::DeviceIdentity(const AppContext& context, const IntentsAndUpdates& updates, StatusSource& status)
    : context_(context), updates_(updates), status_(status) {}

// ---- the permission cache -------------------------------------------------------------------------

runtime::Task<AppResult<device_api::DevicePermissions>> DeviceIdentity::device_permissions(bool force) {
  auto cached = permissions_cache_.copy();
  if (!cached) co_return error::fail(state::permissions_lock_failed);
  if (!force && *cached &&
      std::chrono::duration_cast<std::chrono::seconds>(context_.now() - (*cached)->first).count() <=
          state::permissions_fresh_seconds)
    co_return (*cached)->second;

  auto fetched_task = device_api::request<device_api::DevicePermissions>(context_.paths, "GET", "/api/v1/me",
                                                                         std::nullopt, context_.environment.device_api);
  auto fetched = co_await std::move(fetched_task);
  device_api::DevicePermissions record;
  if (fetched) {
    record = std::move(*fetched);
  } else if (force || !*cached) {
    co_return std::unexpected(std::move(fetched.error()));
  } else {
    // A stale record beats none while the service cannot be reached; it is stamped again below so
    // a burst of callers does not retry at once.
    record = (*cached)->second;
  }
  if (!permissions_cache_.replace(std::pair{context_.now(), record}))
    co_return error::fail(state::permissions_lock_failed);
  co_return record;
}

std::optional<device_api::DevicePermissions> DeviceIdentity::cached_permissions() {
  auto cached = permissions_cache_.copy();
  if (!cached || !*cached) return std::nullopt;
  return (*cached)->second;
}

void DeviceIdentity::forget_permissions() { (void)permissions_cache_.replace(std::nullopt); }

// ---- the identity certificate ---------------------------------------------------------------------

runtime::Task<AppResult<void>> DeviceIdentity::maintain_certificate_if_due() {
  // The schedule is in memory and the enrolment is three files: the files are looked at only when
  // the check is due (or its schedule unreadable), which the status command's every poll is not.
  auto due = identity_check_due(context_, last_check_);
  if (due && !*due) co_return AppResult<void>{};
  if (!context_.paths.is_enrolled()) co_return AppResult<void>{};
  if (!due) co_return std::unexpected(std::move(due.error()));
  auto guard = co_await lock_.acquire();
  // A caller that waited behind a completed check has nothing left to do.
  due = identity_check_due(context_, last_check_);
  if (!due) co_return std::unexpected(std::move(due.error()));
  if (!*due) co_return AppResult<void>{};

  auto permissions = co_await device_permissions(true);
  if (!permissions) co_return std::unexpected(std::move(permissions.error()));
  if (!permissions->device.cert_not_after) co_return error::fail("权威鉴权服务未返回设备证书期限");
  if (permissions->device.cert_renewal_required) {
    if (auto renewed =
            co_await identity_renewal::renew_identity_certificate(context_.paths, context_.environment.device_api);
        !renewed)
      co_return renewed;
    (void)permissions_cache_.replace(std::nullopt);
  }
  (void)last_check_.replace(context_.now());
  co_return AppResult<void>{};
}

// ---- the enrolment commands; each answers a fresh status ------------------------------------------

runtime::Task<AppResult<AccessStatus>> DeviceIdentity::begin_enrollment() {
  auto begun = co_await enrollment::begin(context_.paths, context_.environment.enrollment);
  if (!begun) co_return std::unexpected(std::move(begun.error()));
  // Already enrolled: nothing was touched, and the plain status says so.
  if (!*begun) co_return co_await status_.status();
  auto status_task = status_.status_with_message(std::nullopt, std::move(**begun), {});
  co_return co_await std::move(status_task);
}

runtime::Task<AppResult<AccessStatus>> DeviceIdentity::complete_enrollment() {
  auto completed = co_await enrollment::complete(context_.paths, context_.environment.enrollment);
  if (!completed) co_return std::unexpected(std::move(completed.error()));
  // The new identity's permissions are read at once, not taken from a cache of before.
  auto status_task = status_.status_with_message(std::nullopt, std::move(*completed), {.force_permissions = true});
  co_return co_await std::move(status_task);
}

runtime::Task<AppResult<AccessStatus>> DeviceIdentity::cancel_enrollment() {
  auto cancelled = co_await enrollment::cancel(context_.paths, context_.environment.enrollment);
  if (!cancelled) co_return std::unexpected(std::move(cancelled.error()));
  auto status_task = status_.status_with_message(std::nullopt, std::move(*cancelled), {});
  co_return co_await std::move(status_task);
}

runtime::Task<AppResult<AccessStatus>> DeviceIdentity::complete_gitlab_web_intent(std::string intent) {
  if (updates_.update_policy.mandatory()) co_return error::fail(state::update_required_text);
  if (!context_.paths.is_enrolled()) co_return error::fail("设备尚未登记，不能验证 GitLab 网页访问");
  if (!enrollment::is_token(intent)) co_return error::fail("GitLab 网页验证请求无效");
  auto permissions = co_await device_permissions(true);
  if (!permissions) co_return std::unexpected(std::move(permissions.error()));
  if (!permissions->device.can_gitlab_web) co_return error::fail("管理员尚未为此设备启用 GitLab 网页权限");
  const std::string body = kv::json::dump_compact(kv::json::Json{{"intent", intent}});
  auto confirmed_task = device_api::request<kv::json::Json>(
      context_.paths, "POST", "/api/v1/gitlab-web/device-intents/complete", body, context_.environment.device_api);
  auto confirmed = co_await std::move(confirmed_task);
  if (!confirmed) co_return std::unexpected(std::move(confirmed.error()));
  auto status_task = status_.status_with_message(
      std::nullopt, std::string("已在后台确认 GitLab 网页访问；原浏览器页面将自动进入。"), {.force_permissions = true});
  co_return co_await std::move(status_task);
}

// ---- the local registration -----------------------------------------------------------------------

// A symbolic link in place of the device directory is read through like the real thing elsewhere
// (enrolment follows it), so it is removed as well: the link itself, never what it points at.
std::vector<std::string> DeviceIdentity::remove_registration(const app_paths::AppPaths& paths) {
  std::vector<std::string> failures;
  std::error_code ec;
  const auto link = fs::symlink_status(paths.device_dir, ec);
  if (fs::is_symlink(link) && fs::is_directory(fs::status(paths.device_dir, ec))) {
    if (!fs::remove(paths.device_dir, ec) && ec)
      failures.push_back("无法删除本机设备凭据目录: " + kv::files::os_error_text(ec));
  } else if (fs::is_directory(link)) {
    fs::remove_all(paths.device_dir, ec);
    if (ec) failures.push_back("无法删除本机设备凭据目录: " + kv::files::os_error_text(ec));
  }
  for (const fs::path& file : {paths.join_request, paths.join_request_draft_id}) {
    if (!fs::is_regular_file(fs::status(file, ec))) continue;
    if (!fs::remove(file, ec) && ec)
      failures.push_back("无法删除 " + file.string() + ": " + kv::files::os_error_text(ec));
  }
  return failures;
}

}  // namespace kv::client
