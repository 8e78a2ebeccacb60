#include "kv/fs_util.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kv/files.hpp"
#include "kv/unique_fd.hpp"

namespace kv::fs_util {

std::unexpected<Error> errno_failure(int error_number) { return fail(files::os_error_text(error_number)); }

Result<std::optional<std::string>> read_regular_bounded(const std::string& path, std::uintmax_t limit) {
  auto read = files::read_bounded(path, static_cast<std::size_t>(limit), files::Links::Refuse);
  if (!read) return std::unexpected(read.error());
  if (read->refused) return std::optional<std::string>();
  return std::optional<std::string>(std::move(read->bytes));
}

Result<void> write_new_private_file(const std::string& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return errno_failure(errno);
  if (auto written = files::write_all(fd.get(), bytes); !written) return written;
  if (::fsync(fd.get()) != 0) return errno_failure(errno);
  if (fd.close() != 0) return errno_failure(errno);
  return {};
}

}  // namespace kv::fs_util
