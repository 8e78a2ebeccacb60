/*
 * Opens, accepts and limits Unix stream sockets, turning system errors into results or into steps
 * a serving loop can act on. Listeners come from listen_at, directly or through listen_in, and are
 * non-blocking, which accept_next relies on: an attempt with nothing pending has to come back at
 * once. Close-on-exec is set in the call that creates each descriptor, so no child started by
 * another thread can inherit it in between.
 */
#include "platform/unix_socket.hpp"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kv/files.hpp"
#include "kv/unix_peer.hpp"

namespace kv::helper::platform::unix_socket {
namespace {

constexpr std::size_t most_connections = 1024;
constexpr std::size_t least_connections = 16;
constexpr std::size_t reserved_descriptors = 64;

}  // namespace

kv::Result<std::uint32_t> peer_uid(int socket_fd) { return kv::unix_peer_uid(socket_fd); }

int accept_connection(int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); }

Accepted accept_next(int listener, std::chrono::milliseconds idle_wait) {
  const int connection = accept_connection(listener);
  if (connection >= 0) return Accepted{.step = AcceptStep::Serve, .connection = kv::UniqueFd(connection)};
  const int error_number = errno;
  switch (error_number) {
    case EAGAIN: {
      // Wake as soon as a client connects rather than at the end of the wait.
      pollfd ready{.fd = listener, .events = POLLIN, .revents = 0};
      // The result is dropped: after a connection, a timeout or a signal alike, the caller gets
      // Idle and makes a fresh attempt. The condition also keeps a negative wait from blocking
      // without end.
      if (idle_wait.count() > 0) ::poll(&ready, 1, static_cast<int>(idle_wait.count()));
      return Accepted{.step = AcceptStep::Idle};
    }
    case EINTR:
    case ECONNABORTED:
      return Accepted{.step = AcceptStep::Retry};
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return Accepted{.step = AcceptStep::Pause, .error_number = error_number};
    default:
      return Accepted{.step = AcceptStep::Fail, .error_number = error_number};
  }
}

kv::Result<kv::UniqueFd> listen_at(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed address supplies the terminator, so the path must leave one byte free: 107 bytes
  // fit where sun_path holds 108.
  if (path.size() >= sizeof address.sun_path || path.find('\0') != std::string::npos)
    return kv::fail("path must be shorter than SUN_LEN");
  std::memcpy(address.sun_path, path.data(), path.size());
  kv::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return kv::files::os_failure(errno);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return kv::files::os_failure(errno);
  if (::listen(listener.get(), 128) != 0) return kv::files::os_failure(errno);
  return listener;
}

kv::Result<kv::UniqueFd> listen_in(int directory_fd, const std::string& name) {
  // A slash would let the name lead out of the directory.
  if (name.empty() || name.find('/') != std::string::npos) return kv::fail("path must be shorter than SUN_LEN");
  // There is no bindat: the descriptor's own entry in /proc names the directory it holds, whatever
  // has happened to the path it was opened by.
  return listen_at("/proc/self/fd/" + std::to_string(directory_fd) + "/" + name);
}

std::size_t connection_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return most_connections;
  const auto available = static_cast<std::size_t>(files.rlim_cur);
  // Tested before subtracting, since the unsigned difference would wrap for a small limit. A soft
  // limit of 80 gives 16, 256 gives 192, and 1088 or more gives 1024.
  if (available <= reserved_descriptors + least_connections) return least_connections;
  return std::min(most_connections, available - reserved_descriptors);
}

}  // namespace kv::helper::platform::unix_socket
