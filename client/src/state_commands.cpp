// The command bodies of the start-up preferences and of the enrolment; each answers a fresh status.
#include "access_status.hpp"
#include "autostart.hpp"
#include "enrollment.hpp"
#include "plain_file.hpp"
#include "state.hpp"

namespace kv::client {
namespace {

// The newline is part of the content written to both preference files.
std::string_view preference_text(bool enabled) { return enabled ? "enabled\n" : "disabled\n"; }

}  // namespace

// The autostart entry is set up before the preference is written, so a failed set-up leaves the
// preference file as it was. An error at either step is returned without building a status.
runtime::Task<AppResult<AccessStatus>> AppState::set_launch_at_login(bool enabled) {
  if (auto configured = autostart::configure(enabled); !configured) co_return std::unexpected(configured.error());
  if (auto written = plain_file::write_private_in_place(paths.launch_at_login, preference_text(enabled)); !written)
    co_return std::unexpected(written.error());
  // The first false lets the permissions come from the cache, since a preference does not change
  // them; complete_enrollment passes true there.
  auto status_task =
      status_with_message(std::nullopt, std::string(enabled ? "已开启开机自启。" : "已关闭开机自启。"), false, false);
  co_return co_await std::move(status_task);
}

// Only the preference file is written here: this body itself neither starts nor stops the proxy.
runtime::Task<AppResult<AccessStatus>> AppState::set_proxy_auto_connect(bool enabled) {
  if (auto written = plain_file::write_private_in_place(paths.proxy_auto_connect, preference_text(enabled)); !written)
    co_return std::unexpected(written.error());
  auto status_task =
      status_with_message(std::nullopt, std::string(enabled ? "已开启自动代理。" : "已关闭自动代理。"), false, false);
  co_return co_await std::move(status_task);
}

// begin has three outcomes: an error, a success without a text and a success with one. Hence the
// two levels below: *begun is the optional and **begun the text shown with the status.
runtime::Task<AppResult<AccessStatus>> AppState::begin_enrollment() {
  auto begun = co_await enrollment::begin(paths, environment.enrollment);
  if (!begun) co_return std::unexpected(std::move(begun.error()));
  // Already enrolled: nothing was touched, and the plain status says so.
  if (!*begun) co_return co_await status();
  auto status_task = status_with_message(std::nullopt, std::move(**begun), false, false);
  co_return co_await std::move(status_task);
}

runtime::Task<AppResult<AccessStatus>> AppState::complete_enrollment() {
  auto completed = co_await enrollment::complete(paths, environment.enrollment);
  if (!completed) co_return std::unexpected(std::move(completed.error()));
  // The new identity's permissions are read at once, not taken from a cache of before.
  auto status_task = status_with_message(std::nullopt, std::move(*completed), true, false);
  co_return co_await std::move(status_task);
}

// On success the text that cancel returns becomes the message of the fresh status; on failure its
// error is passed on and no status is built.
runtime::Task<AppResult<AccessStatus>> AppState::cancel_enrollment() {
  auto cancelled = co_await enrollment::cancel(paths, environment.enrollment);
  if (!cancelled) co_return std::unexpected(std::move(cancelled.error()));
  auto status_task = status_with_message(std::nullopt, std::move(*cancelled), false, false);
  co_return co_await std::move(status_task);
}

}  // namespace kv::client
