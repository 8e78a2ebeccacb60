// Standard error as the system journal. When systemd runs the helper, its standard error is a
// stream to the journal (systemd names that stream in JOURNAL_STREAM), which takes an "<N>"
// priority prefix at the start of a line (the sd-daemon levels). The log writer sends its
// notices, warnings and errors there as well as to its file; a supervised worker sends them to
// its launcher, which passes them on. A Journal is shared by the copies of one logger and is
// thread-safe; each line goes out in one write.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kv/thread_annotations.hpp"

namespace kv::helper {

// Syslog priorities as the journal reads them from a line's "<N>" prefix.
enum class Priority : int { Error = 3, Warning = 4, Notice = 5, Info = 6 };

namespace journal {

// The variable systemd sets to "<device>:<inode>" of the journal stream it gives a service.
inline constexpr const char* stream_variable = "JOURNAL_STREAM";

// Whether `fd` is the stream a JOURNAL_STREAM value of `value` names (null: unset). An inherited
// variable whose stream is no longer the descriptor (a child whose standard error was redirected)
// does not count.
bool is_journal_stream(const char* value, int fd);
// The same for this process's standard error and environment.
bool stderr_is_journal();

// "<N>" and the line when `journal` is true, the line alone otherwise, with a line feed.
std::string line_for(Priority priority, std::string_view line, bool journal);

// Writes one line to standard error: with its priority prefix when standard error is the journal.
// For the lines a mode prints as it ends (its failure, and what was missing).
void report(Priority priority, std::string_view line);

// Whether `line` starts with an "<N>" priority prefix (N a single digit), as the lines a
// supervised worker passes to its launcher do.
bool has_priority_prefix(std::string_view line);

}  // namespace journal

// The journal side of a log writer: notices and above, each as "<N>component=C text", written to
// a descriptor (standard error). A line already sent within `repeat_window` is not sent again,
// so a failure that repeats (a worker that cannot start, restarted again and again) shows once;
// the log file keeps every line.
class Journal {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Sink = std::function<void(std::string_view bytes)>;

  static constexpr std::chrono::minutes repeat_window{10};
  static constexpr std::size_t remembered_lines = 64;

  // Writes to `fd` (not owned); tests give a sink and a clock of their own.
  explicit Journal(int fd);
  Journal(Sink sink, Clock clock);

  // The journal of this process's log writer, or null when its lines go nowhere but the file:
  // standard error when it is the journal; for a supervised worker (`supervised`), standard error
  // too whenever systemd named a journal stream, since its launcher passes the lines on.
  static std::shared_ptr<Journal> for_process(bool supervised);

  void send(Priority priority, std::string_view component, std::string_view message) KV_EXCLUDES(mutex_);
  // Passes on a line that already carries its priority prefix (a supervised worker's), as it is.
  void pass_on(std::string_view line) KV_EXCLUDES(mutex_);

 private:
  bool seen_recently(const std::string& line, std::chrono::steady_clock::time_point now) KV_REQUIRES(mutex_);

  Sink sink_;
  Clock clock_;
  kv::Mutex mutex_;  // held while a line is checked against the recent ones and written
  struct Sent {
    std::string line;
    std::chrono::steady_clock::time_point at;
  };
  std::deque<Sent> sent_ KV_GUARDED_BY(mutex_);  // newest at the back
};

}  // namespace kv::helper
