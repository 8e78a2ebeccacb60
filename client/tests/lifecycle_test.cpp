// The configuration made on its own thread, the setup hook without a window (start links first,
// then the three background tasks in their order) and the fresh start of the program after an
// installed update.
#include "desktop/lifecycle.hpp"

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recording_sink.hpp"
#include "test_support.hpp"

namespace {

namespace lifecycle = kv::client::lifecycle;
using kv::client::runtime::Task;
using Strings = std::vector<std::string>;

const std::string intent(43, 'Q');
const std::string admin_login_link = "kestrelvane-access://admin-login?intent=" + intent;
const std::string gitlab_web_link = "kestrelvane-access://gitlab-web?intent=" + intent;
const Strings tasks_in_order = {"app-update-refresh", "supervision-loop", "configuration-push-watcher"};

// Tasks whose bodies write their name into `log` when they first run.
lifecycle::BackgroundTasks named_tasks(Strings& log, std::mutex& guard) {
  auto task = [&log, &guard](std::string name) -> lifecycle::TaskStarter {
    return [&log, &guard, name] {
      return [](Strings* into, std::mutex* lock, std::string what) -> Task<void> {
        std::lock_guard held(*lock);
        into->push_back(std::move(what));
        co_return;
      }(&log, &guard, name);
    };
  };
  return {task(tasks_in_order[0]), task(tasks_in_order[1]), task(tasks_in_order[2])};
}

// ---- the configuration thread ---------------------------------------------------------------------

TEST(ConfigurationThread, MakesTheContextOnANamedThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  std::string name;
  bool elsewhere = false;
  const pthread_t caller = pthread_self();
  auto made = lifecycle::create_configuration([&]() -> std::expected<kv::client::app_config::Context, std::string> {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      pthread_attr_getstacksize(&attributes, &stack);
      pthread_attr_destroy(&attributes);
    }
    char buffer[16] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
    elsewhere = !pthread_equal(caller, pthread_self());
    return kv::client::app_config::create_context();
  });
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->window.label, "main");
  EXPECT_TRUE(elsewhere);
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_EQ(name, "create-context");
}

struct ConfigurationFailure {
  std::string name;
  std::size_t stack_bytes;
  std::optional<std::string> reason;  // the maker's failure, or none when it succeeds
  std::string line;                   // what the program writes before it ends with 101
  bool prefix_only;
  friend void PrintTo(const ConfigurationFailure& c, std::ostream* os) { *os << c.name; }
};

class ConfigurationFails : public ::testing::TestWithParam<ConfigurationFailure> {};

TEST_P(ConfigurationFails, WithTheLineTheProgramWrites) {
  const auto& c = GetParam();
  bool ran = false;
  auto made = lifecycle::create_configuration(
      [&]() -> std::expected<kv::client::app_config::Context, std::string> {
        ran = true;
        if (c.reason) return std::unexpected(*c.reason);
        return kv::client::app_config::create_context();
      },
      c.stack_bytes);
  ASSERT_FALSE(made);
  if (c.prefix_only) {
    EXPECT_TRUE(made.error().starts_with(c.line)) << made.error();
    EXPECT_TRUE(made.error().ends_with(")")) << made.error();  // the system's text with its number
    EXPECT_FALSE(ran);
  } else {
    EXPECT_EQ(made.error(), c.line);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigurationFails,
    ::testing::Values(
        // A stack no machine has: the thread cannot be made.
        ConfigurationFailure{"ThreadCannotBeMade", std::size_t{1} << 60, std::nullopt,
                             "unable to create thread with 8MiB stack: ", true},
        ConfigurationFailure{"MakingFails", lifecycle::configuration_stack_bytes,
                             "the embedded page has no usable index.html",
                             "creation of the generated application context failed: the embedded page has no usable "
                             "index.html",
                             false}),
    [](const auto& info) { return info.param.name; });

// ---- the setup hook --------------------------------------------------------------------------------

TEST(SetupHook, WindowRequestsOfTheStartLinksComeBeforeTheTasksInTheirOrder) {
  struct Case {
    std::string name;
    Strings links;
    Strings window;  // the window requests and queued intents, before the tasks
  };
  const std::vector<Case> cases = {
      {"ordinary start: shown, no focus", {}, {"show"}},
      {"gitlab-web start: queued, hidden", {gitlab_web_link}, {"web:" + intent}},
      {"admin-login start: shown and focused, then the hook's own show",
       {admin_login_link},
       {"admin:" + intent, "show", "focus", "show"}},
      {"both: both queued, shown by the admin link only",
       {admin_login_link, gitlab_web_link},
       {"admin:" + intent, "show", "focus", "web:" + intent}},
  };
  for (const auto& c : cases) {
    kv::testing::RecordingSink sink;
    std::mutex guard;
    Strings ran;
    const auto tasks = named_tasks(ran, guard);
    lifecycle::set_up(sink, c.links, [&] {
      sink.calls.push_back("tasks");
      lifecycle::start_background_tasks([&](Task<void>) { sink.calls.push_back("spawn"); }, tasks);
    });
    Strings expected = c.window;
    expected.insert(expected.end(), {"tasks", "spawn", "spawn", "spawn"});
    EXPECT_EQ(sink.calls, expected) << c.name;
  }
}

TEST(SetupHook, BackgroundTasksRunOnTheRuntimeInTheirOrder) {
  kv::client::runtime::Runtime runtime(1);
  std::mutex guard;
  Strings ran;
  lifecycle::start_background_tasks([&](Task<void> task) { runtime.spawn(std::move(task)); }, named_tasks(ran, guard));
  // The event thread runs what was spawned in order: once this runs, the three have started.
  ASSERT_TRUE(runtime.block_on([]() -> Task<void> { co_return; }()));
  std::lock_guard held(guard);
  EXPECT_EQ(ran, tasks_in_order);
}

TEST(SetupHook, ATaskNotGivenIsNotStarted) {
  std::mutex guard;
  Strings ran;
  auto tasks = named_tasks(ran, guard);
  tasks.supervision_loop = nullptr;
  int spawned = 0;
  lifecycle::start_background_tasks([&](Task<void>) { ++spawned; }, tasks);
  EXPECT_EQ(spawned, 2);
}

// The program path as it was read while the file was still the one started: once the file is
// replaced (as a package upgrade does), /proc/self/exe names the old, deleted file.
TEST(StartAgain, StartsTheFileNowAtThatPathWithoutArguments) {
  kv::testing::TempDir dir;
  const auto program = dir.path() / "program";
  const auto record = dir.path() / "started";
  auto write_program = [&](const std::string& marker) {
    const auto temporary = dir.path() / "program.new";
    kv::testing::write_all(temporary, "#!/bin/sh\necho \"" + marker + " $#\" > '" + record.string() + "'\n");
    std::filesystem::permissions(temporary, std::filesystem::perms::owner_all);
    std::filesystem::rename(temporary, program);  // a new file in place of the old, as dpkg does
  };
  write_program("old");
  write_program("new");

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    lifecycle::start_again(program);
    ::_exit(97);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(kv::testing::read_all(record), "new 0\n");

  // A program that cannot be started: start_again comes back.
  const pid_t failing = ::fork();
  ASSERT_GE(failing, 0);
  if (failing == 0) {
    lifecycle::start_again(dir.path() / "missing");
    ::_exit(97);
  }
  ASSERT_EQ(::waitpid(failing, &status, 0), failing);
  EXPECT_EQ(WEXITSTATUS(status), 97);
}

TEST(StartAgain, OwnProgramIsThisProcessFile) {
  const auto program = lifecycle::own_program();
  ASSERT_TRUE(program);
  EXPECT_TRUE(program->is_absolute());
  EXPECT_TRUE(std::filesystem::equivalent(*program, "/proc/self/exe"));
}

}  // namespace
