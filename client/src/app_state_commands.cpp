/*
 * Turns state commands into calls on the shared AppState and their results into JSON text. Most
 * commands hand their operation to status_body, which awaits it and converts the record or passes
 * the error on. get_status and status await operations that yield a record without an error case,
 * and refresh_app_update answers with the update status instead of the access record.
 */
#include "app_state_commands.hpp"

#include "access_status.hpp"

namespace kv::client::commands {
namespace {

// Each operation is called in a statement of its own and then awaited: g++ 12 mishandles
// temporaries (arguments included) inside a co_await expression.

runtime::Task<Body> status_body(runtime::Task<AppResult<AccessStatus>> operation) {
  // The error moves on unchanged; only a successful record is turned into JSON.
  auto status = co_await std::move(operation);
  if (!status) co_return std::unexpected(std::move(status.error()));
  co_return status->to_json();
}

}  // namespace

// A present intent is encoded as a JSON string, with quotes and escapes, so an intent whose text
// is null stays distinct from the bare null that means none.
Body AppStateCommands::intent_json(std::optional<std::string> intent) {
  return intent ? kv::json::Json(std::move(*intent)).dump() : std::string("null");
}

runtime::Task<Body> AppStateCommands::get_status(bool force_permissions) {
  auto status_task = force_permissions ? state_->reconcile() : state_->poll();

  auto status = co_await std::move(status_task);
  co_return status.to_json();
}

runtime::Task<Body> AppStateCommands::status(std::optional<std::string> message) {
  // With no helper status supplied and cached_only false, this builds a full record around the
  // caller's message.
  auto status_task = state_->status_with_message(std::nullopt, std::move(message), false, false);

  auto status = co_await std::move(status_task);
  co_return status.to_json();
}

runtime::Task<Body> AppStateCommands::set_launch_at_login(bool enabled) {
  // Not a coroutine itself: the operation's task moves into status_body's parameter and lives
  // there until awaited. The one-line commands below work the same way.
  return status_body(state_->set_launch_at_login(enabled));
}

runtime::Task<Body> AppStateCommands::set_proxy_auto_connect(bool enabled) {
  return status_body(state_->set_proxy_auto_connect(enabled));
}

runtime::Task<Body> AppStateCommands::begin_enrollment() { return status_body(state_->begin_enrollment()); }
runtime::Task<Body> AppStateCommands::complete_enrollment() { return status_body(state_->complete_enrollment()); }
runtime::Task<Body> AppStateCommands::cancel_enrollment() { return status_body(state_->cancel_enrollment()); }

runtime::Task<Body> AppStateCommands::start_proxy() { return status_body(state_->start_proxy()); }
runtime::Task<Body> AppStateCommands::stop_proxy() { return status_body(state_->stop_proxy()); }
runtime::Task<Body> AppStateCommands::start_access() { return status_body(state_->start()); }
runtime::Task<Body> AppStateCommands::stop_access() { return status_body(state_->stop()); }
runtime::Task<Body> AppStateCommands::complete_gitlab_web_intent(std::string intent) {
  return status_body(state_->complete_gitlab_web_intent(std::move(intent)));
}
runtime::Task<Body> AppStateCommands::revoke_registration() { return status_body(state_->revoke_registration()); }

runtime::Task<Body> AppStateCommands::refresh_app_update() {
  auto refreshed_task = state_->app_updates.refresh_async(true, state_->blocking);

  auto refreshed = co_await std::move(refreshed_task);
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  co_return refreshed->to_json();
}

}  // namespace kv::client::commands
