/*
 * Writes bytes over a file in place and leaves it readable and writable by its owner alone.
 */
#include "plain_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kv/files.hpp"

namespace kv::client::plain_file {

AppResult<void> write_private_in_place(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(error::io_errno(errno));
  if (auto written = kv::files::write_all(fd, bytes); !written) {
    ::close(fd);
    return std::unexpected(error::io_errno(written.error()));
  }
  if (::close(fd) != 0) return std::unexpected(error::io_errno(errno));
  // The mode given to open applies only when it creates the file, so one that already existed gets
  // 0600 here.
  if (::chmod(path.c_str(), 0600) != 0) return std::unexpected(error::io_errno(errno));
  return {};
}

}  // namespace kv::client::plain_file
