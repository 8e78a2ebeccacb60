// IP socket addresses written as "a.b.c.d:port" or "[v6]:port" (no host names), and a TCP
// connection to one within a time limit. Pure values; the connection belongs to its caller.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "kv/error.hpp"
#include "kv/unique_fd.hpp"

namespace kv::helper {

struct SocketAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> ip{};  // IPv4 uses the first four bytes
  std::uint16_t port = 0;

  // "invalid socket address syntax" for anything but the two written forms.
  static kv::Result<SocketAddress> parse(std::string_view text);
  // 127.0.0.0/8, or exactly ::1 (an IPv4-mapped address is not loopback here).
  bool is_loopback() const;
  // The written form: "127.0.0.1:9090" or "[::1]:9090".
  std::string to_string() const;
  // For connect(2); returns the length used.
  socklen_t to_sockaddr(sockaddr_storage& out) const;

  bool operator==(const SocketAddress&) const = default;
};

// A blocking TCP connection to `address`, or the system's error; ETIMEDOUT's text when it is not
// established within `milliseconds`.
kv::Result<kv::UniqueFd> connect_with_timeout(const SocketAddress& address, int milliseconds);

}  // namespace kv::helper
