// The one implementation of the page's command surface (ipc::Operations): each command's
// operation and the JSON of its result. State commands answer from the shared AppState; the
// others call their modules directly. Asynchronous commands run on the runtime, the synchronous
// ones on the event-loop thread. Thread-safe as AppState is: every call reaches it through its
// own locks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/thread_pool.hpp>

#include "base/app_paths.hpp"
#include "commands/ipc_dispatch.hpp"
#include "desktop/maintenance.hpp"
#include "proxy/proxy.hpp"
#include "service/admin.hpp"
#include "updates/app_installer.hpp"

namespace kv::client {
class AppState;
}

namespace kv::client::commands {

using ipc::Body;

// The window operations the page may ask for; posted to the event loop by the shell.
struct ShellControl {
  std::function<void()> present;  // show and focus the window "main"
  std::function<void()> quit;     // end the event loop with exit code 0
  std::function<void()> restart;  // leave through the exit step and start the program again
};

// Where the update commands look and how they install; the defaults are the product's. The
// install's restart is always the shell's.
struct UpdateSettings {
  app_installer::UpdaterConfig config;
  app_installer::InstallEnvironment install;
};

// Where the administrator and SSH bodies reach outside; the defaults are the product's. The
// administrator service's blocking pool is always the bodies' own.
struct ModuleSettings {
  admin::Service admin;
  std::function<AppResult<kv::json::Json>()> ssh_status = maintenance::ssh_status;
  std::function<AppResult<kv::json::Json>(std::string_view action, std::string_view public_key)> configure_ssh =
      maintenance::configure_ssh;
};

class Commands final : public ipc::Operations {
 public:
  Commands(std::shared_ptr<AppState> state, asio::thread_pool& blocking, ShellControl shell,
           UpdateSettings updates = {}, ModuleSettings modules = {})
      : state_(std::move(state)),
        blocking_(blocking),
        shell_(std::move(shell)),
        updates_(std::move(updates)),
        modules_(std::move(modules)) {
    modules_.admin.blocking = &blocking_;
  }

  runtime::Task<Body> get_status(bool force_permissions) override;
  runtime::Task<Body> start_access() override;
  runtime::Task<Body> stop_access() override;
  runtime::Task<Body> complete_gitlab_web_intent(std::string intent) override;
  runtime::Task<Body> start_proxy() override;
  runtime::Task<Body> stop_proxy() override;
  runtime::Task<Body> proxy_live_stats() override;
  runtime::Task<Body> set_launch_at_login(bool enabled) override;
  runtime::Task<Body> set_proxy_auto_connect(bool enabled) override;
  runtime::Task<Body> begin_enrollment() override;
  runtime::Task<Body> complete_enrollment() override;
  runtime::Task<Body> cancel_enrollment() override;
  runtime::Task<Body> revoke_registration() override;
  runtime::Task<Body> register_admin_touch_id() override;
  runtime::Task<Body> login_admin_touch_id(std::string intent) override;
  runtime::Task<Body> check_for_update() override;
  runtime::Task<AppResult<std::optional<std::string>>> install_update() override;
  runtime::Task<Body> refresh_app_update() override;
  runtime::Task<Body> get_ssh_status() override;
  runtime::Task<Body> configure_ssh(std::string action, std::string public_key, bool automatic) override;
  runtime::Task<Body> export_maintenance_diagnostics() override;
  Body take_admin_login_intent() override;
  Body take_gitlab_web_intent() override;
  Body get_app_update_status() override;
  Body open_update_download() override;
  Body present_app_update() override;
  Body quit_app() override;
  Body open_maintenance_logs() override;

 private:
  std::shared_ptr<AppState> state_;
  asio::thread_pool& blocking_;
  ShellControl shell_;
  UpdateSettings updates_;
  ModuleSettings modules_;
};

}  // namespace kv::client::commands
