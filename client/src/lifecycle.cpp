/*
 * Runs the start-up steps in order, links before background tasks, and replaces the process with a
 * program whose path was read earlier.
 */
#include "lifecycle.hpp"

#include <unistd.h>

#include <system_error>

namespace kv::client::lifecycle {

void start_background_tasks(const Spawn& spawn, const BackgroundTasks& tasks) {
  for (const TaskStarter* starter :
       {&tasks.app_update_refresh, &tasks.supervision_loop, &tasks.configuration_push_watcher})
    if (*starter) spawn((*starter)());
}

void set_up(deep_link::Sink& window, const std::vector<std::string>& start_links,
            const std::function<void()>& start_tasks) {
  deep_link::route_start_links(window, start_links);
  if (start_tasks) start_tasks();
}

std::optional<std::filesystem::path> own_program() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !path.is_absolute()) return std::nullopt;
  return path;
}

// execv returns only on failure, so coming back means the restart did not happen. Only the program
// name is passed, so links from the first start are not repeated.
void start_again(const std::filesystem::path& program) {
  std::string file = program.string();
  char* const arguments[] = {file.data(), nullptr};
  ::execv(file.c_str(), arguments);
}

}  // namespace kv::client::lifecycle
