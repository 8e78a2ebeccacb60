/*
 * Appends cleaned log lines to one file, dropping repeats within a time window and keeping up to
 * three numbered archives. Each accepted line passes through duplicate check, pruning, rotation
 * and append under one mutex, which guards both the table of recent lines and the files. File
 * errors are swallowed, so logging does not fail its caller. Events sent before initialization are
 * discarded.
 */
#include "diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "kv/log_line.hpp"

namespace kv::client::diagnostics {

namespace {

bool allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Times before 1970 become 0, since the cast to unsigned would turn them into huge values.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// Appends to the full name instead of replacing the extension: "access.log" with 1 gives
// "access.log.1".
std::filesystem::path with_suffix(const std::filesystem::path& path, int n) {
  return std::filesystem::path(path.string() + "." + std::to_string(n));
}

bool is_regular(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string clean_component(std::string_view component) {
  std::string out;
  for (char c : component) {
    // The limit counts kept characters, not those read, so "a b/c" yields "abc" and uses three
    // places.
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
  const std::uint64_t seconds = unix_seconds(now);
  std::string key = clean;
  // A cleaned component cannot contain a zero byte, so the separator keeps "ab" + "c" apart from
  // "a" + "bc".
  key.push_back('\0');
  key += body;

  std::lock_guard lock(mutex_);
  // A stored time ahead of the current one, as after the clock was set back, counts as age 0
  // instead of wrapping around.
  auto age = [seconds](std::uint64_t stored) { return stored > seconds ? 0 : seconds - stored; };
  if (!recent_.empty()) {
    auto found = recent_.find(key);
    // Returns without renewing the stored time, so a line repeated steadily is still written once
    // per window.
    if (found != recent_.end() && age(found->second) < duplicate_window_seconds) return;
  }
  // Dropping expired entries keeps the table limited to lines seen within the window.
  std::erase_if(recent_, [&](const auto& entry) { return age(entry.second) >= duplicate_window_seconds; });
  recent_.insert_or_assign(std::move(key), seconds);

  std::error_code ignored;
  std::filesystem::create_directories(log_path_.parent_path(), ignored);
  ::chmod(log_path_.parent_path().c_str(), 0700);
  prune_archives(now);
  rotate_if_full();
  append(kv::format_log_line(seconds, clean, body));
}

// Age is taken from the modification time, which a rename does not change, so it counts from the
// last line appended and not from the rotation.
void Logger::prune_archives(std::chrono::system_clock::time_point now) {
  for (int n = 1; n <= 3; ++n) {
    const auto archive = with_suffix(log_path_, n);
    struct stat st {};
    if (::stat(archive.c_str(), &st) != 0) continue;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (modified > now) continue;
    if (std::chrono::duration_cast<std::chrono::seconds>(now - modified).count() > archive_max_age_seconds)
      ::unlink(archive.c_str());
  }
}

// Tested before the append, so the file may pass the limit by its last line.
void Logger::rotate_if_full() {
  struct stat st {};
  if (::stat(log_path_.c_str(), &st) != 0 || static_cast<std::uintmax_t>(st.st_size) < rotate_bytes) return;
  ::unlink(with_suffix(log_path_, 3).c_str());
  // Works from the highest number down: 2 becomes 3, then 1 becomes 2. The other way round, 1
  // would overwrite 2 before it had moved.
  for (int n = 2; n >= 1; --n) {
    const auto from = with_suffix(log_path_, n);
    if (is_regular(from)) ::rename(from.c_str(), with_suffix(log_path_, n + 1).c_str());
  }
  if (is_regular(log_path_)) ::rename(log_path_.c_str(), with_suffix(log_path_, 1).c_str());
}

void Logger::append(const std::string& line) {
  // Opened anew for each line, so the first append after a rotation creates a fresh file.
  int fd = ::open(log_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

namespace {
std::once_flag logger_once;
// The release store pairs with the acquire load in logger(), so a thread that sees the pointer
// also sees the constructed object.
std::atomic<Logger*> logger_slot{nullptr};
}  // namespace

// The first call fixes the path; later calls have no effect, whatever paths they pass.
void initialize(const config::AppPaths& paths) {
  std::call_once(logger_once, [&] {
    // Lives for the whole process: background threads may still write while it exits.
    static Logger instance(paths.app_dir / "logs" / "access.log");
    logger_slot.store(&instance, std::memory_order_release);
  });
}

Logger* logger() { return logger_slot.load(std::memory_order_acquire); }

void event(std::string_view component, std::string_view text) {
  if (Logger* l = logger()) l->write(component, text);
}

}  // namespace kv::client::diagnostics
