/*
 * Stops the proxy in up to two exchanges, the second only when the first fails or leaves the proxy
 * active. The launcher's answer stays a three-way Outcome until stop_with_fallback folds it into
 * one AppResult and picks which of the two errors the caller sees. Both public entry points share
 * this path and differ only in whether the launcher's answer is awaited.
 */
#include "proxy/runtime_control.hpp"

#include <cerrno>
#include <string>
#include <utility>

#include "base/diagnostics.hpp"
#include "kv/files.hpp"
#include "kv/json.hpp"
#include "kv/stream_socket.hpp"

namespace kv::client::proxy {

namespace runtime_control {

namespace {

Outcome failed(AppError error) { return Outcome(std::in_place_type<AppError>, std::move(error)); }
}  // namespace

std::filesystem::path socket_path(const Endpoint& endpoint) {
  return endpoint.socket.parent_path() / kv::helper_protocol::runtime_control_socket_name;
}

Outcome stop(bool wait, const Endpoint& endpoint) {
  auto connection = kv::stream_socket::connect_unix(socket_path(endpoint));
  if (!connection) {
    // No socket file, or one without a listener. Kept apart from other connect errors so that
    // stop_with_fallback reports why the graceful stop failed instead of this.
    if (connection.error() == ENOENT || connection.error() == ECONNREFUSED) return LauncherUnavailable{};
    return failed(error::message("无法连接代理启动器：" + kv::files::os_error_text(connection.error())));
  }
  const int fd = connection->get();
  if (auto set = kv::stream_socket::set_timeouts(fd, read_timeout, write_timeout); !set)
    return failed(error::io_errno(set.error()));
  const std::string stop_request = kv::helper_protocol::encode(HelperRequest{"stop", std::nullopt, "user-stop"});
  if (auto sent = kv::stream_socket::send_request(fd, stop_request); !sent)
    return failed(error::io_errno(sent.error()));
  // From here a refusal by the launcher goes unseen: the default status already reads as inactive.
  if (!wait) return ProxyStatus{};

  std::string reply;
  // Asking for one byte beyond this namespace's limit tells a full reply from an oversized one:
  // 4096 bytes pass the check below, 4097 fail it.
  auto received = kv::stream_socket::receive(fd, reply, reply_limit + 1);
  connection->reset();
  if (!received) return failed(error::io_errno(received.error()));
  if (reply.size() > reply_limit) return failed(error::message("代理启动器响应过大"));
  auto value = kv::json::parse(reply);
  if (!value) return failed(error::json(value.error()));
  if (value->is_object()) {
    auto ok = value->find("ok");
    // Only a boolean true counts; {"ok":false} without an error text ends in the generic failure
    // below.
    if (ok != value->end() && ok->is_boolean() && ok->get<bool>()) return ProxyStatus{};
    auto text = value->find("error");
    if (text != value->end() && text->is_string()) return failed(error::message(text->get<std::string>()));
  }
  return failed(error::message("代理关闭请求尚未完成"));
}

AppResult<ProxyStatus> stop_with_fallback(AppResult<ProxyStatus> graceful, bool wait, const Endpoint& endpoint) {
  // A reply without error that still reports an active proxy counts as not stopped.
  if (graceful && !graceful->active) return graceful;
  AppError cause = graceful ? error::message("核心尚未关闭") : std::move(graceful.error());
  diagnostics::event("proxy", "graceful stop unavailable; using supervisor: " + cause.display());
  Outcome outcome = stop(wait, endpoint);
  if (auto* stopped = std::get_if<ProxyStatus>(&outcome)) return std::move(*stopped);
  if (std::holds_alternative<LauncherUnavailable>(outcome)) return std::unexpected(std::move(cause));
  return std::unexpected(std::move(std::get<AppError>(outcome)));
}

}  // namespace runtime_control

namespace {
AppResult<ProxyStatus> stop_then_fallback(bool wait, const Endpoint& endpoint) {
  auto graceful = call_helper_once(HelperRequest{"stop", std::nullopt, "user-stop"}, false, endpoint);
  return runtime_control::stop_with_fallback(std::move(graceful), wait, endpoint);
}
}  // namespace

AppResult<ProxyStatus> stop_sync(const Endpoint& endpoint) { return stop_then_fallback(true, endpoint); }

// Only the launcher step skips the wait; the graceful request before it still blocks for its
// reply.
AppResult<ProxyStatus> stop_for_exit_sync(const Endpoint& endpoint) { return stop_then_fallback(false, endpoint); }

}  // namespace kv::client::proxy
