// A temporary installation of the built helper for launcher tests: the program as
// "cn.kestrelvane.proxy-helper" beside the stand-in core "sing-box", its configuration, and the
// launcher started from it with --supervise; plus looks at the processes it runs.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "kv/files.hpp"
#include "kv/json.hpp"
#include "kv/process.hpp"
#include "root_guard.hpp"
#include "signed_fixture.hpp"
#include "test_support.hpp"
#include "unix_client.hpp"

namespace kv::testing {

namespace fs = std::filesystem;

// The parent process id of `pid` from /proc; -1 when it cannot be read.
inline pid_t parent_of(pid_t pid) {
  auto read = kv::files::read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::string text = read ? *read : std::string();
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  char state = 0;
  pid_t parent = -1;
  rest >> state >> parent;
  return state == 'Z' ? -1 : parent;  // a zombie runs nothing
}

// The arguments of `pid`, separated by spaces; "" when they cannot be read.
inline std::string command_line_of(pid_t pid) {
  // A process may end while it is looked at: its files then fail to read, which is no error here.
  auto read = kv::files::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::string text = read ? *read : std::string();
  for (char& c : text)
    if (c == '\0') c = ' ';
  return text;
}

// A live child of `parent` whose arguments contain `argument` (the launcher's worker runs with
// "--config", its core with "run"; the launcher has other children, such as downloads), or 0.
inline pid_t child_of(pid_t parent, const std::string& argument) {
  std::error_code listed;
  for (const auto& entry : fs::directory_iterator("/proc", listed)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (parent_of(pid) == parent && (" " + command_line_of(pid) + " ").find(" " + argument + " ") != std::string::npos)
      return pid;
  }
  return 0;
}
inline pid_t worker_of(pid_t launcher) { return child_of(launcher, "--config"); }
inline pid_t core_of(pid_t worker) { return child_of(worker, "run"); }

// Whether `pid` no longer runs anything (gone, or a zombie left for its reaper).
inline bool not_running(pid_t pid) { return ::kill(pid, 0) != 0 || parent_of(pid) == -1; }

class LauncherProgram : public ::testing::Test {
 protected:
  static constexpr std::uint32_t allowed_uid = 4321;

  void SetUp() override {
    KV_SKIP_UNLESS_ROOT("the launcher secures root-owned directories");
    fs::create_directories(dir / "bin");
    fs::copy_file(std::string(KV_BIN_DIR) + "/kestrelvane-proxy-helper", helper);
    fs::copy_file(std::string(KV_BIN_DIR) + "/fake-sing-box", sing_box);
    write_file(dir / "signing.pem", signer().public_key_pem());
    const kv::json::Json document = {{"socketPath", (dir / "run/proxy-helper.sock").string()},
                                     {"allowedUid", allowed_uid},
                                     {"singBoxPath", sing_box.string()},
                                     {"signingPublicKeyFile", (dir / "signing.pem").string()},
                                     {"runtimeDirectory", (dir / "run").string()},
                                     {"stateDirectory", (dir / "state").string()},
                                     {"metricsListenAddress", "127.0.0.1:17998"},
                                     {"logFile", (dir / "logs/helper.log").string()}};
    write_file(dir / "helper.json", kv::json::dump_compact(document));
  }
  void TearDown() override {
    if (launcher) {
      (void)launcher->kill(SIGKILL);
      (void)launcher->wait();
    }
  }

  kv::process::Spec launcher_spec(std::vector<std::pair<std::string, std::optional<std::string>>> environment = {}) {
    kv::process::Spec spec;
    spec.program = helper.string();
    spec.args = {"--supervise", (dir / "helper.json").string()};
    spec.environment = {{"ACCESS_RUNTIME_CHECK_SUPERVISED", std::nullopt},
                        {"ACCESS_RUNTIME_SUPERVISED", std::nullopt},
                        {"ACCESS_UPDATE_COORDINATOR_VERSION", std::nullopt}};
    spec.environment.insert(spec.environment.end(), environment.begin(), environment.end());
    spec.out = kv::process::Stream::Null;
    spec.err = kv::process::Stream::Pipe;
    spec.timeout = std::chrono::seconds(60);
    return spec;
  }
  void start_launcher(std::vector<std::pair<std::string, std::optional<std::string>>> environment = {}) {
    auto child = kv::process::spawn(launcher_spec(std::move(environment)));
    ASSERT_TRUE(child) << child.error().message;
    launcher = std::move(*child);
  }
  kv::process::Outcome run_launcher_to_end(
      std::vector<std::pair<std::string, std::optional<std::string>>> environment = {}) {
    return run_program(launcher_spec(std::move(environment)));
  }
  pid_t launcher_pid() const { return launcher ? launcher->pid() : 0; }
  // The launcher's worker once it runs; 0 when none appears.
  pid_t wait_for_worker() {
    pid_t found = 0;
    eventually([&] { return (found = worker_of(launcher_pid())) > 0; });
    return found;
  }
  // Signals the launcher and collects it with its standard error.
  kv::process::Outcome stop_launcher(int signal_number) {
    EXPECT_TRUE(launcher->kill(signal_number));
    std::string err = read_to_end(launcher->stderr_fd());
    auto outcome = launcher->wait();
    launcher.reset();
    EXPECT_TRUE(outcome);
    if (!outcome) return {};
    outcome->err = err;
    return *outcome;
  }
  bool status_ok() const {
    const std::string reply = exchange_unix((dir / "run/proxy-helper.sock").string(), R"({"action":"status"})");
    return reply.find(R"("ok":true)") != std::string::npos;
  }
  static bool gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return eventually([&] { return not_running(pid); }, limit);
  }
  // Nothing of the process group led by `leader` runs any more.
  static bool group_gone(pid_t leader) {
    return eventually([&] { return ::kill(-leader, 0) != 0 && errno == ESRCH; });
  }
  std::string log() const { return read_file(dir / "logs/helper.log"); }
  static void write_file(const fs::path& path, const std::string& text) { kv::testing::write_file(path, text); }
  static bool exists_no_follow(const fs::path& path) { return kv::testing::exists_no_follow(path); }
  static struct stat lstat_of(const fs::path& path) { return kv::testing::lstat_of(path); }

  TempDir dir;
  fs::path helper = dir / "bin/cn.kestrelvane.proxy-helper";
  fs::path sing_box = dir / "bin/sing-box";
  std::string control_socket = (dir / "run/runtime-control.sock").string();
  std::optional<kv::process::Child> launcher;
};

}  // namespace kv::testing
