#include "kv/helper_response.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kv {
namespace {

using kv::json::Json;

TEST(HelperResponse, WritesEveryKeyInItsPlaceAndLeavesEmptyOnesOutThenReadsBackTheSame) {
  struct Case {
    const char* name;
    HelperResponse reply;
    std::string wire;
  };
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
      {"empty", {},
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
    EXPECT_EQ(wire, c.wire);
    auto back = kv::json::read_text<HelperResponse>(wire);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c.reply);
  }
}

}  // namespace
}  // namespace kv
