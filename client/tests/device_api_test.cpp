// The mutual-TLS transport against a recording stand-in curl: argument lists, the body on
// standard input, the time-out rule, and the judgement of curl's outcome.
#include "service/device_api.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access_support.hpp"
#include "base/runtime.hpp"
#include "kv/json.hpp"

namespace {

using namespace kv::client;
using kv::testing::put;
using kv::testing::slurp;

class RecordingCurl : public ::testing::Test {
 protected:
  // The two base addresses differ on purpose: the public one shows up in the Origin header and the
  // mutual-TLS one in the request URL, so mixing them up would change the recorded list.
  void SetUp() override {
    record_ = home_.path() / "curl";
    std::filesystem::create_directories(record_);
    recording_dir_.set(record_.c_str());
    paths_ = kv::testing::paths_under(home_.path());
    transport_.curl = kv::testing::bin("recording-curl");
    transport_.public_base = "https://access.example.invalid";
    transport_.mtls_base = "https://device.example.invalid";
  }

  // The exit status is text because it can hold either a number such as "22" or a form such as
  // "signal 9". All three files are rewritten on each call, so a test that answers twice carries
  // nothing over from its first answer.
  void answer(const std::string& out, const std::string& err = "", const std::string& exit = "0") {
    put(record_ / "stdout", out);
    put(record_ / "stderr", err);
    put(record_ / "exit", exit);
  }

  // There are two layers of result: the outer one says whether the task finished, the inner one is
  // the request's own verdict. A success is parsed and dumped again, so the returned text is
  // compact JSON and not the raw reply bytes.
  AppResult<std::string> call(const std::string& method, const std::string& path,
                              std::optional<std::string> body = std::nullopt) {
    auto r = rt_.block_on(device_api::request<kv::json::Json>(paths_, method, path, std::move(body), transport_));
    if (!r) return error::fail("task ended without a result");
    if (!*r) return std::unexpected(r->error());
    return kv::json::dump_compact(**r);
  }

  // An unreadable record gives an empty list, so tests assert the size before they index into it.
  std::vector<std::string> recorded_args() const {
    auto text = slurp(record_ / "args.json");
    auto value = kv::json::parse(text);
    if (!value) return {};
    return value->get<std::vector<std::string>>();
  }

  // The "success: " prefix makes an unexpected success differ from the expected error text and
  // puts the reply in the failure message.
  std::string failure(const AppResult<std::string>& r) const { return r ? "success: " + *r : r.error().display(); }

  // Declared first so that it is destroyed last: members go in reverse order, and the runtime and
  // the environment setting are gone before the directory is.
  kv::testing::TempDir home_;
  kv::testing::ScopedEnv recording_dir_{"KV_RECORDING_CURL_DIR"};  // where recording-curl keeps its record
  std::filesystem::path record_;
  app_paths::AppPaths paths_;
  device_api::Transport transport_;
  runtime::Runtime rt_;
};

// The list is compared whole and in order. Other tests rely on its positions: 5 and 6 hold the
// time-out option and its value, 8 the method, and 19, the last of the 20, the URL.
TEST_F(RecordingCurl, GetRunsTheFixedArgumentListWithNothingOnStandardInput) {
  answer("{}");
  ASSERT_TRUE(call("GET", "/api/v1/me"));
  std::string dir = paths_.device_dir.string();
  std::vector<std::string> expected = {"--silent",
                                       "--show-error",
                                       "--fail-with-body",
                                       "--connect-timeout",
                                       "10",
                                       "--max-time",
                                       "30",
                                       "--request",
                                       "GET",
                                       "-H",
                                       "Origin: https://access.example.invalid",
                                       "-H",
                                       "X-QZ-CSRF: device-console",
                                       "-H",
                                       "X-QZ-Client-Version: " KV_PROJECT_VERSION "-dudiz0033",
                                       "--cert",
                                       dir + "/device-identity-chain.crt",
                                       "--key",
                                       dir + "/device-key.pem",
                                       "https://device.example.invalid/api/v1/me"};
  EXPECT_EQ(recorded_args(), expected);
  EXPECT_EQ(recorded_args().size(), 20u);
  EXPECT_EQ(slurp(record_ / "stdin"), "");
}

// A body adds four arguments between the key path at index 18 and the URL, so 20 becomes 24 and
// the tail starts at 19. With "@-" curl reads the data from standard input, which keeps it out of
// process listings, and --data-binary keeps line breaks that --data would strip.
TEST_F(RecordingCurl, PostSendsTheBodyOnStandardInputNotOnTheCommandLine) {
  answer("{}");
  const std::string body = R"({"intent":"secret-intent-\u00e9"})";
  ASSERT_TRUE(call("POST", "/api/v1/gitlab-web/device-intents/complete", body));
  auto args = recorded_args();
  ASSERT_EQ(args.size(), 24u);
  std::vector<std::string> tail(args.begin() + 19, args.end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{"-H", "Content-Type: application/json", "--data-binary", "@-",
                                      "https://device.example.invalid/api/v1/gitlab-web/device-intents/complete"}));
  EXPECT_EQ(args[8], "POST");
  EXPECT_EQ(slurp(record_ / "stdin"), body);
  for (const auto& a : args) EXPECT_EQ(a.find("secret-intent"), std::string::npos) << a;
}

// The byte 0xff cannot occur in UTF-8. It is replaced by U+FFFD, which takes three bytes, so the
// body sent is two bytes longer than the one passed in.
TEST_F(RecordingCurl, BodyBytesThatAreNotUtf8AreSentWithReplacementCharacters) {
  answer("{}");
  ASSERT_TRUE(call("POST", "/api/v1/me/revoke", std::string("{\"a\":\"\xff\"}")));
  EXPECT_EQ(slurp(record_ / "stdin"), "{\"a\":\"\xEF\xBF\xBD\"}");
}

struct TimeCase {
  const char* path;
  const char* max_time;
};

// WithParamInterface adds just the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from RecordingCurl.
class TimeRule : public RecordingCurl, public ::testing::WithParamInterface<TimeCase> {};

// The rule is checked twice, in the arguments curl received and in max_time() itself, so the
// request cannot drift away from the function.
TEST_P(TimeRule, OnlyTheTwoLongPollsGet45Seconds) {
  answer("{}");
  ASSERT_TRUE(call("GET", GetParam().path));
  auto args = recorded_args();
  ASSERT_EQ(args.size(), 20u);
  EXPECT_EQ(args[5], "--max-time");
  EXPECT_EQ(args[6], GetParam().max_time);
  EXPECT_EQ(device_api::max_time(GetParam().path), GetParam().max_time);
}

// The question mark decides: "update-wait?" gets 45 even with an empty query, while the same path
// without it gets 30. "client-update" is the near miss that must not be taken for a long poll.
INSTANTIATE_TEST_SUITE_P(
    Paths, TimeRule,
    ::testing::Values(TimeCase{"/api/v1/proxy/update-wait?nodeId=a&policySha256=b&configurationSha256=c", "45"},
                      TimeCase{"/api/v1/proxy/client-update-wait?platform=macos-aarch64&revision=r", "45"},
                      TimeCase{"/api/v1/proxy/update-wait?", "45"}, TimeCase{"/api/v1/proxy/update-wait", "30"},
                      TimeCase{"/api/v1/proxy/client-update-wait", "30"}, TimeCase{"/api/v1/me", "30"},
                      TimeCase{"/api/v1/proxy/client-update", "30"}));

// The path is appended directly to the base address, so "api/v1/me" would run into the host name
// and form a different host. The absent args.json shows that the refusal comes before any process
// is started.
TEST_F(RecordingCurl, PathsWithoutLeadingSlashFailWithoutStartingCurl) {
  for (const char* path : {"", "api/v1/me", "https://elsewhere.invalid/api"}) {
    EXPECT_EQ(failure(call("GET", path)), "设备控制面地址无效");
    EXPECT_FALSE(std::filesystem::exists(record_ / "args.json"));
  }
}

// The words after the prefix come from the system and may vary, so the test asks only that some
// reason follows.
TEST_F(RecordingCurl, MissingCurlReportsTheStartFailure) {
  transport_.curl = (home_.path() / "no-such-curl").string();
  std::string text = failure(call("GET", "/api/v1/me"));
  EXPECT_TRUE(text.starts_with("无法连接权威鉴权服务: ")) << text;
  EXPECT_GT(text.size(), std::string("无法连接权威鉴权服务: ").size());
}

// Two quotes and limit - 2 letters make a reply of exactly the limit, which passes and keeps its
// size when dumped again. One trailing space makes it limit + 1 while it stays valid JSON, so size
// alone can explain the refusal. With exit status 22 the text is the same, which shows that the
// cap is judged first.
TEST_F(RecordingCurl, ReplySizeCapAppliesBeforeTheExitStatus) {
  const std::size_t limit = device_api::reply_limit;
  std::string exact = "\"" + std::string(limit - 2, 'a') + "\"";
  answer(exact);
  auto ok = call("GET", "/api/v1/me");
  ASSERT_TRUE(ok) << failure(ok);
  EXPECT_EQ(ok->size(), limit);

  answer(exact + " ");
  EXPECT_EQ(failure(call("GET", "/api/v1/me")), "权威鉴权服务响应过大");
  answer(exact + " ", "curl: (22) The requested URL returned error: 500", "22");
  EXPECT_EQ(failure(call("GET", "/api/v1/me")), "权威鉴权服务响应过大");
}

// A zero exit status is not enough, because empty text is not a JSON value. The reader's reason is
// checked for presence, not for its wording.
TEST_F(RecordingCurl, EmptyReplyWithSuccessIsAnInvalidReply) {
  answer("");
  std::string text = failure(call("GET", "/api/v1/me"));
  EXPECT_TRUE(text.starts_with("权威鉴权服务响应无效: ")) << text;
  EXPECT_GT(text.size(), std::string("权威鉴权服务响应无效: ").size());
}

// A run ended by a signal is treated like any other failed run: its error output is trimmed at
// both ends and reported.
TEST_F(RecordingCurl, KilledCurlReportsItsStandardError) {
  answer("", "  curl: (28) Operation timed out after 30000 milliseconds  \n", "signal 9");
  EXPECT_EQ(failure(call("GET", "/api/v1/me")),
            "权威鉴权服务拒绝请求: curl: (28) Operation timed out after 30000 milliseconds");
}

// The judgement of a finished curl run, one row per rule.
struct OutcomeCase {
  // Becomes part of the test name, so it may hold only letters, digits and underscores, and must
  // be unique in the table.
  const char* name;
  std::string out;
  std::string err;
  int exit_code;
  std::string expected;  // "ok:" prefix for success
};

// Repeats a whole string because "é" takes two bytes in UTF-8, which the fill constructor of
// std::string cannot repeat.
std::string long_text(std::size_t n, const std::string& unit) {
  std::string s;
  for (std::size_t k = 0; k < n; ++k) s += unit;
  return s;
}

// No process runs here; each outcome is built by hand, so judge() is tested apart from the
// transport.
class Judge : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(Judge, GivesTheRuleText) {
  const auto& c = GetParam();
  kv::process::Outcome o;
  o.exit_code = c.exit_code;
  o.out = c.out;
  o.err = c.err;
  auto r = device_api::judge(o);
  EXPECT_EQ(r ? "ok:" + *r : r.error().display(), c.expected);
}

// Exit code 0 returns the output and leaves standard error out. Otherwise a string "error" member
// comes first, uncut, and an empty one gives the fixed sentence without a look at standard error.
// Failing such a member, standard error is trimmed, then cut to 400 characters, not bytes: a
// newline and 401 "é" leave 400 "é", or 800 bytes. Cutting before trimming would leave 399. If
// nothing remains, the fixed sentence is used.
INSTANTIATE_TEST_SUITE_P(
    Rules, Judge,
    ::testing::Values(
        OutcomeCase{"success", "{\"a\":1}", "ignored", 0, "ok:{\"a\":1}"},
        OutcomeCase{"error_member", R"({"error":"device revoked"})", "curl: (22) 403", 22,
                    "权威鉴权服务拒绝请求: device revoked"},
        OutcomeCase{"long_error_member_uncut", "{\"error\":\"" + long_text(1000, "x") + "\"}", "", 22,
                    "权威鉴权服务拒绝请求: " + long_text(1000, "x")},
        OutcomeCase{"empty_error_member_ignores_stderr", R"({"error":""})", "curl: (22) 403", 22,
                    "权威鉴权服务拒绝了请求"},
        OutcomeCase{"error_member_not_a_string", R"({"error":{"code":1}})", " curl: (22) 403 \n", 22,
                    "权威鉴权服务拒绝请求: curl: (22) 403"},
        OutcomeCase{"html_body_uses_stderr", "<html>bad gateway</html>", "curl: (22) 502\n", 22,
                    "权威鉴权服务拒绝请求: curl: (22) 502"},
        OutcomeCase{"stderr_cut_to_400_characters", "", "\n" + long_text(401, "é"), 7,
                    "权威鉴权服务拒绝请求: " + long_text(400, "é")},
        OutcomeCase{"stderr_padded_with_unicode_white_space", "",
                    "\xC2\xA0"
                    "curl: (35) handshake\xC2\x85\n",
                    35, "权威鉴权服务拒绝请求: curl: (35) handshake"},
        OutcomeCase{"nothing_to_say", "", " \n\t", 35, "权威鉴权服务拒绝了请求"},
        OutcomeCase{"only_unicode_white_space", "", "\xE3\x80\x80\xC2\xA0\n", 35, "权威鉴权服务拒绝了请求"},
        OutcomeCase{"invalid_utf8_stderr", "", "bad \xff byte", 56, "权威鉴权服务拒绝请求: bad \xEF\xBF\xBD byte"}),
    [](const auto& info) { return std::string(info.param.name); });

// Here judge() gets a failed result in place of an outcome, so there is no exit code or output to
// weigh and the system's text is passed on whole.
TEST(JudgeStart, AProgramThatCouldNotStartNamesTheSystemError) {
  kv::Result<kv::process::Outcome> failed = kv::fail("No such file or directory (os error 2)");
  auto r = device_api::judge(failed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "无法连接权威鉴权服务: No such file or directory (os error 2)");
}

// ---- the named calls ----------------------------------------------------------------------------
struct SessionCase {
  // An empty runtime_update stands for a helper that gave no answer. The body is compared byte for
  // byte, so member order counts too.
  const char* name;
  std::optional<std::string> runtime_update;
  std::string body;
};

class Session : public RecordingCurl, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(Session, BodyCarriesTheHelpersRuntimeVersionOrZero) {
  answer(R"({"bootstrap":{"signed":true},"configurationSha256":"abc"})");
  std::optional<kv::json::Json> update;
  // The parse result is dereferenced unchecked, so every row with text must hold valid JSON, even
  // the rows with an unusable version.
  if (GetParam().runtime_update) update = *kv::json::parse(*GetParam().runtime_update);
  // A coroutine lambda reads its captures through the closure object, so the closure has to live
  // until the task is done. The named variable lasts beyond block_on().
  device_api::RuntimeUpdateQuery query = [update]() -> runtime::Task<std::optional<kv::json::Json>> {
    co_return update;
  };
  auto r = rt_.block_on(device_api::proxy_session(paths_, query, transport_));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((**r).bootstrap, kv::json::Json({{"signed", true}}));
  EXPECT_EQ(slurp(record_ / "stdin"), GetParam().body);
  EXPECT_EQ(recorded_args().back(), "https://device.example.invalid/api/v1/proxy/session");
}

// Only the whole number 7 is passed on. A negative, fractional or text version, a reply that is
// not an object and no reply at all are sent as 0, so a bad helper answer does not stop the
// session request.
INSTANTIATE_TEST_SUITE_P(
    Versions, Session,
    ::testing::Values(
        SessionCase{"version_7", R"({"version":7,"state":"ready"})",
                    R"({"bootstrapSchemaVersion":4,"runtimeVersion":7})"},
        SessionCase{"helper_unreachable", std::nullopt, R"({"bootstrapSchemaVersion":4,"runtimeVersion":0})"},
        SessionCase{"negative", R"({"version":-3})", R"({"bootstrapSchemaVersion":4,"runtimeVersion":0})"},
        SessionCase{"fractional", R"({"version":2.5})", R"({"bootstrapSchemaVersion":4,"runtimeVersion":0})"},
        SessionCase{"text", R"({"version":"7"})", R"({"bootstrapSchemaVersion":4,"runtimeVersion":0})"},
        SessionCase{"not_an_object", R"([7])", R"({"bootstrapSchemaVersion":4,"runtimeVersion":0})"}),
    [](const auto& info) { return std::string(info.param.name); });

// The query may be null: the request still goes out and its reply is read, so the error is about
// the missing member and not about the query.
TEST_F(RecordingCurl, SessionAnswerWithoutBootstrapNamesTheMissingMember) {
  answer(R"({"configurationSha256":"abc"})");
  auto r = rt_.block_on(device_api::proxy_session(paths_, nullptr, transport_));
  ASSERT_TRUE(r && !*r);
  std::string text = r->error().display();
  EXPECT_TRUE(text.starts_with("权威鉴权服务响应无效: missing field `bootstrap`")) << text;
}

// The content of a reply is not interpreted: null, a list and even "ok": false count as success as
// long as curl exits with 0. A refusal shows only through a failing exit status, and its "error"
// text is then passed on.
TEST_F(RecordingCurl, GitlabAccessCallsAcceptAnyJsonAndPassRefusalsOn) {
  for (const char* reply : {"null", R"({"ok":false,"reason":"not allowed"})", "[]"}) {
    answer(reply);
    auto r = rt_.block_on(device_api::activate_gitlab_access(paths_, transport_));
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r) << reply;
  }
  // Each run replaces the record, so this looks at the last round of the loop.
  EXPECT_EQ(recorded_args().back(), "https://device.example.invalid/api/v1/gitlab-web/access/activate");
  EXPECT_EQ(slurp(record_ / "stdin"), "{}");

  answer(R"({"error":"GitLab access is not permitted"})", "curl: (22) 403", "22");
  auto r = rt_.block_on(device_api::deactivate_gitlab_access(paths_, transport_));
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().display(), "权威鉴权服务拒绝请求: GitLab access is not permitted");
  EXPECT_EQ(recorded_args().back(), "https://device.example.invalid/api/v1/gitlab-web/access/deactivate");
}

}  // namespace
