/*
 * Logs an administrator in with a key held by an external key tool, and registers that key with
 * the service when needed. login fetches a challenge over public HTTP, has the tool sign it, posts
 * the signature and opens the returned address in the browser. A 404 for the challenge leads
 * through register_key, which sends the public key with curl under the device certificate, and
 * then to one more try. Data passes to the tool and to curl through fixed file names in the
 * application directory, so two runs at once would overwrite each other's files. The device must
 * be enrolled first.
 */
#include "service/admin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/plain_file.hpp"
#include "kv/base64.hpp"
#include "kv/files.hpp"
#include "kv/json.hpp"
#include "kv/utf8.hpp"
#include "service/enrollment.hpp"

namespace kv::client::admin {

using runtime::Task;

namespace {

// Body of the challenge request; the members are sent as deviceId and intent.
struct ChallengeRequest {
  std::string device_id;
  std::string intent;
  static constexpr std::string_view json_name = "ChallengeRequest";
  static constexpr auto json_fields() {
    return std::tuple{kv::json::required("deviceId", &ChallengeRequest::device_id),
                      kv::json::required("intent", &ChallengeRequest::intent)};
  }
};

// Ties the signature to the challenge it answers: challenge_id is returned just as the service
// sent it, and signature is the key tool's trimmed output.
struct CompleteRequest {
  std::string challenge_id;
  std::string signature;
  static constexpr std::string_view json_name = "CompleteRequest";
  static constexpr auto json_fields() {
    return std::tuple{kv::json::required("challengeId", &CompleteRequest::challenge_id),
                      kv::json::required("signature", &CompleteRequest::signature)};
  }
};

// Written to admin-register.json, from where curl sends it; label is the text made by host_label.
struct RegisterRequest {
  std::string label;
  std::string public_key;
  static constexpr std::string_view json_name = "RegisterRequest";
  static constexpr auto json_fields() {
    return std::tuple{kv::json::required("label", &RegisterRequest::label),
                      kv::json::required("publicKey", &RegisterRequest::public_key)};
  }
};

std::string trimmed(std::string_view text) { return std::string(kv::utf8::trim(text)); }

// Lossy UTF-8, at most `limit` characters, ends trimmed.
std::string readable(std::string_view bytes, std::size_t limit) {
  // Cutting comes before trimming, so the result may be shorter than the limit but does not end in
  // white space.
  const std::string text = kv::utf8::decode_lossy(bytes);
  return trimmed(kv::utf8::cut(text, limit));
}

// Removes repeated prefixes as well: "Error: Error: x" becomes "x". The prefix must not be empty,
// because an empty one always matches and the loop would not end.
std::string_view strip_leading(std::string_view text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

// "exit status: 7" or "signal: 9 (SIGKILL)", as the standard library words an exit.
std::string exit_words(const kv::process::Outcome& outcome) {
  if (outcome.exit_code) return "exit status: " + std::to_string(*outcome.exit_code);
  if (outcome.signal) {
    // sigabbrev_np gives the name without "SIG", such as "KILL" for 9, and null for a number it
    // does not know; then the number stands alone.
    const char* name = sigabbrev_np(*outcome.signal);
    return "signal: " + std::to_string(*outcome.signal) + (name ? std::string(" (SIG") + name + ")" : "");
  }
  return "exit status: unknown";
}

AppResult<public_http::Client> http_client(const Service& service) {
  auto client = public_http::Client::create(service.http);
  if (!client) {
    const std::string text = client.error().display();
    // Drops everything up to the first ": ", so "A: B: c" becomes "B: c", and puts this function's
    // own prefix there instead. Text without a colon and blank is kept whole.
    const auto colon = text.find(": ");
    return error::fail("无法初始化管理认证连接: " + (colon == std::string::npos ? text : text.substr(colon + 2)));
  }
  return client;
}

// One JSON POST on the blocking pool; the library's text when no reply came.
Task<kv::Result<public_http::Response>> post_json(const Service& service, std::string url, std::string body) {
  auto client = http_client(service);
  if (!client) co_return kv::fail(client.error().display());
  // The job owns the client, address and body, so nothing it uses on the pool thread belongs to
  // this coroutine's frame.
  auto shared = std::make_shared<public_http::Client>(std::move(*client));
  auto exchange = [shared, url = std::move(url), body = std::move(body)] {
    return shared->send("POST", url, std::nullopt, body);
  };
  // service.blocking is dereferenced unchecked and must be set before a call gets here.
  auto reply = co_await runtime::spawn_blocking(*service.blocking, std::move(exchange));
  // An empty outer result means the job ended without an answer; an exchange that ran and failed
  // is passed on by the next line with its own error.
  if (!reply) co_return kv::fail("request task ended without a result");
  co_return std::move(*reply);
}

std::string host_label() {
  // The buffer starts zeroed and gethostname is given 255 of its 256 bytes, so a name that is cut
  // off still ends in a zero.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "macOS · Touch ID";
  return std::string(name) + " · Touch ID";
}

// For temporary files whose removal must not hide the real result; the error_code overload keeps a
// failure from throwing.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace

AppResult<std::filesystem::path> helper_path() {
  std::error_code ec;
  // The link names the running binary, so the tool is looked for beside it whatever the working
  // directory is: for /opt/app/client the directory is /opt/app.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(error::io(ec));
  const auto dir = self.parent_path();
  if (dir.empty()) return error::fail("无法定位 Secure Enclave 组件");
  auto tool = dir / "kestrelvane-secure-enclave";
  // An error while looking also gives false, so a missing and an unreadable tool share this
  // message.
  if (!std::filesystem::is_regular_file(tool, ec)) return error::fail("Secure Enclave 组件未随 App 安装");
  return tool;
}

Task<AppResult<std::string>> helper(std::vector<std::string> args, const Service& service) {
  std::filesystem::path tool;
  // A configured tool is used without looking for it first; if it is missing, that shows as a
  // start failure below.
  if (service.key_tool) {
    tool = *service.key_tool;
  } else {
    auto found = helper_path();
    if (!found) co_return std::unexpected(found.error());
    tool = *found;
  }
  kv::process::Spec spec;
  spec.program = tool.string();
  spec.args = std::move(args);
  spec.in = kv::process::Stream::Null;
  auto outcome = co_await runtime::run_process(std::move(spec));
  if (!outcome) co_return error::fail("无法启动 Secure Enclave 组件: " + outcome.error().message);
  if (outcome->success()) co_return trimmed(kv::utf8::decode_lossy(outcome->out));
  // The tool's own words are preferred, cut to 500 characters; the general message is for a tool
  // that fails without saying anything.
  const std::string detail = readable(outcome->err, 500);
  if (detail.empty()) co_return error::fail("Touch ID 操作未完成");
  co_return error::fail(strip_leading(detail, "Error: "));
}

// The id comes back in lower case, so the challenge request and the key tool get the same spelling
// however the file writes it.
AppResult<std::string> device_id(const app_paths::AppPaths& paths) {
  auto values = enrollment::device_id_lines(paths);
  if (!values) return std::unexpected(std::move(values.error()));
  // Unlike enrolment, a line that does not parse is passed over for a later one.
  for (const auto& value : *values)
    if (enrollment::is_uuid(value)) return kv::utf8::ascii_lowercase(value);
  return error::fail("设备配置中缺少有效的 DEVICE_ID");
}

AppResult<void> write_private(const std::filesystem::path& path, std::string_view bytes) {
  return plain_file::write_private_in_place(path, bytes);
}

// A prefix match alone is not enough: with base "host", the text "host.other/x" also starts with
// it but leads elsewhere. What follows must therefore be nothing or one of the three separators,
// as in "host/x".
bool on_base(std::string_view url, std::string_view base) {
  if (!url.starts_with(base)) return false;
  const std::string_view rest = url.substr(base.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// A refusal by the service is a result, not an error: the status comes back with no challenge, so
// that login can treat 404 and 401 differently. Errors are left for a missing id, a failed
// exchange or an unreadable challenge.
Task<AppResult<std::pair<long, std::optional<Challenge>>>> login_once(const app_paths::AppPaths& paths,
                                                                      std::string intent, const Service& service) {
  auto id = device_id(paths);
  if (!id) co_return std::unexpected(id.error());
  // This client is thrown away; creating it here reports a setup failure in its own words, before
  // post_json could wrap it as a failed challenge.
  if (auto client = http_client(service); !client) co_return std::unexpected(client.error());
  // Bodies and addresses are built before the co_await: GCC 12 destroys temporaries of an
  // awaited expression twice.
  std::string body = kv::json::to_compact(ChallengeRequest{*id, intent});
  std::string url = service.public_base + "/public/admin-auth/challenge";
  auto reply = co_await post_json(service, std::move(url), std::move(body));
  if (!reply) co_return error::fail("无法获取管理登录挑战: " + reply.error().message);
  if (!reply->success()) co_return std::pair<long, std::optional<Challenge>>{reply->status, std::nullopt};
  auto challenge = kv::json::read_text<Challenge>(reply->body);
  if (!challenge) co_return error::fail("管理登录挑战无效: " + challenge.error().message);
  co_return std::pair<long, std::optional<Challenge>>{reply->status, std::move(*challenge)};
}

// Runs the whole login in order, and each step needs the result of the one before. Errors return
// at once, so the browser is opened only after the service has accepted the signature.
Task<AppResult<std::string>> login(const app_paths::AppPaths& paths, std::string intent, const Service& service) {
  if (!paths.is_enrolled()) co_return error::fail("请先完成设备登记");
  if (!enrollment::is_token(intent)) co_return error::fail("管理员登录请求无效");
  auto id = device_id(paths);
  if (!id) co_return std::unexpected(id.error());

  auto answer = co_await login_once(paths, intent, service);
  if (!answer) co_return std::unexpected(answer.error());
  // 404 is taken to mean that the key is not registered yet. Registration and the second request
  // happen at most once; another 404 ends at the general refusal below.
  if (answer->first == 404) {
    auto registered = co_await register_key(paths, service);
    if (!registered) co_return std::unexpected(registered.error());
    answer = co_await login_once(paths, intent, service);
    if (!answer) co_return std::unexpected(answer.error());
  }
  // Tested before the general case, because a 401 carries no challenge either and would get the
  // wrong message.
  if (answer->first == 401) co_return error::fail("网页发起的登录请求已过期，请返回浏览器重试");
  if (!answer->second) co_return error::fail("当前设备没有管理员权限，或管理密钥已失效");
  // Refers into answer, which must not be assigned again from here on.
  const Challenge& challenge = *answer->second;

  // The message arrives as URL-safe base64; the tool is given the decoded bytes, in a file named
  // on its command line.
  auto bytes = kv::base64::decode_url(challenge.message);
  if (!bytes) co_return error::fail("管理登录挑战编码无效");
  const auto challenge_file = paths.app_dir / "admin-challenge.bin";
  if (auto written = write_private(challenge_file, *bytes); !written) co_return std::unexpected(written.error());
  std::vector<std::string> sign_args{"admin-sign", *id, challenge_file.string()};
  auto signature = co_await helper(std::move(sign_args), service);
  // Removed before the signature is checked, so the file goes away whether signing worked or was
  // cancelled.
  remove_quietly(challenge_file);
  if (!signature) co_return std::unexpected(signature.error());

  std::string body = kv::json::to_compact(CompleteRequest{challenge.challenge_id, *signature});
  std::string url = service.public_base + "/public/admin-auth/complete";
  auto reply = co_await post_json(service, std::move(url), std::move(body));
  if (!reply) co_return error::fail("无法完成管理登录: " + reply.error().message);
  if (!reply->success()) co_return error::fail("Touch ID 签名未通过服务端验证");
  auto response = kv::json::read_text<LoginResponse>(reply->body);
  if (!response) co_return error::fail("管理登录响应无效: " + response.error().message);
  // The address comes from the reply and is handed to the system's opener, so it must lie under
  // the service's own base first.
  if (!on_base(response->login_url, service.public_base)) co_return error::fail("管理登录地址不可信");

  auto opened = co_await platform::open_and_wait(response->login_url, service.opener);
  if (!opened) co_return error::fail("无法打开管理控制台: " + opened.error().message);
  // The opener may start and still fail; the success text is kept for an exit with status 0.
  if (!opened->success()) co_return error::fail("浏览器未能打开管理控制台");
  co_return std::string(login_success);
}

// --fail-with-body makes an HTTP error a failed exit but still saves the reply, which register_key
// reads for the reason. The 30 seconds apply to each try, so a first try and 3 retries with
// 1-second pauses can take about 4 × 30 + 3 = 123 seconds. The "@" makes curl read the body from
// the file named after it.
std::vector<std::string> register_arguments(const app_paths::AppPaths& paths, const Service& service) {
  return {"--silent",
          "--show-error",
          "--fail-with-body",
          "--connect-timeout",
          "8",
          "--max-time",
          "30",
          "--retry",
          "3",
          "--retry-delay",
          "1",
          "--retry-all-errors",
          "--cert",
          (paths.device_dir / "device-identity-chain.crt").string(),
          "--key",
          (paths.device_dir / "device-key.pem").string(),
          "-H",
          "Origin: " + service.public_base,
          "-H",
          "X-QZ-CSRF: device-console",
          "-H",
          "Content-Type: application/json",
          "--data-binary",
          "@" + (paths.app_dir / "admin-register.json").string(),
          "-o",
          (paths.app_dir / "admin-register-response.json").string(),
          service.mtls_base + "/api/v1/admin-auth/register"};
}

// Gets the public key from the tool, checks how it is kept and posts it with curl. It repeats the
// enrolment check of login because it can also be called directly.
Task<AppResult<std::string>> register_key(const app_paths::AppPaths& paths, const Service& service) {
  if (!paths.is_enrolled()) co_return error::fail("请先完成设备登记");
  auto id = device_id(paths);
  if (!id) co_return std::unexpected(id.error());
  std::vector<std::string> key_args{"admin-public-key", *id};
  auto output = co_await helper(std::move(key_args), service);
  if (!output) co_return std::unexpected(output.error());
  auto info = kv::json::read_text<PublicKeyInfo>(*output);
  if (!info) co_return std::unexpected(error::json(info.error()));
  // Both properties, as the tool reports them, must match exactly; otherwise the key is not sent.
  if (info->hardware != "SecureEnclave" || info->biometry_policy != "currentSet")
    co_return error::fail("管理密钥不符合 Secure Enclave + 当前指纹集策略");

  // These two names must stay the same as in register_arguments, which builds the paths for curl
  // on its own.
  const auto body_file = paths.app_dir / "admin-register.json";
  const auto reply_file = paths.app_dir / "admin-register-response.json";
  if (auto written = write_private(body_file, kv::json::to_compact(RegisterRequest{host_label(), info->public_key}));
      !written)
    co_return std::unexpected(written.error());
  kv::process::Spec spec;
  spec.program = service.curl;
  spec.args = register_arguments(paths, service);
  spec.in = kv::process::Stream::Null;
  auto outcome = co_await runtime::run_process(std::move(spec));
  std::string reply_text;
  // The reply must be read before the files are deleted. If curl wrote none, the text stays empty,
  // fails to parse as JSON, and the reason is taken from standard error instead.
  if (auto text = kv::files::read_file(reply_file.string())) reply_text = std::move(*text);
  // Both files go before the outcome is judged, so a curl that could not start leaves no body file
  // behind.
  remove_quietly(body_file);
  remove_quietly(reply_file);
  if (!outcome) co_return error::fail("无法登记管理密钥: " + outcome.error().message);
  if (outcome->success()) co_return std::string(register_success);

  std::string detail;
  // The order matters: the type is checked before the member is looked up, and the member must
  // exist before its type is read.
  if (auto reply = kv::json::parse(reply_text);
      reply && reply->is_object() && reply->contains("error") && (*reply)["error"].is_string()) {
    detail = (*reply)["error"].get<std::string>();
  } else {
    // The local keeps the text alive for the view from strip_leading; "curl: (7) x" becomes "(7)
    // x".
    const std::string text = trimmed(kv::utf8::decode_lossy(outcome->err));
    detail = std::string(kv::utf8::cut(std::string(strip_leading(text, "curl: ")), 500));
    // With no text at all the exit itself is reported, for example "exit status: 7".
    if (detail.empty()) detail = "curl 退出状态 " + exit_words(*outcome);
  }
  co_return error::fail("无法登记管理密钥：" + detail);
}

}  // namespace kv::client::admin
