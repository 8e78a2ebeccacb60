// The application-update policy: version texts, the policy document the download server publishes,
// its saved copy, and the Monitor that holds the accepted policy, derives AppUpdateStatus from it
// and refreshes it. Monitor is shared by every command and task: status() is safe from any thread
// and never blocks on the network; at most one refresh fetches at a time (the others return at once).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <asio/thread_pool.hpp>

#include "base/app_paths.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "kv/json_record.hpp"
#include "kv/settings.hpp"
#include "kv/thread_annotations.hpp"
#include "kv/time.hpp"
#include "service/public_http.hpp"

namespace kv::client::update_policy {

// The version text this build sends to services and compares against.
inline constexpr std::string_view current_version = kv::settings::client_version_text;
inline constexpr std::size_t policy_size_limit = 32768;
inline constexpr std::string_view policy_file_name = "app-update-policy.json";
inline constexpr std::string_view policy_temp_name = "app-update-policy.json.tmp";
inline constexpr std::string_view invalid_policy_text = "App 升级策略无效";
inline constexpr std::string_view last_error_text = "暂时无法检查 App 升级，保留已接收的策略并后台重试";

struct VersionParts {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  std::uint32_t build = 0;
  auto operator<=>(const VersionParts&) const = default;
};

// "M.m.p-buildNNNN" (or the same with "-dudiz", the marker of this build's own text) as four
// numbers; none for any other text.
std::optional<VersionParts> version_parts(std::string_view text);
// True only when both texts parse and `a` is below `b`.
bool version_below(std::string_view a, std::string_view b);

struct Policy {
  std::uint32_t schema_version = 0;
  std::string platform;
  std::string revision;
  std::string latest_version;
  std::optional<std::string> minimum_version;
  std::optional<std::uint64_t> required_after;
  std::uint64_t server_time = 0;
  bool remind = false;
  std::string message;
  std::string update_url;

  static constexpr std::string_view json_name = "Policy";
  static constexpr auto json_unknown = kv::json::Unknown::Ignore;
  static constexpr auto json_fields() {
    return std::tuple{kv::json::required("schemaVersion", &Policy::schema_version),
                      kv::json::required("platform", &Policy::platform),
                      kv::json::required("revision", &Policy::revision),
                      kv::json::required("latestVersion", &Policy::latest_version),
                      kv::json::optional("minimumVersion", &Policy::minimum_version),
                      kv::json::optional("requiredAfter", &Policy::required_after),
                      kv::json::required("serverTime", &Policy::server_time),
                      kv::json::required("remind", &Policy::remind),
                      kv::json::required("message", &Policy::message),
                      kv::json::required("updateUrl", &Policy::update_url)};
  }

  // "App 升级策略无效" unless every rule holds for this platform and download server.
  AppResult<void> validate(std::string_view platform_name = kv::settings::os_name,
                           std::string_view download_base = kv::settings::download_base) const;
};

struct SavedPolicy {
  Policy policy;
  std::uint64_t received_at = 0;

  static constexpr std::string_view json_name = "SavedPolicy";
  static constexpr auto json_unknown = kv::json::Unknown::Ignore;
  static constexpr auto json_fields() {
    return std::tuple{kv::json::required("policy", &SavedPolicy::policy),
                      kv::json::required("receivedAt", &SavedPolicy::received_at)};
  }
  std::string encode() const { return kv::json::to_compact(*this); }
};

struct ObservedPolicy {
  SavedPolicy saved;
  std::chrono::steady_clock::time_point observed_at;
  std::uint64_t age = 0;  // whole seconds the policy was already old at observed_at
};

struct AppUpdateStatus {
  std::optional<std::string> revision;
  bool available = false;
  bool mandatory = false;
  bool remind = false;
  std::string current_version;
  std::optional<std::string> latest_version;
  std::optional<std::string> minimum_version;
  std::optional<std::uint64_t> required_after;
  std::string message;
  std::string update_url;
  std::optional<std::string> error;

  static constexpr std::string_view json_name = "AppUpdateStatus";
  static constexpr auto json_fields() {
    return std::tuple{kv::json::required("revision", &AppUpdateStatus::revision),
                      kv::json::required("available", &AppUpdateStatus::available),
                      kv::json::required("mandatory", &AppUpdateStatus::mandatory),
                      kv::json::required("remind", &AppUpdateStatus::remind),
                      kv::json::required("currentVersion", &AppUpdateStatus::current_version),
                      kv::json::required("latestVersion", &AppUpdateStatus::latest_version),
                      kv::json::required("minimumVersion", &AppUpdateStatus::minimum_version),
                      kv::json::required("requiredAfter", &AppUpdateStatus::required_after),
                      kv::json::required("message", &AppUpdateStatus::message),
                      kv::json::required("updateUrl", &AppUpdateStatus::update_url),
                      kv::json::required("error", &AppUpdateStatus::error)};
  }
  std::string to_json() const { return kv::json::to_compact(*this); }
};

// What the Monitor needs from its surroundings; the defaults are the product's.
struct Environment {
  std::string download_base = std::string(kv::settings::download_base);
  std::string platform = std::string(kv::settings::os_name);
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
  std::function<std::uint64_t()> wall_seconds = [] { return kv::unix_time(); };
  public_http::Options http = policy_http_options();

  // HTTPS only, no redirects, 10 s to connect, 20 s in all, body capped at the policy limit.
  static public_http::Options policy_http_options();
};

class Monitor {
 public:
  // Loads the saved policy from the application directory; an unusable file means no policy.
  explicit Monitor(const app_paths::AppPaths& paths, Environment environment = {});
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  AppUpdateStatus status() const;
  bool mandatory() const { return status().mandatory; }

  // The guarded refresh: at most one at a time, at most once a minute unless forced. Blocking:
  // run it on the blocking pool (refresh_async does).
  AppResult<AppUpdateStatus> refresh(bool force);
  runtime::Task<AppResult<AppUpdateStatus>> refresh_async(bool force, asio::thread_pool& pool);

  // One fetch: request, checks, the held policy replaced, the file written.
  AppResult<void> fetch();

  std::string policy_url() const;
  const std::filesystem::path& policy_path() const { return policy_path_; }

 private:
  std::optional<ObservedPolicy> load() const;

  Environment env_;
  std::filesystem::path app_dir_;
  std::filesystem::path policy_path_;
  // Each lock guards one value, held only to read or replace it; none is held with another.
  mutable kv::Mutex observed_lock_;
  std::optional<ObservedPolicy> observed_ KV_GUARDED_BY(observed_lock_);
  kv::Mutex last_fetch_lock_;
  std::optional<std::chrono::steady_clock::time_point> last_fetch_ KV_GUARDED_BY(last_fetch_lock_);
  mutable kv::Mutex last_error_lock_;
  std::optional<std::string> last_error_ KV_GUARDED_BY(last_error_lock_);
  std::atomic<bool> fetch_lock_{false};  // only ever tried, never waited for
};

// The background refresh: at once and then after every pause, unforced; a failure is logged under
// "app-update" as "policy refresh deferred: {}". Never ends.
using Sleeper = std::function<runtime::Task<void>(runtime::Duration)>;
runtime::Task<void> refresh_loop(Monitor& monitor, asio::thread_pool& pool, Sleeper sleep = {});

// Opens the official download page (download base + "/access") with the system's opener, not
// waiting for it; "无法打开官方下载页" when it cannot be started.
AppResult<void> open_download(std::string_view opener = "/usr/bin/xdg-open",
                              std::string_view download_base = kv::settings::download_base);

}  // namespace kv::client::update_policy
