// Enrolment end to end: the test driver runs each operation whole in a temporary HOME against the
// stand-in access service, with the real curl and openssl. Test builds only (the public calls trust
// the stand-in's CA through the test seam; verification is never switched off).
#include <algorithm>
#include <string>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "access_service.hpp"
#include "access_support.hpp"
#include "base/runtime.hpp"
#include "kv/json.hpp"
#include "kv/process.hpp"
#include "kv/settings.hpp"
#include "service/enrollment.hpp"

namespace {

using namespace kv::client;
using kv::testing::mode_of;
using kv::testing::put;
using kv::testing::slurp;
namespace fs = std::filesystem;
using Json = kv::json::Json;

// status stays -1 when the driver could not be run or ended without an exit code, so it matches
// neither the 0 nor the 1 the tests expect.
struct DriverRun {
  int status = -1;
  std::string out;
};

std::string upper(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class Enrolment : public ::testing::Test {
 protected:
  void SetUp() override {
#if !KV_TEST_SEAMS
    // GTEST_SKIP returns from SetUp, so without the seams neither the service nor the test body
    // runs.
    GTEST_SKIP() << "needs a build with the test seams";
#endif
    auto started = service_.start((root_.path() / "service").string());
    ASSERT_TRUE(started) << started.error().message;
    home_ = root_.path() / "home";
    fs::create_directories(home_);
    paths_ = kv::testing::paths_under(home_);
  }

  // Options come before the words of the command, which stay last. With trust off, --ca-file is
  // left out but CURL_CA_BUNDLE still names the CA, so a refusal then also shows that the variable
  // does not add trust. The run has 90 seconds, longer than the time bounds the slow-service tests
  // check.
  DriverRun driver(std::vector<std::string> words, std::vector<std::string> options = {}, bool trust = true) {
    kv::process::Spec spec;
    spec.program = kv::testing::bin("access-driver");
    spec.args = {"--public-base", service_.public_base(), "--mtls-base", service_.mtls_base()};
    if (trust) spec.args.insert(spec.args.end(), {"--ca-file", service_.root_ca()});
    spec.args.insert(spec.args.end(), options.begin(), options.end());
    spec.args.insert(spec.args.end(), words.begin(), words.end());
    spec.environment = {{"HOME", home_.string()}, {"CURL_CA_BUNDLE", service_.root_ca()}};
    spec.timeout = std::chrono::seconds(90);
    auto outcome = kv::process::run(spec);
    if (!outcome) return {};
    return {outcome->exit_code.value_or(-1), outcome->out};
  }

  // Entries of the service's request log, optionally only those on one path.
  std::vector<Json> log(const std::string& method = "", const std::string& path = "") {
    std::vector<Json> out;
    auto all = service_.log();
    if (!all) return out;
    for (const auto& e : *all)
      if ((method.empty() || e["method"] == method) && (path.empty() || e["path"] == path)) out.push_back(e);
    return out;
  }

  enrollment::JoinState pending() {
    auto state = enrollment::load(paths_);
    if (!state || !*state) return {};
    return **state;
  }

  // begin, checked; the request id.
  std::string begin_ok() {
    DriverRun r = driver({"begin"});
    EXPECT_EQ(r.status, 0) << r.out;
    return pending().request_id;
  }

  fs::path dev(const std::string& name) const { return paths_.device_dir / name; }

  // Looks for the files a finished claim leaves behind, and for the join request, which must
  // survive a claim that did not succeed.
  void expect_nothing_issued() {
    for (const char* name : {"device-identity.crt", "browser-identity.crt", "device-issuing-ca.crt",
                             "device-root-ca.crt", "device-identity-chain.crt", "device.conf"})
      EXPECT_FALSE(fs::exists(dev(name))) << name;
    EXPECT_TRUE(fs::exists(paths_.join_request));
  }

  // Destroyed in reverse order, so the service is gone before the directory it runs in is removed.
  kv::testing::TempDir root_;
  kv::testing::AccessService service_;
  fs::path home_;
  app_paths::AppPaths paths_;
};

// Walks one device through enrolment: begin submits, status polls, the request is approved,
// complete claims the certificates, and calls over mutual TLS then use them. The later checks
// depend on the files and the request id of the earlier steps, so the order cannot be changed.
TEST_F(Enrolment, BeginApproveCompleteThenMutualTlsCallsWork) {
  DriverRun begun = driver({"begin"});
  ASSERT_EQ(begun.status, 0) << begun.out;
  auto state = pending();
  auto requests = service_.join_requests();
  ASSERT_TRUE(requests && requests->size() == 1);
  const std::string code = (*requests)[0]["verificationCode"];
  EXPECT_EQ(begun.out, "请将验证码 " + code + " 告知管理员；无需传递领取密钥。");
  EXPECT_EQ(state.verification_code, code);
  EXPECT_EQ(state.request_id, (*requests)[0]["id"].get<std::string>());

  auto created = log("POST", "/public/join-requests");
  ASSERT_EQ(created.size(), 1u);
  const std::string body = created[0]["body"];
  // Checks the order of the keys in the raw text, since a parsed object need not keep it. The
  // closing quote keeps "platform" from matching the start of "platformProof". The first offset
  // must be 1, right after the opening brace.
  std::vector<std::size_t> at;
  for (const char* key : {"\"browserCsrPem\"", "\"csrPem\"", "\"deviceId\"", "\"displayName\"", "\"enrollmentToken\"",
                          "\"platform\"", "\"platformProof\"", "\"browserExportable\"", "\"deviceIdentifierHash\"",
                          "\"exportable\"", "\"provider\"", "\"type\""})
    at.push_back(body.find(key));
  EXPECT_TRUE(std::ranges::is_sorted(at) && at.front() == 1) << body;
  auto sent = kv::json::parse(body);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["deviceId"], state.request_id);
  EXPECT_EQ((*sent)["enrollmentToken"], state.token);
  EXPECT_EQ((*sent)["platform"], std::string(kv::settings::os_name));
  EXPECT_EQ((*sent)["platformProof"]["deviceIdentifierHash"].get<std::string>().size(), 64u);
  // The first submission carries the token in its body; the later calls for the same request send
  // it as a bearer token instead.
  EXPECT_FALSE(created[0]["headers"].contains("authorization"));

  EXPECT_FALSE(fs::exists(paths_.join_request_draft_id));
  EXPECT_EQ(mode_of(paths_.join_request), 0600u);
  EXPECT_EQ(mode_of(paths_.app_dir), 0700u);
  EXPECT_EQ(mode_of(paths_.device_dir), 0700u);
  EXPECT_EQ(mode_of(dev("device-key.pem")), 0600u);
  EXPECT_EQ(mode_of(dev("browser-key.pem")), 0600u);

  DriverRun status = driver({"status"});
  EXPECT_EQ(status.out, "pending cancellable");
  auto asked = log("GET", "/public/join-requests/" + state.request_id);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back()["headers"]["authorization"], "Bearer " + state.token);

  ASSERT_TRUE(service_.decide(state.request_id, "approve"));
  DriverRun done = driver({"complete"});
  ASSERT_EQ(done.status, 0) << done.out;
  EXPECT_EQ(done.out, "设备身份登记完成；各项功能权限由管理员统一控制。");

  // Compared as a whole, so the order of the keys, the quotes and the final newline are fixed too.
  // DEVICE_ID is the request id chosen at begin.
  EXPECT_EQ(slurp(dev("device.conf")), "CONTROL_URL='" + service_.public_base() + "'\nCONTROL_MTLS_URL='" +
                                           service_.mtls_base() + "'\nDEVICE_ID='" + state.request_id +
                                           "'\nIDENTITY_FORMAT='pem'\nBINDING_ASSURANCE='macos-device-id-low'\n");
  std::string chain = slurp(dev("device-identity-chain.crt"));
  EXPECT_EQ(count_of(chain, "-----BEGIN CERTIFICATE-----"), 3u);
  EXPECT_EQ(chain, enrollment::join_pem(slurp(dev("device-identity.crt")), slurp(dev("device-issuing-ca.crt")),
                                        slurp(dev("device-root-ca.crt"))));
  EXPECT_EQ(slurp(dev("device-root-ca.crt")), slurp(service_.root_ca()));
  for (const char* name : {"device-identity.crt", "browser-identity.crt", "device-identity-chain.crt", "device.conf"})
    EXPECT_EQ(mode_of(dev(name)), 0600u) << name;
  for (const char* name : {"device-request.csr", "browser-request.csr"}) EXPECT_FALSE(fs::exists(dev(name)));
  EXPECT_FALSE(fs::exists(paths_.join_request));
  EXPECT_TRUE(paths_.is_enrolled());
  EXPECT_EQ(driver({"enrolled"}).out, "true");

  DriverRun me = driver({"request", "GET", "/api/v1/me"});
  ASSERT_EQ(me.status, 0) << me.out;
  EXPECT_NE(me.out.find("\"canProxy\":true"), std::string::npos);
  auto calls = log("GET", "/api/v1/me");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["endpoint"], "mtls");
  // The subject the service saw for the client is the request id, so this call proves that the
  // issued certificate was presented and not merely stored.
  EXPECT_EQ(calls[0]["clientSubject"], state.request_id);
  EXPECT_EQ(calls[0]["headers"]["origin"], service_.public_base());
  EXPECT_EQ(calls[0]["headers"]["x-qz-csrf"], "device-console");
  EXPECT_EQ(calls[0]["headers"]["x-qz-client-version"], KV_PROJECT_VERSION "-dudiz0033");

  DriverRun session = driver({"proxy-session", R"({"version":3})"});
  EXPECT_EQ(session.status, 0) << session.out;
  auto posted = log("POST", "/api/v1/proxy/session");
  ASSERT_EQ(posted.size(), 1u);
  // The driver's argument is not passed through as it stands: its version 3 becomes runtimeVersion
  // 3, and bootstrapSchemaVersion is added.
  EXPECT_EQ(posted[0]["body"], R"({"bootstrapSchemaVersion":4,"runtimeVersion":3})");
  EXPECT_EQ(driver({"activate"}).out, "ok");

  // Enrolled: begin touches nothing and sends nothing.
  ASSERT_TRUE(service_.clear_log());
  EXPECT_EQ(driver({"begin"}).out, "already enrolled");
  EXPECT_TRUE(log().empty());
}

// Nothing has been enrolled in this HOME, so there is no certificate to present. The text after
// the prefix comes from curl and can vary, so just the start is checked.
TEST_F(Enrolment, MutualTlsRefusesACallWithoutTheIssuedCertificate) {
  DriverRun r = driver({"request", "GET", "/api/v1/me"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("权威鉴权服务拒绝请求: curl: ")) << r.out;
}

// The id and token are kept in a draft when a submission fails, so a retry sends the same ones.
// The once rule answers the first POST with 400 and lets the second reach the normal handler.
TEST_F(Enrolment, RefusedSubmissionKeepsTheDraftAndRetriesWithTheSameIdentity) {
  ASSERT_TRUE(service_.script({{"endpoint", "public"},
                               {"method", "POST"},
                               {"path", "/public/join-requests"},
                               {"status", 400},
                               {"body", R"({"error":"bad request"})"},
                               {"once", true}}));
  DriverRun refused = driver({"begin"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "提交设备申请失败 (400 Bad Request)");
  EXPECT_TRUE(fs::exists(paths_.join_request_draft_id));
  EXPECT_FALSE(fs::exists(paths_.join_request));
  for (const char* name : {"device-key.pem", "browser-key.pem", "device-request.csr", "browser-request.csr"})
    EXPECT_TRUE(fs::exists(dev(name))) << name;
  std::string key_before = slurp(dev("device-key.pem"));

  DriverRun retried = driver({"begin"});
  ASSERT_EQ(retried.status, 0) << retried.out;
  auto bodies = log("POST", "/public/join-requests");
  ASSERT_EQ(bodies.size(), 2u);
  auto first = kv::json::parse(bodies[0]["body"].get<std::string>());
  auto second = kv::json::parse(bodies[1]["body"].get<std::string>());
  EXPECT_EQ((*first)["deviceId"], (*second)["deviceId"]);
  EXPECT_EQ((*first)["enrollmentToken"], (*second)["enrollmentToken"]);
  EXPECT_NE((*first)["csrPem"], (*second)["csrPem"]);  // made afresh
  EXPECT_EQ(slurp(dev("device-key.pem")), key_before);
  EXPECT_FALSE(fs::exists(paths_.join_request_draft_id));
}

// The scripted 404 has no once, so it stays in force for both commands that follow. begin falls
// back on the saved request and repeats its text; status reports the failure. One POST in the log
// shows that no second request was submitted.
TEST_F(Enrolment, PendingRequestIsShownAgainEvenWhenItsStatusCannotBeRead) {
  std::string id = begin_ok();
  std::string first = driver({"begin"}).out;
  ASSERT_TRUE(service_.script({{"endpoint", "public"},
                               {"method", "GET"},
                               {"path", "/public/join-requests/" + id},
                               {"status", 404},
                               {"body", "<html>no</html>"}}));
  DriverRun again = driver({"begin"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, first);
  EXPECT_EQ(log("POST", "/public/join-requests").size(), 1u);
  EXPECT_EQ(driver({"status"}).out, "查询审批状态失败 (404 Not Found)");
}

// begin checks a pending request with the service before showing it again. An expired one is
// dropped and a new id submitted, which gives the second POST, but the device key on disk is
// reused.
TEST_F(Enrolment, ExpiredRequestIsReplacedWithANewIdentityAndTheSameKeys) {
  std::string id = begin_ok();
  std::string key = slurp(dev("device-key.pem"));
  ASSERT_TRUE(service_.decide(id, "expire"));
  DriverRun again = driver({"begin"});
  ASSERT_EQ(again.status, 0) << again.out;
  std::string fresh = pending().request_id;
  EXPECT_NE(fresh, id);
  EXPECT_FALSE(fresh.empty());
  EXPECT_EQ(slurp(dev("device-key.pem")), key);
  EXPECT_EQ(log("POST", "/public/join-requests").size(), 2u);
}

TEST_F(Enrolment, ClaimBeforeApprovalSendsNoClaim) {
  std::string id = begin_ok();
  DriverRun r = driver({"complete"});
  EXPECT_EQ(r.out, "设备申请尚未得到管理员批准");
  EXPECT_TRUE(log("POST", "/public/join-requests/" + id + "/certificate").empty());
  // A refused request gets the same text as an undecided one; in both cases complete stops and the
  // join request stays.
  ASSERT_TRUE(service_.decide(id, "refuse"));
  EXPECT_EQ(driver({"complete"}).out, "设备申请尚未得到管理员批准");
  expect_nothing_issued();
}

// Claim replies the client must refuse without writing anything.
struct ClaimCase {
  const char* name;
  const char* kind;  // "patch", "append-ca", "script"
  // Read according to kind: JSON laid over the normal reply for patch, the raw body for script,
  // unused for append-ca.
  const char* detail;
  int status;
  std::string expected;
};

class ClaimRefusal : public Enrolment, public ::testing::WithParamInterface<ClaimCase> {};

TEST_P(ClaimRefusal, LeavesTheDeviceUnenrolledAndTheRequestPending) {
  const auto& c = GetParam();
  std::string id = begin_ok();
  ASSERT_TRUE(service_.decide(id, "approve"));
  std::string kind = c.kind;
  if (kind == "append-ca") {
    ASSERT_TRUE(service_.decide(id, "claim-reply", {{"appendCa", true}}));
  } else if (kind == "patch") {
    Json patch = *kv::json::parse(c.detail);
    // The request id is known only at run time, so the table's value is replaced here. The
    // upper-case form names the same UUID but must still be refused: ids are compared as text.
    if (patch.contains("deviceId")) patch["deviceId"] = upper(id);
    ASSERT_TRUE(service_.decide(id, "claim-reply", {{"patch", patch}}));
  } else {
    ASSERT_TRUE(service_.script({{"endpoint", "public"},
                                 {"method", "POST"},
                                 {"path", "/public/join-requests/" + id + "/certificate"},
                                 {"status", c.status},
                                 {"body", c.detail}}));
  }
  DriverRun r = driver({"complete"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, c.expected);
  expect_nothing_issued();
  EXPECT_FALSE(paths_.is_enrolled());
}

// Where a refusal carries an error member, its text is shown; a message member is not used and the
// HTTP status stands in. In the last case the body {"deviceId":"x"} is 16 characters long, so the
// parser is at column 16 when it finds certificate missing.
INSTANTIATE_TEST_SUITE_P(
    Replies, ClaimRefusal,
    ::testing::Values(ClaimCase{"device_id_in_other_case", "patch", R"({"deviceId":""})", 0,
                                "设备证书响应中的 CA 链无效"},
                      ClaimCase{"three_cas", "append-ca", "", 0, "设备证书响应中的 CA 链无效"},
                      ClaimCase{"binding_in_other_case", "patch", R"({"bindingAssurance":"MACOS-DEVICE-ID-LOW"})", 0,
                                "设备证书响应中的硬件绑定等级不匹配"},
                      ClaimCase{"browser_certificate_not_pem", "patch", R"({"browserCertificate":"<html>nope</html>"})",
                                0, "证书响应不是有效的 PEM 数据"},
                      ClaimCase{"not_found_html", "script", "<html>gone</html>", 404,
                                "领取已签发设备证书失败: 服务器返回 404 Not Found"},
                      ClaimCase{"conflict_with_error_member", "script", R"({"error":"certificate already claimed"})",
                                409, "领取已签发设备证书失败: certificate already claimed"},
                      ClaimCase{"bad_request", "script", R"({"message":"no error member"})", 400,
                                "领取已签发设备证书失败: 服务器返回 400 Bad Request"},
                      ClaimCase{"success_without_fields", "script", R"({"deviceId":"x"})", 200,
                                "设备证书响应无效: missing field `certificate` at line 1 column 16"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Enrolment, CancelTellsTheServiceThenClearsTheUnfinishedEnrolment) {
  std::string id = begin_ok();
  // Read before cancel, which deletes the saved state it comes from.
  std::string token = pending().token;
  DriverRun r = driver({"cancel"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "设备申请已取消，可以随时重新申请。");
  auto cancels = log("POST", "/public/join-requests/" + id + "/cancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0]["headers"]["authorization"], "Bearer " + token);
  for (const char* name : {"device-key.pem", "browser-key.pem", "device-request.csr", "browser-request.csr"})
    EXPECT_FALSE(fs::exists(dev(name))) << name;
  EXPECT_FALSE(fs::exists(paths_.join_request));
  auto requests = service_.join_requests();
  EXPECT_EQ((*requests)[0]["status"], "cancelled");

  ASSERT_TRUE(service_.clear_log());
  EXPECT_EQ(driver({"cancel"}).out, "没有可取消的设备申请");
  EXPECT_EQ(driver({"complete"}).out, "没有待完成的设备申请");
  EXPECT_TRUE(log().empty());
}

// The service is asked first and the files go only if it agrees. Deleting them on a refusal would
// lose the keys of an approved request, which complete still needs.
TEST_F(Enrolment, CancelRefusedByTheServiceKeepsEveryFile) {
  std::string id = begin_ok();
  ASSERT_TRUE(service_.decide(id, "approve"));  // the stand-in refuses to cancel a decided request
  DriverRun r = driver({"cancel"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "取消设备申请失败: join request is approved");
  for (const char* name : {"device-key.pem", "browser-key.pem", "device-request.csr", "browser-request.csr"})
    EXPECT_TRUE(fs::exists(dev(name))) << name;
  EXPECT_TRUE(fs::exists(paths_.join_request));
}

// Once device.conf exists, cancel must leave the keys alone, as an enrolled device depends on
// them. The file is written by hand here to reach the state where it and a join request exist
// together.
TEST_F(Enrolment, CancelAfterDeviceConfExistsOnlyRemovesTheJoinRequest) {
  begin_ok();
  put(dev("device.conf"), "DEVICE_ID='x'\n");
  ASSERT_EQ(driver({"cancel"}).status, 0);
  EXPECT_TRUE(fs::exists(dev("device-key.pem")));
  EXPECT_FALSE(fs::exists(paths_.join_request));
}

TEST_F(Enrolment, RedirectToPlainHttpIsRefused) {
  std::string target = "http://127.0.0.1:" + std::to_string(service_.control_port()) + "/log";
  ASSERT_TRUE(service_.script({{"endpoint", "public"},
                               {"method", "POST"},
                               {"path", "/public/join-requests"},
                               {"status", 307},
                               {"headers", {{"Location", target}}}}));
  DriverRun r = driver({"begin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("提交设备申请失败: ")) << r.out;
  EXPECT_NE(r.out.find("http"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(paths_.join_request));
}

// 307 keeps the method and body, so the service logs two POSTs: the redirected one and the one
// that is accepted. once is needed because the target is the same path; without it the redirect
// would repeat.
TEST_F(Enrolment, RedirectWithinHttpsIsFollowed) {
  ASSERT_TRUE(service_.script({{"endpoint", "public"},
                               {"method", "POST"},
                               {"path", "/public/join-requests"},
                               {"status", 307},
                               {"once", true},
                               {"headers", {{"Location", service_.public_base() + "/public/join-requests"}}}}));
  DriverRun r = driver({"begin"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(log("POST", "/public/join-requests").size(), 2u);
}

// The empty log shows that the connection failed before a request went out. The draft is there all
// the same, as it is written before submitting, so a later begin can use the same identity.
TEST_F(Enrolment, UntrustedServerCertificateIsRefusedBeforeAnyRequest) {
  DriverRun r = driver({"begin"}, {}, /*trust=*/false);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("提交设备申请失败: ")) << r.out;
  EXPECT_TRUE(log().empty());
  EXPECT_TRUE(fs::exists(paths_.join_request_draft_id));
}

TEST_F(Enrolment, SlowServiceHitsTheTotalTimeLimit) {
  ASSERT_TRUE(service_.script({{"endpoint", "public"},
                               {"method", "POST"},
                               {"path", "/public/join-requests"},
                               {"status", 201},
                               {"delayMs", 60000},
                               {"body", "{}"}}));
  auto started = std::chrono::steady_clock::now();
  DriverRun r = driver({"begin"}, {"--http-timeout-ms", "800"});
  // 45 seconds is well over the 0.8 second limit, to leave room for starting the tools and making
  // keys, but under the 60 second delay, so a client that waited for the reply would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(45));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("提交设备申请失败: ")) << r.out;
  EXPECT_NE(r.out.find("timed out"), std::string::npos) << r.out;
}

// Replies whose status is known but whose body never arrives whole. A refusal is judged on its
// status without waiting for its body; a success whose body breaks off gets the step's own text.
struct ReplyCase {
  const char* name;
  const char* command;  // driver command: "begin", "status" or "complete"
  const char* method;
  const char* suffix;  // after "/public/join-requests" ("/{id}" is added for a pending request)
  int status;
  Json timing;  // "bodyDelayMs" or "cutBodyAt"
  const char* expected;
  // Set where the expected text is followed by detail of the underlying failure, which is not
  // fixed here; the test then asks that something does follow.
  bool prefix_only;
};

class BrokenReply : public Enrolment, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(BrokenReply, GetsTheStepsOwnText) {
  const auto& c = GetParam();
  std::string path = "/public/join-requests";
  // status and complete need a pending request, and complete an approved one. This is done before
  // the script is installed, so that the broken reply hits the command under test and not the
  // preparation.
  if (std::string(c.command) != "begin") {
    std::string id = begin_ok();
    if (std::string(c.command) == "complete") {
      ASSERT_TRUE(service_.decide(id, "approve"));
    }
    path += "/" + id;
  }
  // One body serves the whole table, and the case's timing then spoils its delivery. For a refused
  // claim the error member would be shown if it arrived, as the ClaimRefusal table has it, so the
  // bare status in the expected text shows that the client did not use the body.
  Json script = {{"endpoint", "public"},
                 {"method", c.method},
                 {"path", path + c.suffix},
                 {"status", c.status},
                 {"body", R"({"request":{"id":"x","status":"approved"},"error":"refused"})"}};
  script.update(c.timing);
  ASSERT_TRUE(service_.script(script));
  const auto started = std::chrono::steady_clock::now();
  DriverRun r = driver({c.command}, {"--http-timeout-ms", "3000"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(r.status, 1);
  if (c.prefix_only) {
    EXPECT_TRUE(r.out.starts_with(c.expected)) << r.out;
    EXPECT_GT(r.out.size(), std::string(c.expected).size()) << r.out;
  } else {
    EXPECT_EQ(r.out, c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, BrokenReply,
    ::testing::Values(
        ReplyCase{"refused_submission_with_a_slow_body",
                  "begin",
                  "POST",
                  "",
                  409,
                  {{"bodyDelayMs", 60000}},
                  "提交设备申请失败 (409 Conflict)",
                  false},
        ReplyCase{"refused_status_with_a_slow_body",
                  "status",
                  "GET",
                  "",
                  404,
                  {{"bodyDelayMs", 60000}},
                  "查询审批状态失败 (404 Not Found)",
                  false},
        ReplyCase{"refused_claim_whose_body_never_comes",
                  "complete",
                  "POST",
                  "/certificate",
                  409,
                  {{"bodyDelayMs", 60000}},
                  "领取已签发设备证书失败: 服务器返回 409 Conflict",
                  false},
        ReplyCase{"submission_body_cut_off", "begin", "POST", "", 201, {{"cutBodyAt", 5}}, "设备申请响应无效: ", true},
        ReplyCase{"status_body_cut_off", "status", "GET", "", 200, {{"cutBodyAt", 5}}, "审批状态响应无效: ", true},
        ReplyCase{"claim_body_cut_off",
                  "complete",
                  "POST",
                  "/certificate",
                  200,
                  {{"cutBodyAt", 5}},
                  "设备证书响应无效: ",
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Enrolment, UnreadablePlatformIdentityStopsBeforeSubmitting) {
  // The last group of this UUID has 11 digits instead of 12, so the entry is present but its value
  // is not a valid identifier.
  put(root_.path() / "registry", "  \"IOPlatformUUID\" = \"9A1B2C3D-4E5F-4061-8A2B-3C4D5E6F708\"\n");
  DriverRun r = driver({"begin"}, {"--registry-file", (root_.path() / "registry").string()});
  EXPECT_EQ(r.out, "无法读取 macOS 设备标识");
  EXPECT_TRUE(log().empty());
}

TEST_F(Enrolment, SingleKeyStopsBeforeAnyToolRuns) {
  // The file holds no valid key, so a tool given it would fail with its own message; the expected
  // text shows that the mere presence of one key without the other stops begin.
  put(dev("browser-key.pem"), "not really a key");
  DriverRun r = driver({"begin"});
  EXPECT_EQ(r.out, "设备目录中只有一把私钥，已停止登记以避免身份错配");
  EXPECT_FALSE(fs::exists(dev("device-key.pem")));
  EXPECT_FALSE(fs::exists(dev("browser-request.csr")));
  EXPECT_TRUE(log().empty());
}

TEST_F(Enrolment, InvalidDraftIsRefused) {
  put(paths_.join_request_draft_id, R"({"requestId":"not-a-uuid","token":"x"})");
  EXPECT_EQ(driver({"begin"}).out, "本地设备申请草稿无效");
  EXPECT_TRUE(log().empty());
}

#if KV_TEST_SEAMS
// begin and cancel started together: the lock makes cancel wait for the request begin submits,
// so it is withdrawn rather than orphaned.
TEST_F(Enrolment, ConcurrentBeginAndCancelAreSerialised) {
  // Runs inside the test process, not through the driver, so that both operations meet on one
  // runtime. rt is declared first and so outlives the service that points to its blocking pool.
  runtime::Runtime rt;
  enrollment::Service service;
  service.blocking = &rt.blocking_pool();
  service.public_base = service_.public_base();
  service.mtls_base = service_.mtls_base();
  service.http.test_ca_file = service_.root_ca();
  // The coroutine reaches paths_ and service through the lambda object, which must therefore
  // outlive it; keeping it in a variable until block_on returns ensures that.
  auto both = [&]() -> runtime::Task<std::pair<bool, std::string>> {
    using namespace asio::experimental::awaitable_operators;
    // && runs both and waits for both. Errors come back as values, so a failure of one does not
    // cancel the other, as an exception would.
    auto [begun, cancelled] = co_await (enrollment::begin(paths_, service) && enrollment::cancel(paths_, service));
    co_return std::pair{begun.has_value(), cancelled ? *cancelled : cancelled.error().display()};
  };
  auto result = rt.block_on(both());
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->first);
  EXPECT_EQ(result->second, "设备申请已取消，可以随时重新申请。");
  EXPECT_FALSE(fs::exists(paths_.join_request));
  EXPECT_FALSE(fs::exists(dev("device-key.pem")));
  auto requests = service_.join_requests();
  // One request, and it is cancelled: had cancel run ahead of begin, it would have found nothing
  // to withdraw and the request would still be pending.
  ASSERT_TRUE(requests && requests->size() == 1);
  EXPECT_EQ((*requests)[0]["status"], "cancelled");
}
#endif

}  // namespace
