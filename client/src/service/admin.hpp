// Administrator login with the hardware-bound administrator key, and the key's registration: the
// challenge and completion calls of the access service's public endpoint, the key tool
// (kestrelvane-secure-enclave) for the public key and the signature after the user's presence
// check, curl with the device certificate for the registration, and the opener for the console.
// Plain asynchronous functions with no shared state; the fixed file names in the application
// directory mean one login or registration runs at a time (the page starts only one).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <asio/thread_pool.hpp>

#include "base/app_paths.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "kv/json_record.hpp"
#include "kv/settings.hpp"
#include "platform/opener.hpp"
#include "service/public_http.hpp"

namespace kv::client::admin {

struct Challenge {
  std::string challenge_id;
  std::string message;

  static constexpr std::string_view json_name = "Challenge";
  static constexpr auto json_unknown = kv::json::Unknown::Ignore;
  static constexpr auto json_fields() {
    return std::tuple{kv::json::required("challengeId", &Challenge::challenge_id),
                      kv::json::required("message", &Challenge::message)};
  }
};

struct LoginResponse {
  std::string login_url;

  static constexpr std::string_view json_name = "LoginResponse";
  static constexpr auto json_unknown = kv::json::Unknown::Ignore;
  static constexpr auto json_fields() { return std::tuple{kv::json::required("loginUrl", &LoginResponse::login_url)}; }
};

struct PublicKeyInfo {
  std::string public_key;
  std::string hardware;
  std::string biometry_policy;

  static constexpr std::string_view json_name = "PublicKeyInfo";
  static constexpr auto json_unknown = kv::json::Unknown::Ignore;
  static constexpr auto json_fields() {
    return std::tuple{kv::json::required("publicKey", &PublicKeyInfo::public_key),
                      kv::json::required("hardware", &PublicKeyInfo::hardware),
                      kv::json::required("biometryPolicy", &PublicKeyInfo::biometry_policy)};
  }
};

// The result of both commands, written to the page as {"message": text}.
struct AdminResult {
  std::string message;

  static constexpr std::string_view json_name = "AdminResult";
  static constexpr auto json_unknown = kv::json::Unknown::Ignore;
  static constexpr auto json_fields() { return std::tuple{kv::json::required("message", &AdminResult::message)}; }
};

inline constexpr std::string_view login_success = "Touch ID 验证成功，已打开 15 分钟管理会话。";
inline constexpr std::string_view register_success = "Touch ID 管理密钥已绑定到当前设备。";

// What the login reaches outside the process. Defaults: the built-in service addresses, the key
// tool beside the running program, /usr/bin/curl, xdg-open.
struct Service {
  asio::thread_pool* blocking = nullptr;  // where the HTTP exchanges run; required
  std::string public_base = std::string(kv::settings::access_public_base);
  std::string mtls_base = std::string(kv::settings::access_mtls_base);
  std::optional<std::filesystem::path> key_tool;
  std::string curl = "/usr/bin/curl";
  platform::Opener opener;
  public_http::Options http = default_http();

  static public_http::Options default_http() {
    public_http::Options options;
    options.connect_timeout = std::chrono::seconds(8);
    options.total_timeout = std::chrono::seconds(20);
    options.max_redirects = 10;
    return options;
  }
};

// "kestrelvane-secure-enclave" in the running program's directory.
AppResult<std::filesystem::path> helper_path();
// Runs the key tool; its trimmed standard output.
runtime::Task<AppResult<std::string>> helper(std::vector<std::string> args, const Service& service);
// The lower-cased device id of the first usable "DEVICE_ID=" line of "device.conf".
AppResult<std::string> device_id(const app_paths::AppPaths& paths);
// Writes the whole content, creating or truncating the file, with permission 0600.
AppResult<void> write_private(const std::filesystem::path& path, std::string_view bytes);

// One challenge request: the status, and the challenge when the status is a success.
runtime::Task<AppResult<std::pair<long, std::optional<Challenge>>>> login_once(const app_paths::AppPaths& paths,
                                                                               std::string intent,
                                                                               const Service& service);
runtime::Task<AppResult<std::string>> login(const app_paths::AppPaths& paths, std::string intent,
                                            const Service& service);
runtime::Task<AppResult<std::string>> register_key(const app_paths::AppPaths& paths, const Service& service);

// True when `url` is the base itself or the base followed by "/", "?" or "#".
bool on_base(std::string_view url, std::string_view base);

// The 27 curl arguments of the registration.
std::vector<std::string> register_arguments(const app_paths::AppPaths& paths, const Service& service);

}  // namespace kv::client::admin
