// The Git client certificate of external Git sessions: kept in the device directory, requested for
// the device key from the certificate service when it is missing or expires within seven days.
// Coroutines on the runtime; openssl and curl run as awaited children. No shared state: callers
// serialise issues (the Git session start holds the GitLab lock).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_paths.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "kv/json_record.hpp"

namespace kv::client::git_certificate {

inline constexpr std::int64_t git_certificate_window_seconds = 604'800;

// Where the certificate request goes: the certificate service base, the access service base sent
// as "Origin", and the curl that runs it.
struct GitCertificateService {
  std::string curl = "/usr/bin/curl";
  std::string access_base;
  std::string certificate_base;
};

// The reply of the certificate service.
struct GitClaim {
  std::string certificate;
  std::vector<std::string> ca_certificates;

  static constexpr std::string_view json_name = "GitClaim";
  static constexpr auto json_unknown = kv::json::Unknown::Ignore;
  static constexpr auto json_fields() {
    return std::tuple{kv::json::required("certificate", &GitClaim::certificate),
                      kv::json::required("caCertificates", &GitClaim::ca_certificates)};
  }
};

// The three lines of "curl-mtls.conf" for the device chain and key of `device_dir`.
std::string curl_mtls_config(const std::filesystem::path& device_dir);

// curl's 20 arguments for the certificate request.
std::vector<std::string> git_certificate_arguments(const GitCertificateService& service,
                                                   const std::filesystem::path& device_dir);

// True when "git-proxy-identity.crt" is a regular file that openssl says does not expire within
// the window; the system error when openssl cannot be run.
runtime::Task<AppResult<bool>> certificate_is_current(std::filesystem::path device_dir);

// Requests and installs a new Git client certificate set for the device key.
runtime::Task<AppResult<void>> issue_certificate(std::filesystem::path device_dir, std::string device_id,
                                                 GitCertificateService service);

// Issues a new set unless the certificate is current and both chain files exist.
runtime::Task<AppResult<void>> prepare_git_access(const app_paths::AppPaths& paths, GitCertificateService service);

}  // namespace kv::client::git_certificate
