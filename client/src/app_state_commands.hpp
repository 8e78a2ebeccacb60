// The shared AppState behind the command surface: the state commands answer from it.
// Thread-safe as AppState is: every call reaches it through its own locks.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "command_bodies.hpp"
#include "state.hpp"

namespace kv::client::commands {

// Implements the StateCommands interface on one AppState. Commands that may wait return tasks and
// are defined in the source file; the paths, the endpoint, the intents and the stored update
// status are answered at once.
class AppStateCommands final : public StateCommands {
 public:
  // The state must not be null, since every member dereferences it without a check.
  explicit AppStateCommands(std::shared_ptr<AppState> state) : state_(std::move(state)) {}

  // This reference and the next point into the AppState, so they are valid only while it lives.
  const config::AppPaths& paths() const override { return state_->paths; }
  const proxy::Endpoint& helper_endpoint() const override { return state_->helper.endpoint; }
  runtime::Task<Body> get_status(bool force_permissions) override;
  runtime::Task<Body> status(std::optional<std::string> message) override;
  runtime::Task<Body> start_access() override;
  runtime::Task<Body> stop_access() override;
  runtime::Task<Body> complete_gitlab_web_intent(std::string intent) override;
  runtime::Task<Body> start_proxy() override;
  runtime::Task<Body> stop_proxy() override;
  runtime::Task<Body> set_launch_at_login(bool enabled) override;
  runtime::Task<Body> set_proxy_auto_connect(bool enabled) override;
  runtime::Task<Body> begin_enrollment() override;
  runtime::Task<Body> complete_enrollment() override;
  runtime::Task<Body> cancel_enrollment() override;
  runtime::Task<Body> revoke_registration() override;
  runtime::Task<Body> refresh_app_update() override;
  // With no intent waiting, the answer is JSON null rather than an error.
  Body take_admin_login_intent() override { return intent_json(state_->take_admin_intent()); }
  Body take_gitlab_web_intent() override { return intent_json(state_->take_gitlab_web_intent()); }
  Body get_app_update_status() override { return state_->app_updates.status().to_json(); }

 private:
  static Body intent_json(std::optional<std::string> intent);

  // Shared ownership keeps the state alive as long as this object. Coroutines such as get_status
  // reach it through this object, which therefore has to outlive their tasks.
  std::shared_ptr<AppState> state_;
};

}  // namespace kv::client::commands
