// The shell's event loop around an application update (needs an X server and a session bus): a
// successful install ends the loop through the exit step and leaves the program asking to be
// started again; a failed one leaves it running.
#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "commands/commands.hpp"
#include "root_guard.hpp"
#include "state/state.hpp"
#include "update_support.hpp"
#include "webview_shell.hpp"

namespace {

using namespace kv::testing;
namespace shell = kv::client::shell;
namespace commands = kv::client::commands;
using kv::client::runtime::Task;

class ShellAroundAnUpdate : public UpdateFixture {
 protected:
  struct Ending {
    int status = -1;
    bool restart = false;
    int exit_steps = 0;
    std::string answer;  // the install command's error text, empty when it answered nothing
  };

  // Runs the shell; once its loop is ready the page's install command runs, and a failed install
  // quits (the page's quit button), so the loop ends either way.
  Ending run_install(Prompt prompt) {
    std::optional<kv::client::runtime::Runtime> runtime;
    runtime.emplace(2);
    Ending ending;
    std::atomic<int> exit_steps{0};
    shell::WebviewShell* window = nullptr;
    commands::Commands* bodies = nullptr;
    shell::Hooks hooks;
    hooks.start_background_tasks = [&] {
      runtime->spawn([](commands::Commands* b, shell::WebviewShell* w, std::string* answer) -> Task<void> {
        auto install = b->install_update();
        auto installed = co_await std::move(install);
        if (!installed) *answer = installed.error().display();
        // Without a restart on its way, the quit button ends the loop, so the test never waits.
        if (!w->restart_requested()) w->quit();
      }(bodies, window, &ending.answer));
    };
    hooks.on_exit = [&] { ++exit_steps; };
    shell::WebviewShell shell(*runtime, std::move(hooks));
    window = &shell;
    // The application's state lives in a home of the test's own (each case runs in a process of
    // its own, so the environment is the case's).
    ::setenv("HOME", (root_.path() / "home").c_str(), 1);
    for (const char* name : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) ::unsetenv(name);
    auto state = kv::client::AppState::create(runtime->blocking_pool());
    if (!state) {
      ADD_FAILURE() << state.error().display();
      return ending;
    }
    commands::UpdateSettings updates{config(), install_environment(prompt)};
    commands::ShellControl control{[&shell] { shell.present(); }, [&shell] { shell.quit(); },
                                   [&shell] { shell.restart(); }};
    std::optional<commands::Commands> operations;
    operations.emplace(std::move(*state), runtime->blocking_pool(), std::move(control), std::move(updates));
    bodies = &*operations;
    shell.set_operations(*operations);
    shell.set_context(*kv::client::app_config::create_context());
    ending.status = shell.run({}, false);
    // As the program does: the runtime ends first, so no task outlives the commands it works on
    // (the install task may still be finishing inside them when the loop has ended).
    runtime.reset();
    operations.reset();
    ending.restart = shell.restart_requested();
    ending.exit_steps = exit_steps;
    return ending;
  }
};

TEST_F(ShellAroundAnUpdate, InstalledUpdateLeavesThroughTheExitStepAndAsksToStartAgain) {
  KV_SKIP_UNLESS_ROOT(kNeedsRoot);
  serve_release("0.3.1-build0034", sign(package_, kSecretKey));
  serve_package(package_);
  const Ending ending = run_install(Prompt::Allow);
  EXPECT_EQ(ending.answer, "");
  EXPECT_EQ(ending.exit_steps, 1);
  EXPECT_TRUE(ending.restart);
  EXPECT_EQ(ending.status, 0);
  EXPECT_EQ(installed_version(), "0.3.1");
  expect_clean(root_.path() / "downloads");
}

TEST_F(ShellAroundAnUpdate, RefusedAuthorisationKeepsTheProgramWithoutAStart) {
  serve_release("0.3.1-build0034", sign(package_, kSecretKey));
  serve_package(package_);
  const Ending ending = run_install(Prompt::Cancel);
  EXPECT_TRUE(ending.answer.starts_with("更新未完成: ")) << ending.answer;
  EXPECT_EQ(ending.exit_steps, 1);  // the quit that followed
  EXPECT_FALSE(ending.restart);
  EXPECT_EQ(ending.status, 0);
  EXPECT_FALSE(fs::exists(at("check-args")));
}

}  // namespace
