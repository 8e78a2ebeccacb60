// Small file helpers shared by the helper's tests.
#pragma once

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "../../common/tests/temp_dir.hpp"
#include "kv/process.hpp"
#include "runtime_update/runtime_update.hpp"

namespace kv::testing {

// The control socket's reply to "status" while no core runs and nothing was sampled, with hooks
// that report no runtime-update value.
inline const std::string idle_status_reply = R"({"runtimeUpdate":null,"ok":true,"active":false,"recovering":false,)"
                                             R"("uploadBytesPerSecond":0,"downloadBytesPerSecond":0})";

// A worker's reply to "status" from a fresh state directory outside a launcher: the runtime-update
// value names the built-in runtime and no deployment.
inline std::string idle_worker_reply(bool recovering = false) {
  const std::string version = std::to_string(kv::helper::runtime_update::seed_version());
  return R"({"runtimeUpdate":{"deployment":{"coordinatorVersion":0,"phase":"pending","runtimeVersion":)" + version +
         R"(},"state":"current","version":)" + version + R"(},"ok":true,"active":false,"recovering":)" +
         (recovering ? "true" : "false") + R"(,"uploadBytesPerSecond":0,"downloadBytesPerSecond":0})";
}

inline void write_file(const std::string& path, const std::string& text) { write_all(path, text); }

// The account a test's helper serves besides root: `other` (an account of its own) when the test
// runs as root, else the test's own account, so requests the test process makes itself are served
// either way.
inline std::uint32_t served_uid(std::uint32_t other = 4321) {
  const uid_t own = ::geteuid();
  return own == 0 ? other : static_cast<std::uint32_t>(own);
}

inline std::string read_file(const std::string& path) { return read_all(path); }

inline struct stat lstat_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

inline bool exists_no_follow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Runs a program to its end; a failure to start fails the test and gives an empty outcome.
inline kv::process::Outcome run_program(const kv::process::Spec& spec) {
  auto outcome = kv::process::run(spec);
  EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().message);
  return outcome ? *outcome : kv::process::Outcome{};
}

// How a helper mode ends on an error: status 1, nothing on standard output, one line on standard error.
inline void expect_helper_failure(const kv::process::Outcome& outcome, const std::string& message) {
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "proxy helper failed: " + message + "\n");
}

// An IPv4 address from its dotted text; a malformed text fails the test.
inline in_addr ipv4(const char* text) {
  in_addr address{};
  EXPECT_EQ(::inet_pton(AF_INET, text, &address), 1) << text;
  return address;
}

// The helper program and the stand-in core of this build.
inline const std::string helper_program = std::string(KV_BIN_DIR) + "/kestrelvane-proxy-helper";
inline const std::string fake_sing_box = std::string(KV_BIN_DIR) + "/fake-sing-box";

}  // namespace kv::testing
