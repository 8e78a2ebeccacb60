// A home of the test's own for the real git: HOME points at a temporary directory whose
// ".gitconfig" is the global configuration, and the search path holds only a bin directory with a
// git wrapper that logs each call's arguments and runs the real git (optionally refusing to add
// one value), plus whatever stand-ins a test puts beside it.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/app_paths.hpp"
#include "kv/process.hpp"
#include "kv/search_path.hpp"
#include "test_support.hpp"

namespace kv::testing {

class GitHome : public ::testing::Test {
 public:
  void SetUp() override {
    auto git = kv::process::find_program("git");
    ASSERT_TRUE(git) << "git is needed";
    real_git_ = *git;
    // Put back when the test ends (a test may change these too).
    for (const char* name :
         {"HOME", "PATH", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "GIT_CONFIG_NOSYSTEM",
          "GIT_CONFIG_GLOBAL", "KV_TEST_GIT_LOG", "KV_TEST_GIT_REFUSE_ADD", "KV_TEST_GIT_WATCH"})
      environment_.push_back(std::make_unique<ScopedEnv>(name));
    ::setenv("HOME", home().c_str(), 1);
    // Every user file below the test's home, whatever the session running the tests uses.
    for (const char* name : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) ::unsetenv(name);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::unsetenv("GIT_CONFIG_GLOBAL");
    ::setenv("KV_TEST_GIT_LOG", (dir_ / "git.log").c_str(), 1);
    ::unsetenv("KV_TEST_GIT_REFUSE_ADD");
    ::unsetenv("KV_TEST_GIT_WATCH");
    std::filesystem::create_directories(bin());
    script("git",
           "printf '%s\\n' \"$*\" >> \"$KV_TEST_GIT_LOG\"\n"
           "if [ -n \"$KV_TEST_GIT_WATCH\" ] && [ \"$3\" = --unset-all ] && [ -e \"$KV_TEST_GIT_WATCH\" ]; then\n"
           "  echo 'recovery file present' >> \"$KV_TEST_GIT_LOG\"\nfi\n"
           "if [ -n \"$KV_TEST_GIT_REFUSE_ADD\" ] && [ \"$3\" = --add ] && [ \"$5\" = \"$KV_TEST_GIT_REFUSE_ADD\" ]; "
           "then\n"
           "  exit 1\nfi\n"
           "exec " +
               real_git_ + " \"$@\"\n");
    ::setenv("PATH", bin().c_str(), 1);
    auto paths = kv::client::app_paths::AppPaths::discover(home().string());
    ASSERT_TRUE(paths) << paths.error().display();
    paths_ = *paths;
  }
  void TearDown() override { environment_.clear(); }

  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path bin() const { return dir_ / "bin"; }

  // An executable shell script in the bin directory.
  void script(const std::string& name, const std::string& body) {
    write_all(bin() / name, "#!/bin/sh\n" + body);
    ::chmod((bin() / name).c_str(), 0755);
  }

  // The real git, bypassing the wrapper and its log.
  kv::process::Outcome git(std::vector<std::string> args) {
    kv::process::Spec spec;
    spec.program = real_git_;
    spec.args = {"config", "--global"};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    auto outcome = kv::process::run(spec);
    EXPECT_TRUE(outcome);
    return outcome ? *outcome : kv::process::Outcome{};
  }
  void add(const std::string& key, const std::string& value) { EXPECT_TRUE(git({"--add", key, value}).success()); }
  // Every value of the key as the real git lists it (NUL-separated).
  std::vector<std::string> values(const std::string& key) {
    auto outcome = git({"--null", "--get-all", key});
    std::vector<std::string> out;
    std::string_view rest = outcome.out;
    while (!rest.empty()) {
      auto end = rest.find('\0');
      out.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    return out;
  }
  std::string git_log() const { return read_all(dir_ / "git.log"); }
  void clear_git_log() const { std::filesystem::remove(dir_ / "git.log"); }

  TempDir dir_;
  std::string real_git_;
  kv::client::app_paths::AppPaths paths_;
  std::vector<std::unique_ptr<ScopedEnv>> environment_;
};

}  // namespace kv::testing
