// The desktop program's lifecycle apart from its window: the configuration made on a thread of its
// own before the shell is built, what the setup hook does once the window exists (the start links
// first, then the three endless background tasks in their fixed order), and how the program
// starts itself again after an installed update.
// Functions without state; the setup runs on the event-loop thread.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/runtime.hpp"
#include "desktop/app_config.hpp"
#include "desktop/deep_link.hpp"

namespace kv::client::lifecycle {

inline constexpr std::size_t configuration_stack_bytes = 8 * 1024 * 1024;

// Runs `job` on a new thread called `name` (at most 15 bytes are kept) with a stack of
// `stack_bytes`, and waits for it to end. The error is the system's when the thread cannot be made.
std::expected<void, std::error_code> run_on_own_thread(const std::string& name, std::size_t stack_bytes,
                                                       const std::function<void()>& job);

using ContextMaker = std::function<std::expected<app_config::Context, std::string>()>;

// The configuration, made by `make` on a thread of its own with a stack of `stack_bytes` (8 MiB in
// the program). The error is the one line the program writes before it ends with status 101:
// "unable to create thread with 8MiB stack: " and the system's text when the thread cannot be
// made, "creation of the generated application context failed: " and the reason when `make` fails.
std::expected<app_config::Context, std::string> create_configuration(
    const ContextMaker& make = [] { return app_config::create_context(); },
    std::size_t stack_bytes = configuration_stack_bytes);

// Makes one endless task; called once, when the task starts.
using TaskStarter = std::function<runtime::Task<void>()>;

// The background tasks in the order they start. A task not given is not started.
struct BackgroundTasks {
  TaskStarter app_update_refresh;
  TaskStarter supervision_loop;
  TaskStarter configuration_push_watcher;
};

// Hands a task to the asynchronous runtime; nothing keeps, awaits or cancels it.
using Spawn = std::function<void(runtime::Task<void>)>;

void start_background_tasks(const Spawn& spawn, const BackgroundTasks& tasks);

// The setup hook after the window was made: routes the links the program was opened with (the
// window is shown, without focus, unless one of them is a gitlab-web link), then starts the tasks.
void set_up(deep_link::Sink& window, const std::vector<std::string>& start_links,
            const std::function<void()>& start_tasks);

// The running program's own file, read while it is still the file that was started: an installed
// update replaces it, and the restart must start the new one. None when it cannot be read.
std::optional<std::filesystem::path> own_program();

// Replaces this process with a fresh start of `program`, without arguments (links of the old start
// are not handed on). Returns only when that fails.
void start_again(const std::filesystem::path& program);

}  // namespace kv::client::lifecycle
