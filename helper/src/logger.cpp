/*
 * Appends events to one log file and keeps numbered archives beside it, with .1 the newest. Each
 * event runs under one lock: expired archives are removed first, then a full file is rotated, then
 * the line is appended, creating the file again if rotation moved it away. File errors are
 * swallowed, so a line can be lost without the caller hearing of it.
 */
#include "logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "config.hpp"
#include "kv/log_line.hpp"

namespace kv::helper {
namespace {

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void append_line(const std::string& path, std::string_view line) {
  // The mode counts only when this call creates the file. O_APPEND puts each write at the current
  // end; a short write goes on with the remaining bytes, and an error other than EINTR leaves the
  // line cut.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

RotatingLogger::RotatingLogger(std::string path, std::uint64_t max_bytes, std::uint8_t max_files, WallClock clock)
    : path_(std::move(path)),
      max_bytes_(max_bytes),
      max_files_(max_files),
      clock_(std::move(clock)),
      lock_(std::make_shared<std::mutex>()) {}

RotatingLogger RotatingLogger::from_config(const Config& config) {
  return RotatingLogger(config.logFile, config.maxLogBytes, config.maxLogFiles);
}

std::string RotatingLogger::archive_path(unsigned number) const { return path_ + "." + std::to_string(number); }

std::chrono::system_clock::time_point RotatingLogger::now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

void RotatingLogger::event(std::string_view component, std::string_view message) const noexcept {
  try {
    std::lock_guard guard(*lock_);
    std::error_code ignored;
    auto parent = std::filesystem::path(path_).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ignored);
    prune_expired_archives();
    rotate_if_needed();
    append_line(path_, kv::format_log_line(unix_seconds(now()), component, message));
  } catch (...) {
    // Out of memory or a failed lock: the event is dropped, the caller carries on.
  }
}

void RotatingLogger::rotate_if_needed() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return;
  // Tested before the append, so the last line may pass the limit: with a limit of 1000, a
  // 990-byte file still takes an 80-byte line and is moved at the next event.
  if (static_cast<std::uint64_t>(st.st_size) < max_bytes_) return;
  ::unlink(archive_path(max_files_).c_str());
  // Works down from the oldest slot so that no rename overwrites an archive still to be moved:
  // with three files, .2 becomes .3, then .1 becomes .2, which frees .1 for the live file.
  for (unsigned k = max_files_; k >= 2; --k) {
    auto older = archive_path(k - 1);
    if (is_regular_file(older)) ::rename(older.c_str(), archive_path(k).c_str());
  }
  if (is_regular_file(path_)) ::rename(path_.c_str(), archive_path(1).c_str());
}

void RotatingLogger::prune_expired_archives() const {
  auto current = now();
  // k is wider than the 8-bit file count, so the loop also ends when that count is 255.
  for (unsigned k = 1; k <= max_files_; ++k) {
    auto archive = archive_path(k);
    struct stat st {};
    if (::stat(archive.c_str(), &st) != 0) continue;
    auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // An archive dated after the current clock is kept, as its age would be negative.
    if (modified > current) continue;
    auto age = std::chrono::duration_cast<std::chrono::seconds>(current - modified);
    if (age >= archive_lifetime) ::unlink(archive.c_str());
  }
}

}  // namespace kv::helper
