/*
 * Runs a job on a thread with a chosen stack size and uses that to build the configuration, then
 * handles the later steps: routing start links, spawning background tasks and replacing the
 * process image. The thread helper blocks its caller until the job has ended, so a result can come
 * back through the caller's local variables. Empty task starters and an empty start callback are
 * skipped.
 */
#include "desktop/lifecycle.hpp"

#include <pthread.h>
#include <unistd.h>

#include <system_error>

#include "kv/files.hpp"

namespace kv::client::lifecycle {

std::expected<void, std::error_code> run_on_own_thread(const std::string& name, std::size_t stack_bytes,
                                                       const std::function<void()>& job) {
  struct Start {
    const std::function<void()>* job;
    // Linux thread names hold 15 bytes plus the terminating zero, and pthread_setname_np refuses
    // longer ones, hence the cut.
    std::string name;
  } start{&job, name.substr(0, 15)};
  const auto system_error = [](int number) { return std::unexpected(std::error_code(number, std::system_category())); };
  pthread_attr_t attributes;
  int failed = pthread_attr_init(&attributes);
  if (failed != 0) return system_error(failed);
  failed = pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread{};
  if (failed == 0) {
    failed = pthread_create(
        &thread, &attributes,
        +[](void* data) -> void* {
          auto* s = static_cast<Start*>(data);
          pthread_setname_np(pthread_self(), s->name.c_str());
          (*s->job)();
          return nullptr;
        },
        &start);
  }
  pthread_attr_destroy(&attributes);
  if (failed != 0) return system_error(failed);
  // The new thread reads `start` and the job through pointers into the callers' frames, so
  // returning before the join would leave it with dangling pointers.
  pthread_join(thread, nullptr);
  return {};
}

std::expected<app_config::Context, std::string> create_configuration(const ContextMaker& make,
                                                                     std::size_t stack_bytes) {
  // Filled by the other thread; it stays empty only when that thread was not created, and that
  // case returns before `made` is read.
  std::optional<std::expected<app_config::Context, std::string>> made;
  auto ran = run_on_own_thread("create-context", stack_bytes, [&] { made.emplace(make()); });
  if (!ran)
    return std::unexpected("unable to create thread with 8MiB stack: " + kv::files::os_error_text(ran.error().value()));
  if (!*made) return std::unexpected("creation of the generated application context failed: " + made->error());
  return std::move(**made);
}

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

void start_again(const std::filesystem::path& program) {
  std::string file = program.string();
  // execv needs a null-terminated array; the program path is the sole argument.
  char* const arguments[] = {file.data(), nullptr};
  ::execv(file.c_str(), arguments);
}

}  // namespace kv::client::lifecycle
