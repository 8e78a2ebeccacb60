// The owner of a loopback connection's other end: IPv4 and dual-stack (mapped) peers, the socket
// tables' text, and a peer that has closed before it was looked at.
#include "platform/peer_user.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kv/unique_fd.hpp"
#include "socket_support.hpp"

namespace {

using kv::client::platform::tcp_peer_uid;
using kv::client::platform::tcp_peer_uid_in_table;

sockaddr_in address(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

TEST(PeerUserTable, FindsTheHeldSocketInEitherTable) {
  const std::string titles =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  const std::string titles6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n";
  // The client 127.0.0.1:40000 connected to the forwarder 127.0.0.1:17444 (0x4424).
  const auto peer = address("127.0.0.1", 40000);
  const auto local = address("127.0.0.1", 17444);
  const std::string v4 = "0100007F:9C40 0100007F:4424 01 00000000:00000000 00:00000000 00000000  ";
  const std::string v6 =
      "0000000000000000FFFF00000100007F:9C40 0000000000000000FFFF00000100007F:4424 01 00000000:00000000 "
      "00:00000000 00000000  ";
  struct Case {
    const char* name;
    std::string table;
    bool mapped;
    std::optional<uid_t> owner;
  };
  const std::vector<Case> cases = {
      {"held IPv4 socket", titles + "   0: " + v4 + "1000        0 4242 1 0 20 4 30 10 -1\n", false, 1000},
      {"closed IPv4 socket (no inode)", titles + "   0: " + v4 + "   0        0 0 1 0 20 4 30 10 -1\n", false,
       std::nullopt},
      {"held mapped socket", titles6 + "   0: " + v6 + "1000        0 4343 1 0 20 4 30 10 -1\n", true, 1000},
      {"mapped socket looked for in the IPv4 form", titles6 + "   0: " + v6 + "1000        0 4343 1 0\n", false,
       std::nullopt},
      {"other port", titles + "   0: 0100007F:9C41 0100007F:4424 01 0:0 00:0 0 1000 0 4242\n", false, std::nullopt},
      {"truncated line", titles + "   0: 0100007F:9C40 0100007F:4424 01 0:0 00:0 0 1000\n", false, std::nullopt},
      {"uid not a number", titles + "   0: " + v4 + "x1000        0 4242\n", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tcp_peer_uid_in_table(c.table, peer, local, c.mapped), c.owner) << c.name;
  }
}

// A listener on 127.0.0.1 and the addresses of one connection accepted from it.
class LoopbackPair : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = address("127.0.0.1", 0);
    ASSERT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener_.get(), 8), 0);
    socklen_t length = sizeof a;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
  }
  // Accepts one connection; the owner of its other end as the look-up reports it.
  std::optional<uid_t> accepted_peer_owner() {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    kv::UniqueFd accepted(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
    EXPECT_TRUE(accepted);
    sockaddr_in local{};
    length = sizeof local;
    ::getsockname(accepted.get(), reinterpret_cast<sockaddr*>(&local), &length);
    auto owner = tcp_peer_uid(peer, local);
    EXPECT_TRUE(owner) << owner.error().message;
    return owner ? *owner : std::nullopt;
  }
  kv::UniqueFd listener_;
  std::uint16_t port_ = 0;
};

TEST_F(LoopbackPair, APeerThatStillHoldsItsSocketIsItsOwnersInEitherFamily) {
  using Connect = std::function<kv::UniqueFd(std::uint16_t)>;
  const std::vector<std::pair<const char*, Connect>> clients = {
      {"IPv4", [](std::uint16_t port) { return kv::testing::connect_loopback(port); }},
      {"dual-stack IPv6 through ::ffff:127.0.0.1",
       [](std::uint16_t port) { return kv::testing::connect_loopback_mapped(port); }},
  };
  for (const auto& [name, connect] : clients) {
    auto client = connect(port_);
    ASSERT_TRUE(client) << name;
    EXPECT_EQ(accepted_peer_owner(), ::geteuid()) << name;
  }
}

// The kernel reports a socket that no process holds any more as root's: that must not pass as
// anyone's, least of all when this program runs as root.
TEST_F(LoopbackPair, APeerThatClosedBeforeTheLookUpHasNoOwner) {
  for (const bool mapped : {false, true}) {
    auto client = mapped ? kv::testing::connect_loopback_mapped(port_) : kv::testing::connect_loopback(port_);
    ASSERT_TRUE(client);
    client.reset();
    EXPECT_EQ(accepted_peer_owner(), std::nullopt) << (mapped ? "mapped" : "IPv4");
  }
}

}  // namespace
