// Office network detection: one plain-HTTP request to the office GitLab server's LAN address,
// whose reply headers must identify the office GitLab host. Stateless; every call probes afresh,
// and concurrent probes each use their own connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/runtime.hpp"

namespace kv::client::network {

enum class NetworkMode { Office, External };

// "office" or "external", as records write it.
std::string_view mode_text(NetworkMode mode);

inline constexpr std::size_t reply_limit = 16 * 1024;

// Where the probe goes. The defaults come from the build settings (the probe address with port 80
// unless it names one, and the office GitLab host); tests point it at a local server.
struct OfficeProbe {
  std::string address;
  std::uint16_t port = 80;
  std::string host;
  std::chrono::steady_clock::duration limit = std::chrono::seconds(3);

  static OfficeProbe from_settings();
};

// Office only when the probe answered true within the limit; every failure means External.
runtime::Task<NetworkMode> detect(OfficeProbe probe = OfficeProbe::from_settings());

// The request and the header test, without a time limit of its own.
runtime::Task<AppResult<bool>> strict_office_probe(OfficeProbe probe = OfficeProbe::from_settings());

// The probe's request: a GET of "/" for the office GitLab host, closing after the reply.
std::string probe_request(const OfficeProbe& probe);

// True when the reply's header block has the served-by, GitLab meta and location lines of `host`.
bool is_office_gitlab_response(std::string_view reply, std::string_view host);

}  // namespace kv::client::network
