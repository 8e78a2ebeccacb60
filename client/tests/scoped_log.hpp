// The desktop program's process-wide log, for one test. The log is set once in a program, but a test
// binary runs many tests: each test that logs, or reads what was logged, gives itself a fresh
// logger (no line remembered from an earlier test, so no duplicate is dropped) in its own folder,
// and the logger it replaced is put back when the test ends.
#pragma once

#include <filesystem>
#include <optional>

#include "base/diagnostics.hpp"

namespace kv::testing {

class ScopedLog {
 public:
  // Events go to log_dir/access.log while this lives. Declare it before anything whose threads may
  // still log, so it ends after them.
  explicit ScopedLog(const std::filesystem::path& log_dir)
      : logger_(std::in_place, log_dir / "access.log"),
        previous_(kv::client::diagnostics::exchange_logger(&*logger_)) {}
  // No logger while this lives: events are dropped, and initialize may set one.
  ScopedLog() : previous_(kv::client::diagnostics::exchange_logger(nullptr)) {}
  ~ScopedLog() { kv::client::diagnostics::exchange_logger(previous_); }
  ScopedLog(const ScopedLog&) = delete;
  ScopedLog& operator=(const ScopedLog&) = delete;

 private:
  std::optional<kv::client::diagnostics::Logger> logger_;
  kv::client::diagnostics::Logger* previous_;
};

}  // namespace kv::testing
