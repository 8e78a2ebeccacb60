// Office network detection: the header test as a table, and real probes against loopback servers.
#include "gitlab/network.hpp"

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "socket_support.hpp"

namespace kv::client::network {
namespace {

using namespace std::chrono_literals;
using kv::testing::receive;
using kv::testing::ScriptedServer;
using kv::testing::send_all;

// Lower case, while some replies below spell it with capitals: the comparison has to ignore case.
const std::string host = "gitlab.office.example";
// A complete reply that passes, with a path after the host and the start of a body. Other tests
// cut pieces out of it, so it must keep its status line first and exactly one blank line before
// the body.
const std::string office_reply =
    "HTTP/1.1 302 Found\r\nX-Served-By: gitlab.office.example\r\nX-Gitlab-Meta: {\"x\":1}\r\n"
    "Location: https://gitlab.office.example/users/sign_in\r\n\r\n<html>";

struct ReplyCase {
  const char* name;
  std::string reply;
  bool office;
};

class HeaderTest : public ::testing::TestWithParam<ReplyCase> {};

// Judges the text alone, without a socket, so each rule about the headers can be tried on its own.
TEST_P(HeaderTest, NeedsAllThreeLinesForTheOfficeHost) {
  EXPECT_EQ(is_office_gitlab_response(GetParam().reply, host), GetParam().office);
}

// The served-by value must be the host and nothing more, while the meta line counts even with an
// empty value. In the location the host must end where the name ends: "gitlab.office.example.evil"
// begins the same and is refused. Bare line feeds separate lines, but the block still has to close
// with CR LF CR LF. Without that ending the reply fails even with all three lines present, and
// lines after it are body and don't count.
INSTANTIATE_TEST_SUITE_P(
    Replies, HeaderTest,
    ::testing::Values(
        ReplyCase{"CapitalsInNamesAndHostAndAPathBehindLocation",
                  "HTTP/1.1 302 Found\r\nX-SERVED-BY: GITLAB.Office.Example\r\nX-GitLab-Meta: a\r\n"
                  "LOCATION: https://GITLAB.office.example/a/b?c\r\n\r\n",
                  true},
        ReplyCase{"LinesInAnyOrderWithSpacesAround",
                  "HTTP/1.0 200 OK\r\n  location: https://gitlab.office.example/  \r\n\tx-gitlab-meta:\r\n"
                  "x-served-by: gitlab.office.example \r\n\r\n",
                  true},
        // A no-break space, NEL and an ideographic space are white space as much as a tab is.
        ReplyCase{"LinesPaddedWithUnicodeWhiteSpace",
                  "HTTP/1.1 302 Found\r\nx-served-by: gitlab.office.example\xC2\xA0\r\n"
                  "\xC2\x85x-gitlab-meta: a\r\n\xE3\x80\x80location: https://gitlab.office.example/\xC2\x85\r\n\r\n",
                  true},
        ReplyCase{"BareLineFeedsInsideTheBlock",
                  "HTTP/1.1 200 OK\nx-served-by: gitlab.office.example\nx-gitlab-meta: 1\n"
                  "location: https://gitlab.office.example/\r\n\r\n",
                  true},
        ReplyCase{"MissingMeta",
                  "HTTP/1.1 302 Found\r\nX-Served-By: gitlab.office.example\r\n"
                  "Location: https://gitlab.office.example/\r\n\r\n",
                  false},
        ReplyCase{"ServedByWithAFurtherWord",
                  "HTTP/1.1 302 Found\r\nX-Served-By: gitlab.office.example proxy\r\nX-Gitlab-Meta: a\r\n"
                  "Location: https://gitlab.office.example/\r\n\r\n",
                  false},
        ReplyCase{"LocationOnAHostThatOnlyStartsLikeIt",
                  "HTTP/1.1 302 Found\r\nX-Served-By: gitlab.office.example\r\nX-Gitlab-Meta: a\r\n"
                  "Location: https://gitlab.office.example.evil/\r\n\r\n",
                  false},
        ReplyCase{"LinesOnlyInTheBody",
                  "HTTP/1.1 200 OK\r\n\r\nX-Served-By: gitlab.office.example\r\nX-Gitlab-Meta: a\r\n"
                  "Location: https://gitlab.office.example/\r\n\r\n",
                  false},
        ReplyCase{"NoBlankLine", office_reply.substr(0, office_reply.find("\r\n\r\n")), false},
        ReplyCase{"Empty", "", false}, ReplyCase{"ThreeBytes", "\r\n\r", false}),
    [](const auto& info) { return std::string(info.param.name); });

class Probe : public ::testing::Test {
 protected:
  // `address` and `port` say where to connect, `host` is the name the reply must carry, so a
  // loopback server can play the office. The fallback to External would suit the tests that expect
  // External, so the check before it is what reports a task that did not finish.
  NetworkMode detect_at(std::uint16_t port, std::chrono::milliseconds limit = 3s) {
    OfficeProbe probe{.address = "127.0.0.1", .port = port, .host = host, .limit = limit};
    auto mode = rt.block_on(detect(probe));
    EXPECT_TRUE(mode);
    return mode.value_or(NetworkMode::External);
  }
  runtime::Runtime rt;
};

// The request is recorded before the reply goes out, and compared byte for byte, including the
// order of its headers.
TEST_F(Probe, AnOfficeReplyGivesOfficeAndTheRequestIsTheFixedText) {
  kv::testing::Lines requests;
  ScriptedServer server([&](int fd) {
    requests.add(kv::testing::receive_until(fd, "\r\n\r\n"));
    send_all(fd, office_reply);
  });
  EXPECT_EQ(detect_at(server.port()), NetworkMode::Office);
  EXPECT_EQ(requests.wait_first(),
            "GET / HTTP/1.1\r\nHost: gitlab.office.example\r\nConnection: close\r\n"
            "User-Agent: Kestrelvane-Vevavu\r\n\r\n");
}

// Only the address to connect to is a name here. The reply is still judged against `host`, not
// against "localhost".
TEST_F(Probe, AnAddressGivenByNameIsLookedUpFirst) {
  ScriptedServer server([&](int fd) {
    kv::testing::receive_until(fd, "\r\n\r\n");
    send_all(fd, office_reply);
  });
  OfficeProbe probe{.address = "localhost", .port = server.port(), .host = host};
  EXPECT_EQ(rt.block_on(detect(probe)), NetworkMode::Office);
}

// The served-by line is right, but the meta and location lines are missing.
TEST_F(Probe, AlmostAnOfficeReplyGivesExternal) {
  ScriptedServer server([&](int fd) {
    receive(fd, 10);
    send_all(fd, "HTTP/1.1 302 Found\r\nX-Served-By: gitlab.office.example\r\n\r\n");
  });
  EXPECT_EQ(detect_at(server.port()), NetworkMode::External);
}

// The three lines are all there and correct, only too late. The status line and "X-Padding: " take
// 28 bytes and the padding fills `reply_limit` more, so the first of them starts beyond the limit.
// The reply's own status line is cut off to keep this one header block.
TEST_F(Probe, OnlyTheFirst16KiBAreJudged) {
  ScriptedServer server([&](int fd) {
    receive(fd, 10);
    send_all(fd, "HTTP/1.1 200 OK\r\nX-Padding: " + std::string(reply_limit, 'p') + "\r\n" +
                     office_reply.substr(office_reply.find("\r\n") + 2));
  });
  EXPECT_EQ(detect_at(server.port()), NetworkMode::External);
}

// The server accepts and reads but never answers, so only the time limit can end the probe.
TEST_F(Probe, ASilentServerGivesExternalAtTheLimit) {
  ScriptedServer server([&](int fd) { receive(fd); });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(detect_at(server.port(), 300ms), NetworkMode::External);
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the probe really waited, rather than failing early with the same
  // answer. The upper bound is the default of `detect_at`, so the 300 ms passed in must be what
  // counted.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
}

TEST_F(Probe, ARefusedPortGivesExternalAtOnce) {
  std::uint16_t port;
  {
    // Starting a server and dropping it yields a port number that was free a moment ago and has no
    // listener now, so connecting is refused.
    ScriptedServer gone([](int) {});
    port = gone.port();
  }
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(detect_at(port), NetworkMode::External);
  // Well below the 3 s limit, so the refusal itself ended the probe and not the timer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  // `detect` turns a failed connection into External, which hides the cause. The strict probe
  // keeps it: the outer result says the task finished, the inner one holds the error.
  auto direct = rt.block_on(strict_office_probe({.address = "127.0.0.1", .port = port, .host = host}));
  ASSERT_TRUE(direct);
  ASSERT_FALSE(*direct);
  // 111 is the number of ECONNREFUSED on Linux, so this text is tied to that system.
  EXPECT_EQ(direct->error().display(), "文件操作失败: Connection refused (os error 111)");
}

// These exact words are the text form of the mode, so changing their spelling changes what users
// of `mode_text` receive.
TEST(NetworkMode, IsWrittenInLowerCase) {
  EXPECT_EQ(mode_text(NetworkMode::Office), "office");
  EXPECT_EQ(mode_text(NetworkMode::External), "external");
}

}  // namespace
}  // namespace kv::client::network
