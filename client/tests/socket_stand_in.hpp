// A scripted stand-in for the helper's or the launcher's Unix socket, for answers the real helper
// cannot be made to give: each connection's request is read to its end and recorded, then answered
// with the next scripted act (the last one repeats): a reply text, a hang (the connection is held
// open unanswered until the stand-in goes away), a close without a reply, or a relay of the
// request to another socket (a real helper behind the stand-in) and of its reply back, each
// optionally after a pause.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kv/unique_fd.hpp"

namespace kv::testing {

class SocketStandIn {
 public:
  enum class Act { Reply, Hang, Close, Relay };
  struct Answer {
    Act act = Act::Reply;
    std::string text;
    std::chrono::milliseconds delay{0};  // a slow peer: the pause before the act (connections queue)
  };
  static Answer reply(std::string text) { return {Act::Reply, std::move(text)}; }
  static Answer slow_reply(std::string text, std::chrono::milliseconds delay) {
    return {Act::Reply, std::move(text), delay};
  }
  static Answer hang() { return {Act::Hang, {}}; }
  static Answer relay(const std::filesystem::path& to) { return {Act::Relay, to.string()}; }

  SocketStandIn(std::filesystem::path path, std::vector<Answer> script) : script_(std::move(script)) {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 64) != 0)
      listener_.reset();
    if (listener_) thread_ = std::thread([this] { serve(); });
  }
  ~SocketStandIn() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  SocketStandIn(const SocketStandIn&) = delete;
  SocketStandIn& operator=(const SocketStandIn&) = delete;

  bool listening() const { return static_cast<bool>(listener_); }
  // A new script from the next connection on; the requests recorded so far are forgotten.
  void rescript(std::vector<Answer> script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
    requests_.clear();
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      kv::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) continue;
      timeval limit{5, 0};
      ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string request;
      char buffer[65536];
      for (ssize_t n; (n = ::recv(connection.get(), buffer, sizeof buffer, 0)) > 0;)
        request.append(buffer, static_cast<std::size_t>(n));
      Answer answer;
      {
        std::lock_guard lock(mutex_);
        answer = script_.empty() ? Answer{Act::Close, {}} : script_[std::min(requests_.size(), script_.size() - 1)];
        requests_.push_back(request);
      }
      if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
      if (answer.act == Act::Relay) answer = {Act::Reply, relayed(answer.text, request)};
      if (answer.act == Act::Reply) {
        std::string_view rest = answer.text;
        while (!rest.empty()) {
          ssize_t n = ::send(connection.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
          if (n <= 0) break;
          rest.remove_prefix(static_cast<std::size_t>(n));
        }
      } else if (answer.act == Act::Hang) {
        held_.push_back(std::move(connection));
      }
    }
  }

  // The reply of the socket at `path` to the request; empty when it cannot be reached.
  static std::string relayed(const std::string& path, const std::string& request) {
    kv::UniqueFd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(peer.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    for (std::string_view rest = request; !rest.empty();) {
      ssize_t n = ::send(peer.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return {};
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(peer.get(), SHUT_WR);
    std::string reply;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(peer.get(), buffer, sizeof buffer, 0)) > 0;)
      reply.append(buffer, static_cast<std::size_t>(n));
    return reply;
  }

  kv::UniqueFd listener_;
  std::vector<Answer> script_;
  std::vector<kv::UniqueFd> held_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kv::testing
