// kestrelvane-access: the desktop program. Builds what the shell needs, runs the event loop, and
// starts itself again when an installed update asked for it.
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "command_bodies.hpp"
#include "config.hpp"
#include "deep_link.hpp"
#include "diagnostics.hpp"
#include "interim_state.hpp"
#include "platform/single_instance.hpp"
#include "runtime.hpp"
#include "runtime_control.hpp"
#include "webview_shell.hpp"

namespace {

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
  shell::InterimState state(*paths, runtime->blocking_pool());
  shell::Hooks hooks;
  hooks.queue_admin_intent = [&state](std::string intent) { state.queue_admin_intent(std::move(intent)); };
  hooks.queue_gitlab_web_intent = [&state](std::string intent) { state.queue_gitlab_web_intent(std::move(intent)); };
  hooks.on_exit = [] { (void)proxy::stop_for_exit_sync(); };
  shell::WebviewShell shell(*runtime, std::move(hooks));
  commands::Bodies bodies(state, runtime->blocking_pool(),
                          {[&shell] { shell.present(); }, [&shell] { shell.quit(); }, [&shell] { shell.restart(); }});
  shell.set_operations(bodies);
  const int status = shell.run(deep_link::links_in_arguments(arguments), unique);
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
