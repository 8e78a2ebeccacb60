/*
 * Calls the service's device endpoints by running curl with the device's certificate and key. The
 * endpoint functions build a path and body and go through a typed request; request_text starts the
 * process, and judge turns its outcome into the reply text or an error. The argument list, the
 * standard input pipe and the output limit have to agree, because curl reads the body from
 * standard input and judge relies on the same limit. Most of the endpoint functions are not
 * coroutines but hand back the inner task, so the paths object they are given must live until that
 * task ends.
 */
#include "service/device_api.hpp"

#include "kv/json.hpp"
#include "kv/utf8.hpp"

namespace kv::client::device_api {
namespace {

// The "error" member when standard output is a JSON object holding a string there.
std::optional<std::string> error_member(const std::string& out) {
  auto value = kv::json::parse(out);
  // The object check comes before find, so a reply that is an array, a bare value or no JSON at
  // all simply has no error member.
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("error");
  if (it == value->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// For calls where just success or failure matters. The body comes last, after the transport, so
// that it can default to an empty object.
runtime::Task<AppResult<void>> post_ignoring_reply(const app_paths::AppPaths& paths, std::string path,
                                                   Transport transport, std::string body = "{}") {
  auto reply_task = request<kv::json::Json>(paths, "POST", std::move(path), std::move(body), std::move(transport));
  auto reply = co_await std::move(reply_task);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return AppResult<void>{};
}

}  // namespace

// The two wait endpoints get 45 seconds and other paths 30. The "?" is part of the match, so
// /api/v1/proxy/client-update, which does not wait, stays at 30.
std::string_view max_time(std::string_view path) {
  if (path.starts_with("/api/v1/proxy/update-wait?") || path.starts_with("/api/v1/proxy/client-update-wait?"))
    return "45";
  return "30";
}

// Builds the command line without the body itself. --fail-with-body turns an HTTP error into a
// failed exit while keeping the reply on standard output, where judge looks for the reason.
std::vector<std::string> curl_arguments(const Transport& transport, const std::filesystem::path& device_dir,
                                        std::string_view method, std::string_view path, bool with_body) {
  std::vector<std::string> args = {
      "--silent",
      "--show-error",
      "--fail-with-body",
      "--connect-timeout",
      "10",
      "--max-time",
      std::string(max_time(path)),
      "--request",
      std::string(method),
      "-H",
      "Origin: " + transport.public_base,
      "-H",
      "X-QZ-CSRF: device-console",
      "-H",
      "X-QZ-Client-Version: " + std::string(kv::settings::client_version_text),
      "--cert",
      (device_dir / "device-identity-chain.crt").string(),
      "--key",
      (device_dir / "device-key.pem").string(),
  };
  if (with_body) {
    // "@-" makes curl read the body from standard input, so the caller must supply a pipe whenever
    // with_body is true; the content then stays out of the argument list.
    for (const char* a : {"-H", "Content-Type: application/json", "--data-binary", "@-"}) args.emplace_back(a);
  }
  args.push_back(transport.mtls_base + std::string(path));
  return args;
}

// Tests in a fixed order: curl did not run, reply too large, success, then the reason for a
// failure.
AppResult<std::string> judge(const kv::Result<kv::process::Outcome>& outcome) {
  if (!outcome) return error::fail("无法连接权威鉴权服务: " + outcome.error().message);
  // Size comes before success, so a cut-off reply is never handed on as complete. A reply of
  // exactly reply_limit bytes is still accepted.
  if (outcome->out_exceeded || outcome->out.size() > reply_limit) return error::fail("权威鉴权服务响应过大");
  if (outcome->success()) return outcome->out;
  std::string message;
  // The service's own error text wins over curl's. An empty error member does not fall back to
  // standard error; it leads to the general message.
  if (auto member = error_member(outcome->out)) {
    message = std::move(*member);
  } else {
    std::string err = kv::utf8::decode_lossy(outcome->err);
    // Trimmed first and cut second, so leading white space does not use up the limit.
    message = std::string(kv::utf8::cut(kv::utf8::trim(err), stderr_message_limit));
  }
  if (message.empty()) return error::fail("权威鉴权服务拒绝了请求");
  return error::fail("权威鉴权服务拒绝请求: " + message);
}

runtime::Task<AppResult<std::string>> request_text(const app_paths::AppPaths& paths, std::string method,
                                                   std::string path, std::optional<std::string> body,
                                                   Transport transport) {
  // The path is appended directly to the base address, so without the leading slash it would run
  // into the host name.
  if (path.empty() || path.front() != '/') co_return error::fail("设备控制面地址无效");
  kv::process::Spec spec;
  spec.program = transport.curl;
  // The same condition decides the body arguments here and the pipe below. An empty string still
  // counts as a body; nullopt means none.
  spec.args = curl_arguments(transport, paths.device_dir, method, path, body.has_value());
  if (body) {
    spec.in = kv::process::Stream::Pipe;
    // Bytes that are not valid UTF-8 are replaced, so what is sent is always valid text.
    spec.input = kv::utf8::decode_lossy(*body);
  }
  // The same limit that judge tests, so the process runner and the check agree on what is too
  // large.
  spec.output_limit = reply_limit;
  auto outcome = co_await runtime::run_process(std::move(spec));
  co_return judge(outcome);
}

// Anything but a non-negative integer counts as version 0: a missing object or member, the string
// "7", 7.5 and -3 all give 0, while 7 gives 7.
std::uint64_t runtime_version(const std::optional<kv::json::Json>& runtime_update) {
  if (!runtime_update || !runtime_update->is_object()) return 0;
  auto it = runtime_update->find("version");
  if (it == runtime_update->end() || !it->is_number_integer()) return 0;
  // Unsigned values are read first because one above the signed 64-bit maximum would not survive
  // the signed read below.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  auto value = it->get<std::int64_t>();
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// A number needs no escaping, so the text is put together directly; version 12 ends it with
// "runtimeVersion":12}.
std::string session_body(std::uint64_t runtime_version) {
  return "{\"bootstrapSchemaVersion\":4,\"runtimeVersion\":" + std::to_string(runtime_version) + "}";
}

runtime::Task<AppResult<ProxySessionResponse>> proxy_session(const app_paths::AppPaths& paths,
                                                             RuntimeUpdateQuery runtime_update, Transport transport) {
  // Each operation is built in a statement of its own and then awaited: g++ 12 mishandles
  // temporaries (arguments included) inside a co_await expression.
  std::optional<kv::json::Json> update;
  // The query is optional. Without one, update stays empty and the session is requested with
  // version 0.
  if (runtime_update) {
    auto update_task = runtime_update();
    update = co_await std::move(update_task);
  }
  std::string body = session_body(runtime_version(update));
  auto session_task =
      request<ProxySessionResponse>(paths, "POST", "/api/v1/proxy/session", std::move(body), std::move(transport));
  co_return co_await std::move(session_task);
}

runtime::Task<AppResult<void>> activate_gitlab_access(const app_paths::AppPaths& paths, Transport transport) {
  return post_ignoring_reply(paths, "/api/v1/gitlab-web/access/activate", std::move(transport));
}

runtime::Task<AppResult<void>> deactivate_gitlab_access(const app_paths::AppPaths& paths, Transport transport) {
  return post_ignoring_reply(paths, "/api/v1/gitlab-web/access/deactivate", std::move(transport));
}

runtime::Task<AppResult<ProxyUpdateStatus>> wait_for_proxy_update(const app_paths::AppPaths& paths,
                                                                  std::string_view node_id,
                                                                  std::string_view policy_sha256,
                                                                  std::string_view configuration_sha256,
                                                                  Transport transport) {
  // The text up to the "?" must stay as max_time expects it, or the wait falls back to 30 seconds.
  // The views are copied into the path before the task is returned, so they need not outlive the
  // call.
  std::string path = "/api/v1/proxy/update-wait?nodeId=" + std::string(node_id) +
                     "&policySha256=" + std::string(policy_sha256) +
                     "&configurationSha256=" + std::string(configuration_sha256);
  // nullopt as the body means no content type and no standard input pipe.
  return request<ProxyUpdateStatus>(paths, "GET", std::move(path), std::nullopt, std::move(transport));
}

runtime::Task<AppResult<ClientUpdateNotice>> wait_for_client_update(const app_paths::AppPaths& paths,
                                                                    std::string_view revision, Transport transport) {
  // The start of this path is also matched by max_time, for the longer limit.
  std::string path = "/api/v1/proxy/client-update-wait?platform=" + std::string(kv::settings::runtime_platform) +
                     "&revision=" + std::string(revision);
  return request<ClientUpdateNotice>(paths, "GET", std::move(path), std::nullopt, std::move(transport));
}

runtime::Task<AppResult<ClientDeployment>> prepare_client_update(const app_paths::AppPaths& paths,
                                                                 Transport transport) {
  std::string body = kv::json::dump_compact(kv::json::Json{{"platform", std::string(kv::settings::runtime_platform)}});
  return request<ClientDeployment>(paths, "POST", "/api/v1/proxy/client-update", std::move(body), std::move(transport));
}

runtime::Task<AppResult<void>> report_client_update(const app_paths::AppPaths& paths, std::string report,
                                                    Transport transport) {
  // The report is sent as the caller wrote it, so it must already be JSON text.
  return post_ignoring_reply(paths, "/api/v1/proxy/client-update/report", std::move(transport), std::move(report));
}

runtime::Task<AppResult<void>> report(const app_paths::AppPaths& paths, std::string body, Transport transport) {
  return post_ignoring_reply(paths, "/api/v1/client/report", std::move(transport), std::move(body));
}

}  // namespace kv::client::device_api
