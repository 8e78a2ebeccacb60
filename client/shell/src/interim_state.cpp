/*
 * Passes intents one way through single-value slots, and turns a refreshed update status or its
 * error into a command reply.
 */
#include "interim_state.hpp"

namespace kv::client::shell {

void InterimState::queue_admin_intent(std::string intent) {
  std::lock_guard lock(admin_intent_.mutex);
  // An intent not yet taken is overwritten, so only the latest survives.
  admin_intent_.value = std::move(intent);
}

void InterimState::queue_gitlab_web_intent(std::string intent) {
  std::lock_guard lock(gitlab_web_intent_.mutex);
  gitlab_web_intent_.value = std::move(intent);
}

commands::Body InterimState::take(Slot& slot) {
  std::lock_guard lock(slot.mutex);
  auto value = std::exchange(slot.value, std::nullopt);
  // JSON quoting keeps an intent spelled null apart from an empty slot's bare null.
  return value ? kv::json::Json(*value).dump() : std::string("null");
}

runtime::Task<commands::Body> InterimState::not_ready() { co_return std::unexpected(error::message(state_not_ready)); }

runtime::Task<commands::Body> InterimState::refresh_app_update() {
  auto status_task = monitor_.refresh_async(true, blocking_);

  auto status = co_await std::move(status_task);
  if (!status) co_return std::unexpected(std::move(status.error()));
  co_return status->to_json();
}

}  // namespace kv::client::shell
