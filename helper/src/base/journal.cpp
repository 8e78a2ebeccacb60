/*
 * Decides whether standard error leads to the system journal and writes priority-prefixed lines to
 * it. Lines a logger sends and lines passed on from a worker go through one memory of recent lines
 * under one mutex, so a repeat by either route is held back.
 */
#include "base/journal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "kv/files.hpp"
#include "kv/log_line.hpp"

namespace kv::helper {
namespace journal {
namespace {

// One number of "<device>:<inode>", all of `text`.
bool parse_number(std::string_view text, unsigned long long& number) {
  // from_chars stops at the first character that does not fit, so comparing the stop with the end
  // refuses "12x"; overflow comes back as an error.
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, number);
  return !text.empty() && error == std::errc() && stop == end;
}

}  // namespace

bool is_journal_stream(const char* value, int fd) {
  if (value == nullptr) return false;
  const std::string_view text(value);
  const auto colon = text.find(':');
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (colon == std::string_view::npos || !parse_number(text.substr(0, colon), device) ||
      !parse_number(text.substr(colon + 1), inode))
    return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode;
}

bool stderr_is_journal() { return is_journal_stream(std::getenv(stream_variable), STDERR_FILENO); }

std::string line_for(Priority priority, std::string_view line, bool journal) {
  std::string text;
  if (journal) text = "<" + std::to_string(static_cast<int>(priority)) + ">";
  text.append(line);
  text.push_back('\n');
  return text;
}

void report(Priority priority, std::string_view line) {
  // A closed or broken standard error loses the line; nothing else can be done with it.
  (void)kv::files::write_all(STDERR_FILENO, line_for(priority, line, stderr_is_journal()));
}

bool has_priority_prefix(std::string_view line) {
  // "<12>" fails, since its third character is a digit.
  return line.size() >= 3 && line[0] == '<' && line[1] >= '0' && line[1] <= '7' && line[2] == '>';
}

}  // namespace journal

Journal::Journal(int fd)
    : Journal([fd](std::string_view bytes) { (void)kv::files::write_all(fd, bytes); },
              [] { return std::chrono::steady_clock::now(); }) {}

Journal::Journal(Sink sink, Clock clock) : sink_(std::move(sink)), clock_(std::move(clock)) {}

std::shared_ptr<Journal> Journal::for_process(bool supervised) {
  const bool journal = journal::stderr_is_journal();
  if (!journal && !(supervised && std::getenv(journal::stream_variable) != nullptr)) return nullptr;
  return std::make_shared<Journal>(STDERR_FILENO);
}

void Journal::send(Priority priority, std::string_view component, std::string_view message) {
  // Priority and component are part of the compared text, so the same message at another priority
  // counts as a new line.
  const std::string line =
      journal::line_for(priority, "component=" + std::string(component) + " " + kv::log_text(message), true);
  const kv::MutexLock hold(mutex_);
  if (seen_recently(line, clock_())) return;
  sink_(line);
}

void Journal::pass_on(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  const kv::MutexLock hold(mutex_);
  if (seen_recently(text, clock_())) return;
  sink_(text);
}

// Remembers `line` as sent now unless it was sent within the window. Called with the lock held.
bool Journal::seen_recently(const std::string& line, std::chrono::steady_clock::time_point now) {
  // Entries stand in sending order, so expired ones are at the front. A full list of 64 drops to
  // 63, leaving room for the push below.
  while (!sent_.empty() && (now - sent_.front().at >= repeat_window || sent_.size() >= remembered_lines))
    sent_.pop_front();
  auto same = std::find_if(sent_.begin(), sent_.end(), [&](const Sent& s) { return s.line == line; });
  // A repeat does not renew the stored time: a line sent at minute 0 and repeated each minute goes
  // out again at minute 10.
  if (same != sent_.end()) return true;
  // Recorded before the caller writes, so a line whose write fails still counts as sent.
  sent_.push_back({line, now});
  return false;
}

}  // namespace kv::helper
