/*
 * Releases a started child by writing one byte to its standard input, and from then on signals it
 * and its descendants through its process group.
 */
#include "runtime_update/runtime_process.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "kv/files.hpp"

namespace kv::helper {
namespace {

Result<void> write_start_byte(int fd) {
  for (;;) {
    const ssize_t put = ::write(fd, "1", 1);
    if (put == 1) return {};
    if (put < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so it is reported as EIO.
    return kv::files::os_failure(put < 0 ? errno : EIO);
  }
}

}  // namespace

Result<ProcessTree> ProcessTree::attach(kv::process::Child& child) {
  auto refuse = [&](Error error) -> Result<ProcessTree> {
    (void)child.kill(SIGKILL, true);
    return std::unexpected(std::move(error));
  };
  // Returns without killing, since a pid of 1 or less names no child whose group could be
  // signalled.
  if (child.pid() <= 1) return fail("helper startup pipe missing");
  if (child.stdin_fd() < 0) return refuse(Error("helper startup pipe missing"));
  auto written = write_start_byte(child.stdin_fd());
  // Closed before the result is looked at, so the pipe is gone on both paths.
  child.close_stdin();
  if (!written) return refuse(written.error());
  // The child's pid serves as the group id, which holds only if the child was started as leader of
  // its own group.
  return ProcessTree(child.pid());
}

Result<void> ProcessTree::kill(int signal_number) const {
  // A group id of 1 or less would name this process's own group or every process.
  if (group_ <= 1) return fail("no process group to signal");
  if (::kill(-group_, signal_number) != 0) return kv::files::os_failure(errno);
  return {};
}

}  // namespace kv::helper
