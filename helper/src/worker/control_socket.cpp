#include "worker/control_socket.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "engine/live_traffic.hpp"
#include "kv/files.hpp"
#include "kv/utf8.hpp"
#include "platform/unix_socket.hpp"
#include "worker/shared_engine.hpp"
#include "worker/worker_hooks.hpp"

namespace kv::helper {
namespace {

constexpr std::string_view user_not_authorized = "helper request user is not authorized";
constexpr std::string_view request_too_large = "helper request is too large";

bool is_reason_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

std::string normalize_reason(const std::optional<std::string>& reason) {
  if (!reason || reason->empty() || reason->size() > max_reason_bytes) return std::string(unspecified_reason);
  for (char c : *reason)
    if (!is_reason_byte(c)) return std::string(unspecified_reason);
  return *reason;
}

namespace {

// Waits until `fd` is ready for `events` or the deadline passes; the time-out is EAGAIN, as a
// socket time-out reports it.
kv::Result<void> wait_until_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return kv::files::os_failure(EAGAIN);
    pollfd ready{.fd = fd, .events = events, .revents = 0};
    int n = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kv::files::os_failure(errno);
    if (n > 0) return {};
  }
}

// Reads what `fd` delivers, handing each piece to `take`, until end of input or `most` bytes in
// all (success), or until `deadline` passes, however the peer spaces its bytes, or a read fails
// (the error). Never waits for a blocking socket.
template <class Take>
kv::Result<void> read_until(int fd, std::chrono::steady_clock::time_point deadline, std::size_t most, Take take) {
  char buffer[16 * 1024];
  for (std::size_t read = 0; read < most;) {
    ssize_t n = ::recv(fd, buffer, std::min(most - read, sizeof buffer), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto ready = wait_until_ready(fd, POLLIN, deadline); !ready) return ready;
        continue;
      }
      return kv::files::os_failure(errno);
    }
    if (n == 0) return {};
    take(std::string_view(buffer, static_cast<std::size_t>(n)));
    read += static_cast<std::size_t>(n);
    if (std::chrono::steady_clock::now() >= deadline) return kv::files::os_failure(EAGAIN);
  }
  return {};
}

}  // namespace

kv::Result<RequestBytes> read_request(int fd, std::chrono::steady_clock::time_point deadline, std::size_t limit) {
  RequestBytes request;
  auto read = read_until(fd, deadline, limit + 1, [&](std::string_view piece) { request.bytes.append(piece); });
  request.too_large = request.bytes.size() > limit;
  // A request over the limit is answered as such, even if its last read ran into the deadline.
  if (!read && !request.too_large) return std::unexpected(read.error());
  return request;
}

HelperResponse early_reply(std::string error) {
  HelperResponse reply;
  reply.error = std::move(error);
  return reply;
}

std::string reply_error_text(std::string_view text) {
  if (kv::utf8::is_valid(text)) return std::string(kv::utf8::cut(text, max_reply_error_characters));
  // Error texts are UTF-8 by construction; anything else is made so before it is cut.
  std::string lossy = kv::utf8::decode_lossy(text);
  return std::string(kv::utf8::cut(lossy, max_reply_error_characters));
}

void write_reply_text(int fd, std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t sent = 0;
  while (sent < text.size()) {
    // Never waits inside the call, whatever the socket's mode: the deadline bounds the whole reply.
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_until_ready(fd, POLLOUT, deadline)) return;
      continue;
    }
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void finish_reply(int fd, std::chrono::milliseconds linger, std::size_t limit) {
  if (::shutdown(fd, SHUT_WR) != 0) return;  // the client is gone already
  (void)read_until(fd, std::chrono::steady_clock::now() + linger, limit, [](std::string_view) {});
}

kv::Result<void> check_peer(int fd, std::uint32_t allowed_uid, std::string_view refusal) {
  auto uid = platform::unix_socket::peer_uid(fd);
  if (!uid) return std::unexpected(uid.error());
  if (*uid != 0 && *uid != allowed_uid) return kv::fail(std::string(refusal));
  return {};
}

namespace {

void write_reply(int fd, const HelperResponse& reply, std::chrono::milliseconds timeout) {
  write_reply_text(fd, kv::json::to_compact(reply), timeout);
}

// The caller check: root and the configured user only. The allowed user is fixed configuration,
// read without waiting for the engine lock.
kv::Result<void> check_caller(int fd, const SharedEngine& shared) {
  if (shared.poisoned()) return kv::fail(std::string(engine_lock_poisoned));
  return check_peer(fd, shared.allowed_uid(), user_not_authorized);
}

// The first three steps: caller, then the whole request within the deadline. Their failures get
// the early reply.
kv::Result<RequestBytes> read_checked_request(int fd, const SharedEngine& engine, const ConnectionSettings& settings) {
  if (auto caller = check_caller(fd, engine); !caller) return std::unexpected(caller.error());
  return read_request(fd, std::chrono::steady_clock::now() + settings.io_timeout);
}

// The hooks a start runs first; only "runtime-update-activating" stops the start.
kv::Result<void> before_start(Engine& engine, WorkerHooks& hooks, const HelperRequest& request) {
  if (auto applied = hooks.apply_ready(engine, true); !applied)
    engine.logger().event("client-update",
                          "prepared configuration deferred; using verified cache: " + applied.error().message);
  if (auto prepared = hooks.before_start(engine, request.bootstrap); !prepared) {
    if (prepared.error().message == runtime_update_activating) return std::unexpected(prepared.error());
    engine.logger().event("runtime-update", "prepared update deferred: " + prepared.error().message);
  }
  return {};
}

kv::Result<EngineStatus> run_action(Engine& engine, WorkerHooks& hooks, const HelperRequest& request) {
  const std::string& action = request.action;
  std::string reason = normalize_reason(request.reason);
  if (action == "start" || action == "startCached") {
    if (auto go = before_start(engine, hooks, request); !go) return std::unexpected(go.error());
  }
  const bool has_bootstrap = request.bootstrap.has_value();
  if (action == "start") {
    if (!has_bootstrap) return kv::fail("bootstrap is required");
    return engine.start_with_validation(*request.bootstrap, reason, ConfigCheck::run);
  }
  if (action == "stage") {
    if (!has_bootstrap) return kv::fail("bootstrap is required");
    return engine.stage(*request.bootstrap);
  }
  if (action == "stageDeployment") {
    if (!has_bootstrap) return kv::fail("deployment is required");
    return hooks.stage_deployment(engine, *request.bootstrap);
  }
  if (has_bootstrap) return kv::fail("unsupported helper request");
  if (action == "startCached") return engine.start_cached(reason);
  if (action == "stop") return engine.stop();
  if (action == "status") return engine.status();
  return kv::fail("unsupported helper request");
}

// Parsing and the action; the engine lock is held only for the action.
kv::Result<EngineStatus> serve_request(const RequestBytes& input, SharedEngine& shared, WorkerHooks& hooks) {
  if (input.too_large) return kv::fail(std::string(request_too_large));
  auto request = kv::helper_protocol::parse_request(input.bytes);
  if (!request) return std::unexpected(request.error());
  auto engine = shared.lock();
  if (!engine) return std::unexpected(engine.error());
  return run_action(**engine, hooks, *request);
}

struct LiveValues {
  LiveTraffic traffic;
  std::optional<std::string> policy_sha256;
  bool recovering = false;
  std::optional<kv::json::Json> runtime_update;
};

// Read after the action, each under its own short hold of one lock; a poisoned engine lock leaves
// the engine's values out. The runtime-update value reads files only and is gathered with no lock
// held, so a slow disk never keeps the engine from requests and the monitor.
LiveValues gather_live_values(SharedEngine& shared, const SharedLiveTraffic& traffic, WorkerHooks& hooks) {
  LiveValues values;
  values.traffic = traffic.read();
  if (auto engine = shared.lock()) values.policy_sha256 = (*engine)->policy_sha256();
  if (auto engine = shared.lock()) values.recovering = (*engine)->recovering();
  if (!shared.poisoned()) values.runtime_update = hooks.status(shared.config());
  return values;
}

HelperResponse full_reply(const kv::Result<EngineStatus>& outcome, LiveValues values, SharedEngine& shared,
                          WorkerHooks& hooks) {
  HelperResponse reply;
  reply.policy_sha256 = values.policy_sha256;
  reply.upload_bytes_per_second = values.traffic.upload_bytes_per_second;
  reply.download_bytes_per_second = values.traffic.download_bytes_per_second;
  reply.sampled_at = values.traffic.sampled_at;
  if (outcome) {
    if (values.runtime_update)
      hooks.project_connection_state(*values.runtime_update, outcome->active, values.recovering, outcome->node_id,
                                     values.policy_sha256);
    reply.runtime_update = std::move(values.runtime_update);
    reply.ok = true;
    reply.active = outcome->active;
    reply.recovering = values.recovering;
    reply.node_id = outcome->node_id;
    reply.grant_expires_at = outcome->grant_expires_at;
    return reply;
  }
  const std::string& message = outcome.error().message;
  shared.log_unless_poisoned("request", "helper request failed: " + message);
  reply.runtime_update = std::move(values.runtime_update);
  reply.error = reply_error_text(message);
  return reply;
}

}  // namespace

void handle_connection(kv::UniqueFd connection, SharedEngine& engine, SharedLiveTraffic& traffic, WorkerHooks& hooks,
                       const ConnectionSettings& settings) {
  const int fd = connection.get();
  auto input = read_checked_request(fd, engine, settings);
  if (!input) {
    write_reply(fd, early_reply(input.error().message), settings.io_timeout);
    finish_reply(fd, settings.linger, kv::helper_protocol::request_limit);
    return;
  }
  auto outcome = serve_request(*input, engine, hooks);
  write_reply(fd, full_reply(outcome, gather_live_values(engine, traffic, hooks), engine, hooks), settings.io_timeout);
  // A request read to its end leaves nothing unread; one cut at the size limit does.
  if (input->too_large) finish_reply(fd, settings.linger, kv::helper_protocol::request_limit);
}

}  // namespace kv::helper
