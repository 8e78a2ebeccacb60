// The helper socket client and the proxy operations: the request's wire form, the reading of
// replies, the waits (with an injected clock and sleeper), a scripted stand-in socket for answers
// the real helper cannot give, and the real helper worker where it can.
#include "proxy/proxy.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "access_support.hpp"
#include "base/runtime.hpp"
#include "helper_worker.hpp"
#include "kv/base64.hpp"
#include "kv/json.hpp"
#include "kv/process.hpp"
#include "kv/time.hpp"
#include "root_guard.hpp"
#include "sample_policy.hpp"
#include "service/device_api.hpp"
#include "signer.hpp"
#include "socket_stand_in.hpp"
#include "state/proxy_commands.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace kv::client;
using kv::testing::SocketStandIn;
using kv::testing::TempDir;
using Json = kv::json::Json;

// Flattens a result to one string, so a single EXPECT_EQ can cover success and failure alike and
// prints the actual error text when it does not match.
std::string text_of(const AppResult<proxy::ProxyStatus>& r) { return r ? "success" : r.error().display(); }

// A clock that only moves when the code under test sleeps.
struct FakeTime {
  // The clock starts 1000 hours past its epoch. The tests look at the recorded sleeps and not at
  // this value, so only the differences the code under test computes from it matter.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000h;
  std::vector<std::chrono::milliseconds> sleeps;
  // Both callbacks capture this object by its address: it has to outlive the returned endpoint and
  // every copy of it, and must stay where it is meanwhile.
  proxy::Endpoint endpoint(const std::filesystem::path& socket) {
    proxy::Endpoint e;
    e.socket = socket;
    e.now = [this] { return now; };
    // Returns at once and moves the clock by the requested time, so a sixty-second wait costs no
    // real time, yet code that compares the clock with a deadline still sees it pass.
    e.sleep = [this](std::chrono::milliseconds d) {
      sleeps.push_back(d);
      now += d;
    };
    return e;
  }
};

// The padding tests extend this text with spaces up to the size limit, which works because white
// space after the object is accepted.
const std::string idle_reply =
    R"({"runtimeUpdate":null,"ok":true,"active":false,"recovering":false,"uploadBytesPerSecond":0,"downloadBytesPerSecond":0})";

// ---- wire form of the request ------------------------------------------------------------------

TEST(EncodeRequest, KeyOrderAbsentKeysAndTheBootstrapWrittenAsItIs) {
  // The keys are out of order on purpose of the check: the expected wire text has them sorted at
  // both levels, "a" before "z" and "b" before "y", while the null and the non-ASCII letter come
  // through as they are.
  const Json object = *kv::json::parse(R"({"z":1,"a":{"y":[2,"x"],"b":null},"payload":"é"})");
  // A bootstrap may also be plain text; it then goes out as a JSON string, where the object above
  // is embedded as an object.
  const Json text = "head.body";
  struct Case {
    proxy::HelperRequest request;
    std::string wire;
  };
  // An absent bootstrap or reason leaves its key out instead of sending null. In the last case the
  // input holds a real quote and a real line feed, while the raw string on the right holds their
  // two-character escapes.
  const Case cases[] = {
      {{"status", std::nullopt, std::nullopt}, R"({"action":"status"})"},
      {{"stop", std::nullopt, "user-stop"}, R"({"action":"stop","reason":"user-stop"})"},
      {{"stage", object, "policy-cache"},
       R"({"action":"stage","bootstrap":{"a":{"b":null,"y":[2,"x"]},"payload":"é","z":1},"reason":"policy-cache"})"},
      {{"start", text, "manual"}, R"({"action":"start","bootstrap":"head.body","reason":"manual"})"},
      {{"startCached", std::nullopt, "say \"hi\"\n"}, R"({"action":"startCached","reason":"say \"hi\"\n"})"},
  };
  for (const auto& c : cases) {
    auto wire = proxy::encode_request(c.request);
    ASSERT_TRUE(wire) << c.wire;
    EXPECT_EQ(*wire, c.wire);
  }
  // The byte 0xff cannot occur in UTF-8, so no JSON text can be made of this reason. The failure
  // has to come back as an error of kind Json and not as an exception.
  auto bad = proxy::encode_request({"startCached", std::nullopt, std::string("bad \xff")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), AppError::Kind::Json);
}

// The action's name alone selects the timeout. StopGivesUpAfterTwoSecondsWithTheWaitingText
// measures the short one in real time against a socket that does not answer.
TEST(IoTimeout, StartsWaitLongStopsShortOthersTenSeconds) {
  EXPECT_EQ(proxy::io_timeout("start"), 45s);
  EXPECT_EQ(proxy::io_timeout("startCached"), 45s);
  EXPECT_EQ(proxy::io_timeout("stop"), 2s);
  for (const char* action : {"status", "stage", "stageDeployment"}) EXPECT_EQ(proxy::io_timeout(action), 10s);
}

// ---- reading the reply ---------------------------------------------------------------------------

struct HelperReplyCase {
  // Becomes the last part of the test's name, so it has to be unique in the table and may hold
  // only letters, digits and underscores.
  const char* name;
  std::string reply;
  std::string error;  // empty: success
};

// Carries nothing but the parameter. Its tests run in the suite Cases/ReadReply, which keeps them
// apart from the plain TEST(ReadReply, …) ones below that use another fixture.
class ReadReply : public ::testing::TestWithParam<HelperReplyCase> {};

TEST_P(ReadReply, JudgesTheHelpersAnswer) {
  auto r = proxy::read_reply(GetParam().reply);
  if (GetParam().error.empty()) {
    // The streamed text is evaluated only when the expectation fails, so a successful result is
    // not asked for its error.
    EXPECT_TRUE(r) << r.error().display();
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), GetParam().error);
    // A malformed reply and a refusal have the same kind; callers can tell them apart by the text
    // alone.
    EXPECT_EQ(r.error().kind(), AppError::Kind::Message);
  }
}

const std::string invalid = "系统流量代理组件响应无效";
// The table fixes the order of judgement: the shape comes first, the refusal second.
// {"ok":false,"error":"x"} lacks "active" and is therefore invalid instead of failing with "x".
// Null is accepted for the optional keys but not for a rate, unknown keys are ignored, and a
// repeated known key spoils the reply even when both values agree.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadReply,
    ::testing::Values(
        HelperReplyCase{"idle", idle_reply, ""},
        HelperReplyCase{"only_ok_and_active", R"({"ok":true,"active":false})", ""},
        HelperReplyCase{"unknown_keys_ignored", R"({"ok":true,"active":true,"extra":[1,{"x":null}],"ok2":1})", ""},
        HelperReplyCase{"white_space_around", " \n{\"ok\":true,\"active\":true}\n\t", ""},
        HelperReplyCase{
            "nulls_for_optional_keys",
            R"({"ok":true,"active":true,"nodeId":null,"grantExpiresAt":null,"sampledAt":null,"error":null})", ""},
        HelperReplyCase{"duplicate_key", R"({"ok":true,"active":false,"ok":true})", invalid},
        HelperReplyCase{"duplicate_optional_key", R"({"ok":true,"active":false,"nodeId":"a","nodeId":"b"})", invalid},
        HelperReplyCase{"missing_active", R"({"ok":true})", invalid},
        HelperReplyCase{"missing_ok", R"({"active":true})", invalid},
        HelperReplyCase{"null_rate", R"({"ok":true,"active":true,"uploadBytesPerSecond":null})", invalid},
        HelperReplyCase{"negative_expiry", R"({"ok":true,"active":true,"grantExpiresAt":-1})", invalid},
        HelperReplyCase{"text_after_the_object", R"({"ok":true,"active":true} x)", invalid},
        HelperReplyCase{"garbled", "\x01\x02garbage", invalid}, HelperReplyCase{"empty", "", invalid},
        HelperReplyCase{"refused_with_text",
                        R"({"ok":false,"active":false,"error":"cached proxy grant is too close to expiry"})",
                        "cached proxy grant is too close to expiry"},
        HelperReplyCase{"refused_without_text", R"({"ok":false,"active":false})", "系统流量代理组件拒绝了请求"},
        HelperReplyCase{"refused_with_null", R"({"ok":false,"active":false,"error":null})",
                        "系统流量代理组件拒绝了请求"},
        HelperReplyCase{"refused_without_active", R"({"ok":false,"error":"x"})", invalid}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadReply, EmptyRefusalTextStaysEmpty) {
  auto r = proxy::read_reply(R"({"ok":false,"active":false,"error":""})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), error::message(""));
}

TEST(ReadReply, FillsEveryFieldAndDefaultsTheRest) {
  // The adjacent literals join into one JSON object. 18446744073709551615 is the largest unsigned
  // 64-bit number: read through a signed integer or a double, it would not come back exactly.
  auto full = proxy::read_reply(
      R"({"runtimeUpdate":{"version":3,"deployment":{"phase":"ready"}},"ok":true,"active":true,"recovering":true,)"
      R"("nodeId":"node-a","grantExpiresAt":1900000000,"policySha256":"abc","uploadBytesPerSecond":18446744073709551615,)"
      R"("downloadBytesPerSecond":7,"sampledAt":1700000000})");
  ASSERT_TRUE(full) << full.error().display();
  // The configuration digest is left unset because this reply has none; apply_session fills it
  // from the session. Comparing the whole struct also catches a field that is set without cause.
  proxy::ProxyStatus expected;
  expected.grant_expires_at = 1900000000;
  expected.sampled_at = 1700000000;
  expected.upload_bytes_per_second = 18446744073709551615ull;
  expected.download_bytes_per_second = 7;
  expected.node_id = "node-a";
  expected.policy_sha256 = "abc";
  expected.runtime_update = *kv::json::parse(R"({"version":3,"deployment":{"phase":"ready"}})");
  expected.active = true;
  expected.recovering = true;
  EXPECT_EQ(*full, expected);

  auto bare = proxy::read_reply(R"({"ok":true,"active":false})");
  ASSERT_TRUE(bare);
  // Only "ok" and "active" are required, and what is absent equals a default-constructed status:
  // rates of zero, empty optionals.
  EXPECT_EQ(*bare, proxy::ProxyStatus{});
}

TEST(HelperIoError, TimeOutsBecomeTheWaitingTextOthersStayIoErrors) {
  // EAGAIN and EWOULDBLOCK, one number on Linux, are what a blocking socket reports when its send
  // or receive timeout runs out, so they mean the same to the user as ETIMEDOUT.
  for (int e : {EAGAIN, EWOULDBLOCK, ETIMEDOUT}) EXPECT_EQ(proxy::helper_io_error(e).display(), proxy::timeout_text);
  auto reset = proxy::helper_io_error(ECONNRESET);
  EXPECT_EQ(reset.kind(), AppError::Kind::Io);
  // The number and the wording are those of Linux, where ECONNRESET is 104.
  EXPECT_EQ(reset.display(), "文件操作失败: Connection reset by peer (os error 104)");
}

TEST(CachedStartNeedsRefresh, OnlyFailuresOfTheCachedBootstrapAskForAFreshSession) {
  // The true cases are failures that a new session can cure: a grant about to end, or a bootstrap
  // that is absent. In the false cases the helper cannot be reached or understood, or the machine
  // or engine is in the way, and another session would meet the same obstacle.
  const std::pair<AppError, bool> cases[] = {
      {error::message("cached proxy grant is too close to expiry"), true},
      {error::message("no cached signed bootstrap"), true},
      {error::io_errno(ENOENT), true},
      {error::message("系统流量代理组件响应无效"), false},
      {error::message(std::string(proxy::not_running_text)), false},
      {error::message("另一套流量代理正在运行，请先关闭后再开启 Kestrelvane Vevavu"), false},
      {error::message("cannot inspect existing macOS VPN connections: busy"), false},
      {error::message("sing-box did not become ready before timeout"), false},
  };
  for (const auto& [e, refresh] : cases) EXPECT_EQ(proxy::cached_start_needs_refresh(e), refresh) << e.display();
}

// ---- one exchange against a stand-in socket ----------------------------------------------------

class StandIn : public ::testing::Test {
 protected:
  // Lies in the test's own temporary directory, so nothing listens here until serve() is called.
  std::filesystem::path socket() const { return dir_ / "proxy-helper.sock"; }
  // Leaves the clock and the sleeper at the defaults of Endpoint; tests that count pauses take
  // FakeTime::endpoint instead.
  proxy::Endpoint endpoint() const {
    proxy::Endpoint e;
    e.socket = socket();
    return e;
  }
  // The caller keeps the returned object for as long as answers are needed. Once the script is
  // used up its last answer repeats: a single activating reply serves all 201 requests of the
  // sixty-second test.
  std::unique_ptr<SocketStandIn> serve(std::vector<SocketStandIn::Answer> script) {
    auto s = std::make_unique<SocketStandIn>(socket(), std::move(script));
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and do not compile
    // in a function that returns one.
    EXPECT_TRUE(s->listening());
    return s;
  }
  static std::vector<SocketStandIn::Answer> replies(std::vector<std::string> texts) {
    std::vector<SocketStandIn::Answer> out;
    for (auto& t : texts) out.push_back(SocketStandIn::reply(std::move(t)));
    return out;
  }

  TempDir dir_;
};

TEST_F(StandIn, ReplyOfTheLimitIsReadOneByteMoreIsTooLarge) {
  // Pads the valid reply with trailing spaces to exactly reply_limit bytes. The content is thus
  // the same in both exchanges, and only the one extra byte can explain the second result.
  std::string at_limit = idle_reply + std::string(proxy::reply_limit - idle_reply.size(), ' ');
  auto helper = serve(replies({at_limit, at_limit + " "}));
  const proxy::HelperRequest status{"status", std::nullopt, std::nullopt};
  EXPECT_EQ(text_of(proxy::call_helper_once(status, false, endpoint())), "success");
  EXPECT_EQ(text_of(proxy::call_helper_once(status, false, endpoint())), "系统流量代理组件响应过大");
  EXPECT_EQ(helper->requests(), std::vector<std::string>(2, R"({"action":"status"})"));
}

TEST_F(StandIn, GarbledOrMissingReplyIsInvalid) {
  // The first answer breaks off inside the object and the second connection closes without a byte.
  // Both count as an unreadable reply, not as an input/output error.
  auto helper = serve({SocketStandIn::reply("{\"ok\":tru"), SocketStandIn::Answer{SocketStandIn::Act::Close, {}}});
  const proxy::HelperRequest status{"status", std::nullopt, std::nullopt};
  EXPECT_EQ(text_of(proxy::call_helper_once(status, false, endpoint())), "系统流量代理组件响应无效");
  EXPECT_EQ(text_of(proxy::call_helper_once(status, false, endpoint())), "系统流量代理组件响应无效");
}

TEST_F(StandIn, StopGivesUpAfterTwoSecondsWithTheWaitingText) {
  auto helper = serve({SocketStandIn::hang()});
  auto started = std::chrono::steady_clock::now();
  auto r = proxy::call_helper_once({"stop", std::nullopt, "user-stop"}, false, endpoint());
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(text_of(r), proxy::timeout_text);
  // The lower bound leaves 100 ms for timer inaccuracy. The upper one stays well below the 10 s
  // and 45 s of the other actions, so a stop that got their timeout would fail here.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 4s);
}

TEST_F(StandIn, RequestOfTheLimitIsSentOneByteMoreIsRefusedUnsent) {
  auto helper = serve(replies({idle_reply}));
  // Measured, not assumed: {"action":"start"} takes 18 bytes and the bootstrap key with its empty
  // string another 15, which leaves request_limit - 33 bytes for the filling. Each x needs one
  // byte in JSON, so the encoded request has exactly the limit's size.
  const std::string empty_wire = *proxy::encode_request({"start", std::nullopt, std::nullopt});
  Json exact = std::string(
      kv::helper_protocol::request_limit - (empty_wire.size() + std::string(R"(,"bootstrap":"")").size()), 'x');
  Json over = exact.get<std::string>() + "x";
  EXPECT_EQ(text_of(proxy::call_helper_once({"start", exact, std::nullopt}, false, endpoint())), "success");
  EXPECT_EQ(text_of(proxy::call_helper_once({"start", over, std::nullopt}, false, endpoint())),
            "流量代理配置超过安全大小限制");
  // The refused call may or may not have left a connection in the record by now, so the number of
  // entries is not fixed; what matters is that any further entry is empty.
  auto seen = helper->requests();
  ASSERT_GE(seen.size(), 1u);
  EXPECT_EQ(seen[0].size(), kv::helper_protocol::request_limit);
  for (std::size_t k = 1; k < seen.size(); ++k) EXPECT_EQ(seen[k], "");  // connected, nothing sent
}

TEST_F(StandIn, MissingSocketFailsAtOnceOrAfterTheLaunchWait) {
  // One FakeTime serves both calls and is not cleared in between, so the check for no sleeps has
  // to come before the second call.
  FakeTime time;
  auto r = proxy::call_helper_once({"status", std::nullopt, std::nullopt}, false, time.endpoint(socket()));
  EXPECT_EQ(text_of(r), proxy::not_running_text);
  EXPECT_TRUE(time.sleeps.empty());

  r = proxy::call_helper_once({"status", std::nullopt, std::nullopt}, true, time.endpoint(socket()));
  EXPECT_EQ(text_of(r), proxy::not_running_text);
  // With the launch wait, a missing socket is tried again every 250 ms: 120 pauses make 30 s,
  // after which the error is the same as without the wait.
  EXPECT_EQ(time.sleeps, std::vector<std::chrono::milliseconds>(120, 250ms));
}

TEST_F(StandIn, LaunchWaitConnectsOnceTheSocketAppears) {
  FakeTime time;
  std::unique_ptr<SocketStandIn> helper;
  auto e = time.endpoint(socket());
  // Replaces FakeTime's own sleeper, so the clock stands still in this test. The socket comes into
  // being during the third pause and the attempt after it succeeds, which gives exactly three
  // sleeps.
  e.sleep = [&](std::chrono::milliseconds d) {
    time.sleeps.push_back(d);
    if (time.sleeps.size() == 3) helper = serve(replies({idle_reply}));
  };
  EXPECT_EQ(text_of(proxy::call_helper_once({"status", std::nullopt, std::nullopt}, true, e)), "success");
  EXPECT_EQ(time.sleeps.size(), 3u);
}

TEST_F(StandIn, ConnectFailureOtherThanMissingOrRefusedIsNotRetried) {
  // A path below a regular file fails with ENOTDIR. That is neither a missing socket nor a refused
  // connection, so waiting for a launch would not help, and the call ends at once although the
  // launch wait is on.
  kv::testing::put(dir_ / "plain", "");
  FakeTime time;
  auto r =
      proxy::call_helper_once({"status", std::nullopt, std::nullopt}, true, time.endpoint(dir_ / "plain/helper.sock"));
  EXPECT_EQ(text_of(r), proxy::not_running_text);
  EXPECT_TRUE(time.sleeps.empty());
}

TEST_F(StandIn, ActivatingHelperIsAskedAgainEvery300Milliseconds) {
  const std::string activating = R"({"ok":false,"active":false,"error":"runtime-update-activating"})";
  // Three activating replies cost three pauses and four requests; the whole request is sent anew
  // on each attempt.
  auto helper = serve(replies({activating, activating, activating, idle_reply}));
  FakeTime time;
  auto r = proxy::call_helper_with_launch_wait({"startCached", std::nullopt, "manual"}, true, time.endpoint(socket()));
  EXPECT_EQ(text_of(r), "success");
  EXPECT_EQ(time.sleeps, std::vector<std::chrono::milliseconds>(3, 300ms));
  EXPECT_EQ(helper->requests(), std::vector<std::string>(4, R"({"action":"startCached","reason":"manual"})"));
}

TEST_F(StandIn, ActivationThatNeverEndsIsGivenUpAfterSixtySeconds) {
  auto helper = serve(replies({R"({"ok":false,"active":false,"error":"runtime-update-activating"})"}));
  FakeTime time;
  auto r = proxy::call_helper_with_launch_wait({"startCached", std::nullopt, "manual"}, true, time.endpoint(socket()));
  // On giving up, the caller gets the helper's last refusal and not a time-out text. The 200
  // pauses of 300 ms add up to 60 s, and one more attempt is still made at that moment, hence 201
  // requests.
  EXPECT_EQ(text_of(r), "runtime-update-activating");
  EXPECT_EQ(time.sleeps.size(), 200u);  // attempts at 0 s, 0.3 s, … 60 s
  EXPECT_EQ(helper->requests().size(), 201u);
}

TEST_F(StandIn, OtherRefusalsAreNotRetried) {
  // Only the text runtime-update-activating leads to another attempt; this refusal is final
  // although the launch wait is on.
  auto helper = serve(replies({R"({"ok":false,"active":false,"error":"bootstrap is required"})"}));
  FakeTime time;
  auto r = proxy::call_helper_with_launch_wait({"start", std::nullopt, "manual"}, true, time.endpoint(socket()));
  EXPECT_EQ(text_of(r), "bootstrap is required");
  EXPECT_TRUE(time.sleeps.empty());
  EXPECT_EQ(helper->requests().size(), 1u);
}

// ---- the asynchronous operations ---------------------------------------------------------------

std::string b64(const std::string& text) { return kv::base64::encode_url(text); }

// A session whose bootstrap envelope carries the given payload text.
device_api::ProxySessionResponse session_with_payload(const std::string& payload,
                                                      std::optional<std::string> digest = "cfg") {
  device_api::ProxySessionResponse session;
  // The payload goes in as given, without encoding, so that a case can pass text that is not valid
  // base64; session_with_value is the form that encodes.
  session.bootstrap = {{"format", "qz-signed-v1"}, {"payload", payload}, {"signature", "sig"}};
  session.configuration_sha256 = std::move(digest);
  return session;
}
device_api::ProxySessionResponse session_with_value(const std::string& value_json,
                                                    std::optional<std::string> digest = "cfg") {
  // The value is pasted in as JSON text, so it has to be valid JSON by itself. The encoding is
  // base64url without padding, the form staged_configuration accepts.
  return session_with_payload(b64(R"({"kind":"proxy-client-bootstrap","value":)" + value_json + "}"),
                              std::move(digest));
}

class Operations : public StandIn {
 protected:
  proxy::Client client() {
    proxy::Client c;
    // Points into the fixture's runtime, so a client must not be used after the fixture is gone.
    c.blocking = &rt_.blocking_pool();
    c.endpoint = endpoint();
    return c;
  }
  // Runs a task to its end on the test's thread. A task that yields no result becomes an
  // exception, which the test framework reports as a failure, since ASSERT cannot be used in a
  // function that returns a value.
  template <class T>
  T run(runtime::Task<T> task) {
    auto r = rt_.block_on(std::move(task));
    if (!r) throw std::runtime_error("the task ended without a result");
    return std::move(*r);
  }
  runtime::Runtime rt_;
};

TEST_F(Operations, EachOperationSendsItsRequest) {
  auto helper = serve(replies({idle_reply}));
  auto c = client();
  // stage_session reads the grant after the helper has answered, so the session needs a grant with
  // readable claims in its middle segment; without one that call would fail although its request
  // was sent.
  const auto session = session_with_value(R"({"grant":"h.)" + b64(R"({"exp":5})") + R"(.s"})");
  EXPECT_TRUE(run(proxy::status(c)));
  EXPECT_TRUE(run(proxy::status_waiting_for_launch(c)));
  EXPECT_TRUE(run(proxy::start_cached(c, "policy-refresh")));
  EXPECT_TRUE(run(proxy::apply_session(c, session, "manual")));
  EXPECT_TRUE(run(proxy::stage_session(c, session)));
  // The keys are given as b, a and expected as a, b. The reasons "managed-update" here and
  // "policy-cache" for staging come from the operations themselves, not from the caller.
  EXPECT_TRUE(run(proxy::stage_deployment(c, Json{{"b", 1}, {"a", 2}})));
  const std::string envelope = kv::json::dump_compact(session.bootstrap);
  EXPECT_EQ(helper->requests(),
            (std::vector<std::string>{
                R"({"action":"status"})",
                R"({"action":"status"})",
                R"({"action":"startCached","reason":"policy-refresh"})",
                R"({"action":"start","bootstrap":)" + envelope + R"(,"reason":"manual"})",
                R"({"action":"stage","bootstrap":)" + envelope + R"(,"reason":"policy-cache"})",
                R"({"action":"stageDeployment","bootstrap":{"a":2,"b":1},"reason":"managed-update"})",
            }));
}

TEST_F(Operations, AppliedSessionCarriesItsConfigurationDigest) {
  auto helper = serve(replies({R"({"ok":true,"active":true,"nodeId":"n1","policySha256":"p"})"}));
  // The helper's reply names no configuration digest. It has to come from the session, and when
  // the session has none, the status must have none either.
  auto applied = run(proxy::apply_session(client(), session_with_value("{}", "cfg-1"), "manual"));
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->configuration_sha256, "cfg-1");
  EXPECT_EQ(applied->node_id, "n1");
  auto without = run(proxy::apply_session(client(), session_with_value("{}", std::nullopt), "manual"));
  ASSERT_TRUE(without);
  EXPECT_EQ(without->configuration_sha256, std::nullopt);
}

TEST_F(Operations, StagingFailureIsReturnedUnchangedAndNothingIsParsed) {
  auto helper = serve(replies({R"({"ok":false,"active":false,"error":"bootstrap signature is invalid"})"}));
  // This payload would fail to decode with a text of the client's own. Getting the helper's text
  // instead shows that the refusal ends the operation before the bootstrap is read.
  auto staged = run(proxy::stage_session(client(), session_with_payload("not base64 ===")));
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().display(), "bootstrap signature is invalid");
}

TEST_F(Operations, StagedBootstrapIsParsedAfterTheHelperAcceptedIt) {
  auto helper = serve(replies({idle_reply}));
  // The payload decodes, but its grant has no dot and so no claims segment. The error arises on
  // the client's side, after the helper has said yes.
  auto staged = run(proxy::stage_session(client(), session_with_value(R"({"grant":"no-dot"})")));
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().display(), "签名配置缺少授权");
  EXPECT_EQ(helper->requests().size(), 1u);  // the helper has staged it all the same
}

TEST_F(Operations, LiveStatsPassTheRatesOnAndNullWithoutASample) {
  // The two kinds of absence differ in the output: a missing sampledAt becomes null, while the
  // missing download rate of the second reply becomes 0.
  auto helper = serve(replies({R"({"ok":true,"active":true,"uploadBytesPerSecond":5,"downloadBytesPerSecond":9})",
                               R"({"ok":true,"active":true,"uploadBytesPerSecond":1,"sampledAt":77})"}));
  auto first = run(proxy::proxy_live_stats(client()));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ipc_json(), R"({"uploadBytesPerSecond":5,"downloadBytesPerSecond":9,"sampledAt":null})");
  auto second = run(proxy::proxy_live_stats(client()));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ipc_json(), R"({"uploadBytesPerSecond":1,"downloadBytesPerSecond":0,"sampledAt":77})");
}

// The status exchange runs on the event thread with its own socket code: it must read and judge
// what the helper sends exactly as the blocking exchange does.
TEST_F(Operations, StatusOnTheEventThreadJudgesRepliesAsTheBlockingExchange) {
  const std::string at_limit = idle_reply + std::string(proxy::reply_limit - idle_reply.size(), ' ');
  const std::string activating = R"({"ok":false,"active":false,"error":"runtime-update-activating"})";
  struct Case {
    const char* name;
    std::vector<SocketStandIn::Answer> script;
    std::string text;
    // The number of 300 ms pauses expected; the number of requests follows as one more than this.
    std::size_t pauses;
  };
  const std::vector<Case> cases = {
      {"reply_of_the_limit", replies({at_limit}), "success", 0},
      {"one_byte_more", replies({at_limit + " "}), "系统流量代理组件响应过大", 0},
      {"garbled", replies({"{\"ok\":tru"}), "系统流量代理组件响应无效", 0},
      {"closed_unanswered", {SocketStandIn::Answer{SocketStandIn::Act::Close, {}}}, "系统流量代理组件响应无效", 0},
      {"refused", replies({R"({"ok":false,"active":false,"error":"engine busy"})"}), "engine busy", 0},
      {"activating_then_idle", replies({activating, activating, idle_reply}), "success", 2},
  };
  for (const auto& c : cases) {
    auto helper = serve(c.script);
    FakeTime time;
    // Built by hand and not by client(): no blocking pool is set, so the exchange has to get by
    // without one, and the endpoint carries the injected clock and sleeper.
    proxy::Client client;
    client.endpoint = time.endpoint(socket());
    EXPECT_EQ(text_of(run(proxy::status(client))), c.text) << c.name;
    EXPECT_EQ(time.sleeps, std::vector<std::chrono::milliseconds>(c.pauses, 300ms)) << c.name;
    EXPECT_EQ(helper->requests(), std::vector<std::string>(c.pauses + 1, R"({"action":"status"})")) << c.name;
    helper.reset();
    std::filesystem::remove(socket());
  }
}

TEST_F(Operations, HelperFailurePassesThroughTheOperation) {
  auto r = run(proxy::status(client()));  // nothing listens
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), proxy::not_running_text);
}

// ---- what a staged bootstrap says about itself ------------------------------------------------

struct StagedCase {
  const char* name;
  device_api::ProxySessionResponse session;
  // For a failure this is the beginning of the expected text, and the field expected below is not
  // looked at.
  std::string error;  // empty: success
  proxy::ProxyConfiguration expected;
};

class Staged : public ::testing::TestWithParam<StagedCase> {};

TEST_P(Staged, ReadsNodeDigestAndExpiryOrNamesTheFault) {
  auto r = proxy::staged_configuration(GetParam().session);
  if (GetParam().error.empty()) {
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, GetParam().expected);
  } else {
    ASSERT_FALSE(r);
    // Only the beginning is compared, because a JSON failure appends the parser's own explanation
    // after the fixed words.
    EXPECT_TRUE(r.error().display().starts_with(GetParam().error)) << r.error().display();
  }
}

// The three dot-separated parts of a JWT, of which only the middle one, the claims, has real
// content. The claims are any text, so a case can also pass some that are not JSON.
std::string grant(const std::string& claims) { return "h." + b64(claims) + ".s"; }
// The default digest equals the one session_with_payload uses, so a case that mentions neither
// still matches.
proxy::ProxyConfiguration config_of(std::optional<std::uint64_t> exp, std::optional<std::string> node,
                                    std::optional<std::string> policy, std::optional<std::string> digest = "cfg") {
  // Positional: expiry, node, policy, digest. The last three have the same type, so a changed
  // order of the struct's fields would compile and only show up as failing comparisons.
  return {exp, std::move(node), std::move(policy), std::move(digest)};
}

// Optional details and required parts are treated differently. A missing node or policy, or an
// expiry that is not a non-negative integer, leaves the field empty and still succeeds; 1e9 falls
// under this too, as JSON reads it as a floating-point number. A missing payload or grant is an
// error. Without a second dot, the claims run to the end of the grant. An empty segment decodes
// without complaint and fails only as JSON, so its error is not the one for bad encoding.
INSTANTIATE_TEST_SUITE_P(
    Cases, Staged,
    ::testing::Values(
        StagedCase{"complete",
                   session_with_value(R"({"grant":")" + grant(R"({"exp":1900000000,"sub":"d"})") +
                                      R"(","node":{"id":"node-a"},"policySha256":"p1"})"),
                   "", config_of(1900000000, "node-a", "p1")},
        StagedCase{"no_node_no_digest_no_session_digest",
                   session_with_value(R"({"grant":")" + grant(R"({"exp":7})") + R"("})", std::nullopt), "",
                   config_of(7, std::nullopt, std::nullopt, std::nullopt)},
        StagedCase{"fractional_exp", session_with_value(R"({"grant":")" + grant(R"({"exp":7.5})") + R"("})"), "",
                   config_of(std::nullopt, std::nullopt, std::nullopt)},
        StagedCase{"exponent_exp", session_with_value(R"({"grant":")" + grant(R"({"exp":1e9})") + R"("})"), "",
                   config_of(std::nullopt, std::nullopt, std::nullopt)},
        StagedCase{"negative_exp_and_node_id_not_text",
                   session_with_value(R"({"grant":")" + grant(R"({"exp":-1})") + R"(","node":{"id":5}})"), "",
                   config_of(std::nullopt, std::nullopt, std::nullopt)},
        StagedCase{"grant_without_second_dot", session_with_value(R"({"grant":"h.)" + b64(R"({"exp":9})") + R"("})"),
                   "", config_of(9, std::nullopt, std::nullopt)},
        StagedCase{"missing_payload",
                   [] {
                     device_api::ProxySessionResponse s;
                     // A payload that is present but not text is treated like a missing one.
                     s.bootstrap = Json{{"payload", 5}};
                     return s;
                   }(),
                   "签名配置缺少内容",
                   {}},
        StagedCase{"bootstrap_not_an_object",
                   [] {
                     device_api::ProxySessionResponse s;
                     // Looking up a key in a JSON string must lead to the same error and not to an
                     // exception from the JSON library.
                     s.bootstrap = "text";
                     return s;
                   }(),
                   "签名配置缺少内容",
                   {}},
        StagedCase{"padded_payload", session_with_payload(b64(R"({"value":{}})") + "="), "签名配置编码无效", {}},
        StagedCase{"payload_not_json", session_with_payload(b64("not json")), "配置数据无效: ", {}},
        StagedCase{"no_value_means_no_grant", session_with_payload(b64(R"({"kind":"x"})")), "签名配置缺少授权", {}},
        StagedCase{"grant_not_text", session_with_value(R"({"grant":{"exp":1}})"), "签名配置缺少授权", {}},
        StagedCase{"grant_without_dot", session_with_value(R"({"grant":"abc"})"), "签名配置缺少授权", {}},
        StagedCase{"grant_segment_not_base64", session_with_value(R"({"grant":"h.@@.s"})"), "授权编码无效", {}},
        StagedCase{"empty_grant_segment", session_with_value(R"({"grant":"h..s"})"), "配置数据无效: ", {}},
        StagedCase{
            "claims_not_json", session_with_value(R"({"grant":")" + grant("nope") + R"("})"), "配置数据无效: ", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProxyConfiguration, FromStatusCopiesTheIdentityAndLeavesTheStatus) {
  proxy::ProxyStatus status;
  status.grant_expires_at = 10;
  status.upload_bytes_per_second = 4;
  status.active = true;
  // The active flag and the rates have no counterpart in a configuration. The digest is passed as
  // empty explicitly, since config_of would otherwise fill in "cfg".
  EXPECT_EQ(proxy::ProxyConfiguration::from(status), config_of(10, std::nullopt, std::nullopt, std::nullopt));
  status.node_id = "n";
  status.policy_sha256 = "p";
  status.configuration_sha256 = "c";
  EXPECT_EQ(proxy::ProxyConfiguration::from(status), config_of(10, "n", "p", "c"));
  // The status must still hold its text afterwards, which fails if from() moves the strings out
  // instead of copying them.
  EXPECT_EQ(status.node_id, "n");
}

// ---- the session request asks the helper for its runtime version --------------------------------

class SessionVersion : public Operations {
 protected:
  void SetUp() override {
    record_ = dir_ / "curl";
    std::filesystem::create_directories(record_);
    // Has to be set before a test calls proxy_session, because the recording program learns from
    // the environment where its files are.
    recording_dir_.set(record_.c_str());
    // The answer of the access service as the client will see it: this text on standard output,
    // nothing on standard error and exit status 0.
    kv::testing::put(record_ / "stdout", R"({"bootstrap":{"signed":true}})");
    kv::testing::put(record_ / "stderr", "");
    kv::testing::put(record_ / "exit", "0");
    // The home directory is inside the temporary one, so the test does not touch the files of the
    // user who runs it.
    paths_ = kv::testing::paths_under(dir_.path() / "home");
    transport_.curl = kv::testing::bin("recording-curl");
  }
  // The request body reaches the program on standard input, and its record of that is read back
  // here.
  std::string body_sent() { return kv::testing::slurp(record_ / "stdin"); }

  kv::testing::ScopedEnv recording_dir_{"KV_RECORDING_CURL_DIR"};  // where recording-curl keeps its record
  std::filesystem::path record_;
  app_paths::AppPaths paths_;
  device_api::Transport transport_;
};

TEST_F(SessionVersion, BodyCarriesTheVersionTheHelperReports) {
  // The number is nested in runtimeUpdate, and the request carries it as runtimeVersion. Any value
  // other than 0 will do here, since 0 is what an unreachable helper gives.
  auto helper = serve(replies({R"({"runtimeUpdate":{"version":7},"ok":true,"active":false})"}));
  auto c = client();
  auto r = run(proxy_commands::proxy_session(paths_, c, transport_));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(body_sent(), R"({"bootstrapSchemaVersion":4,"runtimeVersion":7})");
  EXPECT_EQ(helper->requests(), std::vector<std::string>{R"({"action":"status"})"});
}

TEST_F(SessionVersion, UnreachableHelperMeansVersionZero) {
  auto c = client();
  auto r = run(proxy_commands::proxy_session(paths_, c, transport_));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(body_sent(), R"({"bootstrapSchemaVersion":4,"runtimeVersion":0})");
}

// ---- the real helper worker ----------------------------------------------------------------------

class RealWorker : public Operations {
 protected:
  void SetUp() override {
    // Comes first because it leaves SetUp when the user is not root: no worker is started then and
    // the test body does not run.
    KV_SKIP_UNLESS_ROOT("the worker secures root-owned directories");
    // The worker gets the signer that signs the tests' envelopes. The tests reach it through
    // endpoint(), so it has to listen on proxy-helper.sock in this directory.
    auto started = worker_.start(dir_.path(), signer_);
    ASSERT_TRUE(started) << started.error().message;
  }

  // Declared before the worker, so it is destroyed after it.
  kv::testing::Signer signer_ = kv::testing::Signer::generate();
  kv::testing::HelperWorker worker_;
};

TEST_F(RealWorker, StatusOfAnIdleHelper) {
  auto r = run(proxy::status(client()));
  ASSERT_TRUE(r) << r.error().display();
  // Only the runtime-update value: the built-in runtime, current.
  proxy::ProxyStatus idle;
  // Taken from the worker and not written out here; every other field has to keep its default for
  // the comparison to hold.
  idle.runtime_update = worker_.idle_runtime_update();
  EXPECT_EQ(*r, idle);
  // Stops the test before the look-up below, which needs a present object.
  ASSERT_TRUE(idle.runtime_update && idle.runtime_update->is_object());
  EXPECT_EQ((*idle.runtime_update)["state"], "current");
}

TEST_F(RealWorker, HelpersOwnRefusalReachesTheCallerUnchanged) {
  auto r = proxy::apply_bootstrap(Json{{"not", "an envelope"}}, "manual", endpoint());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Message);
  EXPECT_FALSE(r.error().display().empty());
  // The client's own texts for invalid, oversized and unexplained replies begin with these words,
  // so their absence shows that the text came from the helper. Its exact wording is left open.
  EXPECT_EQ(r.error().display().find("系统流量代理组件"), std::string::npos) << r.error().display();
  EXPECT_TRUE(proxy::cached_start_needs_refresh(r.error()));
}

TEST_F(RealWorker, StagedSignedSessionIsDescribedByItsOwnBootstrap) {
  // Computed once and used on both sides, in the signed grant and in the expected configuration,
  // so the passing of a second in between does no harm.
  const std::uint64_t exp = kv::unix_time() + 3600;
  Json value = kv::testing::sample_bootstrap(kv::testing::sample_policy("hysteria2"), "node-a", exp);
  device_api::ProxySessionResponse session;
  session.bootstrap = signer_.envelope("proxy-client-bootstrap", value);
  session.configuration_sha256 = "cfg";
  auto staged = run(proxy::stage_session(client(), session));
  ASSERT_TRUE(staged) << staged.error().display();
  // The policy digest is read from the value that was signed, so a change to the sample policy
  // needs no change here.
  EXPECT_EQ(*staged, config_of(exp, "node-a", value["policySha256"].get<std::string>(), "cfg"));
}

TEST_F(RealWorker, StopOfAnIdleHelperNeedsNoLauncher) {
  auto r = proxy::call_helper_once({"stop", std::nullopt, "user-stop"}, false, endpoint());
  // Stopping when nothing runs is a success and not a refusal, so a caller may send stop without
  // asking for the status first.
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_FALSE(r->active);
}

}  // namespace
