// Device enrolment: the files it leaves (join request, draft, keys, certificates, "device.conf"),
// the helpers other parts reuse (private atomic write, PEM check, chain builder, device-id reader,
// curl-configuration escape), and the join flow against the access service's public endpoint:
// create, status, claim and cancel. The file helpers block; the flow runs as coroutines on the
// runtime, its HTTP exchanges on the blocking pool. begin / complete / cancel are serialised by one
// process-wide enrolment lock, so two of them never interleave their file changes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/thread_pool.hpp>

#include "base/app_paths.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "kv/json_record.hpp"
#include "kv/settings.hpp"
#include "platform/platform_identity.hpp"
#include "service/public_http.hpp"
#include "service/security_tools.hpp"

namespace kv::client::enrollment {

// "join-request.json": the pending join request.
struct JoinState {
  std::string request_id;
  std::string token;
  std::string verification_code;
  std::string expires_at;

  bool operator==(const JoinState&) const = default;
  static constexpr std::string_view json_name = "JoinState";
  static constexpr auto json_unknown = kv::json::Unknown::Ignore;
  static constexpr auto json_fields() {
    return std::tuple{kv::json::required("requestId", &JoinState::request_id),
                      kv::json::required("token", &JoinState::token),
                      kv::json::required("verificationCode", &JoinState::verification_code),
                      kv::json::required("expiresAt", &JoinState::expires_at)};
  }
};

// "join-request-draft-id": the identity of a request not yet accepted by the service.
struct JoinDraft {
  std::string request_id;
  std::string token;

  static constexpr std::string_view json_name = "JoinDraft";
  static constexpr auto json_unknown = kv::json::Unknown::Ignore;
  static constexpr auto json_fields() {
    return std::tuple{kv::json::required("requestId", &JoinDraft::request_id),
                      kv::json::required("token", &JoinDraft::token)};
  }
};

// The administrator's decision on a request.
struct RemoteStatus {
  std::string status;
  bool cancellable = false;

  static constexpr std::string_view json_name = "RemoteStatus";
  static constexpr auto json_unknown = kv::json::Unknown::Ignore;
  static constexpr auto json_fields() {
    return std::tuple{kv::json::required("status", &RemoteStatus::status),
                      kv::json::defaulted("cancellable", &RemoteStatus::cancellable)};
  }
};

// Reply of the certificate claim.
struct EnrollmentClaim {
  std::string device_id;
  std::string certificate;
  std::vector<std::string> ca_certificates;
  std::string binding_assurance;
  std::string browser_certificate;

  static constexpr std::string_view json_name = "EnrollmentClaim";
  static constexpr auto json_unknown = kv::json::Unknown::Ignore;
  static constexpr auto json_fields() {
    using C = EnrollmentClaim;
    return std::tuple{kv::json::required("deviceId", &C::device_id), kv::json::required("certificate", &C::certificate),
                      kv::json::required("caCertificates", &C::ca_certificates),
                      kv::json::required("bindingAssurance", &C::binding_assurance),
                      kv::json::required("browserCertificate", &C::browser_certificate)};
  }
};

inline constexpr std::string_view binding_assurance = "macos-device-id-low";

// What the flow reaches outside the process. The addresses default to the built-in settings.
struct Service {
  asio::thread_pool* blocking = nullptr;  // where the HTTP exchanges run; required by the flow
  std::string public_base = std::string(kv::settings::access_public_base);
  std::string mtls_base = std::string(kv::settings::access_mtls_base);
  const platform::PlatformIdentity* identity = nullptr;  // none: the system's
  public_http::Options http;
};

// ---- files and shared helpers ------------------------------------------------------------------

// Private atomic write: "<target minus extension>.tmp" (or "<target>.tmp"), created or truncated
// with mode 0600 (also set on an existing file), written, synced, renamed over the target.
AppResult<void> write_private(const std::filesystem::path& target, std::string_view bytes);
// The same through a temporary file of the caller's naming.
AppResult<void> write_private(const std::filesystem::path& target, const std::filesystem::path& temporary,
                              std::string_view bytes);
std::filesystem::path temporary_path(const std::filesystem::path& target);

// The pending request; none when "join-request.json" cannot be looked at (absence included).
AppResult<std::optional<JoinState>> load(const app_paths::AppPaths& paths);

// The values of the "DEVICE_ID=" lines of "device.conf" in file order, each without the single and
// double quotes at its ends (a carriage return before a line feed dropped); a read failure is `Io`.
AppResult<std::vector<std::string>> device_id_lines(const app_paths::AppPaths& paths);
// The lower-cased UUID of the first "DEVICE_ID=" line of "device.conf".
AppResult<std::string> device_id_from_config(const app_paths::AppPaths& paths);

// 27 to 32,768 bytes, the begin marker first, the end marker last (trailing white space aside);
// else "证书响应不是有效的 PEM 数据".
AppResult<void> validate_certificate_pem(std::string_view text);

// Each text trimmed and followed by one line feed, in order.
std::string join_pem(std::string_view a, std::string_view b);
std::string join_pem(std::string_view a, std::string_view b, std::string_view c);

// Backslashes doubled, then double quotes escaped: a value for a double-quoted curl config field.
std::string curl_escape(std::string_view text);

// Removes what an unfinished enrolment left (keys, requests, certificates, the draft) unless the
// device is enrolled or "device.conf" exists.
AppResult<void> cleanup_unfinished(const app_paths::AppPaths& paths);

// A client for one public join-request call, or "无法初始化安全网络客户端: {}".
AppResult<public_http::Client> http_client(const public_http::Options& options = {});

// The five lines of "device.conf".
std::string device_conf(std::string_view public_base, std::string_view mtls_base, std::string_view device_id,
                        std::string_view binding);

// True for the hyphenated, simple (32 digits), braced and "urn:uuid:" forms, either case.
bool is_uuid(std::string_view text);
// 43 characters of letters, digits, "-" and "_".
bool is_token(std::string_view text);
// A random version-4 UUID, lower-case hyphenated; a token of 43 lower-case hexadecimal digits.
// Both from the operating system's random source.
AppResult<std::string> new_request_id();
AppResult<std::string> new_token();

// ---- the join flow ------------------------------------------------------------------------------

// The platform identity hash: SHA-256 of the label and the UUID of the registry text, lower-case
// hex; "无法读取 macOS 设备标识" when no usable UUID line is found.
AppResult<std::string> identifier_hash_from_registry(std::string_view registry_text,
                                                     std::string_view label = kv::settings::identity_label);

// The submission body, keys in name order.
std::string create_body(std::string_view browser_csr, std::string_view device_csr, std::string_view request_id,
                        std::string_view display_name, std::string_view token, std::string_view identifier_hash);

// "请将验证码 {} 告知管理员；无需传递领取密钥。"
std::string verification_message(std::string_view code);
inline constexpr std::string_view completed_message = "设备身份登记完成；各项功能权限由管理员统一控制。";
inline constexpr std::string_view cancelled_message = "设备申请已取消，可以随时重新申请。";

// The computer's host name, or "当前设备".
std::string display_name();

runtime::Task<AppResult<RemoteStatus>> remote_status(const JoinState& state, const Service& service);
// The join flow: the pending request, or a new one submitted.
runtime::Task<AppResult<JoinState>> create(const app_paths::AppPaths& paths, std::string display_name,
                                           const Service& service);
// begin_enrollment: none when the device is already enrolled (nothing touched), else the
// verification-code message of the pending request.
runtime::Task<AppResult<std::optional<std::string>>> begin(const app_paths::AppPaths& paths, const Service& service);
// complete_enrollment: claims the issued certificates of an approved request and writes the
// device identity; the completion message.
runtime::Task<AppResult<std::string>> complete(const app_paths::AppPaths& paths, const Service& service);
// cancel_enrollment: withdraws the pending request and clears the unfinished enrolment.
runtime::Task<AppResult<std::string>> cancel(const app_paths::AppPaths& paths, const Service& service);

}  // namespace kv::client::enrollment
