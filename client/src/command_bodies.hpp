// The bodies behind the command surface: each command's operation and the JSON of its result.
// Commands that need the shared application state reach it through `StateCommands`; the others
// call their modules directly. Asynchronous bodies run on the runtime; the synchronous ones on
// the event-loop thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <asio/thread_pool.hpp>

#include "admin.hpp"
#include "config.hpp"
#include "ipc_dispatch.hpp"
#include "maintenance.hpp"
#include "proxy.hpp"
#include "updater.hpp"

namespace kv::client::commands {

using ipc::Body;

// What the shared application state answers. Status answers are the JSON of AccessStatus.
class StateCommands {
 public:
  virtual ~StateCommands() = default;
  virtual const config::AppPaths& paths() const = 0;
  // Where the state reaches the helper; the helper bodies (live traffic, diagnostics) ask the same one.
  virtual const proxy::Endpoint& helper_endpoint() const = 0;
  virtual runtime::Task<Body> get_status(bool force_permissions) = 0;
  // A fresh status record, with an explicit message when given.
  virtual runtime::Task<Body> status(std::optional<std::string> message) = 0;
  virtual runtime::Task<Body> start_access() = 0;
  virtual runtime::Task<Body> stop_access() = 0;
  virtual runtime::Task<Body> complete_gitlab_web_intent(std::string intent) = 0;
  virtual runtime::Task<Body> start_proxy() = 0;
  virtual runtime::Task<Body> stop_proxy() = 0;
  virtual runtime::Task<Body> set_launch_at_login(bool enabled) = 0;
  virtual runtime::Task<Body> set_proxy_auto_connect(bool enabled) = 0;
  virtual runtime::Task<Body> begin_enrollment() = 0;
  virtual runtime::Task<Body> complete_enrollment() = 0;
  virtual runtime::Task<Body> cancel_enrollment() = 0;
  virtual runtime::Task<Body> revoke_registration() = 0;
  virtual runtime::Task<Body> refresh_app_update() = 0;
  virtual Body take_admin_login_intent() = 0;
  virtual Body take_gitlab_web_intent() = 0;
  virtual Body get_app_update_status() = 0;
};

// The window operations the page may ask for; posted to the event loop by the shell.
struct ShellControl {
  std::function<void()> present;  // show and focus the window "main"
  std::function<void()> quit;     // end the event loop with exit code 0
  std::function<void()> restart;  // leave through the exit step and start the program again
};

// Where the update commands look and how they install; the defaults are the product's. The
// install's restart is always the shell's.
struct UpdateSettings {
  updater::UpdaterConfig config;
  updater::InstallEnvironment install;
};

// Where the administrator and SSH bodies reach outside; the defaults are the product's. The
// administrator service's blocking pool is always the bodies' own.
struct ModuleSettings {
  admin::macos::Service admin;
  std::function<AppResult<kv::json::Json>()> ssh_status = maintenance::ssh_status;
  std::function<AppResult<kv::json::Json>(std::string_view action, std::string_view public_key)> configure_ssh =
      maintenance::configure_ssh;
};

class Bodies final : public ipc::Operations {
 public:
  Bodies(StateCommands& state, asio::thread_pool& blocking, ShellControl shell, UpdateSettings updates = {},
         ModuleSettings modules = {})
      : state_(state),
        blocking_(blocking),
        shell_(std::move(shell)),
        updates_(std::move(updates)),
        modules_(std::move(modules)) {
    modules_.admin.blocking = &blocking_;
  }

  runtime::Task<Body> get_status(bool force) override { return state_.get_status(force); }
  runtime::Task<Body> start_access() override { return state_.start_access(); }
  runtime::Task<Body> stop_access() override { return state_.stop_access(); }
  runtime::Task<Body> complete_gitlab_web_intent(std::string intent) override {
    return state_.complete_gitlab_web_intent(std::move(intent));
  }
  runtime::Task<Body> start_proxy() override { return state_.start_proxy(); }
  runtime::Task<Body> stop_proxy() override { return state_.stop_proxy(); }
  runtime::Task<Body> proxy_live_stats() override;
  runtime::Task<Body> set_launch_at_login(bool on) override { return state_.set_launch_at_login(on); }
  runtime::Task<Body> set_proxy_auto_connect(bool on) override { return state_.set_proxy_auto_connect(on); }
  runtime::Task<Body> begin_enrollment() override { return state_.begin_enrollment(); }
  runtime::Task<Body> complete_enrollment() override { return state_.complete_enrollment(); }
  runtime::Task<Body> cancel_enrollment() override { return state_.cancel_enrollment(); }
  runtime::Task<Body> revoke_registration() override { return state_.revoke_registration(); }
  runtime::Task<Body> register_admin_touch_id() override;
  runtime::Task<Body> login_admin_touch_id(std::string intent) override;
  runtime::Task<Body> check_for_update() override;
  runtime::Task<AppResult<std::optional<std::string>>> install_update() override;
  runtime::Task<Body> refresh_app_update() override { return state_.refresh_app_update(); }
  runtime::Task<Body> get_ssh_status() override;
  runtime::Task<Body> configure_ssh(std::string action, std::string public_key, bool automatic) override;
  runtime::Task<Body> export_maintenance_diagnostics() override;
  Body take_admin_login_intent() override { return state_.take_admin_login_intent(); }
  Body take_gitlab_web_intent() override { return state_.take_gitlab_web_intent(); }
  Body get_app_update_status() override { return state_.get_app_update_status(); }
  Body open_update_download() override;
  Body present_app_update() override;
  Body quit_app() override;
  Body open_maintenance_logs() override;

 private:
  StateCommands& state_;
  asio::thread_pool& blocking_;
  ShellControl shell_;
  UpdateSettings updates_;
  ModuleSettings modules_;
};

}  // namespace kv::client::commands
