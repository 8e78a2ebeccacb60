#include "kv/stream_socket.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace kv::stream_socket {
namespace {

using namespace std::chrono_literals;

// A listening Unix socket in a fresh directory.
struct Listener {
  testing::TempDir dir;
  std::filesystem::path path = dir / "s.sock";
  kv::UniqueFd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  Listener() {
    auto address = unix_address(path);
    EXPECT_TRUE(address);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address), 0);
    EXPECT_EQ(::listen(fd.get(), 4), 0);
  }
};

TEST(UnixAddress, PathsThatDoNotFitAreRefusedBeforeAnySocketIsMade) {
  struct Case {
    std::string path;
    int error;  // 0: fits
  };
  const std::size_t room = sizeof(sockaddr_un::sun_path);
  const Case cases[] = {
      {"", ENAMETOOLONG}, {"/" + std::string(room - 2, 'a'), 0}, {"/" + std::string(room - 1, 'a'), ENAMETOOLONG}};
  for (const auto& c : cases) {
    auto address = unix_address(c.path);
    auto connected = connect_unix(c.path);
    ASSERT_FALSE(connected) << c.path.size();
    if (c.error == 0) {
      ASSERT_TRUE(address) << c.path.size();
      EXPECT_EQ(address->sun_family, AF_UNIX);
      EXPECT_EQ(std::string(address->sun_path), c.path);
      EXPECT_EQ(connected.error(), ENOENT);
    } else {
      ASSERT_FALSE(address) << c.path.size();
      EXPECT_EQ(address.error(), c.error);
      EXPECT_EQ(connected.error(), c.error);
    }
  }
}

// A request reaches the listener whole, with its end.
TEST(ConnectUnix, NobodyListeningIsRefusedAndAListenerIsReached) {
  Listener listener;
  auto connected = connect_unix(listener.path);
  ASSERT_TRUE(connected) << connected.error();
  kv::UniqueFd accepted(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(send_request(connected->get(), "ping"));
  std::string got;
  ASSERT_TRUE(receive(accepted.get(), got, 100));
  EXPECT_EQ(got, "ping");

  listener.fd.reset();  // the socket file stays, nobody listens on it
  auto refused = connect_unix(listener.path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ECONNREFUSED);
}

// What a reader gets of a peer's bytes: everything up to the limit, in as many reads as it takes.
TEST(Receive, StopsAtTheLimitOrTheEndOfInput) {
  struct Case {
    std::size_t sent;
    std::size_t limit;
    std::size_t got;
  };
  const Case cases[] = {{0, 10, 0}, {10, 10, 10}, {11, 10, 10}, {100'000, 100'001, 100'000}, {100'000, 20'000, 20'000}};
  for (const auto& c : cases) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    kv::UniqueFd sender(ends[0]), reader(ends[1]);
    std::thread writer([&] {
      (void)send_all(sender.get(), std::string(c.sent, 'x'));
      ::shutdown(sender.get(), SHUT_WR);
    });
    std::string got = "kept:";
    auto received = receive(reader.get(), got, c.limit + 5);
    reader.reset();  // a writer still blocked on a full buffer gets EPIPE
    writer.join();
    ASSERT_TRUE(received) << c.sent;
    EXPECT_EQ(got, "kept:" + std::string(c.got, 'x')) << c.sent << " " << c.limit;
  }
}

// A silent peer: the read time-out ends the read with a time-out's error, and what came is kept.
TEST(Receive, ASilentPeerEndsInTheReadTimeOut) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  kv::UniqueFd peer(ends[0]), reader(ends[1]);
  ASSERT_TRUE(set_timeouts(reader.get(), 200ms, 200ms));
  ASSERT_TRUE(send_all(peer.get(), "partial"));
  std::string got;
  const auto started = std::chrono::steady_clock::now();
  auto received = receive(reader.get(), got, 100);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(received);
  EXPECT_TRUE(is_timeout(received.error())) << received.error();
  EXPECT_EQ(got, "partial");
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 3s);

  auto bad = set_timeouts(-1, 1s, 1s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), EBADF);
}

TEST(IsTimeout, OnlyTheTimeOutNumbers) {
  for (int e : {EAGAIN, EWOULDBLOCK, ETIMEDOUT}) EXPECT_TRUE(is_timeout(e)) << e;
  for (int e : {0, EPIPE, ECONNRESET, EINTR, ENOENT}) EXPECT_FALSE(is_timeout(e)) << e;
}

TEST(SendAll, DeliversEveryByteAndAGonePeerIsAnErrorNotASignal) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  // More than the socket buffers hold, so the sender is held back until the reader drains it.
  const std::string bytes(1 << 20, 'x');
  std::string received;
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = ::read(ends[1], buffer, sizeof buffer)) > 0;)
      received.append(buffer, static_cast<std::size_t>(n));
  });
  EXPECT_TRUE(send_all(ends[0], bytes));
  ::shutdown(ends[0], SHUT_WR);
  reader.join();
  EXPECT_EQ(received.size(), bytes.size());

  // Without MSG_NOSIGNAL this would end the test program with SIGPIPE.
  ::close(ends[1]);
  auto gone = send_all(ends[0], "x");
  ::close(ends[0]);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), EPIPE);
}

}  // namespace
}  // namespace kv::stream_socket
