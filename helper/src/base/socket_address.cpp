/*
 * Converts an IP address and port between text, plain fields and the sockaddr form that socket
 * calls take, and opens TCP connections from them. The fields hold the address bytes in network
 * order and the port in host order; `v6` decides the family and how many bytes count. Connecting
 * goes through `to_sockaddr`, waits on a non-blocking socket, and hands the socket over in
 * blocking mode.
 */
#include "base/socket_address.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "kv/files.hpp"

namespace kv::helper {
namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The whole text must be a number in range: "65536" overflows, "80x" stops early, and a sign or
  // space is not accepted, while "0" is.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

}  // namespace

kv::Result<SocketAddress> SocketAddress::parse(std::string_view text) {
  auto invalid = [] { return kv::fail("invalid socket address syntax"); };
  SocketAddress out;
  std::string host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The bounds test comes before the index. In "[::1]:9090" the bracket closes at 4, so the host
    // is the 3 characters from 1 and the port starts at 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return invalid();
    host.assign(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    out.v6 = true;
  } else {
    // An IPv6 address without brackets, such as "::1:9090", splits into "::1" and "9090" and then
    // fails as IPv4.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return invalid();
    host.assign(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  // inet_pton stops at a NUL, so text after one would otherwise be ignored instead of refused.
  if (host.find('\0') != std::string::npos) return invalid();
  if (inet_pton(out.v6 ? AF_INET6 : AF_INET, host.c_str(), out.ip.data()) != 1) return invalid();
  auto port = parse_port(port_text);
  if (!port) return invalid();
  out.port = *port;
  return out;
}

bool SocketAddress::is_loopback() const {
  if (!v6) return ip[0] == 127;
  static constexpr std::array<std::uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == loopback;
}

std::string SocketAddress::to_string() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), buffer, sizeof buffer);
  std::string host = buffer;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

socklen_t SocketAddress::to_sockaddr(sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof out);
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    std::memcpy(&a->sin6_addr, ip.data(), 16);
    return sizeof(sockaddr_in6);
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&out);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  std::memcpy(&a->sin_addr, ip.data(), 4);
  return sizeof(sockaddr_in);
}

kv::Result<kv::UniqueFd> connect_with_timeout(const SocketAddress& address, int milliseconds) {
  sockaddr_storage storage{};
  socklen_t length = address.to_sockaddr(storage);
  kv::UniqueFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return kv::files::os_failure(errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect; other errors are final.
    if (errno != EINPROGRESS) return kv::files::os_failure(errno);
    pollfd p{fd.get(), POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, milliseconds);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return kv::files::os_failure(errno);
    if (ready == 0) return kv::files::os_failure(ETIMEDOUT);
    int error = 0;
    socklen_t error_length = sizeof error;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &error_length);
    // A writable socket only says the attempt has ended. SO_ERROR says how, for example
    // ECONNREFUSED when nobody listens.
    if (error != 0) return kv::files::os_failure(error);
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return kv::files::os_failure(errno);
  return fd;
}

}  // namespace kv::helper
