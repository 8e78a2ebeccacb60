// The helper's one log writer: each event is a line appended to `logFile`, which is rotated by
// size into numbered archives; archives older than 14 days are deleted. Copies share one lock,
// so within a process lines, rotations and prunings never overlap. Logging never fails its
// caller: every file-system error drops the event or the housekeeping step silently. A logger
// given a journal (base/journal.hpp) also sends its notices, warnings and errors there.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/journal.hpp"
#include "kv/thread_annotations.hpp"

namespace kv::helper {

struct Config;

class RotatingLogger {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  static constexpr std::chrono::seconds archive_lifetime{1'209'600};

  // A logger with a new lock; no file is touched. `clock` reads the wall clock (tests inject one).
  RotatingLogger(std::string path, std::uint64_t max_bytes, std::uint8_t max_files, WallClock clock = {});
  static RotatingLogger from_config(const Config& config);

  // A copy sharing this logger's lock (and its journal).
  RotatingLogger clone() const { return *this; }
  // A copy sharing this logger's lock that also sends its notices and above to `journal` (null:
  // to the file alone).
  RotatingLogger with_journal(std::shared_ptr<Journal> journal) const;
  const std::shared_ptr<Journal>& journal() const { return journal_; }

  // An ordinary event: the file alone.
  void event(std::string_view component, std::string_view message) const noexcept;
  // The same line in the file; a notice, warning or error also goes to the journal.
  void event(Priority priority, std::string_view component, std::string_view message) const noexcept;

  // Housekeeping; callers hold the lock (event does).
  void rotate_if_needed() const KV_REQUIRES(*lock_);
  void prune_expired_archives() const KV_REQUIRES(*lock_);

  const std::string& path() const { return path_; }
  std::string archive_path(unsigned number) const;

 private:
  std::chrono::system_clock::time_point now() const;
  void write_file_line(std::string_view component, std::string_view message) const noexcept KV_EXCLUDES(*lock_);

  std::string path_;
  std::uint64_t max_bytes_;
  std::uint8_t max_files_;
  WallClock clock_;
  std::shared_ptr<kv::Mutex> lock_;  // the file's: held while a line is appended, with its rotation
  std::shared_ptr<Journal> journal_;
};

}  // namespace kv::helper
