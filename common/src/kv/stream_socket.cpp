/*
 * Carries one exchange over a stream socket using blocking calls. A caller connects, sets
 * time-outs on the descriptor, sends the request and then reads the reply until the peer closes or
 * the limit is reached. Errno values are passed back unchanged, so a time-out can still be told
 * from other failures. Interrupted calls are retried and never reported.
 */
#include "kv/stream_socket.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kv::stream_socket {

std::expected<sockaddr_un, int> unix_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The size must be strictly smaller, which leaves room for the terminating null that the zeroed
  // address supplies. On Linux sun_path has 108 bytes, so a path of 107 still fits.
  if (text.empty() || text.size() >= sizeof address.sun_path) return std::unexpected(ENAMETOOLONG);
  std::memcpy(address.sun_path, text.data(), text.size());
  return address;
}

std::expected<kv::UniqueFd, int> connect_unix(const std::filesystem::path& path) {
  auto address = unix_address(path);
  if (!address) return std::unexpected(address.error());
  kv::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno);
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return fd;
}

std::expected<void, int> set_timeouts(int fd, std::chrono::milliseconds read, std::chrono::milliseconds write) {
  auto as_timeval = [](std::chrono::milliseconds d) {
    // Splits milliseconds into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs. A
    // duration of zero means no time-out to the socket, so calls may then block for good.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(d.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
    return tv;
  };
  const timeval r = as_timeval(read);
  const timeval w = as_timeval(write);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r) != 0) return std::unexpected(errno);
  // When this call fails, the read time-out set just before stays in force.
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return std::unexpected(errno);
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

std::expected<void, int> send_request(int fd, std::string_view bytes) {
  if (auto sent = send_all(fd, bytes); !sent) return sent;
  // Closes only the sending direction; the descriptor stays open for reading the reply.
  if (::shutdown(fd, SHUT_WR) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> receive(int fd, std::string& into, std::size_t limit) {
  char buffer[8192];
  while (into.size() < limit) {
    // Bytes already in `into` count towards the limit. Starting empty with a limit of 10000, the
    // first read asks for 8192 bytes and, if filled, the next for 1808.
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - into.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    into.append(buffer, static_cast<std::size_t>(n));
  }
  return {};
}

bool is_timeout(int error_number) {
  return error_number == EAGAIN || error_number == EWOULDBLOCK || error_number == ETIMEDOUT;
}

}  // namespace kv::stream_socket
