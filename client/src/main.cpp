// kestrelvane-access: the desktop program. Builds what the shell needs, runs the event loop, and
// starts itself again when an installed update asked for it.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_state_commands.hpp"
#include "app_updates.hpp"
#include "command_bodies.hpp"
#include "config.hpp"
#include "deep_link.hpp"
#include "diagnostics.hpp"
#include "platform/single_instance.hpp"
#include "runtime.hpp"
#include "state.hpp"
#include "webview_shell.hpp"

namespace {

// The endless background tasks, in their order; each holds the state for as long as it runs.
void start_background_tasks(kv::client::runtime::Runtime& tasks, const std::shared_ptr<kv::client::AppState>& state) {
  using namespace kv::client;
  tasks.spawn([](std::shared_ptr<AppState> held) -> runtime::Task<void> {
    auto loop = app_updates::refresh_loop(held->app_updates, held->blocking);
    co_await std::move(loop);
  }(state));
  // Next, once they are built: the supervision loop, then the configuration-push watcher.
}

int run(const std::vector<std::string>& arguments) {
  using namespace kv::client;
  auto paths = config::AppPaths::discover();
  if (!paths) {
    std::fprintf(stderr, "Kestrelvane Vevavu initialization failed: %s\n", paths.error().display().c_str());
    return 101;
  }
  diagnostics::initialize(*paths);

  // Without a session bus the application cannot register its name: a lock file keeps it single.
  std::optional<kv::UniqueFd> instance_lock;
  const bool unique = platform::session_bus_available();
  if (!unique) {
    instance_lock = platform::hold_instance_lock(paths->app_dir / "instance.lock");
    if (!instance_lock) return 0;  // another instance runs; with no bus the link cannot reach it
  }

  // The runtime ends first (below), so no task or blocking job outlives what it works on.
  std::optional<runtime::Runtime> runtime;
  runtime.emplace();
  std::shared_ptr<AppState> state;  // created once this start is known to be the running program
  shell::Hooks hooks;
  hooks.queue_admin_intent = [&state](std::string intent) {
    if (state) state->queue_admin_intent(std::move(intent));
  };
  hooks.queue_gitlab_web_intent = [&state](std::string intent) {
    if (state) state->queue_gitlab_web_intent(std::move(intent));
  };
  hooks.start_background_tasks = [&state, &runtime] {
    if (state) start_background_tasks(*runtime, state);
  };
  hooks.on_exit = [&state] {
    if (state) state->stop_for_exit_sync();
  };
  shell::WebviewShell shell(*runtime, std::move(hooks));
  const auto links = deep_link::links_in_arguments(arguments);
  // A second start hands its links to the running program and ends; it must not repair or
  // re-apply anything the running program owns.
  if (!shell.claim(unique)) return shell.run(links, unique);

  auto created = AppState::create(runtime->blocking_pool());
  if (!created) {
    std::fprintf(stderr, "Kestrelvane Vevavu initialization failed: %s\n", created.error().display().c_str());
    return 101;
  }
  state = std::move(*created);
  commands::AppStateCommands state_commands(state);
  commands::Bodies bodies(state_commands, runtime->blocking_pool(),
                          {[&shell] { shell.present(); }, [&shell] { shell.quit(); }, [&shell] { shell.restart(); }});
  shell.set_operations(bodies);
  const int status = shell.run(links, unique);
  runtime.reset();
  return shell.restart_requested() ? -1 : status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const int status = run(arguments);
  if (status == -1) {
    // An installed update: start the new program in place of this one, without the old links.
    char* const again[] = {argv[0], nullptr};
    ::execv("/proc/self/exe", again);
    return 0;
  }
  return status;
}
