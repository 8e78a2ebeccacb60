// The status record that most commands return and the page renders: 24 keys, always all present,
// written compactly in a fixed order (null for an absent optional value). A plain value, built
// afresh by the status builder for every call and dropped after it is written; the owners of the
// state ask for one through StatusSource.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/runtime.hpp"
#include "gitlab/network.hpp"
#include "kv/json.hpp"
#include "kv/json_record.hpp"
#include "proxy/proxy.hpp"
#include "service/device_api_types.hpp"
#include "updates/update_policy.hpp"

namespace kv::json {
// "office" or "external".
template <>
struct Codec<kv::client::network::NetworkMode> {
  template <class View>
  static Result<void> read(const View& v, kv::client::network::NetworkMode& out) {
    if (v.kind() == Node::Kind::String && v.string() == "office") {
      out = kv::client::network::NetworkMode::Office;
      return {};
    }
    if (v.kind() == Node::Kind::String && v.string() == "external") {
      out = kv::client::network::NetworkMode::External;
      return {};
    }
    return std::unexpected(invalid_type(v, "`office` or `external`"));
  }
  static void write(std::string& out, kv::client::network::NetworkMode mode, int) {
    append_quoted(out, kv::client::network::mode_text(mode));
  }
};
}  // namespace kv::json

namespace kv::client {

// "0.3.0 dudiz0033": the version text with a space in place of the hyphen.
std::string app_version_display();

// The three rates the page shows: twice the helper's, each addition and doubling saturating at the
// largest unsigned 64-bit value; all 0 while the proxy is not active.
device_api::ProxyUsage displayed_usage(const std::optional<device_api::ProxyUsage>& permitted, bool proxy_active,
                                       std::uint64_t upload_bytes_per_second, std::uint64_t download_bytes_per_second);

struct AccessStatus {
  std::string app_version = app_version_display();
  update_policy::AppUpdateStatus app_update;
  std::string device_name;
  bool enrolled = false;
  network::NetworkMode network_mode = network::NetworkMode::External;
  bool active = false;
  bool git_active = false;
  bool proxy_active = false;
  bool proxy_recovering = false;
  std::optional<kv::json::Json> runtime_update;
  std::optional<std::string> proxy_node;
  device_api::ProxyUsage proxy_usage;
  bool launch_at_login = false;
  bool proxy_auto_connect = false;
  bool can_git = false;
  bool can_gitlab_web = false;
  bool can_proxy = false;
  bool is_admin = false;
  bool git_supported = true;
  std::optional<std::string> message;
  std::optional<std::string> enrollment_code;
  std::optional<std::string> enrollment_status;
  bool enrollment_cancellable = false;
  bool admin_biometric_supported = false;

  static constexpr std::string_view json_name = "AccessStatus";
  static constexpr auto json_fields() {
    using S = AccessStatus;
    namespace j = kv::json;
    return std::tuple{j::required("appVersion", &S::app_version),
                      j::required("appUpdate", &S::app_update),
                      j::required("deviceName", &S::device_name),
                      j::required("enrolled", &S::enrolled),
                      j::required("networkMode", &S::network_mode),
                      j::required("active", &S::active),
                      j::required("gitActive", &S::git_active),
                      j::required("proxyActive", &S::proxy_active),
                      j::required("proxyRecovering", &S::proxy_recovering),
                      j::required("runtimeUpdate", &S::runtime_update),
                      j::required("proxyNode", &S::proxy_node),
                      j::required("proxyUsage", &S::proxy_usage),
                      j::required("launchAtLogin", &S::launch_at_login),
                      j::required("proxyAutoConnect", &S::proxy_auto_connect),
                      j::required("canGit", &S::can_git),
                      j::required("canGitlabWeb", &S::can_gitlab_web),
                      j::required("canProxy", &S::can_proxy),
                      j::required("isAdmin", &S::is_admin),
                      j::required("gitSupported", &S::git_supported),
                      j::required("message", &S::message),
                      j::required("enrollmentCode", &S::enrollment_code),
                      j::required("enrollmentStatus", &S::enrollment_status),
                      j::required("enrollmentCancellable", &S::enrollment_cancellable),
                      j::required("adminBiometricSupported", &S::admin_biometric_supported)};
  }

  // The IPC result body: the compact JSON object.
  std::string to_json() const { return kv::json::to_compact(*this); }
};

// How a status record is read; none of it by default.
struct StatusOptions {
  // Ask the access service even when the cache is fresh, without the start-up limit.
  bool force_permissions = false;
  // No detection, permission read, join-request query, revocation or report.
  bool cached_only = false;
};

// Where a command body gets the status record it answers with (AppState, which asks its status
// builder). Callable from any task on the event thread.
class StatusSource {
 public:
  // The status record; never fails. `proxy_status`: a helper status already in hand (the helper is
  // then not asked); `message`: outranks every message of the record.
  virtual runtime::Task<AccessStatus> status_with_message(std::optional<proxy::ProxyStatus> proxy_status,
                                                          std::optional<std::string> message,
                                                          StatusOptions options) = 0;
  // The plain record: no status in hand, no message, nothing forced.
  runtime::Task<AccessStatus> status();

 protected:
  ~StatusSource() = default;
};

}  // namespace kv::client
