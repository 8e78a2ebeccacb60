// The access service's mutual-TLS endpoint: every call runs curl with the enrolled device's
// certificate chain and key and turns its outcome into the reply record or the user's text.
// Plain asynchronous functions: no lock, no shared state; concurrent requests each run their own
// curl, and an abandoned request kills its curl.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_paths.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "kv/json_record.hpp"
#include "kv/process.hpp"
#include "kv/settings.hpp"
#include "service/device_api_types.hpp"

namespace kv::client::device_api {

inline constexpr std::size_t reply_limit = 2'097'152;
inline constexpr std::size_t stderr_message_limit = 400;

// Where requests go and which curl runs them. Tests point these at stand-ins.
struct Transport {
  std::string curl = "/usr/bin/curl";
  std::string public_base = std::string(kv::settings::access_public_base);  // Origin header only
  std::string mtls_base = std::string(kv::settings::access_mtls_base);
};

// "45" for the two long polls ("/api/v1/proxy/update-wait?", "/api/v1/proxy/client-update-wait?"),
// "30" for every other path.
std::string_view max_time(std::string_view path);

// curl's argument list (after the program path). With a body the body itself is not among them:
// "--data-binary" "@-" reads it from standard input, so other users cannot read it in the process
// table.
std::vector<std::string> curl_arguments(const Transport& transport, const std::filesystem::path& device_dir,
                                        std::string_view method, std::string_view path, bool with_body);

// Judges a finished curl run: standard output on exit status 0 (size checked first), else the
// failure text ("无法连接权威鉴权服务: {}", "权威鉴权服务响应过大", "权威鉴权服务拒绝请求: {}",
// "权威鉴权服务拒绝了请求").
AppResult<std::string> judge(const kv::Result<kv::process::Outcome>& outcome);

// One request; the reply text on success.
runtime::Task<AppResult<std::string>> request_text(const app_paths::AppPaths& paths, std::string method,
                                                   std::string path, std::optional<std::string> body,
                                                   Transport transport = {});

// One request read into the reply type T ("权威鉴权服务响应无效: {}" when it does not read).
template <class T>
runtime::Task<AppResult<T>> request(const app_paths::AppPaths& paths, std::string method, std::string path,
                                    std::optional<std::string> body, Transport transport = {}) {
  auto text_task = request_text(paths, std::move(method), std::move(path), std::move(body), std::move(transport));
  auto text = co_await std::move(text_task);
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto value = kv::json::read_text<T>(*text);
  if (!value) co_return error::fail("权威鉴权服务响应无效: " + value.error().message);
  co_return std::move(*value);
}

// The helper's runtime-update value ("runtimeUpdate" of its status), or none when the status
// request failed or carried none. The proxy client provides it.
using RuntimeUpdateQuery = std::function<runtime::Task<std::optional<kv::json::Json>>()>;

// The runtime version sent with a session request: the non-negative integer "version" of the
// runtime-update object, else 0.
std::uint64_t runtime_version(const std::optional<kv::json::Json>& runtime_update);
// {"bootstrapSchemaVersion":4,"runtimeVersion":N}
std::string session_body(std::uint64_t runtime_version);

// POST "/api/v1/proxy/session".
runtime::Task<AppResult<ProxySessionResponse>> proxy_session(const app_paths::AppPaths& paths,
                                                             RuntimeUpdateQuery runtime_update,
                                                             Transport transport = {});
// POST "/api/v1/gitlab-web/access/activate" and ".../deactivate" with "{}"; any JSON answer is success.
runtime::Task<AppResult<void>> activate_gitlab_access(const app_paths::AppPaths& paths, Transport transport = {});
runtime::Task<AppResult<void>> deactivate_gitlab_access(const app_paths::AppPaths& paths, Transport transport = {});

// GET "/api/v1/proxy/update-wait?nodeId={}&policySha256={}&configurationSha256={}": the values are
// inserted as given (the caller has checked them), held by the service until the assignment changes.
runtime::Task<AppResult<ProxyUpdateStatus>> wait_for_proxy_update(const app_paths::AppPaths& paths,
                                                                  std::string_view node_id,
                                                                  std::string_view policy_sha256,
                                                                  std::string_view configuration_sha256,
                                                                  Transport transport = {});
// GET "/api/v1/proxy/client-update-wait?platform={}&revision={}" with this build's runtime platform
// label and the revision as held (nothing after "revision=" when it is empty).
runtime::Task<AppResult<ClientUpdateNotice>> wait_for_client_update(const app_paths::AppPaths& paths,
                                                                    std::string_view revision,
                                                                    Transport transport = {});
// POST "/api/v1/proxy/client-update" with {"platform":<runtime platform label>}.
runtime::Task<AppResult<ClientDeployment>> prepare_client_update(const app_paths::AppPaths& paths,
                                                                 Transport transport = {});
// POST "/api/v1/proxy/client-update/report" with the deployment report; any JSON answer is success.
runtime::Task<AppResult<void>> report_client_update(const app_paths::AppPaths& paths, std::string report,
                                                    Transport transport = {});
// POST "/api/v1/client/report" with the device status report; any JSON answer is success.
runtime::Task<AppResult<void>> report(const app_paths::AppPaths& paths, std::string body, Transport transport = {});

}  // namespace kv::client::device_api
