// Blocking loopback sockets for the client's network tests: a client connection with bounded
// reads, a scripted one-connection-at-a-time server, and a thread-safe collector of report lines.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "git_service.hpp"
#include "kv/stream_socket.hpp"
#include "kv/unique_fd.hpp"

namespace kv::testing {

// A connected socket to 127.0.0.1:port (invalid on failure) whose reads give up after `limit`.
inline kv::UniqueFd connect_loopback(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  kv::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in address = loopback_address(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return kv::UniqueFd();
  return fd;
}

// The same from a dual-stack IPv6 socket, through the mapped address ::ffff:127.0.0.1.
inline kv::UniqueFd connect_loopback_mapped(std::uint16_t port,
                                            std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  kv::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int dual = 0;
  ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &dual, sizeof dual);
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return kv::UniqueFd();
  return fd;
}

inline bool send_all(int fd, std::string_view bytes) { return kv::stream_socket::send_all(fd, bytes).has_value(); }

struct Received {
  std::string bytes;
  bool eof = false;  // the peer ended its sending side (false: time-out or error)
};

// Reads until end of stream, an error, the read time-out, or `want` bytes.
inline Received receive(int fd, std::size_t want = SIZE_MAX) {
  Received got;
  char buffer[16384];
  while (got.bytes.size() < want) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) {
      got.eof = true;
      break;
    }
    if (n < 0) break;
    got.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// Reads until `terminator` has arrived (or end of stream, an error, the read time-out).
inline std::string receive_until(int fd, std::string_view terminator) {
  std::string got;
  char c;
  while (!std::string_view(got).ends_with(terminator) && ::recv(fd, &c, 1, 0) == 1) got.push_back(c);
  return got;
}

// Serves each accepted connection with `handle` on its own thread until destroyed.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<void(int)> handle) : handle_(std::move(handle)) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopback_address(0);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_.get(), 64);
    socklen_t length = sizeof address;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 || stopping_) {
          if (fd >= 0) ::close(fd);
          return;
        }
        ++accepted_;
        workers_.emplace_back([this, fd] {
          timeval tv{10, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          handle_(fd);
          ::close(fd);
        });
      }
    });
  }
  ~ScriptedServer() {
    stopping_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
    for (auto& w : workers_) w.join();
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  std::function<void(int)> handle_;
  kv::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// Lines reported from another thread, waited for with a bounded poll.
class Lines {
 public:
  void add(const std::string& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The first line once there is one (within the limit), else "".
  std::string wait_first(std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto now = all(); !now.empty()) return now.front();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace kv::testing
