// The desktop application's one log: "access.log" in the log folder (AppPaths::log_dir), one line
// per event, identical lines within 300 s dropped, rotation at 5 MiB into three archives, archives
// 14 days old or older deleted. Writing never reports a failure. Logger is thread-safe: every file
// operation of a write runs under its one lock, so lines never interleave.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/app_paths.hpp"
#include "kv/thread_annotations.hpp"

namespace kv::client::diagnostics {

inline constexpr std::size_t component_limit = 32;
inline constexpr std::uint64_t duplicate_window_seconds = 300;
inline constexpr std::uintmax_t rotate_bytes = 5 * 1024 * 1024;
inline constexpr std::int64_t archive_max_age_seconds = 1'209'599;  // older than this is deleted

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Only ASCII letters, digits, "_" and "-", at most 32 of them.
std::string clean_component(std::string_view component);

class Logger {
 public:
  explicit Logger(std::filesystem::path log_path, Clock clock = std::chrono::system_clock::now);
  void write(std::string_view component, std::string_view text);
  const std::filesystem::path& log_path() const { return log_path_; }

 private:
  // The log file and its archives change only under mutex_, one writer at a time.
  void prune_archives(std::chrono::system_clock::time_point now) KV_REQUIRES(mutex_);
  void rotate_if_full() KV_REQUIRES(mutex_);
  void append(const std::string& line) KV_REQUIRES(mutex_);

  std::filesystem::path log_path_;
  Clock clock_;
  kv::Mutex mutex_;
  std::unordered_map<std::string, std::uint64_t> recent_ KV_GUARDED_BY(mutex_);
};

// The process-wide logger: set by initialize (a call while one is set keeps that one); until then
// every event is dropped.
void initialize(const app_paths::AppPaths& paths);
Logger* logger();
void event(std::string_view component, std::string_view text);
// Puts `next` (nullptr: none) in the process-wide logger's place and returns the one it replaces;
// the caller owns both. For the tests' support, which gives each test a logger of its own and
// puts the previous one back; the program sets its logger only through initialize.
Logger* exchange_logger(Logger* next);

}  // namespace kv::client::diagnostics
