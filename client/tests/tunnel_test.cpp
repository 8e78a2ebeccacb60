// The local Git forwarder against raw loopback clients and scripted upstreams: the CONNECT
// preamble, early bytes, half-close in both directions, start and stop, the peer-user check.
#include "gitlab/tunnel.hpp"

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "descriptor_limit.hpp"
#include "kv/files.hpp"
#include "kv/settings.hpp"
#include "platform/peer_user.hpp"
#include "root_guard.hpp"
#include "socket_support.hpp"
#include "test_support.hpp"

namespace kv::client::tunnel {
namespace {

using namespace std::chrono_literals;
using kv::testing::connect_loopback;
using kv::testing::Lines;
using kv::testing::receive;
using kv::testing::ScriptedServer;
using kv::testing::send_all;

using kv::testing::host;
const std::string connect_line = "CONNECT " + host + ":443 HTTP/1.1\r\nHost: " + host + ":443\r\n\r\n";

// Reads everything until the client's end of stream, then answers "got:" and what it read.
void answer_after_eof(int fd) {
  auto got = receive(fd);
  send_all(fd, "got:" + got.bytes);
}

class Forwarder : public ::testing::Test {
 protected:
  TunnelHandle start(std::uint16_t upstream_port, std::chrono::milliseconds preamble = 10s,
                     decltype(Options::peer_owner) peer_owner = {}) {
    Options options;
    options.preamble_timeout = preamble;
    options.peer_owner = std::move(peer_owner);
    options.report = [this](const std::string& line) { lines.add(line); };
    auto handle = start_office_on_port(rt.executor(), GitEndpoint{"127.0.0.1", upstream_port, ""}, 0, options);
    EXPECT_TRUE(handle) << handle.error().display();
    return std::move(*handle);
  }
  Lines lines;  // before the runtime: tunnels report into it until the runtime has ended
  runtime::Runtime rt;
};

struct PreambleCase {
  const char* name;
  std::string request;
  bool forbidden;
};

class Preamble : public Forwarder, public ::testing::WithParamInterface<PreambleCase> {};

TEST_P(Preamble, OnlyTheExactConnectForTheGitlabHostPasses) {
  ScriptedServer upstream(answer_after_eof);
  auto handle = start(upstream.port());
  auto client = connect_loopback(handle.port());
  ASSERT_TRUE(client);
  ASSERT_TRUE(send_all(client.get(), GetParam().request));
  if (GetParam().forbidden) {
    auto reply = receive(client.get());
    EXPECT_EQ(reply.bytes, forbidden_reply);
    EXPECT_EQ(reply.bytes.size(), 45u);
    EXPECT_TRUE(reply.eof);
    EXPECT_EQ(lines.wait_first(), "Kestrelvane office Git tunnel failed: 本地代理只允许访问 GitLab HTTPS");
    EXPECT_EQ(upstream.accepted(), 0);
  } else {
    auto reply = receive(client.get(), established_reply.size());
    EXPECT_EQ(reply.bytes, established_reply);
    EXPECT_EQ(reply.bytes.size(), 39u);
    ::shutdown(client.get(), SHUT_WR);
    EXPECT_EQ(receive(client.get()).bytes, "got:");
  }
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Preamble,
    ::testing::Values(PreambleCase{"Exact", connect_line, false},
                      PreambleCase{"HostInUpperCaseAndHttp10", "CONNECT " + upper(host) + ":443 HTTP/1.0\r\n\r\n",
                                   false},
                      PreambleCase{"TabsBetweenParts", "CONNECT\t" + host + ":443 \tHTTP/1.1\r\n\r\n", false},
                      PreambleCase{"MethodInLowerCase", "connect " + host + ":443 HTTP/1.1\r\n\r\n", true},
                      PreambleCase{"OtherHost", "CONNECT example.invalid:443 HTTP/1.1\r\n\r\n", true},
                      PreambleCase{"OtherPort", "CONNECT " + host + ":22 HTTP/1.1\r\n\r\n", true},
                      PreambleCase{"HostWithoutPort", "CONNECT " + host + " HTTP/1.1\r\n\r\n", true},
                      PreambleCase{"OtherVersion", "CONNECT " + host + ":443 HTTP/2\r\n\r\n", true},
                      PreambleCase{"MissingVersion", "CONNECT " + host + ":443\r\n\r\n", true},
                      PreambleCase{"FourthWord", "CONNECT " + host + ":443 HTTP/1.1 extra\r\n\r\n", true},
                      PreambleCase{"PlainGet", "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n", true}),
    [](const auto& info) { return std::string(info.param.name); });

struct SilentCase {
  const char* name;
  std::string request;
  bool close_after;  // the client ends its sending side after the request
  std::string line;
};

class RefusedWithoutReply : public Forwarder, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(RefusedWithoutReply, ClosesWithoutAnyReply) {
  ScriptedServer upstream(answer_after_eof);
  auto handle = start(upstream.port(), 300ms);
  auto client = connect_loopback(handle.port());
  ASSERT_TRUE(client);
  ASSERT_TRUE(send_all(client.get(), GetParam().request));
  if (GetParam().close_after) ::shutdown(client.get(), SHUT_WR);
  auto reply = receive(client.get());
  EXPECT_EQ(reply.bytes, "");
  EXPECT_TRUE(reply.eof);
  EXPECT_EQ(lines.wait_first(), "Kestrelvane office Git tunnel failed: " + GetParam().line);
  EXPECT_EQ(upstream.accepted(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RefusedWithoutReply,
    ::testing::Values(
        SilentCase{"SilentClientIsCutAfterThePreambleLimit", "", false, "Git 代理握手超时"},
        SilentCase{"HalfAHeaderThenSilence", "CONNECT " + host + ":443 HTTP/1.1\r\n", false, "Git 代理握手超时"},
        SilentCase{"ClosedBeforeTheBlankLine", "CONNECT " + host, true, "Git 代理连接在握手前关闭"},
        SilentCase{"OversizedHeader", std::string(16384, 'a'), false, "Git 代理请求头过大"},
        SilentCase{"RequestLineNotUtf8", "CONNECT \xff" + host + ":443 HTTP/1.1\r\n\r\n", false, "Git 代理请求无效"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Forwarder, AHeaderWhoseBlankLineArrivesInTheReadPassingTheLimitIsAccepted) {
  ScriptedServer upstream(answer_after_eof);
  auto handle = start(upstream.port());
  auto client = connect_loopback(handle.port());
  std::string request = "CONNECT " + host + ":443 HTTP/1.1\r\nX-Fill: ";
  request += std::string(16384 - request.size() - 4, 'x');
  request += "\r\n\r\n";  // the blank line ends in the read that reaches the limit
  ASSERT_TRUE(send_all(client.get(), request));
  EXPECT_EQ(receive(client.get(), established_reply.size()).bytes, established_reply);
}

TEST_F(Forwarder, BytesBehindTheHeaderReachTheUpstreamFirst) {
  ScriptedServer upstream(answer_after_eof);
  auto handle = start(upstream.port());
  auto client = connect_loopback(handle.port());
  ASSERT_TRUE(send_all(client.get(), connect_line + "early bytes;"));
  EXPECT_EQ(receive(client.get(), established_reply.size()).bytes, established_reply);
  ASSERT_TRUE(send_all(client.get(), "later bytes"));
  ::shutdown(client.get(), SHUT_WR);
  EXPECT_EQ(receive(client.get()).bytes, "got:early bytes;later bytes");
}

TEST_F(Forwarder, TheUpstreamMayEndItsSideFirstAndStillReadTheClient) {
  Lines upstream_read;
  ScriptedServer upstream([&](int fd) {
    send_all(fd, "hello");
    ::shutdown(fd, SHUT_WR);
    upstream_read.add(receive(fd).bytes);
  });
  auto handle = start(upstream.port());
  auto client = connect_loopback(handle.port());
  ASSERT_TRUE(send_all(client.get(), connect_line));
  auto reply = receive(client.get());
  EXPECT_EQ(reply.bytes, std::string(established_reply) + "hello");
  EXPECT_TRUE(reply.eof);
  ASSERT_TRUE(send_all(client.get(), "bye"));
  ::shutdown(client.get(), SHUT_WR);
  EXPECT_EQ(upstream_read.wait_first(), "bye");
}

TEST_F(Forwarder, AnUnreachableUpstreamClosesTheClientWithoutReply) {
  std::uint16_t closed_port;
  {
    ScriptedServer gone(answer_after_eof);
    closed_port = gone.port();
  }
  auto handle = start(closed_port);
  auto client = connect_loopback(handle.port());
  ASSERT_TRUE(send_all(client.get(), connect_line));
  auto reply = receive(client.get());
  EXPECT_EQ(reply.bytes, "");
  EXPECT_EQ(lines.wait_first(),
            "Kestrelvane office Git tunnel failed: 无法连接办公室 Git HTTPS 入口: Connection refused (os error 111)");
  // Still listening.
  auto again = connect_loopback(handle.port());
  EXPECT_TRUE(again);
}

TEST_F(Forwarder, ASecondForwarderOnTheSamePortFails) {
  ScriptedServer upstream(answer_after_eof);
  auto handle = start(upstream.port());
  auto second = start_office_on_port(rt.executor(), GitEndpoint{"127.0.0.1", upstream.port(), ""}, handle.port());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(),
            "本地端口 " + std::to_string(handle.port()) + " 无法使用: Address already in use (os error 98)");
}

TEST_F(Forwarder, AfterStopNewConnectionsAreRefusedWhileARunningTunnelGoesOn) {
  ScriptedServer upstream([](int fd) {
    // Echo until the client ends.
    for (;;) {
      auto got = receive(fd, 1);
      if (got.bytes.empty()) return;
      send_all(fd, got.bytes);
    }
  });
  auto handle = start(upstream.port());
  const auto port = handle.port();
  auto client = connect_loopback(port);
  ASSERT_TRUE(send_all(client.get(), connect_line));
  ASSERT_EQ(receive(client.get(), established_reply.size()).bytes, established_reply);

  TunnelHandle::stop(std::move(handle));
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    refused = !connect_loopback(port);
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
  ASSERT_TRUE(send_all(client.get(), "x"));
  EXPECT_EQ(receive(client.get(), 1).bytes, "x");
}

TEST_F(Forwarder, DroppingTheHandleEndsTheListener) {
  ScriptedServer upstream(answer_after_eof);
  std::uint16_t port;
  {
    auto handle = start(upstream.port());
    port = handle.port();
  }
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    refused = !connect_loopback(port);
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
}

TEST_F(Forwarder, ConnectionsFromAnotherUserAreRefusedBeforeTheirRequestIsRead) {
  KV_SKIP_UNLESS_ROOT("connecting as another user");
  ScriptedServer upstream(answer_after_eof);
  auto handle = start(upstream.port());
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    auto client = connect_loopback(handle.port());
    if (!client) ::_exit(4);
    send_all(client.get(), connect_line);
    auto reply = receive(client.get());
    (void)!::write(pipe_fds[1], reply.bytes.data(), reply.bytes.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string reply;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    reply.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(reply, forbidden_reply);
  EXPECT_EQ(lines.wait_first(), "Kestrelvane office Git tunnel failed: 本地 Git 代理只接受当前用户的连接");
  EXPECT_EQ(upstream.accepted(), 0);

  // The user's own connections are still served.
  auto own = connect_loopback(handle.port());
  ASSERT_TRUE(send_all(own.get(), connect_line));
  EXPECT_EQ(receive(own.get(), established_reply.size()).bytes, established_reply);
}

// What the kernel says of a connection's owner decides its answer: the user's own is served;
// another user's, or one no process holds any more, gets the 403 reply; one the kernel could not
// be asked about gets the 503 reply and a line that says so, never the other-user text.
struct OwnerCase {
  const char* name;
  kv::Result<std::optional<uid_t>> owner;
  std::string reply;
  std::string line;  // "" when nothing is reported
  friend void PrintTo(const OwnerCase& c, std::ostream* os) { *os << c.name; }
};

class PeerOwner : public Forwarder, public ::testing::WithParamInterface<OwnerCase> {};

TEST_P(PeerOwner, DecidesTheAnswer) {
  const auto& c = GetParam();
  ScriptedServer upstream(answer_after_eof);
  auto handle =
      start(upstream.port(), 10s, [owner = c.owner](const sockaddr_in&, const sockaddr_in&) { return owner; });
  auto client = connect_loopback(handle.port());
  ASSERT_TRUE(client);
  if (c.reply == established_reply) {
    ASSERT_TRUE(send_all(client.get(), connect_line));
    EXPECT_EQ(receive(client.get(), established_reply.size()).bytes, established_reply);
  } else {
    // Nothing sent: the answer comes before anything is read.
    const auto reply = receive(client.get());
    EXPECT_EQ(reply.bytes, c.reply);
    EXPECT_TRUE(reply.eof);
    EXPECT_EQ(upstream.accepted(), 0);
  }
  if (c.line.empty()) {
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(lines.all(), std::vector<std::string>{});
  } else {
    EXPECT_EQ(lines.wait_first(), "Kestrelvane office Git tunnel failed: " + c.line);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Owners, PeerOwner,
    ::testing::Values(OwnerCase{"TheUsersOwn", std::optional<uid_t>(::geteuid()), std::string(established_reply), ""},
                      OwnerCase{"AnotherUser", std::optional<uid_t>(::geteuid() + 1), std::string(forbidden_reply),
                                "本地 Git 代理只接受当前用户的连接"},
                      OwnerCase{"NoLongerHeld", std::optional<uid_t>(), std::string(forbidden_reply),
                                "本地 Git 代理只接受当前用户的连接"},
                      OwnerCase{"NotKnown", kv::fail("Too many open files (os error 24)"),
                                std::string(unavailable_reply),
                                "本地 Git 代理无法确认连接来自当前用户: Too many open files (os error 24)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A burst's first refusal is reported at once and the rest of it only counted; every later burst
// gets a line of its own, which counts what was left unreported before it.
TEST(RefusalReports, OneLinePerBurstAndEveryLaterBurstReported) {
  const auto start = std::chrono::steady_clock::now();
  const std::string text = "本地 Git 代理只接受当前用户的连接";
  struct Step {
    std::chrono::milliseconds at;
    std::optional<std::string> line;
  };
  const std::vector<Step> steps = {
      {0ms, text},
      {1ms, std::nullopt},
      {9999ms, std::nullopt},
      {10000ms, text + "（此前另有 2 个连接被拒绝）"},
      {19999ms, std::nullopt},
      {60000ms, text + "（此前另有 1 个连接被拒绝）"},
      {70000ms, text},
  };
  RefusalReports reports;
  for (const auto& step : steps)
    EXPECT_EQ(reports.refused(start + step.at, text), step.line) << "refusal at " << step.at.count() << " ms";
}

// git on a dual-stack socket reaches 127.0.0.1 as ::ffff:127.0.0.1; it is still the user's own.
TEST_F(Forwarder, TheUsersOwnDualStackClientIsServed) {
  ScriptedServer upstream(answer_after_eof);
  auto handle = start(upstream.port());
  auto own = kv::testing::connect_loopback_mapped(handle.port());
  ASSERT_TRUE(own);
  ASSERT_TRUE(send_all(own.get(), connect_line));
  EXPECT_EQ(receive(own.get(), established_reply.size()).bytes, established_reply);
  EXPECT_EQ(lines.all().size(), 0u);
}

// Running out of descriptors makes accept fail for a while; the listener must outlive that: a
// client that connected meanwhile is served once descriptors are back.
class DescriptorStarvation : public Forwarder {};

TEST_F(DescriptorStarvation, TheForwarderListenerOutlivesIt) {
  ScriptedServer upstream(answer_after_eof);
  auto handle = start(upstream.port());
  kv::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));  // made before the limit
  ASSERT_TRUE(client);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(handle.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  {
    kv::testing::NoNewDescriptors starved;
    ASSERT_TRUE(starved.active());
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    std::this_thread::sleep_for(500ms);  // the forwarder's accepts fail with EMFILE meanwhile
  }
  ASSERT_TRUE(send_all(client.get(), connect_line));
  EXPECT_EQ(receive(client.get(), established_reply.size()).bytes, established_reply);
}

// The user's own connection that takes the process's last descriptor (a thousand slow clones of
// the user's at a desktop session's limit of 1,024) is still the user's: its owner's look-up has a
// descriptor in reserve, so it is never answered as another user's. Nothing is left to reach the
// office with, so it is closed without a reply and the line says why.
TEST_F(DescriptorStarvation, TheUsersConnectionTakingTheLastDescriptorIsNotCalledAnotherUsers) {
  ScriptedServer upstream(answer_after_eof);
  auto handle = start(upstream.port());
  const std::string why =
      "Kestrelvane office Git tunnel failed: 无法连接办公室 Git HTTPS 入口: " + kv::files::os_error_text(EMFILE);
  const sockaddr_in address = kv::testing::loopback_address(handle.port());
  bool served = false;
  // Another thread of this test process (the sanitizer's symbolizer, say) can take the one free
  // number before the forwarder's accept does; the connection then waits unserved while the limit
  // lasts. Such a try counts for nothing and the next one starts from the new baseline.
  for (int attempt = 0; attempt < 3 && !served; ++attempt) {
    kv::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));  // made before the limit
    ASSERT_TRUE(client);
    const timeval limit{5, 0};
    ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    kv::testing::Received reply;
    {
      kv::testing::NoNewDescriptors starved(1);  // room for the accepted connection alone
      ASSERT_TRUE(starved.active());
      ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
      ASSERT_TRUE(send_all(client.get(), connect_line));
      reply = receive(client.get());
    }
    if (!reply.eof && reply.bytes.empty()) continue;
    served = true;
    EXPECT_EQ(reply.bytes, "");
    EXPECT_TRUE(reply.eof);
  }
  ASSERT_TRUE(served) << "the forwarder never took a connection at its limit";
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  auto said = lines.all();
  while (std::ranges::find(said, why) == said.end() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    said = lines.all();
  }
  EXPECT_NE(std::ranges::find(said, why), said.end()) << ::testing::PrintToString(said);
  for (const auto& line : lines.all()) EXPECT_EQ(line.find("只接受当前用户"), std::string::npos) << line;
}

// With no descriptor left for the question, the kernel cannot be asked who owns a connection:
// that is an error with the system's text, not "no owner"; a look-up made while descriptors were
// free still answers from its reserve.
TEST_F(DescriptorStarvation, AnOwnerThatCannotBeAskedIsAnErrorAndTheReserveStillAsks) {
  kv::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in local = kv::testing::loopback_address(0);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  socklen_t length = sizeof local;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&local), &length), 0);
  auto client = connect_loopback(ntohs(local.sin_port));
  ASSERT_TRUE(client);
  sockaddr_in peer{};
  length = sizeof peer;
  kv::UniqueFd accepted(::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);
  platform::PeerUserLookup lookup;

  kv::Result<std::optional<uid_t>> bare = std::optional<uid_t>();
  kv::Result<std::optional<uid_t>> reserved = std::optional<uid_t>();
  {
    kv::testing::NoNewDescriptors starved;
    ASSERT_TRUE(starved.active());
    bare = platform::tcp_peer_uid(peer, local);
    reserved = lookup.owner(peer, local);
  }
  ASSERT_FALSE(bare) << "no descriptor, yet an answer";
  EXPECT_EQ(bare.error().message, kv::files::os_error_text(EMFILE));
  ASSERT_TRUE(reserved) << reserved.error().message;
  EXPECT_EQ(*reserved, std::optional<uid_t>(::geteuid()));
}

}  // namespace
}  // namespace kv::client::tunnel
