// The traffic sampler: rates from two samples, the controller reply reader (plain and chunked,
// the managed outbound only, the size limits), and one log line per run of failures.
#include "engine/live_traffic.hpp"

#include <gtest/gtest.h>

#include "engine/engine.hpp"
#include "engine/metrics.hpp"
#include "stand_in_controller.hpp"
#include "test_support.hpp"

namespace kv::helper {
namespace {

using namespace std::chrono_literals;
using kv::testing::StandInController;

// A fixed instant, so elapsed times in the tracker tests are exact offsets from it and no test has
// to wait for a real clock.
const TrafficTracker::Instant traffic_t0{std::chrono::hours(5)};

// Builds one connection object as JSON text. The arguments are pasted in unescaped, so an id must
// need no escaping and chains must already be a JSON array. The default chain holds
// "company-proxy", the tag these tests ask for.
std::string connection(const std::string& id, std::uint64_t up, std::uint64_t down,
                       const std::string& chains = R"(["company-proxy","direct"])") {
  return R"({"id":")" + id + R"(","chains":)" + chains + R"(,"upload":)" + std::to_string(up) + R"(,"download":)" +
         std::to_string(down) + "}";
}

TEST(TrafficTracker, RatesCountOnlyConnectionsSeenTwice) {
  TrafficTracker tracker;
  // The first sample has nothing to be compared with, so its totals of 1000 and 5000 give no rate.
  // The last argument comes back unchanged as the sample time.
  EXPECT_EQ(tracker.update({{"a", {1000, 5000}}}, traffic_t0, 77), (LiveTraffic{0, 0, 77}));
  // 1.5 s later: "a" grew by 3000 up and 1500 down; "b" is new and adds nothing.
  EXPECT_EQ(tracker.update({{"a", {4000, 6500}}, {"b", {9999, 9999}}}, traffic_t0 + 1500ms, 78),
            (LiveTraffic{2000, 1000, 78}));
  // A reused id whose counter went down adds 0; a vanished connection adds nothing.
  EXPECT_EQ(tracker.update({{"b", {10, 10999}}}, traffic_t0 + 2500ms, 79), (LiveTraffic{0, 1000, 79}));
  // Less than 250 ms later: rates 0, and that sample becomes the baseline.
  EXPECT_EQ(tracker.update({{"b", {5000, 20999}}}, traffic_t0 + 2700ms, 80), (LiveTraffic{0, 0, 80}));
  // 6000 - 5000 over the 1 s since the short sample gives 1000. Had the sample at 2500 ms stayed
  // the baseline, the result would be 5990 bytes over 1.2 s instead.
  EXPECT_EQ(tracker.update({{"b", {6000, 20999}}}, traffic_t0 + 3700ms, 81), (LiveTraffic{1000, 0, 81}));
  // Forgets the baseline. Without this, the next call would compare 9000 with 6000 and report a
  // non-zero rate.
  tracker.clear();
  EXPECT_EQ(tracker.update({{"b", {9000, 30000}}}, traffic_t0 + 5s, 82), (LiveTraffic{0, 0, 82}));
}

TEST(TrafficTracker, HugeIncreasesSaturate) {
  TrafficTracker tracker;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  tracker.update({{"a", {0, 0}}, {"b", {0, 0}}}, traffic_t0, 1);
  // Both uploads grow by max, so a plain 64-bit sum would wrap to max - 1. The expected max / 1000
  // fits a sum held at max, a scaling by 1000 that is held at max again, and then a division by
  // 1000 ms.
  auto traffic = tracker.update({{"a", {max, 0}}, {"b", {max, 0}}}, traffic_t0 + 1s, 2);
  EXPECT_EQ(traffic.upload_bytes_per_second, max / 1000);
}

// One raw reply and its expected outcome. A set counters value means success, even when the map is
// empty; error is compared only when counters is nullopt.
struct ReplyCase {
  const char* name;
  std::string reply;
  std::optional<ConnectionCounters> counters;
  std::string error;
};

class ConnectionsReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ConnectionsReply, ReadsTheManagedOutboundOrNamesTheFault) {
  auto result = parse_connections_reply(GetParam().reply, "company-proxy");
  if (GetParam().counters) {
    // The assertion ends the test on a failed parse, so the dereference below never touches an
    // error result.
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, *GetParam().counters);
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, GetParam().error);
  }
}

// Both heads end with the blank line, so a case appends its body directly. This one gives no
// length: the body is whatever follows.
const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// In ManagedOnly, "b" lacks the tag and the numeric id 7 is skipped; the -5 and 1.5 of "c" count
// as 0, and the second "a" replaces {1, 2} with {5, 6}. In Chunked, sizes 4 and e (14) split the
// JSON inside a key, while the extension and the trailer are ignored. The column in
// FaultInUnusedMetadata counts from the start of the body: "x" ends at 75, so the stray quote is
// at 77. Names become test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionsReply,
    ::testing::Values(
        ReplyCase{"Empty", ok + R"({"connections":[]})", ConnectionCounters{}, ""},
        ReplyCase{"NoConnectionsMember", ok + R"({"downloadTotal":1})", ConnectionCounters{}, ""},
        ReplyCase{"ManagedOnly",
                  ok + R"({"connections":[)" + connection("a", 1, 2) + "," + connection("b", 3, 4, R"(["direct"])") +
                      R"(,{"id":7,"chains":["company-proxy"]},)" +
                      R"({"id":"c","chains":["company-proxy"],"upload":-5,"download":1.5},)" + connection("a", 5, 6) +
                      "]}",
                  ConnectionCounters{{"a", {5, 6}}, {"c", {0, 0}}}, ""},
        ReplyCase{"Chunked", chunked_head + "4\r\n{\"co\r\ne;ext=1\r\nnnections\":[]}\r\n0\r\nTrailer: x\r\n\r\n",
                  ConnectionCounters{}, ""},
        ReplyCase{"HeadIsCaseBlind", "http/1.0 200 fine\r\nTRANSFER-ENCODING: Chunked \r\n\r\n2\r\n{}\r\n0\r\n\r\n",
                  ConnectionCounters{}, ""},
        ReplyCase{"HeadLineInUnicodeWhiteSpace",
                  "HTTP/1.1 200 OK\r\n\xC2\xA0Transfer-Encoding: chunked\xE3\x80\x80\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
                  ConnectionCounters{}, ""},
        ReplyCase{"Unauthorized", "HTTP/1.1 401 Unauthorized\r\n\r\n", std::nullopt,
                  "metrics controller rejected the request"},
        ReplyCase{"NoReasonAfterCode", "HTTP/1.1 200\r\n\r\n{}", std::nullopt,
                  "metrics controller rejected the request"},
        ReplyCase{"NoHeadEnd", "HTTP/1.1 200 OK\r\n", std::nullopt, "invalid metrics HTTP response"},
        ReplyCase{"ChunkWithoutCrLf", chunked_head + "4\r\n{}{}xx0\r\n\r\n", std::nullopt,
                  "truncated chunked metrics response"},
        ReplyCase{"BadChunkSize", chunked_head + "zz\r\n", std::nullopt, "invalid digit found in string"},
        ReplyCase{"NotJson", ok + "connections", std::nullopt, "expected value at line 1 column 1"},
        ReplyCase{"LastOfRepeatedMembersCounts",
                  ok + R"({"connections":[{"id":"a","chains":["direct"],"upload":1,"metadata":{"id":"b"},)" +
                      R"("chains":["company-proxy"],"upload":9,"download":2}]})",
                  ConnectionCounters{{"a", {9, 2}}}, ""},
        ReplyCase{"FaultInUnusedMetadata",
                  ok + R"({"connections":[{"id":"a","chains":["company-proxy"],"metadata":{"host":"x" "y"}}]})",
                  std::nullopt, "expected `,` or `}` at line 1 column 77"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChunkedBody, DecodedSizeIsLimited) {
  const std::string piece(1 << 20, ' ');
  std::string body;
  char size[16];
  // Chunk sizes are hexadecimal: 1 << 20 becomes 100000, which with CR LF and the terminator takes
  // 9 of the 16 bytes.
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  for (int i = 0; i < 8; ++i) body += size + piece + "\r\n";
  // Eight pieces make exactly 8 MiB, and this one byte goes over. The body is otherwise well
  // formed, so size is the only reason to refuse it.
  body += "1\r\n \r\n0\r\n\r\n";
  auto decoded = decode_chunked_body(body);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().message, "metrics response is too large");
}

TEST(FetchProxyConnections, PlainChunkedAndOversizedRepliesOfTheStandIn) {
  StandInController controller;
  const std::string body = R"({"connections":[)" + connection("a", 10, 20) + "]}";
  // The same body goes out plain, then in chunks, and both must yield the same counters.
  for (const char* chunking : {"", "GET/connections chunked 5\n"}) {
    controller.cue("GET/connections body " + body + "\n" + chunking);
    auto counters = fetch_proxy_connections(controller.address(), controller.secret(), "company-proxy");
    ASSERT_TRUE(counters) << counters.error().message;
    EXPECT_EQ(*counters, (ConnectionCounters{{"a", {10, 20}}}));
  }
  // A chunked body of exactly 8 MiB is read; the raw reply is then over the limit.
  controller.cue("GET/connections body {}\nGET/connections pad " + std::to_string(metrics_response_limit) + "\n");
  auto too_large = fetch_proxy_connections(controller.address(), controller.secret(), "company-proxy");
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message, "metrics response is too large");

  controller.cue("GET/connections status 503 Service Unavailable\n");
  auto refused = fetch_proxy_connections(controller.address(), controller.secret(), "company-proxy");
  ASSERT_FALSE(refused);
  // A 503 yields the same text as the 401 in the parser cases, so the message does not tell the
  // statuses apart.
  EXPECT_EQ(refused.error().message, "metrics controller rejected the request");
  auto wrong_secret = fetch_proxy_connections(controller.address(), "other", "company-proxy");
  ASSERT_FALSE(wrong_secret);
  EXPECT_EQ(wrong_secret.error().message, "metrics controller rejected the request");
}

TEST(FetchProxyConnections, SlowOrSilentControllerFailsWithinTheTimeouts) {
  StandInController controller;
  controller.cue("GET/connections slow 1500\n");
  const auto started = std::chrono::steady_clock::now();
  auto slow = fetch_proxy_connections(controller.address(), controller.secret(), "company-proxy");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message, "Resource temporarily unavailable (os error 11)");  // the system's read time-out
  // The bound lies below the cued 1500, so a call that sat out the slow reply would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1400ms);
  controller.cue("GET/connections refuse\n");
  EXPECT_FALSE(fetch_proxy_connections(controller.address(), controller.secret(), "company-proxy"));
}

TEST(MetricsSampler, ClearsWithoutATagAndLogsOncePerRunOfFailures) {
  kv::testing::TempDir dir;
  Config config;
  config.logFile = dir / "helper.log";
  auto tag = std::make_shared<ManagedTagSlot>();
  auto traffic = std::make_shared<SharedLiveTraffic>();
  // The fetch callback captures this and the counter by reference, so answers can be filled after
  // the sampler is built. Both must outlive the sampler. A fetch beyond the list makes at() throw.
  std::vector<Result<ConnectionCounters>> answers;
  int fetches = 0;
  MetricsSampler sampler(tag, traffic, RotatingLogger::from_config(config), [&](const std::string& wanted) {
    EXPECT_EQ(wanted, "company-proxy");
    return answers.at(static_cast<std::size_t>(fetches++));
  });
  // Starts from non-zero values, so that clearing is visible.
  traffic->write(LiveTraffic{5, 5, 5});
  sampler.cycle();  // no tag: cleared, no fetch
  EXPECT_EQ(traffic->read(), LiveTraffic{});
  EXPECT_EQ(fetches, 0);

  tag->set("company-proxy");
  // Three failures, the last with a different text, then two successes; each cycle with a tag
  // takes one entry.
  answers = {kv::fail("Connection refused"), kv::fail("Connection refused"), kv::fail("other"),
             ConnectionCounters{{"a", {1, 1}}}, ConnectionCounters{{"a", {1, 1}}}};
  for (int i = 0; i < 3; ++i) sampler.cycle();
  EXPECT_EQ(traffic->read(), LiveTraffic{});
  sampler.cycle();
  // The first success already publishes a sample time, though there is no earlier sample to
  // compute rates from.
  EXPECT_NE(traffic->read().sampled_at, std::nullopt);
  // A second success in a row, to show that recovery is not logged again.
  sampler.cycle();
  const std::string log = kv::testing::read_file(config.logFile);
  auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("component=metrics local metrics unavailable: Connection refused"), 1u);
  // The failure with the text "other" adds no line: a run ends with a success, not with a change
  // of message.
  EXPECT_EQ(count("local metrics unavailable"), 1u);
  EXPECT_EQ(count("component=metrics local sing-box metrics controller recovered"), 1u);
}

}  // namespace
}  // namespace kv::helper
