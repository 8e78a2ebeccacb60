/*
 * Opens, writes, sets the mode and closes on one descriptor, stopping at the first failure with
 * its errno. Nothing is rolled back: a failure after the open can leave the file empty or partly
 * written.
 */
#include "base/plain_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kv/files.hpp"
#include "kv/unique_fd.hpp"

namespace kv::client::plain_file {

AppResult<void> write_private_in_place(const std::filesystem::path& path, std::string_view bytes) {
  // A link planted at the path would send the write somewhere else.
  kv::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(error::io_errno(errno));
  if (auto written = kv::files::write_all(fd.get(), bytes); !written)
    return std::unexpected(error::io_errno(written.error()));
  // The mode passed to open applies only to a file it creates; this call covers one that already
  // existed.
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(error::io_errno(errno));
  // Closed explicitly because a destructor could not return the error.
  if (fd.close() != 0) return std::unexpected(error::io_errno(errno));
  return {};
}

}  // namespace kv::client::plain_file
