// Identity certificate renewal through a real AppState against the stand-in access service, which
// signs the renewal request with its issuing CA; the check interval runs on the injected clock.
#include "service/identity_renewal.hpp"

#include <filesystem>

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "state_support.hpp"
#include "test_pki.hpp"

namespace kv::client {
namespace {

using namespace kv::testing;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Used for both the scripted replies and the request counts, so a test can't script one path and
// count another.
const std::string renewal_path = "/api/v1/identity/certificate";
// The order matters: tests pick files by position. Entries 0 and 3 must change on a renewal, and
// entry 2 is the one blocked in the test of a write that fails part-way. The private key is not
// listed because a renewal must leave it alone.
const char* const identity_files[] = {"device-identity.crt", "device-issuing-ca.crt", "device-root-ca.crt",
                                      "device-identity-chain.crt"};

// Builds the body of a permissions answer. An empty `renewal_required` leaves the field out
// altogether, which lets a test tell an absent answer from an explicit false; `with_not_after`
// does the same for the expiry.
kv::json::Json device_record(std::optional<bool> renewal_required, bool with_not_after = true) {
  kv::json::Json device = {{"canProxy", false}, {"canGit", false}};
  if (with_not_after) device["certNotAfter"] = "2027-01-01T00:00:00Z";
  if (renewal_required) device["certRenewalRequired"] = *renewal_required;
  return {{"isAdmin", false}, {"device", device}};
}

class IdentityRenewal : public StateHarness {
 protected:
  AppState& enrolled() {
    AppState& state = make();
    enrol(state);
    return state;
  }
  // Returns the file contents in the order of `identity_files`, so two snapshots compare with ==
  // and an index means the same file in both.
  std::vector<std::string> identity(const AppState& state) const {
    std::vector<std::string> out;
    for (const char* name : identity_files) out.push_back(read_all(state.paths.device_dir / name));
    return out;
  }
  // The reply is scripted with `once`, so a test with several passes scripts one before each. A
  // failed ASSERT here returns from this helper only, not from the calling test.
  void script_renewal(const kv::json::Json& reply, int status = 200) {
    ASSERT_TRUE(service_.script({{"endpoint", "mtls"},
                                 {"method", "POST"},
                                 {"path", renewal_path},
                                 {"status", status},
                                 {"body", kv::json::dump_compact(reply)},
                                 {"headers", {{"Content-Type", "application/json"}}},
                                 {"once", true}}));
  }
};

TEST_F(IdentityRenewal, NotEnrolledDoesNothing) {
  AppState& state = make();
  ASSERT_TRUE(run(state.identity.maintain_certificate_if_due()));
  EXPECT_EQ(requests_to("GET", "/api/v1/me"), 0u);
  // `value_or` folds the wrapped optional into a plain one, so the expectation reads simply as
  // stamped or not stamped. A pass without enrolment succeeds but leaves no stamp.
  EXPECT_FALSE(probe(state.identity).last_check.copy().value_or(std::nullopt));
}

TEST_F(IdentityRenewal, ANoRenewalAnswerIsStampedAndTheNextCheckComesAfterSixHours) {
  AppState& state = enrolled();
  const auto before = identity(state);
  // A missing field and an explicit false must both count as no renewal needed. Clearing the stamp
  // at the start of each round makes the check due again without moving the clock.
  for (std::optional<bool> required : {std::optional<bool>{}, std::optional<bool>{false}}) {
    (void)probe(state.identity).last_check.replace(std::nullopt);
    script_permissions(device_record(required));
    const auto asked = requests_to("GET", "/api/v1/me");
    ASSERT_TRUE(run(state.identity.maintain_certificate_if_due()));
    EXPECT_EQ(requests_to("GET", "/api/v1/me"), asked + 1);
    EXPECT_TRUE(probe(state.identity).last_check.copy().value_or(std::nullopt));
  }
  // The interval runs from the stamp of the loop's second round, as the injected clock has not
  // moved since.
  const auto asked = requests_to("GET", "/api/v1/me");
  // Six hours are 21,600 s. At 21,599 s no request goes out; one more second makes the elapsed
  // time exactly 21,600 s and the check is due, so the limit itself counts as due.
  clock_.advance(21'599s);
  ASSERT_TRUE(run(state.identity.maintain_certificate_if_due()));
  EXPECT_EQ(requests_to("GET", "/api/v1/me"), asked);
  clock_.advance(1s);
  ASSERT_TRUE(run(state.identity.maintain_certificate_if_due()));
  EXPECT_EQ(requests_to("GET", "/api/v1/me"), asked + 1);
  EXPECT_EQ(requests_to("POST", renewal_path), 0u);
  EXPECT_EQ(identity(state), before);
}

TEST_F(IdentityRenewal, ARequiredRenewalReplacesTheIdentityForTheSameKeyAndItServesTheNextCall) {
  AppState& state = enrolled();
  const auto before = identity(state);
  const std::string key = read_all(state.paths.device_dir / "device-key.pem");
  script_permissions(device_record(true));
  // Reads the permissions before the renewal, so that the empty cache expected below is the
  // renewal's doing.
  ASSERT_TRUE(run(state.identity.device_permissions(false)));
  auto renewed = run(state.identity.maintain_certificate_if_due());
  ASSERT_TRUE(renewed) << renewed.error().display();
  EXPECT_EQ(requests_to("POST", renewal_path), 1u);
  const auto after = identity(state);
  // Only the device certificate and the chain have to differ. The two CA files are not compared,
  // since a renewal under the same CAs can leave them as they were.
  EXPECT_NE(after[0], before[0]);
  EXPECT_NE(after[3], before[3]);
  EXPECT_EQ(read_all(state.paths.device_dir / "device-key.pem"), key);
  // The request file exists only while a renewal is unfinished; a failed write leaves it behind,
  // as a later test shows.
  EXPECT_FALSE(fs::exists(state.paths.device_dir / "identity-renewal.csr"));
  EXPECT_FALSE(probe(state.identity).permissions_cache.copy().value_or(std::nullopt));
  EXPECT_TRUE(probe(state.identity).last_check.copy().value_or(std::nullopt));
  // The renewed identity is what the next mutual-TLS call presents.
  EXPECT_TRUE(run(state.identity.device_permissions(true)));
}

TEST_F(IdentityRenewal, ABadAnswerKeepsTheOldIdentityAndTheCheckIsRepeated) {
  AppState& state = enrolled();
  const auto before = identity(state);
  const std::string issuing = read_all(service_.issuing_ca());
  const std::string root = read_all(service_.root_ca());
  // A certificate of the service's CA for some other key.
  auto other = kv::testing::TestPki::create("Other CA");
  ASSERT_TRUE(other);
  // Each reply built below carries this one certificate. Its key is newly made, so even a
  // well-formed answer must end at the key check and no case can replace the identity.
  auto foreign = other->issue_with_new_key({.common_name = "device"});
  ASSERT_TRUE(foreign);
  const std::string cert = foreign->certificate_pem;

  struct Case {
    std::string name;
    kv::json::Json reply;
    int status;
    std::string error;
  };
  auto reply = [&](kv::json::Json cas, std::string not_after) {
    return kv::json::Json{{"certificate", cert}, {"caCertificates", std::move(cas)}, {"certNotAfter", not_after}};
  };
  // The cases fix the order and limits of the checks. Exactly two CAs are accepted. An expiry must
  // have 20 to 40 bytes and end in Z: the offset form has 25 bytes but no Z and is refused, while
  // 39 ones and a Z pass, so the text is not parsed as a date. An empty `error` means only that
  // the pass must fail.
  const std::vector<Case> cases = {
      {"refused", {{"error", "no"}}, 403, ""},
      {"one CA", reply({issuing}, "2027-01-01T00:00:00Z"), 200, "设备证书续期响应中的 CA 链无效"},
      {"three CAs", reply({issuing, root, root}, "2027-01-01T00:00:00Z"), 200, "设备证书续期响应中的 CA 链无效"},
      {"bad PEM", reply({issuing, "x"}, "2027-01-01T00:00:00Z"), 200, "证书响应不是有效的 PEM 数据"},
      {"19 bytes", reply({issuing, root}, "2027-01-01T00:00:0Z"), 200, "设备证书续期响应中的期限无效"},
      {"41 bytes", reply({issuing, root}, std::string(40, '1') + "Z"), 200, "设备证书续期响应中的期限无效"},
      // The shortest and the longest expiry that pass: the answer fails only at the key check.
      {"20 bytes", reply({issuing, root}, "2027-01-01T00:00:00Z"), 200,
       std::string(identity_renewal::renewal_key_mismatch)},
      {"offset", reply({issuing, root}, "2027-01-01T00:00:00+00:00"), 200, "设备证书续期响应中的期限无效"},
      {"another key", reply({issuing, root}, std::string(39, '1') + "Z"), 200,
       std::string(identity_renewal::renewal_key_mismatch)},
  };
  // Scripted once for the whole loop. The clock stands still, so each case reaches the service
  // only because the failed pass before it left no stamp.
  script_permissions(device_record(true));
  for (const auto& c : cases) {
    script_renewal(c.reply, c.status);
    auto renewed = run(state.identity.maintain_certificate_if_due());
    ASSERT_FALSE(renewed) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(renewed.error().display(), c.error) << c.name;
    }
    EXPECT_EQ(identity(state), before) << c.name;
    EXPECT_FALSE(probe(state.identity).last_check.copy().value_or(std::nullopt)) << c.name;
  }
  // Without a certificate expiry the service's answer cannot be judged.
  script_permissions(device_record(true, false));
  auto missing = run(state.identity.maintain_certificate_if_due());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "权威鉴权服务未返回设备证书期限");
}

// The four files are replaced one by one: a write that fails part-way returns the file error,
// leaves what was written and what was not, keeps the request file and does not stamp the check,
// so the next pass asks again.
TEST_F(IdentityRenewal, AWriteFailingPartWayThroughTheFourFilesIsReportedAndNotStamped) {
  AppState& state = enrolled();
  const auto before = identity(state);
  const fs::path blocked = state.paths.device_dir / "device-root-ca.crt";
  fs::remove(blocked);
  fs::create_directory(blocked);  // the third write cannot replace a directory
  script_permissions(device_record(true));

  auto renewed = run(state.identity.maintain_certificate_if_due());

  ASSERT_FALSE(renewed);
  // Only the prefix is compared, because the rest of the text depends on the file error.
  EXPECT_TRUE(renewed.error().display().starts_with("文件操作失败: ")) << renewed.error().display();
  // Entry 0 is already new while entry 3 is still old, so the directory holds a mix until a later
  // pass succeeds.
  EXPECT_NE(read_all(state.paths.device_dir / identity_files[0]), before[0]) << "written before the failure";
  EXPECT_TRUE(fs::is_directory(blocked));
  EXPECT_EQ(read_all(state.paths.device_dir / identity_files[3]), before[3]) << "not written after it";
  EXPECT_TRUE(fs::exists(state.paths.device_dir / "identity-renewal.csr"));
  EXPECT_FALSE(probe(state.identity).last_check.copy().value_or(std::nullopt));
}

TEST_F(IdentityRenewal, TwoCallersAtOnceCheckOnce) {
  AppState& state = enrolled();
  script_permissions(device_record(false), 200, 300);
  const auto asked = requests_to("GET", "/api/v1/me");
  auto both = [&]() -> runtime::Task<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto first = state.identity.maintain_certificate_if_due();
    auto second = state.identity.maintain_certificate_if_due();
    // Building the two tasks starts neither; && runs them together and waits for both. Awaited one
    // after the other, the second would merely find the first one's stamp, and the test would show
    // nothing about overlapping calls.
    auto [a, b] = co_await (std::move(first) && std::move(second));
    co_return a.has_value() && b.has_value();
  };
  EXPECT_TRUE(run(both()));
  // Both callers succeed, yet only one request was sent.
  EXPECT_EQ(requests_to("GET", "/api/v1/me"), asked + 1);
}

}  // namespace
}  // namespace kv::client
