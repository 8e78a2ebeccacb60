// The local Git forwarder: a listener on 127.0.0.1 that accepts one HTTP CONNECT for port 443 of
// the office GitLab host per connection and then relays bytes, either over plain TCP to the office
// Git HTTPS entrance (office mode) or over mutual TLS to the Git node (external mode).
// The accept loop runs on the event executor given at start; each connection task runs on one of
// a few relay loops (a thread each) that the forwarder adds to that executor's runtime and that
// end with it. A connection task touches only its own objects. A TunnelHandle may be stopped or
// dropped from any thread. Only connections from sockets of this
// process's own user are served: the listener is on loopback, where every local account could
// otherwise ride the device's identity. Another user's connection is answered with the 403 reply
// and closed at once, so a flood of them holds no descriptor. A connection whose owner cannot be
// asked of the kernel (the process is out of descriptors, although one is kept in reserve for the
// question) is not taken for another user's: it is answered with the 503 reply, a temporary
// failure, and closed. Refusals are reported one line per burst, each kind on its own.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include "base/app_paths.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "kv/error.hpp"
#include "kv/settings.hpp"
#include "service/device_api_types.hpp"

namespace kv::client::tunnel {

inline constexpr std::string_view listen_address = "127.0.0.1";
inline constexpr std::uint16_t default_port = 17444;
inline constexpr std::size_t preamble_chunk = 1024;
// Connections the kernel may hold for the accept loop (capped by the system's own limit).
inline constexpr int listen_backlog = 4096;
inline constexpr std::size_t header_limit = 16 * 1024;
inline constexpr std::size_t copy_buffer = 8192;
// Mutual-TLS tunnels copy a whole record at a time: each write into TLS makes one record, and a
// record carries at most 16 KiB. Half that size doubles the records the Git node has to open,
// and the node is the slowest stage of a busy tunnel.
inline constexpr std::size_t tls_copy_buffer = 16 * 1024;
inline constexpr std::string_view forbidden_reply = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n";
// For a connection whose owner could not be checked: git reports it and may try again later.
inline constexpr std::string_view unavailable_reply = "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view established_reply = "HTTP/1.1 200 Connection Established\r\n\r\n";
inline constexpr std::string_view tls_ciphers =
    "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK";

// How a forwarder behaves beyond its endpoint. Tests shorten the preamble limit and collect the
// failure lines; the defaults are the product's.
struct Options {
  std::string gitlab_host = std::string(kv::settings::gitlab_host);
  std::chrono::steady_clock::duration preamble_timeout = std::chrono::seconds(10);
  // Where the one line about a failed connection goes (standard error by default).
  std::function<void(const std::string&)> report;
  // Who owns a connection's other end, as platform::tcp_peer_uid answers; tests answer in the
  // kernel's place. Empty: the kernel is asked, with a descriptor kept in reserve for it.
  std::function<kv::Result<std::optional<uid_t>>(const sockaddr_in& peer, const sockaddr_in& local)> peer_owner;
};

// Refusals closer together than this are one burst, reported with one line.
inline constexpr std::chrono::seconds refusal_burst{10};

// One line per burst of refused connections: the first refusal is reported at once, the next ones
// only once a burst's time has passed since the last line, which then counts those not reported.
// One thread at a time.
class RefusalReports {
 public:
  // The line for a refusal at `now` for the reason `text`; none while the burst's line stands.
  std::optional<std::string> refused(std::chrono::steady_clock::time_point now, std::string_view text);

 private:
  bool reported_ = false;
  std::chrono::steady_clock::time_point last_{};
  std::uint64_t unreported_ = 0;
};

// The TLS client context of external mode, built once per forwarder and shared read-only.
class Connector {
 public:
  struct Context;
  explicit Connector(std::shared_ptr<Context> context) : context_(std::move(context)) {}
  Context& context() const { return *context_; }

 private:
  std::shared_ptr<Context> context_;
};

// A running forwarder. Stopping (or dropping) it closes the listener; tunnels already accepted
// run on until one of their sides ends.
class TunnelHandle {
 public:
  struct Listener;
  explicit TunnelHandle(std::shared_ptr<Listener> listener) : listener_(std::move(listener)) {}
  TunnelHandle(TunnelHandle&&) noexcept = default;
  TunnelHandle& operator=(TunnelHandle&& other) noexcept;
  TunnelHandle(const TunnelHandle&) = delete;
  TunnelHandle& operator=(const TunnelHandle&) = delete;
  ~TunnelHandle();

  // The port the listener is bound to.
  std::uint16_t port() const;
  // Ends the accept loop without waiting for it; harmless when it has already ended.
  static void stop(TunnelHandle handle) { handle.shutdown(); }

 private:
  void shutdown();
  std::shared_ptr<Listener> listener_;
};

using device_api::GitEndpoint;

AppResult<TunnelHandle> start_office(asio::any_io_executor executor, const GitEndpoint& endpoint, Options options = {});
AppResult<TunnelHandle> start_office_on_port(asio::any_io_executor executor, const GitEndpoint& endpoint,
                                             std::uint16_t port, Options options = {});

// External mode: builds the connector from the device directory first (its error is returned and
// no port is bound), then binds.
AppResult<TunnelHandle> start_external(asio::any_io_executor executor, const GitEndpoint& endpoint,
                                       const app_paths::AppPaths& paths, Options options = {});
AppResult<TunnelHandle> start_external_on_port(asio::any_io_executor executor, const GitEndpoint& endpoint,
                                               const app_paths::AppPaths& paths, std::uint16_t port,
                                               Options options = {});

// External mode with a connector built beforehand (by git_node_connector_on, off the event thread).
AppResult<TunnelHandle> start_external_with(asio::any_io_executor executor, const GitEndpoint& endpoint,
                                            Connector connector, std::uint16_t port, Options options = {});

// The client context from "git-proxy-ca-chain.crt", "git-proxy-identity-chain.crt" and
// "device-key.pem" of the device directory.
AppResult<Connector> git_node_connector(const app_paths::AppPaths& paths);
// git_node_connector on the blocking pool, for callers on the event thread: reading the files and the
// system's trusted certificates takes milliseconds.
runtime::Task<AppResult<Connector>> git_node_connector_on(asio::thread_pool& pool, app_paths::AppPaths paths);

// What the bytes a client has sent so far say about its CONNECT preamble: more is needed (no blank
// line yet, under the header limit), the header is too large, its request line is not UTF-8, the
// request is not the one allowed (`expected_target` is "{host}:443"), or it is accepted, with the
// offset just behind the blank line.
struct PreambleCheck {
  enum Kind { NeedMore, TooLarge, Invalid, Forbidden, Accepted } kind;
  std::size_t header_end = 0;
};
PreambleCheck check_git_connect(std::string_view received, std::string_view expected_target);

// Reads and checks the CONNECT preamble; the bytes the client sent behind the header. A refused
// request has already been answered with the 403 reply.
runtime::Task<AppResult<std::string>> read_git_connect(asio::ip::tcp::socket& client, const Options& options);

// The connection tasks of the two modes; each reports its own failure and closes both sides.
runtime::Task<void> proxy_one_office(asio::ip::tcp::socket client, GitEndpoint endpoint,
                                     std::shared_ptr<const Options> options);
runtime::Task<void> proxy_one_external(asio::ip::tcp::socket client, Connector connector, GitEndpoint endpoint,
                                       std::shared_ptr<const Options> options);

}  // namespace kv::client::tunnel
