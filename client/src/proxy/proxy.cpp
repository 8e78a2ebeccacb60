/*
 * Talks to a local helper over a Unix socket, one request and one reply per connection, and turns
 * the reply into a proxy status or an error text. Most operations run a blocking exchange on a
 * thread pool, while the status query does the same exchange with non-blocking sockets on the
 * caller's executor. Both paths share the encoding, size and reply checks, and both repeat a call
 * that fails with the activation marker until a deadline. Staging a session also decodes the
 * session's own envelope, because the helper's reply does not describe what was staged.
 */
#include "proxy/proxy.hpp"

#include <cerrno>
#include <thread>
#include <tuple>
#include <utility>

#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kv/base64.hpp"
#include "kv/json_record.hpp"
#include "kv/stream_socket.hpp"
#include "kv/utf8.hpp"

namespace kv::client::proxy {

namespace jr = kv::json;

namespace {

// Keeps the JSON names apart from the ProxyLiveStats fields. Both rates are required, the sample
// time is optional.
struct LiveStatsRecord {
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::optional<std::uint64_t> sampled_at;
  static constexpr std::string_view json_name = "ProxyLiveStats";
  static constexpr auto json_fields() {
    return std::tuple{jr::required("uploadBytesPerSecond", &LiveStatsRecord::upload),
                      jr::required("downloadBytesPerSecond", &LiveStatsRecord::download),
                      jr::optional("sampledAt", &LiveStatsRecord::sampled_at)};
  }
};

// Connects, retrying a missing or refusing socket while the helper may still be starting.
std::expected<kv::UniqueFd, AppError> connect_helper(const Endpoint& endpoint, bool launch_wait) {
  // The count limits the pauses, not the attempts: with a limit of 3, the pauses follow attempts
  // 0, 1 and 2, and a failure of the fourth attempt is final.
  for (int retries = 0;; ++retries) {
    auto connected = kv::stream_socket::connect_unix(endpoint.socket);
    if (connected) return std::move(*connected);
    // ENOENT means the socket file does not exist yet; ECONNREFUSED means it exists but nobody is
    // listening. Other errors would not go away by waiting, so they end the loop at once.
    bool starting = connected.error() == ENOENT || connected.error() == ECONNREFUSED;
    if (!launch_wait || !starting || retries >= socket_connect_retries)
      return std::unexpected(error::message(not_running_text));
    endpoint.pause(socket_retry_pause);
  }
}

// Runs one blocking body on the pool; a body that ends without a result gets the operation's text.
template <class T, class F>
runtime::Task<AppResult<T>> on_pool(const Client& client, std::string_view failed_text, F body) {
  // Without a pool there is nowhere to block, so the call fails with the same text as a body that
  // ends abnormally. The client is a reference and must still exist when this coroutine runs.
  if (!client.blocking) co_return error::fail(failed_text);
  co_return co_await runtime::run_blocking(*client.blocking, std::move(body), error::message(failed_text));
}

// The started status with the session's configuration digest; a failure drops the digest.
runtime::Task<AppResult<ProxyStatus>> with_digest(runtime::Task<AppResult<ProxyStatus>> started,
                                                  std::optional<std::string> digest) {
  // The digest is known from the session and is not among the fields read_reply fills, so it is
  // attached here once the start has succeeded.
  auto result = co_await std::move(started);
  if (result) result->configuration_sha256 = std::move(digest);
  co_return result;
}

// The caller supplies the error text, so a failure names the part that was malformed instead of
// the decoder's own reason.
std::expected<std::string, AppError> decode_segment(std::string_view text, std::string_view failure) {
  auto bytes = kv::base64::decode_url(text);
  if (!bytes) return std::unexpected(error::message(failure));
  return std::move(*bytes);
}

}  // namespace

// A sleep function set on the endpoint replaces the real one, which lets the retry loops run
// without real delays.
void Endpoint::pause(std::chrono::milliseconds duration) const {
  if (sleep)
    sleep(duration);
  else
    std::this_thread::sleep_for(duration);
}

// The values are matched by position, so their order must follow the field order of
// ProxyConfiguration.
ProxyConfiguration ProxyConfiguration::from(const ProxyStatus& status) {
  return {status.grant_expires_at, status.node_id, status.policy_sha256, status.configuration_sha256};
}

std::string ProxyLiveStats::ipc_json() const {
  return jr::to_compact(LiveStatsRecord{upload_bytes_per_second, download_bytes_per_second, sampled_at});
}

// ---- the blocking helper client ----------------------------------------------------------------

AppResult<std::string> encode_request(const HelperRequest& request) {
  std::string out = kv::helper_protocol::encode(request);
  // The helper's strict reader refuses anything but UTF-8: say so here rather than send it.
  if (!kv::utf8::is_valid(out)) return std::unexpected(error::json(kv::Error("request text is not valid UTF-8")));
  return out;
}

// Starting gets the longest limit and stopping the shortest. Other actions, such as "status",
// "stage" and "stageDeployment", fall through to 10 seconds.
std::chrono::seconds io_timeout(std::string_view action) {
  if (action == "start" || action == "startCached") return std::chrono::seconds(45);
  if (action == "stop") return std::chrono::seconds(2);
  return std::chrono::seconds(10);
}

// The checks go from form to content: unparsable text fails first, then a reply whose ok flag is
// false, with the helper's own error text preferred over the general one. The status fields are
// read after both have passed. The configuration digest is not set here.
AppResult<ProxyStatus> read_reply(std::string_view reply) {
  auto response = jr::read_text<kv::HelperResponse>(reply);
  if (!response) return error::fail("系统流量代理组件响应无效");
  if (!response->ok) {
    if (response->error) return error::fail(*response->error);
    return error::fail("系统流量代理组件拒绝了请求");
  }
  ProxyStatus status;
  status.grant_expires_at = response->grant_expires_at;
  status.sampled_at = response->sampled_at;
  status.upload_bytes_per_second = response->upload_bytes_per_second;
  status.download_bytes_per_second = response->download_bytes_per_second;
  status.node_id = std::move(response->node_id);
  status.policy_sha256 = std::move(response->policy_sha256);
  status.runtime_update = std::move(response->runtime_update);
  status.active = response->active;
  status.recovering = response->recovering;
  return status;
}

namespace {

// The request's wire text, refused when the helper would not read it whole.
AppResult<std::string> request_text(const HelperRequest& request) {
  auto encoded = encode_request(request);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  // The size is measured on the encoded text, since that is what the helper receives. A request of
  // exactly the limit is still accepted.
  if (encoded->size() > kv::helper_protocol::request_limit) return error::fail("流量代理配置超过安全大小限制");
  return encoded;
}

// Everything the helper sent, read up to one byte past the limit.
AppResult<ProxyStatus> judge_reply(std::string_view reply) {
  // Callers read up to reply_limit + 1 bytes, so a reply of exactly the limit passes, while one
  // byte more shows that it was too long without reading the rest.
  if (reply.size() > reply_limit) return error::fail("系统流量代理组件响应过大");
  return read_reply(reply);
}

// Whether a failed call is asked again: only while the helper is activating a runtime release,
// until the deadline.
bool retry_while_activating(const AppResult<ProxyStatus>& result, std::chrono::steady_clock::time_point deadline,
                            const Endpoint& endpoint) {
  // A success or an error without the activation marker is final. The test searches the displayed
  // text, so the marker must stay a part of the message the helper sends while activating.
  if (result || result.error().display().find(activating_marker) == std::string::npos) return false;
  return endpoint.now() < deadline;
}

}  // namespace

// One complete blocking exchange: connect, set the limits, send, read, judge. The calling thread
// is held throughout, so asynchronous callers go through on_pool.
AppResult<ProxyStatus> call_helper_once(const HelperRequest& request, bool launch_wait, const Endpoint& endpoint) {
  auto connection = connect_helper(endpoint, launch_wait);
  if (!connection) return std::unexpected(std::move(connection.error()));
  const int fd = connection->get();
  // The limit depends on the action and is set for both directions before anything is sent.
  const std::chrono::milliseconds limit = io_timeout(request.action);
  if (auto set = kv::stream_socket::set_timeouts(fd, limit, limit); !set)
    return std::unexpected(error::io_errno(set.error()));
  auto encoded = request_text(request);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  if (auto sent = kv::stream_socket::send_request(fd, *encoded); !sent)
    return std::unexpected(helper_io_error(sent.error()));
  std::string reply;
  auto received = kv::stream_socket::receive(fd, reply, reply_limit + 1);
  // The connection is given up before the reply is judged, as the whole text is already in memory.
  connection->reset();
  if (!received) return std::unexpected(helper_io_error(received.error()));
  return judge_reply(reply);
}

AppResult<ProxyStatus> call_helper_with_launch_wait(const HelperRequest& request, bool launch_wait,
                                                    const Endpoint& endpoint) {
  // The deadline is fixed before the first attempt and shared by all of them, so repeated failures
  // do not extend it. It is tested before the pause, so one more attempt can still begin shortly
  // after it has passed.
  const auto deadline = endpoint.now() + activation_deadline;
  while (true) {
    auto result = call_helper_once(request, launch_wait, endpoint);
    if (!retry_while_activating(result, deadline, endpoint)) return result;
    endpoint.pause(activation_retry_pause);
  }
}

namespace {

using LocalSocket = asio::local::stream_protocol::socket;

// The steps of one exchange on a socket of the caller's, which may close it to end the exchange.
// The same steps and texts as call_helper_once.
runtime::Task<AppResult<ProxyStatus>> exchange_with(LocalSocket& socket, const HelperRequest& request,
                                                    const std::filesystem::path& socket_path) {
  asio::error_code ec;
  const std::string& path = socket_path.native();
  // The path is checked first because constructing the asio endpoint throws when the path is too
  // long for a Unix address. Here that case becomes the ordinary "not running" error.
  if (!kv::stream_socket::unix_address(socket_path)) co_return error::fail(not_running_text);
  auto encoded = request_text(request);
  if (!encoded) co_return std::unexpected(std::move(encoded.error()));
  // Connected and written at once where the socket allows it: the helper starts on the request
  // while this thread goes on with the caller's other work.
  const asio::local::stream_protocol::endpoint helper_socket(path);
  ec = runtime::start_connect(socket, helper_socket);
  // would_block means the connection could not be made at once, so the coroutine waits for it
  // without holding the thread. The wait overwrites ec, and the test below then covers both
  // routes.
  if (ec == asio::error::would_block)
    co_await socket.async_connect(helper_socket, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return error::fail(not_running_text);
  auto sending = runtime::send_all(socket, *encoded, false);
  ec = co_await std::move(sending);
  if (ec) co_return std::unexpected(helper_io_error(ec.value()));
  // Only the sending half is closed: the helper sees the end of the request, and the reply can
  // still be read on the same socket.
  socket.shutdown(asio::socket_base::shutdown_send, ec);
  if (ec) co_return std::unexpected(error::io_errno(ec.value()));
  std::string reply;
  // The reply has no length of its own to go by; it ends when the helper closes its side or the
  // extra byte past the limit has arrived.
  auto receiving = runtime::receive_until_closed(socket, reply, reply_limit + 1);
  ec = co_await std::move(receiving);
  if (ec) co_return std::unexpected(helper_io_error(ec.value()));
  socket.close(ec);
  co_return judge_reply(reply);
}

// One exchange without a launch wait, on the caller's executor: a non-blocking socket, so the
// event thread never waits on it and the call needs no thread of the pool. The action's time-out
// bounds the whole exchange: at the limit the socket is closed.
runtime::Task<AppResult<ProxyStatus>> exchange_within_timeout(HelperRequest request,
                                                              std::filesystem::path socket_path) {
  const auto executor = co_await asio::this_coro::executor;
  // The socket is declared before the deadline, so it is destroyed after it. The deadline's
  // callback refers to the socket and must not outlive it.
  LocalSocket socket(executor);
  runtime::Deadline deadline(executor, io_timeout(request.action), [&socket] {
    asio::error_code ignored;
    socket.close(ignored);
  });
  auto exchange = exchange_with(socket, request, socket_path);
  auto result = co_await std::move(exchange);
  // Closing the socket at the limit makes the pending step fail with an error that says nothing
  // about time. The expiry is therefore checked before the result, which replaces that error with
  // the time-out text.
  if (deadline.expired()) co_return std::unexpected(error::message(timeout_text));
  co_return result;
}

// The non-blocking counterpart of call_helper_with_launch_wait, with the same deadline rule but no
// waiting for a missing socket. The endpoint is taken by value, so it stays valid across the
// suspensions.
runtime::Task<AppResult<ProxyStatus>> status_on_loop(Endpoint endpoint) {
  const auto deadline = endpoint.now() + activation_deadline;
  while (true) {
    auto exchange = exchange_within_timeout(HelperRequest{"status", std::nullopt, std::nullopt}, endpoint.socket);
    auto result = co_await std::move(exchange);
    if (!retry_while_activating(result, deadline, endpoint)) co_return result;
    // A sleep function set on the endpoint is called directly and blocks for as long as it runs;
    // otherwise the coroutine is suspended and the thread stays free for other work.
    if (endpoint.sleep) {
      endpoint.sleep(activation_retry_pause);
    } else {
      co_await runtime::sleep_for(activation_retry_pause);
    }
  }
}

}  // namespace

// Both exchange paths send their transfer errors through here, so a time-out reads the same on
// either one.
AppError helper_io_error(int error_number) {
  if (kv::stream_socket::is_timeout(error_number)) return error::message(timeout_text);
  return error::io_errno(error_number);
}

// Answers true unless the message contains one of these texts. The second one is the common
// beginning of the messages for an invalid, refused or oversized reply in this client, so changing
// those messages changes this decision too.
bool cached_start_needs_refresh(const AppError& error) {
  const std::string text = error.display();
  for (std::string_view marker :
       {std::string_view("另一套流量代理正在运行"), std::string_view("系统流量代理组件"),
        std::string_view("cannot inspect existing macOS VPN"), std::string_view("sing-box did not become ready")})
    if (text.find(marker) != std::string::npos) return false;
  return true;
}

// ---- the asynchronous operations ---------------------------------------------------------------

// (The operations build their blocking bodies outside any coroutine: g++ 12 miscompiles lambdas
// that move a coroutine's parameters into their captures.)
// The status exchange is short and asked for often (every status record): it runs on the event
// thread itself rather than hopping to the pool and back.
runtime::Task<AppResult<ProxyStatus>> status(const Client& client) { return status_on_loop(client.endpoint); }

// Unlike status, this waits for a helper that is still starting. That wait sleeps in the blocking
// connect loop, so it belongs on the pool and not on the event thread.
runtime::Task<AppResult<ProxyStatus>> status_waiting_for_launch(const Client& client) {
  return on_pool<ProxyStatus>(client, "流量代理状态任务异常退出", [endpoint = client.endpoint] {
    return call_helper_with_launch_wait(HelperRequest{"status", std::nullopt, std::nullopt}, true, endpoint);
  });
}

runtime::Task<AppResult<ProxyStatus>> start_cached(const Client& client, std::string reason) {
  return on_pool<ProxyStatus>(
      client, "流量代理缓存启动任务异常退出", [endpoint = client.endpoint, reason = std::move(reason)] {
        // A cached start sends no bootstrap, just the reason; the empty second field leaves the
        // configuration to the helper.
        return call_helper_with_launch_wait(HelperRequest{"startCached", std::nullopt, reason}, true, endpoint);
      });
}

// Blocks until the helper has answered, retries included. apply_session runs it on the pool, and
// other callers must not use it on an event thread.
AppResult<ProxyStatus> apply_bootstrap(const kv::json::Json& bootstrap, const std::string& reason,
                                       const Endpoint& endpoint) {
  return call_helper_with_launch_wait(HelperRequest{"start", bootstrap, reason}, true, endpoint);
}

// This is a plain function, not a coroutine: the bootstrap and the digest are copied out of the
// session during the call, so the session need not outlive it.
runtime::Task<AppResult<ProxyStatus>> apply_session(const Client& client,
                                                    const device_api::ProxySessionResponse& session,
                                                    std::string reason) {
  return with_digest(
      on_pool<ProxyStatus>(client, "流量代理启动任务异常退出",
                           [endpoint = client.endpoint, bootstrap = session.bootstrap, reason = std::move(reason)] {
                             return apply_bootstrap(bootstrap, reason, endpoint);
                           }),
      session.configuration_sha256);
}

// Reads the description out of the envelope in layers: the payload string is base64url-decoded
// into a JSON document, its value.grant is a dotted token, and the token's second segment is
// decoded again into the claims. A failure in any of these layers ends the call with an error.
AppResult<ProxyConfiguration> staged_configuration(const device_api::ProxySessionResponse& session) {
  const kv::json::Json& envelope = session.bootstrap;
  const kv::json::Json* payload = nullptr;
  if (envelope.is_object()) {
    auto it = envelope.find("payload");
    if (it != envelope.end() && it->is_string()) payload = &*it;
  }
  if (!payload) return error::fail("签名配置缺少内容");
  auto payload_bytes = decode_segment(payload->get_ref<const std::string&>(), "签名配置编码无效");
  if (!payload_bytes) return std::unexpected(std::move(payload_bytes.error()));
  auto document = kv::json::parse(*payload_bytes);
  if (!document) return std::unexpected(error::json(document.error()));

  // The lookup below returns references, so its "not found" value needs static lifetime. Being a
  // null value and not an object, it also lets lookups be chained: a missing "node" simply yields
  // a missing "id".
  static const kv::json::Json nothing;
  auto member = [](const kv::json::Json& object, const char* key) -> const kv::json::Json& {
    if (!object.is_object()) return nothing;
    auto it = object.find(key);
    return it == object.end() ? nothing : *it;
  };
  const kv::json::Json& value = member(*document, "value");
  const kv::json::Json& grant = member(value, "grant");
  if (!grant.is_string()) return error::fail("签名配置缺少授权");
  const std::string& token = grant.get_ref<const std::string&>();
  std::size_t first = token.find('.');
  if (first == std::string::npos) return error::fail("签名配置缺少授权");
  std::size_t second = token.find('.', first + 1);
  // For "ab.cde.f" the dots are at 2 and 6, so the segment starts at 3 and has 6 - 2 - 1 = 3
  // characters, "cde". With no second dot, the rest of the token is taken.
  std::string_view segment =
      std::string_view(token).substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  auto claims_bytes = decode_segment(segment, "授权编码无效");
  if (!claims_bytes) return std::unexpected(std::move(claims_bytes.error()));
  auto claims = kv::json::parse(*claims_bytes);
  if (!claims) return std::unexpected(error::json(claims.error()));

  ProxyConfiguration staged;
  // From here on, a member that is missing or has the wrong type is not an error; its field keeps
  // its default value.
  if (const auto& id = member(member(value, "node"), "id"); id.is_string()) staged.node_id = id.get<std::string>();
  if (const auto& digest = member(value, "policySha256"); digest.is_string())
    staged.policy_sha256 = digest.get<std::string>();
  // A negative, fractional or textual expiry is not an unsigned number and is passed over.
  if (const auto& exp = member(*claims, "exp"); exp.is_number_unsigned())
    staged.grant_expires_at = exp.get<std::uint64_t>();
  // The digest comes from the session response itself, not from the decoded payload.
  staged.configuration_sha256 = session.configuration_sha256;
  return staged;
}

namespace {
// The reply of "stage" describes the running proxy, not what was staged: the staged bootstrap
// describes itself.
runtime::Task<AppResult<ProxyConfiguration>> describe_staged(runtime::Task<AppResult<ProxyStatus>> staging,
                                                             device_api::ProxySessionResponse session) {
  // The staging must succeed before the session is described, so a refused bootstrap is never
  // reported as staged. The session is held by value because it is read after this wait.
  auto staged = co_await std::move(staging);
  if (!staged) co_return std::unexpected(std::move(staged.error()));
  co_return staged_configuration(session);
}
}  // namespace

// The session is copied twice, once into the request and once for the description afterwards. No
// launch wait is asked for, so a helper that is not running makes the staging fail at once.
runtime::Task<AppResult<ProxyConfiguration>> stage_session(const Client& client,
                                                           const device_api::ProxySessionResponse& session) {
  return describe_staged(on_pool<ProxyStatus>(client, "配置缓存任务异常退出",
                                              [endpoint = client.endpoint,
                                               request = HelperRequest{"stage", session.bootstrap, "policy-cache"}] {
                                                return call_helper_with_launch_wait(request, false, endpoint);
                                              }),
                         session);
}

// The deployment travels in the request field that carries the bootstrap for "start" and "stage".
// Here the helper's reply is returned as it is, with no description derived from what was sent.
runtime::Task<AppResult<ProxyStatus>> stage_deployment(const Client& client, kv::json::Json deployment) {
  return on_pool<ProxyStatus>(client, "部署缓存任务异常退出",
                              [endpoint = client.endpoint,
                               request = HelperRequest{"stageDeployment", std::move(deployment), "managed-update"}] {
                                return call_helper_with_launch_wait(request, false, endpoint);
                              });
}

// The rates come from a full status exchange, so this call shares its time-out and its activation
// retries, and passes its errors on unchanged.
runtime::Task<AppResult<ProxyLiveStats>> proxy_live_stats(const Client& client) {
  auto current = co_await status(client);
  if (!current) co_return std::unexpected(std::move(current.error()));
  ProxyLiveStats stats;
  stats.upload_bytes_per_second = current->upload_bytes_per_second;
  stats.download_bytes_per_second = current->download_bytes_per_second;
  stats.sampled_at = current->sampled_at;
  co_return stats;
}

}  // namespace kv::client::proxy
