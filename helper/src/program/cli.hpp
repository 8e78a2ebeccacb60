// The program's entry: start-byte gates, the choice of mode from the command line, the usage text
// and exit statuses, and the parent watch of a supervised worker (which sets SHUTDOWN_REQUESTED,
// base/shutdown.hpp).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/shutdown.hpp"

namespace kv::helper {

inline constexpr std::string_view usage_text =
    "usage: kestrelvane-proxy-helper --config <absolute-path> | --check-bootstrap <public-key> <sing-box> "
    "<response.json> | --check-upgrade <public-key> <sing-box> <state-directory> | --check-deployment "
    "<public-key> <sing-box> <envelope> <state-directory>";

enum class Mode { Supervise, Worker, CheckBootstrap, CheckUpgrade, CheckDeployment };

struct Invocation {
  Mode mode;
  std::vector<std::string> arguments;  // those after the mode's flag
};

// The mode chosen by the argument count (program name included) and the exact first argument;
// nullopt when nothing matches.
std::optional<Invocation> choose_mode(const std::vector<std::string>& argv);

// Reads exactly one byte from `fd`; true only when it is "1".
bool accept_start_byte(int fd);
// The start-byte gate: passes when `variable` is absent, else reads and checks one byte.
bool pass_start_gate(const char* variable, int fd = 0);

// A detached thread that sleeps `interval`, then compares the parent process id with `parent`;
// when they differ it sets `flag` and ends. A thread that cannot be created ends the process.
void start_parent_watch(pid_t parent, std::atomic<bool>& flag = SHUTDOWN_REQUESTED,
                        std::chrono::milliseconds interval = std::chrono::milliseconds(500));

// The whole program: returns its exit status (0, 1 or 2).
int main_entry(int argc, char** argv);

}  // namespace kv::helper
