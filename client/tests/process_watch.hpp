// Helpers for tests that check that a child process is gone.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "test_support.hpp"

namespace kv::testing {

// The pid a test program wrote into a file, once it is there (up to five seconds).
inline std::optional<pid_t> wait_for_pid(const std::filesystem::path& file) {
  for (int i = 0; i < 500; ++i) {
    std::string text = read_all(file);
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// True when no process with the pid exists any more, not even as an unreaped zombie.
inline bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// True when the process no longer runs: gone, or a zombie waiting for a parent that is not ours.
inline bool not_running(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (reaped(pid)) return true;
    std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace kv::testing
