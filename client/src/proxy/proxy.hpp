// The desktop application's channel to the privileged proxy helper: one JSON request per
// connection on the helper's Unix socket, the reply turned into a ProxyStatus or the user's text,
// and the asynchronous proxy operations: the status exchange on the event thread with a
// non-blocking socket, the others as blocking exchanges on the blocking pool.
// No state is kept between calls and no lock is taken: any thread may call the blocking functions,
// several at once; callers that must not overlap proxy operations hold their own lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/thread_pool.hpp>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "kv/helper_protocol.hpp"
#include "kv/json.hpp"
#include "service/device_api_types.hpp"

namespace kv::client::proxy {

inline constexpr std::string_view helper_socket_directory = "/var/run/kestrelvane-access";
inline constexpr std::size_t reply_limit = 16'384;
inline constexpr int socket_connect_retries = 120;
inline constexpr std::chrono::milliseconds socket_retry_pause{250};
inline constexpr std::chrono::milliseconds activation_retry_pause{300};
inline constexpr std::chrono::seconds activation_deadline{60};

inline constexpr std::string_view activating_marker = "runtime-update-activating";
inline constexpr std::string_view not_running_text = "系统流量代理组件尚未安装或未运行";
inline constexpr std::string_view timeout_text = "系统流量代理组件响应超时，请稍候重试";

// Where the helper listens, and the clock and pause of the waits. Tests point these at stand-ins.
struct Endpoint {
  std::filesystem::path socket =
      std::filesystem::path(helper_socket_directory) / kv::helper_protocol::helper_socket_name;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: std::this_thread::sleep_for
  void pause(std::chrono::milliseconds duration) const;
};

// One request of the helper protocol.
using kv::HelperRequest;

// The helper's state as the application sees it: a plain value owned by the caller.
struct ProxyStatus {
  std::optional<std::uint64_t> grant_expires_at;
  std::optional<std::uint64_t> sampled_at;
  std::uint64_t upload_bytes_per_second = 0;
  std::uint64_t download_bytes_per_second = 0;
  std::optional<std::string> node_id;
  std::optional<std::string> policy_sha256;
  std::optional<std::string> configuration_sha256;  // never from the helper; see apply_session
  std::optional<kv::json::Json> runtime_update;
  bool active = false;
  bool recovering = false;
  bool operator==(const ProxyStatus&) const = default;
};

// The identity of an applied or staged signed configuration.
struct ProxyConfiguration {
  std::optional<std::uint64_t> grant_expires_at;
  std::optional<std::string> node_id;
  std::optional<std::string> policy_sha256;
  std::optional<std::string> configuration_sha256;
  static ProxyConfiguration from(const ProxyStatus& status);
  bool operator==(const ProxyConfiguration&) const = default;
};

// The live traffic rates the page shows.
struct ProxyLiveStats {
  std::uint64_t upload_bytes_per_second = 0;
  std::uint64_t download_bytes_per_second = 0;
  std::optional<std::uint64_t> sampled_at;
  // {"uploadBytesPerSecond":…,"downloadBytesPerSecond":…,"sampledAt":… or null}
  std::string ipc_json() const;
  bool operator==(const ProxyLiveStats&) const = default;
};

// ---- the blocking helper client ----------------------------------------------------------------

// The compact wire text (kv::helper_protocol::encode), refused when it is not valid UTF-8.
AppResult<std::string> encode_request(const HelperRequest& request);
// The read and write time-out of a connection: 45 s to start, 2 s to stop, 10 s otherwise.
std::chrono::seconds io_timeout(std::string_view action);
// A reply read as HelperResponse and judged ("ok" false: its error or the refusal text).
AppResult<ProxyStatus> read_reply(std::string_view reply);

AppResult<ProxyStatus> call_helper_once(const HelperRequest& request, bool launch_wait, const Endpoint& endpoint = {});
// Repeats the call every 300 ms while the helper answers "runtime-update-activating", until 60 s
// have passed.
AppResult<ProxyStatus> call_helper_with_launch_wait(const HelperRequest& request, bool launch_wait,
                                                    const Endpoint& endpoint = {});
// A socket error number: time-outs become the user's waiting text, the rest an Io error.
AppError helper_io_error(int error_number);
// Whether a failed start from the cached bootstrap is worth retrying with a fresh session.
bool cached_start_needs_refresh(const AppError& error);

// ---- the asynchronous operations ---------------------------------------------------------------

// Where the blocking exchanges run and which helper they reach.
struct Client {
  asio::thread_pool* blocking = nullptr;  // required
  Endpoint endpoint;
};

// "status" without a launch wait, on the caller's executor; the pool is not used.
runtime::Task<AppResult<ProxyStatus>> status(const Client& client);
runtime::Task<AppResult<ProxyStatus>> status_waiting_for_launch(const Client& client);
runtime::Task<AppResult<ProxyStatus>> start_cached(const Client& client, std::string reason);
// "start" with the session's bootstrap; the status carries the session's configuration digest.
runtime::Task<AppResult<ProxyStatus>> apply_session(const Client& client,
                                                    const device_api::ProxySessionResponse& session,
                                                    std::string reason);
AppResult<ProxyStatus> apply_bootstrap(const kv::json::Json& bootstrap, const std::string& reason,
                                       const Endpoint& endpoint = {});
// "stage" with the session's bootstrap; the result describes the staged bootstrap.
runtime::Task<AppResult<ProxyConfiguration>> stage_session(const Client& client,
                                                           const device_api::ProxySessionResponse& session);
// What a signed session's bootstrap says about itself (node, policy digest, grant expiry).
AppResult<ProxyConfiguration> staged_configuration(const device_api::ProxySessionResponse& session);
runtime::Task<AppResult<ProxyStatus>> stage_deployment(const Client& client, kv::json::Json deployment);
// The body of the IPC command proxy_live_stats.
runtime::Task<AppResult<ProxyLiveStats>> proxy_live_stats(const Client& client);

}  // namespace kv::client::proxy
