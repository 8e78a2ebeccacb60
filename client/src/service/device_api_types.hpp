// The records the access service's mutual-TLS answers are read into. Plain values. Reading rules:
// members by exact name in any order, members not listed skipped, a repeated member refused, a
// defaulted member may be missing but not null, integers must fit their width. Read them with
// kv::json::read_text<T>; write ProxyUsage with kv::json::to_compact.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "kv/json_record.hpp"

namespace kv::client::device_api {

namespace jr = kv::json;

// Reading fills these fields without judging them, so a record that read well can still hold port
// 0 or an empty host. Call validated() before connecting and use the copy it returns.
struct GitEndpoint {
  std::string host;
  // The width bounds the value while reading: 65535 fits and 65536 is refused. 0 reads without
  // error and is turned down by validated().
  std::uint16_t port = 0;
  // Held apart from host, since the two may differ. validated() puts both through the same name
  // check, so neither can be empty.
  std::string server_name;

  // An independent copy when port, host and server name are usable, else
  // "权威鉴权服务下发的 Git 节点地址无效".
  AppResult<GitEndpoint> validated() const;

  // Compares host, port and server name exactly as received, so two spellings of a host that
  // differ in letter case are unequal.
  bool operator==(const GitEndpoint&) const = default;
  static constexpr std::string_view json_name = "GitEndpoint";
  static constexpr auto json_unknown = jr::Unknown::Ignore;
  static constexpr auto json_fields() {
    return std::tuple{jr::required("host", &GitEndpoint::host), jr::required("port", &GitEndpoint::port),
                      jr::required("serverName", &GitEndpoint::server_name)};
  }
};

// Three figures are required and the two directional rates are not. The type is also written back
// as JSON, so a renamed key changes both what is accepted and what is sent.
struct ProxyUsage {
  std::uint64_t month_bytes = 0;
  std::uint64_t today_bytes = 0;
  std::uint64_t bytes_per_second = 0;
  // Stays 0 when the reply leaves the rate out, so 0 can mean "no traffic" or "not reported"; the
  // same holds for the download rate.
  std::uint64_t upload_bytes_per_second = 0;
  std::uint64_t download_bytes_per_second = 0;
  std::optional<std::string> sampled_at;

  bool operator==(const ProxyUsage&) const = default;
  static constexpr std::string_view json_name = "ProxyUsage";
  static constexpr auto json_unknown = jr::Unknown::Ignore;
  static constexpr auto json_fields() {
    return std::tuple{jr::required("monthBytes", &ProxyUsage::month_bytes),
                      jr::required("todayBytes", &ProxyUsage::today_bytes),
                      jr::required("bytesPerSecond", &ProxyUsage::bytes_per_second),
                      jr::defaulted("uploadBytesPerSecond", &ProxyUsage::upload_bytes_per_second),
                      jr::defaulted("downloadBytesPerSecond", &ProxyUsage::download_bytes_per_second),
                      jr::optional("sampledAt", &ProxyUsage::sampled_at)};
  }
};

// Only canProxy and canGit must be present. A missing canGitlabWeb reads as false, so the absence
// of that member grants nothing.
struct PermissionDevice {
  bool can_gitlab_web = false;
  bool can_proxy = false;
  bool can_git = false;
  // Absent is fine, but an endpoint that is present must carry all three of its own required
  // members, otherwise reading the whole record fails.
  std::optional<GitEndpoint> git_endpoint;
  std::optional<GitEndpoint> git_lan_endpoint;
  std::optional<std::string> proxy_node_id;
  std::optional<std::string> proxy_policy_sha256;
  std::optional<std::string> proxy_configuration_sha256;
  // Three states: true, false and not stated. Test has_value() before using it, because treating
  // an empty value as false loses the difference.
  std::optional<bool> proxy_available;
  std::optional<std::string> cert_not_after;
  bool cert_renewal_required = false;
  // Left out, all counters are 0. Present, it must satisfy ProxyUsage's own rules: "proxyUsage":{}
  // is refused because monthBytes, todayBytes and bytesPerSecond are missing.
  ProxyUsage proxy_usage;

  bool operator==(const PermissionDevice&) const = default;
  static constexpr std::string_view json_name = "PermissionDevice";
  static constexpr auto json_unknown = jr::Unknown::Ignore;
  static constexpr auto json_fields() {
    using P = PermissionDevice;
    return std::tuple{jr::defaulted("canGitlabWeb", &P::can_gitlab_web),
                      jr::required("canProxy", &P::can_proxy),
                      jr::required("canGit", &P::can_git),
                      jr::optional("gitEndpoint", &P::git_endpoint),
                      jr::optional("gitLanEndpoint", &P::git_lan_endpoint),
                      jr::optional("proxyNodeId", &P::proxy_node_id),
                      jr::optional("proxyPolicySha256", &P::proxy_policy_sha256),
                      jr::optional("proxyConfigurationSha256", &P::proxy_configuration_sha256),
                      jr::optional("proxyAvailable", &P::proxy_available),
                      jr::optional("certNotAfter", &P::cert_not_after),
                      jr::defaulted("certRenewalRequired", &P::cert_renewal_required),
                      jr::defaulted("proxyUsage", &P::proxy_usage)};
  }
};

// GET "/api/v1/me".
struct DevicePermissions {
  // Defaults to false, so a reply without isAdmin describes an ordinary user. The device member
  // has no such fallback, and a reply without it fails to read.
  bool is_admin = false;
  PermissionDevice device;

  bool operator==(const DevicePermissions&) const = default;
  static constexpr std::string_view json_name = "DevicePermissions";
  static constexpr auto json_unknown = jr::Unknown::Ignore;
  static constexpr auto json_fields() {
    return std::tuple{jr::defaulted("isAdmin", &DevicePermissions::is_admin),
                      jr::required("device", &DevicePermissions::device)};
  }
};

// POST "/api/v1/proxy/session".
struct ProxySessionResponse {
  // Required means the member must be there, not that it holds something: {"bootstrap":null}
  // reads, {} does not.
  kv::json::Json bootstrap;  // handed to the helper unchanged, null included
  std::optional<std::string> configuration_sha256;

  static constexpr std::string_view json_name = "ProxySessionResponse";
  static constexpr auto json_unknown = jr::Unknown::Ignore;
  static constexpr auto json_fields() {
    return std::tuple{jr::required("bootstrap", &ProxySessionResponse::bootstrap),
                      jr::optional("configurationSha256", &ProxySessionResponse::configuration_sha256)};
  }
};

// POST "/api/v1/identity/certificate".
struct IdentityCertificateResponse {
  std::string certificate;
  // Any number of entries reads, including none, so check the size before taking an element by
  // index.
  std::vector<std::string> ca_certificates;
  std::string cert_not_after;

  static constexpr std::string_view json_name = "IdentityCertificateResponse";
  static constexpr auto json_unknown = jr::Unknown::Ignore;
  static constexpr auto json_fields() {
    using R = IdentityCertificateResponse;
    return std::tuple{jr::required("certificate", &R::certificate), jr::required("caCertificates", &R::ca_certificates),
                      jr::required("certNotAfter", &R::cert_not_after)};
  }
};

// The configuration long poll.
struct ProxyUpdateStatus {
  // The one required member: {"changed":false} is a complete answer and leaves the other fields
  // empty. Code acting on a change must therefore test each optional before using it.
  bool changed = false;
  std::optional<bool> can_proxy;
  std::optional<bool> available;
  std::optional<std::string> node_id;
  std::optional<std::string> policy_sha256;
  std::optional<std::uint64_t> profile_version;

  static constexpr std::string_view json_name = "ProxyUpdateStatus";
  static constexpr auto json_unknown = jr::Unknown::Ignore;
  static constexpr auto json_fields() {
    using R = ProxyUpdateStatus;
    return std::tuple{jr::required("changed", &R::changed),
                      jr::optional("canProxy", &R::can_proxy),
                      jr::optional("available", &R::available),
                      jr::optional("nodeId", &R::node_id),
                      jr::optional("policySha256", &R::policy_sha256),
                      jr::optional("profileVersion", &R::profile_version)};
  }
};

// The deployment long poll.
struct ClientUpdateNotice {
  bool changed = false;
  // Required even when nothing changed, unlike the details in ProxyUpdateStatus: {"changed":false}
  // alone is refused here, {"changed":false,"revision":""} reads.
  std::string revision;
  std::optional<bool> can_proxy;

  static constexpr std::string_view json_name = "ClientUpdateNotice";
  static constexpr auto json_unknown = jr::Unknown::Ignore;
  static constexpr auto json_fields() {
    return std::tuple{jr::required("changed", &ClientUpdateNotice::changed),
                      jr::required("revision", &ClientUpdateNotice::revision),
                      jr::optional("canProxy", &ClientUpdateNotice::can_proxy)};
  }
};

// POST "/api/v1/proxy/client-update".
struct ClientDeployment {
  // Comes in the same reply as the deployment, so the pair belongs together. A reply lacking
  // either one is refused as a whole.
  std::string revision;
  kv::json::Json deployment;  // handed to the helper unchanged

  static constexpr std::string_view json_name = "ClientDeployment";
  static constexpr auto json_unknown = jr::Unknown::Ignore;
  static constexpr auto json_fields() {
    return std::tuple{jr::required("revision", &ClientDeployment::revision),
                      jr::required("deployment", &ClientDeployment::deployment)};
  }
};

}  // namespace kv::client::device_api
