// The data-plane probe against the stand-in core's controller.
#include "engine/proxy_health.hpp"

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stand_in_controller.hpp"

namespace kv::helper {
namespace {

using kv::testing::StandInController;

// The parse result is dereferenced unchecked, so the text must be a valid address literal; the
// refusals below come from Probe::create.
SocketAddress address(const char* text) { return *SocketAddress::parse(text); }

TEST(Probe, RefusesAnythingButALoopbackControllerAndCleanTexts) {
  struct Case {
    const char* address;
    std::string secret;
    std::string tag;
    bool accepted;
  };
  for (const Case& c :
       {Case{"127.0.0.1:9090", "s", "company-proxy", true}, Case{"127.0.0.2:1", "s", std::string(128, 't'), true},
        Case{"[::1]:9090", "s", "t", true}, Case{"0.0.0.0:9090", "s", "t", false},
        Case{"192.168.1.2:9090", "s", "t", false}, Case{"[::ffff:127.0.0.1]:9090", "s", "t", false},
        Case{"127.0.0.1:0", "s", "t", false}, Case{"127.0.0.1:9090", "", "t", false},
        Case{"127.0.0.1:9090", "a\nb", "t", false},
        Case{"127.0.0.1:9090",
             "a\xc2\x85"
             "b",
             "t", false},
        Case{"127.0.0.1:9090", "s", "", false}, Case{"127.0.0.1:9090", "s", std::string(129, 't'), false},
        Case{"127.0.0.1:9090", "s", "a\x7f", false}}) {
    auto probe = Probe::create(1, address(c.address), c.secret, c.tag);
    EXPECT_EQ(probe.has_value(), c.accepted) << c.address << " " << c.tag.size();
    if (!probe) {
      // Every refusal gives the same text, so the message does not tell which argument was wrong.
      EXPECT_EQ(probe.error().message, "invalid local health controller or managed outbound");
    }
  }
}

TEST(Probe, EncodesWithTheUnreservedSet) {
  EXPECT_EQ(proxy_health::encode("company proxy/1"), "company%20proxy%2F1");
  EXPECT_EQ(proxy_health::encode("https://a.b/generate_204"), "https%3A%2F%2Fa.b%2Fgenerate_204");
  // The four marks stay as they are, while a byte above 0x7F becomes a percent sign and two
  // upper-case hex digits.
  EXPECT_EQ(proxy_health::encode("~-._\xe4"), "~-._%E4");
  EXPECT_EQ(proxy_health::result_text(std::nullopt), "ok");
}

// The tag holds a space and a slash, so a request for the outbound only matches its cue when the
// tag was percent-encoded as one path segment.
class ProbeCheck : public ::testing::Test {
 protected:
  Probe probe() { return *Probe::create(4, controller.address(), controller.secret(), "company proxy/1"); }
  StandInController controller;
  const std::vector<ProbeTarget> targets{{"one.invalid", "https://one.invalid/generate_204"},
                                         {"two.invalid", "https://two.invalid/generate_204"}};
};

TEST_F(ProbeCheck, BothChecksPassingOnTheFirstTargetStopThere) {
  auto result = probe().check(targets);
  // No entry with index 1 appears, which shows that the second target was not tried.
  EXPECT_EQ(result.detail, "dns[0]=ok https[0]=ok");
  EXPECT_TRUE(result.dns);
  EXPECT_TRUE(result.https);
}

TEST_F(ProbeCheck, FailedDnsIsRetriedOnTheSecondTargetOnly) {
  // The reply reports success, but its one answer has type 28 (AAAA) and not type 1 (A), so it
  // does not count. HTTPS already passed on target 0, so only DNS moves on to target 1.
  controller.cue("GET/dns/query?name=one.invalid&type=A body {\"Status\":0,\"Answer\":[{\"type\":28}]}\n");
  auto result = probe().check(targets);
  EXPECT_EQ(result.detail, "dns[0]=DNS response has no successful IPv4 answer https[0]=ok dns[1]=ok");
  EXPECT_TRUE(result.dns && result.https);
}

TEST_F(ProbeCheck, FailuresBecomeVerdictsAndText) {
  // A delay of 0 is no valid measurement. The DNS cue names no host, so it hits both targets, and
  // each check fails twice.
  controller.cue(
      "GET/proxies/company%20proxy%2F1/delay?url=https%3A%2F%2Fone.invalid%2Fgenerate_204&timeout=4000 body "
      "{\"delay\":0}\n"
      "GET/proxies/company%20proxy%2F1/delay?url=https%3A%2F%2Ftwo.invalid status 503 Service Unavailable\n"
      "GET/dns/query pad 32768\n");
  auto result = probe().check(targets);
  EXPECT_EQ(result.detail,
            "dns[0]=local health response is too large https[0]=HTTPS probe did not return a valid delay "
            "dns[1]=local health response is too large "
            "https[1]=local health controller rejected or failed the probe");
  EXPECT_FALSE(result.dns);
  EXPECT_FALSE(result.https);
}

// One request is bounded by 5 s as a whole, not per read: a silent controller ends with the
// system's read time-out, and so does one that keeps sending a byte now and then (unless a byte
// lands exactly past the deadline, which the probe names itself).
TEST(ProbeRequest, AWholeRequestEndsAfterFiveSeconds) {
  using namespace std::chrono_literals;
  const std::string timed_out = "Resource temporarily unavailable (os error 11)";
  for (const char* cue : {"GET/dns/query slow 9000\n", "GET/dns/query trickle 300\n"}) {
    SCOPED_TRACE(cue);
    StandInController controller;  // one each: the stand-in serves one connection at a time
    controller.cue(cue);
    auto probe = Probe::create(4, controller.address(), controller.secret(), "company-proxy");
    ASSERT_TRUE(probe) << probe.error().message;
    const auto started = std::chrono::steady_clock::now();
    auto reply = probe->request("/dns/query?name=one.invalid&type=A");
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error().message, ::testing::AnyOf(timed_out, "local health request timed out"));
    // Only the silent controller has one certain outcome; the trickling one may end with either
    // text.
    if (std::string_view(cue).find("slow") != std::string_view::npos) {
      EXPECT_EQ(reply.error().message, timed_out);
    }
    // The lower bound leaves 100 ms of slack below the 5 s limit. The upper bound lies under the
    // 9000 of the slow cue, so the probe must have given up by itself.
    EXPECT_GE(elapsed, 4900ms);
    EXPECT_LT(elapsed, 7s);
  }
}

TEST_F(ProbeCheck, ChunkedRepliesAreRead) {
  // Both replies come in chunked coding, so the framing must be removed before the JSON is judged.
  controller.cue("GET/dns/query chunked 3\nGET/proxies chunked 2\n");
  EXPECT_EQ(probe().check(targets).detail, "dns[0]=ok https[0]=ok");
}

}  // namespace
}  // namespace kv::helper
