/*
 * Does its file work with raw POSIX calls on one descriptor, turning each failure into an error
 * built from errno. The reader answers in three ways: the bytes, an empty optional for a file it
 * refuses, or a system error. The writer doesn't remove its file when a step after the open fails.
 */
#include "kv/fs_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kv/files.hpp"
#include "kv/unique_fd.hpp"

namespace kv::fs_util {

std::unexpected<Error> errno_failure(int error_number) { return fail(files::os_error_text(error_number)); }

Result<std::optional<std::string>> read_regular_bounded(const std::string& path, std::uintmax_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    // O_NOFOLLOW reports a link in the last component as ELOOP, which counts as a refusal here and
    // not as a system error.
    if (errno == ELOOP) return std::optional<std::string>();
    return errno_failure(errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return errno_failure(errno);
  if (!S_ISREG(info.st_mode) || static_cast<std::uintmax_t>(info.st_size) > limit) return std::optional<std::string>();
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno_failure(errno);
    if (got == 0) break;
    // At most one buffer beyond the limit is ever held.
    bytes.append(buffer, static_cast<std::size_t>(got));
    // A file that grew after the size check is refused like one that was too long from the start.
    if (bytes.size() > limit) return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(bytes));
}

Result<void> write_new_private_file(const std::string& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return errno_failure(errno);
  // write may take only part of the bytes, so the view shrinks to the rest.
  while (!bytes.empty()) {
    ssize_t put = ::write(fd.get(), bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return errno_failure(errno);
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  if (::fsync(fd.get()) != 0) return errno_failure(errno);
  // Closed by hand so that a failing close is reported.
  if (fd.close() != 0) return errno_failure(errno);
  return {};
}

}  // namespace kv::fs_util
