// Linked into every test program made by kv_tests: after each test, the process state it may have
// changed is compared with what it was before the test (testing/src/process_state.hpp); a change
// fails that test and is put back.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/process_state.hpp"

extern char** environ;

// Its own namespace: in a unity build this file is compiled together with tests that use
// namespace kv::testing and have names of their own.
namespace kv::testing::process_state_check {
namespace {

struct Watched {
  std::string what;
  std::function<std::string()> read;
};

std::vector<Watched>& watchers() {
  static std::vector<Watched> all;
  return all;
}

// The umask as the kernel reports it: reading it through umask(2) would change it for a moment.
std::string current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    const auto digits = line.find_first_not_of(" \t", 6);
    if (line.starts_with("Umask:") && digits != std::string::npos) return line.substr(digits);
  }
  return "unknown";
}

std::string describe(const sigset_t& set) {
  std::string text;
  for (int number = 1; number < NSIG; ++number)
    if (::sigismember(&set, number) == 1) text += " " + std::to_string(number);
  return text.empty() ? " none" : text;
}

// Without the flag the C library adds to every handler it installs (SA_RESTORER): a disposition
// put back as it was reads back with it.
constexpr int restorer_flag = 0x04000000;

std::string describe(const struct sigaction& action) {
  char handler[32];
  std::snprintf(handler, sizeof handler, "%p", reinterpret_cast<void*>(action.sa_handler));
  return std::string("handler ") + handler + ", flags " + std::to_string(action.sa_flags & ~restorer_flag) +
         ", blocking" + describe(action.sa_mask);
}

struct Snapshot {
  std::map<std::string, std::string> environment;
  std::string directory;
  std::string umask;
  std::vector<struct sigaction> dispositions;  // index: signal number - 1
  sigset_t blocked{};
  rlimit descriptors{};
  std::vector<std::string> watched;  // what watchers() read, in their order

  static Snapshot take() {
    Snapshot s;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const auto equals = text.find('=');
      if (equals != std::string::npos) s.environment.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    std::error_code ignored;
    s.directory = std::filesystem::current_path(ignored).string();
    s.umask = current_umask();
    for (int number = 1; number < NSIG; ++number) {
      struct sigaction action {};
      ::sigaction(number, nullptr, &action);
      s.dispositions.push_back(action);
    }
    ::pthread_sigmask(SIG_SETMASK, nullptr, &s.blocked);
    ::getrlimit(RLIMIT_NOFILE, &s.descriptors);
    for (const auto& w : watchers()) s.watched.push_back(w.read());
    return s;
  }
};

std::string shown(const std::optional<std::string>& value) { return value ? "\"" + *value + "\"" : "unset"; }

// Lists what `now` has changed of `before` and puts back what it can.
std::vector<std::string> compare_and_restore(const Snapshot& before, const Snapshot& now) {
  std::vector<std::string> changes;
  std::map<std::string, std::pair<std::optional<std::string>, std::optional<std::string>>> variables;
  for (const auto& [name, value] : before.environment) variables[name].first = value;
  for (const auto& [name, value] : now.environment) variables[name].second = value;
  for (const auto& [name, values] : variables) {
    if (values.first == values.second) continue;
    changes.push_back("environment variable " + name + ": " + shown(values.first) + " before, " + shown(values.second) +
                      " after");
    if (values.first)
      ::setenv(name.c_str(), values.first->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  if (before.directory != now.directory) {
    changes.push_back("working directory: " + before.directory + " before, " + now.directory + " after");
    std::error_code ignored;
    std::filesystem::current_path(before.directory, ignored);
  }
  if (before.umask != now.umask) {
    changes.push_back("umask: " + before.umask + " before, " + now.umask + " after");
    if (before.umask != "unknown") ::umask(static_cast<mode_t>(std::strtoul(before.umask.c_str(), nullptr, 8)));
  }
  for (int number = 1; number < NSIG; ++number) {
    const std::string was = describe(before.dispositions[number - 1]);
    const std::string is = describe(now.dispositions[number - 1]);
    if (was == is) continue;
    changes.push_back("signal " + std::to_string(number) + ": " + was + " before; " + is + " after");
    ::sigaction(number, &before.dispositions[number - 1], nullptr);
  }
  if (describe(before.blocked) != describe(now.blocked)) {
    changes.push_back("blocked signals:" + describe(before.blocked) + " before;" + describe(now.blocked) + " after");
    ::pthread_sigmask(SIG_SETMASK, &before.blocked, nullptr);
  }
  if (before.descriptors.rlim_cur != now.descriptors.rlim_cur ||
      before.descriptors.rlim_max != now.descriptors.rlim_max) {
    changes.push_back("descriptor limit: " + std::to_string(before.descriptors.rlim_cur) + " before, " +
                      std::to_string(now.descriptors.rlim_cur) + " after");
    ::setrlimit(RLIMIT_NOFILE, &before.descriptors);
  }
  for (std::size_t k = 0; k < before.watched.size() && k < now.watched.size(); ++k)
    if (before.watched[k] != now.watched[k])
      changes.push_back(watchers()[k].what + ": " + before.watched[k] + " before, " + now.watched[k] + " after");
  return changes;
}

class ProcessStateCheck : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { before_ = Snapshot::take(); }
  void OnTestEnd(const ::testing::TestInfo&) override {
    if (!before_) return;
    const auto changes = compare_and_restore(*before_, Snapshot::take());
    before_.reset();
    if (changes.empty()) return;
    std::string text;
    for (const auto& change : changes) text += "\n  " + change;
    ADD_FAILURE() << "the test left its process changed (put back for the tests after it):" << text;
  }

  std::optional<Snapshot> before_;
};

[[maybe_unused]] const bool installed = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ProcessStateCheck);
  return true;
}();

}  // namespace
}  // namespace kv::testing::process_state_check

namespace kv::testing {

bool watch_process_state(std::string what, std::function<std::string()> read) {
  process_state_check::watchers().push_back({std::move(what), std::move(read)});
  return true;
}

}  // namespace kv::testing
