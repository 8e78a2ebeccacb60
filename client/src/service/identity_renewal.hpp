// Renewal of the device identity certificate for the existing device key, when the access service
// asks for it. A coroutine on the runtime; openssl and curl run as awaited children. Callers
// serialise renewals (the device identity holds its lock around it).
#pragma once

#include <string_view>

#include "base/app_paths.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "service/device_api.hpp"

namespace kv::client::identity_renewal {

inline constexpr std::string_view renewal_key_mismatch = "设备证书续期响应中的证书与设备密钥不匹配";

// True when the public key of the PEM certificate is the public half of the PEM private key file.
AppResult<bool> certificate_matches_key(std::string_view certificate_pem, const std::filesystem::path& key_file);

// Requests a new identity certificate for "device-key.pem" and replaces the four identity files.
// A certificate for any other key is refused and the old identity kept: every later mutual-TLS call
// would fail with it.
runtime::Task<AppResult<void>> renew_identity_certificate(const app_paths::AppPaths& paths,
                                                          device_api::Transport transport);

}  // namespace kv::client::identity_renewal
