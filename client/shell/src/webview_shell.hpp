// The desktop shell on GTK 3 + WebKitGTK: the one window "main" showing the embedded page from a
// custom URI scheme, the command bridge (a script message handler with replies named "kv"), the
// application menu with its Quit item (and Ctrl+Q), the single running instance with its deep
// links (GtkApplication open handling), and the event loop.
// Everything runs on the GLib main loop's thread; present(), quit() and restart() may be called
// from any thread (they post to that loop), and replies of tasks are posted back to it.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "commands/ipc_dispatch.hpp"
#include "desktop/app_config.hpp"

namespace kv::client::shell {

struct Hooks {
  std::function<void(std::string)> queue_admin_intent;
  std::function<void(std::string)> queue_gitlab_web_intent;
  // Called once when the event loop is ready, after the start links were routed.
  std::function<void()> start_background_tasks;
  // The exit step, on the event-loop thread, before the process ends.
  std::function<void()> on_exit;
};

class WebviewShell {
 public:
  WebviewShell(runtime::Runtime& runtime, Hooks hooks);
  ~WebviewShell();
  WebviewShell(const WebviewShell&) = delete;
  WebviewShell& operator=(const WebviewShell&) = delete;

  // Both must be set before run() shows a window.
  void set_operations(ipc::Operations& operations);
  void set_context(app_config::Context context);
  // Starts the toolkit and registers the application under its identity; false when another
  // instance already runs (with `unique`), which run() then hands the links to. Called before the
  // shared state is created, so a start that only forwards links never touches it. The error is
  // the toolkit's refusal to start (no display to open).
  std::expected<bool, std::string> claim(bool unique);
  // Runs the application until it quits. `links` are the deep links the program was started
  // with; a second start forwards them to the running program and ends (with `unique`; without,
  // the caller keeps the program single). Returns the exit status.
  int run(const std::vector<std::string>& links, bool unique);
  // True when the program asked to be started again once the event loop has ended.
  bool restart_requested() const;

  void present();
  void quit();
  void restart();
  // Links a second start handed over without the session bus (any thread): routed as links that
  // arrive while the program runs; none brings a hidden window back, as a second start does.
  void hand_in(std::vector<std::string> links);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv::client::shell
