/*
 * Pins the exact JSON text of a reply record and a request record, and reads that text back to an
 * equal record, which holds writer and reader to one form. Replies go through the general record
 * functions, requests through encode and parse_request. Members come out in a fixed order, while
 * the keys inside a free JSON value are sorted. The last test gives the request reader texts with
 * explicit nulls, a missing member, an unknown one and a repeated one.
 */
#include "kv/helper_protocol.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kv {
namespace {

using kv::json::Json;

TEST(HelperResponse, WritesEveryKeyInItsPlaceAndLeavesEmptyOnesOutThenReadsBackTheSame) {
  struct Case {
    const char* name;
    HelperResponse reply;
    std::string wire;
  };
  // Absent and empty are different things here: a default reply writes no nodeId or sampledAt at
  // all, but "" and 0 that were set are written and must come back as set. The grant time in the
  // first case is the largest unsigned 64-bit number, which would lose its value on a detour
  // through a signed integer or a double.
  const Case cases[] = {
      {"full",
       {.runtime_update = Json{{"phase", "idle"}, {"deployment", nullptr}},
        .ok = false,
        .active = true,
        .recovering = true,
        .node_id = "node-1",
        .grant_expires_at = 18446744073709551615u,
        .policy_sha256 = std::string(64, 'a'),
        .upload_bytes_per_second = 1,
        .download_bytes_per_second = 2,
        .sampled_at = 1'800'000'000,
        .error = "x"},
       R"({"runtimeUpdate":{"deployment":null,"phase":"idle"},"ok":false,"active":true,"recovering":true,)"
       R"("nodeId":"node-1","grantExpiresAt":18446744073709551615,"policySha256":")" +
           std::string(64, 'a') +
           R"(","uploadBytesPerSecond":1,"downloadBytesPerSecond":2,"sampledAt":1800000000,"error":"x"})"},
      // An unknown runtime update is null; the flags and rates are always written.
      {"empty",
       {},
       R"({"runtimeUpdate":null,"ok":false,"active":false,"recovering":false,)"
       R"("uploadBytesPerSecond":0,"downloadBytesPerSecond":0})"},
      {"zero_and_empty_texts_are_values",
       {.ok = true, .node_id = "", .grant_expires_at = 0, .policy_sha256 = "", .sampled_at = 0, .error = ""},
       R"({"runtimeUpdate":null,"ok":true,"active":false,"recovering":false,"nodeId":"","grantExpiresAt":0,)"
       R"("policySha256":"","uploadBytesPerSecond":0,"downloadBytesPerSecond":0,"sampledAt":0,"error":""})"},
      {"text_escaped_as_written",
       {.runtime_update = Json::array({1, "\xE5\x90\x8D"}), .error = "say \"no\"\n\t\x01 \xE5\x90\x8D"},
       R"({"runtimeUpdate":[1,"名"],"ok":false,"active":false,"recovering":false,)"
       R"("uploadBytesPerSecond":0,"downloadBytesPerSecond":0,"error":"say \"no\"\n\t\u0001 名"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wire = kv::json::to_compact(c.reply);
    // The text is compared before it is read back, because a writer and reader that shared one
    // mistake would still agree with each other.
    EXPECT_EQ(wire, c.wire);
    auto back = kv::json::read_text<HelperResponse>(wire);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c.reply);
  }
}

// The request as both ends write and read it: absent members are left out, the bootstrap is
// written as the value it is, and the reader takes null as absent.
TEST(HelperRequest, WrittenCompactWithAbsentMembersLeftOutAndReadBackTheSame) {
  struct Case {
    const char* name;
    HelperRequest request;
    std::string wire;
  };
  const Case cases[] = {
      {"action_alone", {.action = "status"}, R"({"action":"status"})"},
      {"reason", {.action = "stop", .reason = "user-stop"}, R"({"action":"stop","reason":"user-stop"})"},
      {"object_bootstrap_keys_sorted",
       {"stage", *kv::json::parse(R"({"z":1,"a":{"y":[2,"x"],"b":null}})"), "policy-cache"},
       R"({"action":"stage","bootstrap":{"a":{"b":null,"y":[2,"x"]},"z":1},"reason":"policy-cache"})"},
      {"text_bootstrap", {"start", Json("head.body"), std::nullopt}, R"({"action":"start","bootstrap":"head.body"})"},
      {"escapes",
       {.action = "startCached", .reason = "say \"hi\"\n"},
       R"({"action":"startCached","reason":"say \"hi\"\n"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(helper_protocol::encode(c.request), c.wire);
    // This reads the expected text, not the output of encode, so the reader is checked even when
    // the writer fails.
    auto back = helper_protocol::parse_request(c.wire);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c.request);
  }
}

TEST(HelperRequest, ReaderTakesNullAsAbsentAndRefusesWhatIsNotTheRecord) {
  auto nulls = helper_protocol::parse_request(R"({"action":"status","bootstrap":null,"reason":null})");
  ASSERT_TRUE(nulls) << nulls.error().message;
  // Comparing the whole record shows that the two nulls left nothing behind.
  EXPECT_EQ(*nulls, HelperRequest{.action = "status"});

  struct Case {
    const char* text;
    std::string error;
  };
  // The column is where the fault becomes known. A missing member is certain only at the closing
  // brace, character 14 of the first text; an unknown or repeated key is refused at its own
  // closing quote, columns 26 and 27, before its value is read.
  const Case refused[] = {
      {R"({"reason":"x"})", "missing field `action` at line 1 column 14"},
      {R"({"action":"status","extra":1})",
       "unknown field `extra`, expected one of `action`, `bootstrap`, `reason` at line 1 column 26"},
      {R"({"action":"status","action":"stop"})", "duplicate field `action` at line 1 column 27"},
  };
  for (const auto& c : refused) {
    auto read = helper_protocol::parse_request(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message, c.error) << c.text;
  }
}

}  // namespace
}  // namespace kv
