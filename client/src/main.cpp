// kestrelvane-access: the desktop program. Builds what the shell needs, runs the event loop, and
// starts itself again when an installed update asked for it.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/app_paths.hpp"
#include "base/diagnostics.hpp"
#include "base/runtime.hpp"
#include "commands/commands.hpp"
#include "desktop/deep_link.hpp"
#include "desktop/lifecycle.hpp"
#include "platform/link_hand_over.hpp"
#include "platform/single_instance.hpp"
#include "state/config_push.hpp"
#include "state/state.hpp"
#include "state/status_report.hpp"
#include "state/supervision.hpp"
#include "updates/update_policy.hpp"
#include "webview_shell.hpp"

namespace {

using namespace kv::client;

runtime::Task<void> app_update_refresh(std::shared_ptr<AppState> state) {
  auto loop = update_policy::refresh_loop(state->intents_updates.update_policy, state->blocking);
  co_await std::move(loop);
}

// The endless background tasks, in their order; each holds the state for as long as it runs.
lifecycle::BackgroundTasks background_tasks(const std::shared_ptr<AppState>& state) {
  lifecycle::BackgroundTasks tasks;
  tasks.app_update_refresh = [state] { return app_update_refresh(state); };
  tasks.supervision_loop = [state] { return supervision::supervision_loop(state); };
  tasks.configuration_push_watcher = [state] {
    config_push::Environment watching;
    watching.maintain_proxy = [](AppState& s) { return s.proxy_supervision.maintain(); };
    return config_push::watcher(state, std::move(watching));
  };
  return tasks;
}

#if KV_TEST_SEAMS
// The test build may be pointed at stand-ins that a test or scripts/run started: a helper worker,
// the access service, the download server and the CA their certificates come from (the calls
// through /usr/bin/curl trust that CA through curl's own CURL_CA_BUNDLE). The administrator login
// reaches the same service as enrolment.
void point_at_stand_ins(Environment& environment, commands::ModuleSettings& modules) {
  auto given = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
  };
  if (auto socket = given("KV_TEST_HELPER_SOCKET")) environment.helper.socket = *socket;
  if (auto base = given("KV_TEST_ACCESS_PUBLIC_BASE")) {
    environment.device_api.public_base = *base;
    environment.enrollment.public_base = *base;
    modules.admin.public_base = *base;
  }
  if (auto base = given("KV_TEST_ACCESS_MTLS_BASE")) {
    environment.device_api.mtls_base = *base;
    environment.enrollment.mtls_base = *base;
    modules.admin.mtls_base = *base;
  }
  if (auto base = given("KV_TEST_DOWNLOAD_BASE")) environment.update_policy.download_base = *base;
  if (auto ca = given("KV_TEST_CA_FILE")) {
    environment.enrollment.http.test_ca_file = *ca;
    environment.update_policy.http.test_ca_file = *ca;
    modules.admin.http.test_ca_file = *ca;
  }
}
#endif

// The exit status, or restart_status when an installed update asked to be started again.
constexpr int restart_status = -1;

int run(const std::vector<std::string>& arguments) {
  auto paths = app_paths::AppPaths::discover();
  if (!paths) {
    std::fprintf(stderr, "Kestrelvane Vevavu initialization failed: %s\n", paths.error().display().c_str());
    return 101;
  }
  diagnostics::initialize(*paths);

  // Only well-formed links of the scheme go on, to the toolkit or to the running program.
  const auto links = deep_link::links_in_arguments(arguments);

  // Without a session bus the application cannot register its name: a lock file keeps it single,
  // and a second start hands its links over through the socket beside it.
  std::optional<kv::UniqueFd> instance_lock;
  const auto hand_over_socket = paths->app_dir / platform::hand_over_socket_name;
  const bool unique = platform::session_bus_available();
  if (!unique) {
    instance_lock = platform::hold_instance_lock(paths->app_dir / "instance.lock");
    if (!instance_lock) {
      if (!platform::hand_over_links(hand_over_socket, links))
        std::fprintf(stderr, "Kestrelvane Vevavu is already running and did not take the links\n");
      return 0;
    }
  }

  // The runtime ends first (below), so no task or blocking job outlives what it works on.
  std::optional<runtime::Runtime> runtime;
  runtime.emplace();
  std::shared_ptr<AppState> state;           // created once this start is known to be the running program
  std::optional<platform::LinkInbox> inbox;  // links of later starts, without a session bus
  std::optional<shell::WebviewShell> shell;
  shell::Hooks hooks;
  hooks.queue_admin_intent = [&state](std::string intent) {
    if (state) state->intents_updates.queue_admin_intent(std::move(intent));
  };
  hooks.queue_gitlab_web_intent = [&state](std::string intent) {
    if (state) state->intents_updates.queue_gitlab_web_intent(std::move(intent));
  };
  hooks.start_background_tasks = [&state, &runtime, &inbox, &shell, &hand_over_socket, unique] {
    if (!state) return;
    auto spawn = [&runtime](kv::client::runtime::Task<void> task) { runtime->spawn(std::move(task)); };
    lifecycle::start_background_tasks(spawn, background_tasks(state));
    if (unique) return;
    auto opened =
        platform::open_link_inbox(runtime->executor(), hand_over_socket,
                                  [&shell](std::vector<std::string> handed) { shell->hand_in(std::move(handed)); });
    if (opened)
      inbox.emplace(std::move(*opened));
    else
      std::fprintf(stderr, "%s\n", opened.error().display().c_str());
  };
  hooks.on_exit = [&state] {
    if (state) state->stop_for_exit_sync();
  };
  shell.emplace(*runtime, std::move(hooks));
  // A second start hands its links to the running program and ends; it must not repair or
  // re-apply anything the running program owns.
  auto claimed = shell->claim(unique);
  if (!claimed) {
    std::fprintf(stderr, "error while building Kestrelvane Vevavu: %s\n", claimed.error().c_str());
    return 101;
  }
  if (!*claimed) return shell->run(links, unique);

  Environment environment;
  environment.steps.report_status = status_report::report_status;
  commands::ModuleSettings modules;
#if KV_TEST_SEAMS
  point_at_stand_ins(environment, modules);
#endif
  auto created = AppState::create(runtime->blocking_pool(), std::move(environment));
  if (!created) {
    std::fprintf(stderr, "Kestrelvane Vevavu initialization failed: %s\n", created.error().display().c_str());
    return 101;
  }
  state = std::move(*created);
  commands::Commands operations(
      state, runtime->blocking_pool(),
      {[&shell] { shell->present(); }, [&shell] { shell->quit(); }, [&shell] { shell->restart(); }}, {},
      std::move(modules));
  shell->set_operations(operations);
  auto context = lifecycle::create_configuration();
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    return 101;
  }
  shell->set_context(std::move(*context));
  const int status = shell->run(links, unique);
  inbox.reset();
  runtime.reset();
  return shell->restart_requested() ? restart_status : status;
}

}  // namespace

int main(int argc, char** argv) {
  // Read now: the update replaces the file, and /proc/self/exe would then still name the old one.
  const auto program = lifecycle::own_program();
  const int status = run(std::vector<std::string>(argv + 1, argv + argc));
  if (status != restart_status) return status;
  // An installed update: the exit step has run; the new program takes this one's place.
  if (program) lifecycle::start_again(*program);
  std::fprintf(stderr, "Kestrelvane Vevavu could not start again after the update\n");
  return 0;
}
