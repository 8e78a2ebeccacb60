/*
 * Keeps a size-limited log and its numbered archives using only what the file system shows: names,
 * sizes and modification times. No state is held between calls, so each function looks at the
 * files afresh. Archive names come from one helper, which keeps pruning and rotation agreed on
 * them. Rotation moves the log away without creating a new one; the next append does that.
 */
#include "kv/rotating_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kv/files.hpp"
#include "kv/unique_fd.hpp"

namespace kv::rotating_file {
namespace {

using kv::files::is_regular_file;

}  // namespace

std::string archive_path(const std::string& path, unsigned number) { return path + "." + std::to_string(number); }

void prune_expired(const std::string& path, unsigned count, std::chrono::system_clock::time_point now,
                   std::chrono::seconds lifetime) {
  for (unsigned k = 1; k <= count; ++k) {
    const std::string archive = archive_path(path, k);
    struct stat st {};
    if (::stat(archive.c_str(), &st) != 0) continue;
    const auto modified =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (modified > now) continue;
    // The age is cut to whole seconds before the comparison: with a lifetime of 60 s, an archive
    // 59.9 s old counts as 59 and stays.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - modified) >= lifetime) ::unlink(archive.c_str());
  }
}

void rotate_if_at_least(const std::string& path, unsigned count, std::uint64_t limit) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) < limit) return;
  ::unlink(archive_path(path, count).c_str());
  // Goes from the oldest down so that each rename lands on a name already vacated. With count 3,
  // ".3" is deleted, ".2" becomes ".3", ".1" becomes ".2", then the log becomes ".1"; going
  // upwards would overwrite archives not yet moved.
  for (unsigned k = count; k >= 2; --k) {
    const std::string older = archive_path(path, k - 1);
    if (is_regular_file(older)) ::rename(older.c_str(), archive_path(path, k).c_str());
  }
  if (is_regular_file(path)) ::rename(path.c_str(), archive_path(path, 1).c_str());
}

void append_line(const std::string& path, std::string_view line) {
  // Root writes here: a link planted at the path must not redirect the text into another file,
  // and a FIFO must not hang the writer.
  UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (!fd) return;
  struct stat st {};
  // Checks the opened descriptor rather than the path, so the file examined is the one written. A
  // FIFO that has a reader does open, and is turned away here.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  (void)files::write_all(fd.get(), line);
}

}  // namespace kv::rotating_file
