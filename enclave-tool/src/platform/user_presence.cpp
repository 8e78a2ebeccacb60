#include "platform/user_presence.hpp"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "kv/files.hpp"
#include "kv/process.hpp"

namespace kv::enclave::platform {
namespace {

// polkit identifies a process by pid, start time and uid so a recycled pid cannot borrow the
// answer. The start time is field 22 of /proc/<pid>/stat, after the parenthesised command name.
std::string process_subject() {
  const std::string pid = std::to_string(getpid());
  std::string start_time;
  if (auto stat = kv::files::read_file("/proc/self/stat")) {
    const std::size_t close = stat->rfind(')');
    if (close != std::string::npos) {
      std::istringstream fields(stat->substr(close + 1));
      std::string field;
      for (int index = 3; index <= 22 && fields >> field; ++index) {
        if (index == 22) start_time = field;
      }
    }
  }
  if (start_time.empty()) return pid;
  return pid + "," + start_time + "," + std::to_string(getuid());
}

#if KV_TEST_SEAMS
// Test builds only: the answer comes from KV_TEST_PRESENCE ("allow" or "deny"); anything else
// refuses, so a test that forgets to choose never passes by accident.
class EnvironmentUserPresence final : public UserPresence {
 public:
  Result<void> confirm(std::string_view) override {
    const char* answer = std::getenv("KV_TEST_PRESENCE");
    if (answer != nullptr && std::string_view(answer) == "allow") return {};
    return kv::fail(std::string(presence_not_confirmed));
  }
};
#endif

}  // namespace

PolkitUserPresence::PolkitUserPresence(std::string pkcheck_path) : pkcheck_path_(std::move(pkcheck_path)) {}

Result<void> PolkitUserPresence::confirm(std::string_view) {
  // The agent shows the action's own message; the reason has no place on pkcheck's command line.
  if (access(pkcheck_path_.c_str(), X_OK) != 0) {
    return kv::fail("no way to confirm the user's presence: " + pkcheck_path_ + " is not available");
  }
  kv::process::Spec spec;
  spec.program = pkcheck_path_;
  spec.args = {"--action-id", std::string(presence_action), "--process", process_subject(), "--allow-user-interaction"};
  spec.output_limit = 64 * 1024;
  auto outcome = kv::process::run(spec);
  if (!outcome) return kv::fail("no way to confirm the user's presence: " + outcome.error().message);
  if (outcome->success()) return {};
  // 1 not authorised, 2 no agent could ask, 3 the prompt was dismissed; anything else means
  // polkit itself could not be reached.
  if (outcome->exit_code && *outcome->exit_code >= 1 && *outcome->exit_code <= 3) {
    return kv::fail(std::string(presence_not_confirmed));
  }
  std::string detail = outcome->err.substr(0, outcome->err.find('\n'));
  if (detail.empty()) detail = "pkcheck failed";
  return kv::fail("no way to confirm the user's presence: " + detail);
}

std::unique_ptr<UserPresence> make_user_presence() {
#if KV_TEST_SEAMS
  return std::make_unique<EnvironmentUserPresence>();
#else
  return std::make_unique<PolkitUserPresence>();
#endif
}

}  // namespace kv::enclave::platform
