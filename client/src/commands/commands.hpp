// The one implementation of the page's command surface (ipc::Operations, the commands of
// commands/command_list.hpp): each command's operation and the JSON of its result. State commands answer from the
// shared AppState; the others call their modules directly. Asynchronous commands run on the runtime, the synchronous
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

using ipc::Answer;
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

  // One definition each in commands.cpp.
  KV_PAGE_COMMANDS(KV_PAGE_OVERRIDE_TASK, KV_PAGE_OVERRIDE_SYNC, KV_PAGE_NO_OPERATION)

 private:
  std::shared_ptr<AppState> state_;
  asio::thread_pool& blocking_;
  ShellControl shell_;
  UpdateSettings updates_;
  ModuleSettings modules_;
};

}  // namespace kv::client::commands
