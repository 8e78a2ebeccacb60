// The file mechanics of a size-rotated log with numbered archives ("<path>.1" newest), shared by
// the helper's and the desktop application's logs; each keeps its own texts, limits and rules.
// Every failure is swallowed: a log never fails its writer. None of these lock; callers serialise.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv::rotating_file {

std::string archive_path(const std::string& path, unsigned number);

// Deletes each archive 1..count whose modification time lies at least `lifetime` (whole seconds)
// before `now`; a missing archive, an unreadable time or a time in the future is skipped.
void prune_expired(const std::string& path, unsigned count, std::chrono::system_clock::time_point now,
                   std::chrono::seconds lifetime);

// When the file (links followed) holds at least `limit` bytes: archive `count` is deleted, each
// regular archive k-1 becomes k (from `count` down to 2), and the regular log becomes archive 1.
void rotate_if_at_least(const std::string& path, unsigned count, std::uint64_t limit);

// Appends the line in one write to the log, created with mode 0600 when missing. Only a regular
// file is written: a link, a FIFO or a device at the path loses the line.
void append_line(const std::string& path, std::string_view line);

}  // namespace kv::rotating_file
