// The forwarder program under a flood of connections from another local user: the owner's own
// CONNECTs are answered at once, the refused connections hold no descriptors, and the refusals
// are reported with a line per burst, not a line each.
#include <dirent.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "access_support.hpp"
#include "gitlab/tunnel.hpp"
#include "kv/process.hpp"
#include "root_guard.hpp"
#include "socket_support.hpp"
#include "test_support.hpp"

namespace kv::client::tunnel_flood {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kv::testing::connect_loopback;
using kv::testing::receive;
using kv::testing::ScriptedServer;
using kv::testing::send_all;

const std::string owner_request =
    "CONNECT " + kv::testing::host + ":443 HTTP/1.1\r\nHost: " + kv::testing::host + ":443\r\n\r\n";

// Reads until the client's end of stream, then answers "got:" and what it read.
void echo_after_end(int fd) {
  auto got = receive(fd);
  send_all(fd, "got:" + got.bytes);
}

int open_descriptors(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count;
}

// Opens silent connections to the port as user 65534, `per_second` of them a second, until
// `seconds` have passed, keeping the latest `held` of them open; writes how many it opened to
// `report`. Only system calls after fork.
pid_t start_flood(std::uint16_t port, int seconds, long per_second, int held, int report) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
    ::_exit(3);
  std::vector<int> ring(static_cast<std::size_t>(held), -1);
  const sockaddr_in address = kv::testing::loopback_address(port);
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  long opened = 0;
  long paced = 0;  // connections the rate has allowed so far
  for (std::size_t next = 0;;) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long elapsed_us = (now.tv_sec - start.tv_sec) * 1'000'000L + (now.tv_nsec - start.tv_nsec) / 1000;
    if (elapsed_us >= seconds * 1'000'000L) break;
    // A flooder that was not scheduled for a while goes on at its rate, not with a burst.
    const long due = per_second * elapsed_us / 1'000'000L;
    if (due - paced > per_second / 50) paced = due - per_second / 50;
    if (paced >= due) {
      const timespec pause{0, 100'000};
      ::nanosleep(&pause, nullptr);
      continue;
    }
    ++paced;
    if (ring[next] >= 0) ::close(ring[next]);
    ring[next] = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (ring[next] < 0) continue;
    ::connect(ring[next], reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ++opened;
    next = (next + 1) % ring.size();
  }
  (void)!::write(report, &opened, sizeof opened);
  ::_exit(0);
}

// The forwarder program, its standard error collected, ended by closing its standard input.
class ForwarderProgram {
 public:
  explicit ForwarderProgram(std::uint16_t upstream_port) {
    kv::process::Spec spec;
    spec.program = kv::testing::bin("access-forwarder");
    spec.args = {std::to_string(upstream_port), "1024"};
    spec.in = kv::process::Stream::Pipe;
    auto started = kv::process::spawn(spec);
    if (!started) return;
    child_ = std::move(*started);
    std::string out;
    pollfd ready{child_.stdout_fd(), POLLIN, 0};
    char c = 0;
    while (!out.ends_with("\n") && ::poll(&ready, 1, 10'000) == 1 && ::read(child_.stdout_fd(), &c, 1) == 1) out += c;
    if (out.starts_with("port ")) port_ = static_cast<std::uint16_t>(std::stoul(out.substr(5)));
    errors_ = std::thread([this] {
      char buffer[4096];
      for (ssize_t n; (n = ::read(child_.stderr_fd(), buffer, sizeof buffer)) > 0;) {
        std::lock_guard lock(mutex_);
        stderr_.append(buffer, static_cast<std::size_t>(n));
      }
    });
  }
  ~ForwarderProgram() {
    if (child_.pid() < 0) return;
    child_.close_stdin();
    (void)child_.wait();
    if (errors_.joinable()) errors_.join();
  }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return child_.pid(); }
  std::string standard_error() {
    std::lock_guard lock(mutex_);
    return stderr_;
  }

 private:
  kv::process::Child child_;
  std::uint16_t port_ = 0;
  std::thread errors_;
  std::mutex mutex_;
  std::string stderr_;
};

TEST(ForwarderUnderFlood, AnotherUsersFloodCostsTheOwnerNothing) {
  KV_SKIP_UNLESS_ROOT("connecting as another user");
  ScriptedServer upstream(echo_after_end);
  ForwarderProgram forwarder(static_cast<std::uint16_t>(upstream.port()));
  ASSERT_NE(forwarder.port(), 0) << forwarder.standard_error();
  const int idle_descriptors = open_descriptors(forwarder.pid());

  // Two flooders of 2,500 connections a second each, each keeping up to 2,000 of them open and
  // silent: far more than the 1,024 descriptors the program has, had it kept the refused
  // connections for a while.
  int counts[2];
  ASSERT_EQ(::pipe(counts), 0);
  constexpr int flood_seconds = 3;
  std::vector<pid_t> flooders;
  for (int i = 0; i < 2; ++i) flooders.push_back(start_flood(forwarder.port(), flood_seconds, 2500, 2000, counts[1]));
  ::close(counts[1]);

  std::atomic<bool> flooding{true};
  std::atomic<int> most_descriptors{idle_descriptors};
  std::thread watch([&] {
    while (flooding) {
      most_descriptors = std::max(most_descriptors.load(), open_descriptors(forwarder.pid()));
      std::this_thread::sleep_for(10ms);
    }
  });

  // The owner's clones meanwhile: each CONNECT is answered and relayed promptly.
  std::this_thread::sleep_for(300ms);
  std::vector<std::string> slow;
  int served = 0;
  for (int round = 0; round < 10; ++round) {
    const auto begun = Clock::now();
    auto client = connect_loopback(forwarder.port(), 3s);
    if (!client || !send_all(client.get(), owner_request)) {
      slow.push_back("round " + std::to_string(round) + ": no connection");
      continue;
    }
    const std::string reply = receive(client.get(), kv::client::tunnel::established_reply.size()).bytes;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun);
    if (reply != kv::client::tunnel::established_reply || waited > 1500ms) {
      slow.push_back("round " + std::to_string(round) + ": " + std::to_string(waited.count()) + " ms, reply " + reply);
      continue;
    }
    send_all(client.get(), "ping");
    ::shutdown(client.get(), SHUT_WR);
    if (receive(client.get()).bytes == "got:ping") ++served;
    std::this_thread::sleep_for(100ms);
  }

  long opened = 0;
  for (pid_t flooder : flooders) {
    int status = 0;
    ::waitpid(flooder, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    long one = 0;
    if (::read(counts[0], &one, sizeof one) == static_cast<ssize_t>(sizeof one)) opened += one;
  }
  ::close(counts[0]);
  flooding = false;
  watch.join();

  EXPECT_GT(opened, 5000) << "the flood was too thin to show anything";
  EXPECT_TRUE(slow.empty()) << ::testing::PrintToString(slow);
  EXPECT_EQ(served, 10 - static_cast<int>(slow.size()));
  EXPECT_LE(most_descriptors.load(), idle_descriptors + 64) << "idle: " << idle_descriptors;
  const std::string errors = forwarder.standard_error();
  std::size_t refusal_lines = 0;
  for (std::size_t at = 0; (at = errors.find("只接受当前用户的连接", at)) != std::string::npos; ++at) ++refusal_lines;
  EXPECT_GE(refusal_lines, 1u);
  EXPECT_LE(refusal_lines, 1u) << "a burst is reported once within its time";
}

}  // namespace
}  // namespace kv::client::tunnel_flood
