/*
 * Turns events into lines in a rotating file and, from notice upward, hands them to a journal as
 * well. Copies of a logger hold the same mutex through a shared pointer, so pruning, rotation and
 * appending run as one step across them.
 */
#include "base/logger.hpp"

#include <filesystem>

#include "base/config.hpp"
#include "kv/log_line.hpp"
#include "kv/rotating_file.hpp"
#include "kv/time.hpp"

namespace kv::helper {

RotatingLogger::RotatingLogger(std::string path, std::uint64_t max_bytes, std::uint8_t max_files, WallClock clock)
    : path_(std::move(path)),
      max_bytes_(max_bytes),
      max_files_(max_files),
      clock_(std::move(clock)),
      lock_(std::make_shared<kv::Mutex>()) {}

RotatingLogger RotatingLogger::from_config(const Config& config) {
  return RotatingLogger(config.logFile, config.maxLogBytes, config.maxLogFiles);
}

std::string RotatingLogger::archive_path(unsigned number) const {
  return kv::rotating_file::archive_path(path_, number);
}

std::chrono::system_clock::time_point RotatingLogger::now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

RotatingLogger RotatingLogger::with_journal(std::shared_ptr<Journal> journal) const {
  RotatingLogger copy = *this;
  copy.journal_ = std::move(journal);
  return copy;
}

void RotatingLogger::event(std::string_view component, std::string_view message) const noexcept {
  event(Priority::Info, component, message);
}

void RotatingLogger::event(Priority priority, std::string_view component, std::string_view message) const noexcept {
  // The file comes first and its lock is released on return, so a slow journal write does not hold
  // up file lines from other copies.
  write_file_line(component, message);
  // Lower numbers are more severe: Info (6) is above Notice (5) and stops here, while Warning (4)
  // goes on.
  if (!journal_ || priority > Priority::Notice) return;
  try {
    journal_->send(priority, component, message);
  } catch (...) {
    // Out of memory: the journal misses the line; the file has it.
  }
}

void RotatingLogger::write_file_line(std::string_view component, std::string_view message) const noexcept {
  try {
    kv::MutexLock guard(*lock_);
    std::error_code ignored;
    auto parent = std::filesystem::path(path_).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ignored);
    prune_expired_archives();
    rotate_if_needed();
    kv::rotating_file::append_line(path_, kv::format_log_line(kv::unix_seconds(now()), component, message));
  } catch (...) {
    // Out of memory or a failed lock: the event is dropped, the caller carries on.
  }
}

// Called before the new line is appended, so the file can pass the limit by the last line written
// to it.
void RotatingLogger::rotate_if_needed() const { kv::rotating_file::rotate_if_at_least(path_, max_files_, max_bytes_); }

void RotatingLogger::prune_expired_archives() const {
  // Age is measured against the logger's own clock, so an injected clock decides what expires.
  kv::rotating_file::prune_expired(path_, max_files_, now(), archive_lifetime);
}

}  // namespace kv::helper
