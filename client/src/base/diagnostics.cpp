/*
 * Turns events into lines of one log file, dropping repeats and keeping the file and its archives
 * bounded. An event loads the process-wide logger from an atomic slot and, if one is set, passes
 * through cleaning, the repeat check, pruning, rotation and the append. The text is prepared
 * before the logger's lock is taken; the table of recent lines and the files are touched only
 * under it. File errors are not reported to the caller.
 */
#include "base/diagnostics.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "kv/log_line.hpp"
#include "kv/rotating_file.hpp"
#include "kv/time.hpp"

namespace kv::client::diagnostics {

namespace {

bool allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

constexpr unsigned archive_count = 3;

}  // namespace

std::string clean_component(std::string_view component) {
  std::string out;
  for (char c : component) {
    // The limit counts kept characters, not input ones: "net/io 1" becomes "netio1". Input with
    // nothing allowed gives an empty component, and its line is still written.
    if (out.size() == component_limit) break;
    if (allowed(c)) out.push_back(c);
  }
  return out;
}

Logger::Logger(std::filesystem::path log_path, Clock clock)
    : log_path_(std::move(log_path)), clock_(std::move(clock)) {}

void Logger::write(std::string_view component, std::string_view text) {
  const std::string clean = clean_component(component);
  const std::string body = kv::log_text(text);
  const auto now = clock_();
  const std::uint64_t seconds = kv::unix_seconds(now);
  std::string key = clean;
  // The separator cannot occur in a cleaned component, so "ab" with "c" and "a" with "bc" get
  // different keys.
  key.push_back('\0');
  key += body;

  kv::MutexLock lock(mutex_);
  // The clock may step back, and threads may take the lock in another order than they read it; a
  // stored time ahead of now then counts as age 0 instead of wrapping to a huge unsigned number.
  auto age = [seconds](std::uint64_t stored) { return stored > seconds ? 0 : seconds - stored; };
  if (!recent_.empty()) {
    auto found = recent_.find(key);
    // A dropped repeat does not renew the stored time: after a line written at second 0, one at
    // 299 is dropped and one at 300 is written.
    if (found != recent_.end() && age(found->second) < duplicate_window_seconds) return;
  }
  std::erase_if(recent_, [&](const auto& entry) { return age(entry.second) >= duplicate_window_seconds; });
  recent_.insert_or_assign(std::move(key), seconds);

  std::error_code ignored;
  std::filesystem::create_directories(log_path_.parent_path(), ignored);
  ::chmod(log_path_.parent_path().c_str(), 0700);
  // Rotation comes before the append, so the new line is not counted in the size check.
  prune_archives(now);
  rotate_if_full();
  append(kv::format_log_line(seconds, clean, body));
}

void Logger::prune_archives(std::chrono::system_clock::time_point now) {
  // 1'209'599 + 1 is 1'209'600 seconds, exactly 14 days of 86'400.
  kv::rotating_file::prune_expired(log_path_.string(), archive_count, now,
                                   std::chrono::seconds(archive_max_age_seconds + 1));
}

void Logger::rotate_if_full() {
  kv::rotating_file::rotate_if_at_least(log_path_.string(), archive_count, rotate_bytes);
}

void Logger::append(const std::string& line) { kv::rotating_file::append_line(log_path_.string(), line); }

namespace {
kv::Mutex slot_mutex;  // orders initialize and exchange_logger; readers only load the slot
std::atomic<Logger*> logger_slot{nullptr};
}  // namespace

void initialize(const app_paths::AppPaths& paths) {
  kv::MutexLock lock(slot_mutex);
  // Relaxed is enough because the mutex orders the writers; the release store below pairs with the
  // acquire load in logger(), so a reader sees a fully built Logger.
  if (logger_slot.load(std::memory_order_relaxed) != nullptr) return;
  // Never deleted: background threads may still write while the process exits.
  logger_slot.store(new Logger(paths.log_dir / "access.log"), std::memory_order_release);
}

Logger* logger() { return logger_slot.load(std::memory_order_acquire); }

Logger* exchange_logger(Logger* next) {
  kv::MutexLock lock(slot_mutex);
  // Nothing is deleted here, and a thread that loaded the old pointer may still be writing through
  // it, so the replaced logger must outlive such calls.
  return logger_slot.exchange(next, std::memory_order_acq_rel);
}

void event(std::string_view component, std::string_view text) {
  if (Logger* l = logger()) l->write(component, text);
}

}  // namespace kv::client::diagnostics
