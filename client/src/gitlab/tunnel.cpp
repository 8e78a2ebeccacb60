#include "gitlab/tunnel.hpp"

#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio/execution/context.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "kv/files.hpp"
#include "kv/openssl_error.hpp"
#include "kv/utf8.hpp"
#include "platform/peer_user.hpp"

namespace kv::client::tunnel {

using asio::ip::tcp;
using runtime::Task;

struct Connector::Context {
  SSL_CTX* ctx = nullptr;
  ~Context() { SSL_CTX_free(ctx); }
};

struct TunnelHandle::Listener {
  explicit Listener(asio::any_io_executor ex) : acceptor(ex) {}
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  // Made with the listener, so its reserve descriptor is taken while descriptors are still free;
  // only the accept loop uses it.
  platform::PeerUserLookup peer_lookup;
};

namespace {

// Ends a relay with the text the failure line carries.
struct RelayFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void report(const Options& options, const std::string& line) {
  if (options.report) {
    options.report(line);
    return;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Reads until the received bytes decide the preamble (see check_git_connect). The target is a
// copy: the coroutine outlives the expression that starts it.
Task<AppResult<PreambleCheck>> read_header(tcp::socket& client, std::string& buffer, std::string expected_target) {
  std::array<char, preamble_chunk> chunk;
  for (;;) {
    asio::error_code ec;
    const std::size_t n =
        co_await client.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
    if (ec == asio::error::eof) co_return error::fail("Git 代理连接在握手前关闭");
    if (ec) co_return error::fail("无法读取本地 Git 请求: " + kv::files::os_error_text(ec));
    buffer.append(chunk.data(), n);
    if (auto check = check_git_connect(buffer, expected_target); check.kind != PreambleCheck::NeedMore) co_return check;
  }
}

bool allowed_request_line(std::string_view line, std::string_view expected_target) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && ascii_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !ascii_space(line[i])) ++i;
    if (i > start) parts.push_back(line.substr(start, i - start));
  }
  return parts.size() == 3 && parts[0] == "CONNECT" && kv::utf8::equal_ignoring_ascii_case(parts[1], expected_target) &&
         (parts[2] == "HTTP/1.0" || parts[2] == "HTTP/1.1");
}

Task<void> write_ignoring_failure(tcp::socket& client, std::string_view bytes) {
  asio::error_code ec;
  co_await asio::async_write(client, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
}

// ---- the two kinds of upstream and the relay ----------------------------------------------------

// A TCP side of the relay. The socket is non-blocking: each call is tried at once and waits for
// readiness only when it would block, so a busy tunnel costs one system call per chunk and no
// trip through the event loop's queue.
struct PlainStream {
  tcp::socket& socket;

  Task<std::size_t> read(char* data, std::size_t size, asio::error_code& ec) {
    for (;;) {
      const std::size_t n = socket.read_some(asio::buffer(data, size), ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) co_return n;
      co_await socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return 0;
    }
  }
  Task<void> write_all(const char* data, std::size_t size, asio::error_code& ec) {
    while (size > 0) {
      const std::size_t n = socket.write_some(asio::buffer(data, size), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        co_await socket.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        continue;
      }
      if (ec) co_return;
      data += n;
      size -= n;
    }
  }
  void finish_sending(asio::error_code& ec) {
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec == asio::error::not_connected) ec.clear();  // the peer has gone: nothing left to tell it
  }
  std::string describe(const asio::error_code& ec) const { return kv::files::os_error_text(ec); }
};

std::string tls_failure_text(SSL* ssl) {
  std::string text = kv::openssl_error_stack();
  if (const long verify = SSL_get_verify_result(ssl); verify != X509_V_OK) {
    text += " (";
    text += X509_verify_cert_error_string(verify);
    text += ")";
  }
  return text;
}

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// TLS driven directly over the non-blocking socket: each OpenSSL call is retried after the
// readiness it asks for. Both relay directions use the one SSL object, always from the event
// thread, so their calls never overlap.
struct TlsStream {
  tcp::socket& socket;
  SSL* ssl;

  // Waits for what OpenSSL asked for; false when the call failed for good (the error is thrown).
  Task<void> await_readiness(int result, const char* what) {
    const int code = SSL_get_error(ssl, result);
    if (code == SSL_ERROR_WANT_READ) {
      co_await socket.async_wait(tcp::socket::wait_read, asio::use_awaitable);
      co_return;
    }
    if (code == SSL_ERROR_WANT_WRITE) {
      co_await socket.async_wait(tcp::socket::wait_write, asio::use_awaitable);
      co_return;
    }
    if (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      const int saved = errno;
      throw RelayFailure(saved != 0 ? kv::files::os_error_text(saved)
                                    : std::string(what) + ": unexpected end of stream");
    }
    throw RelayFailure(tls_failure_text(ssl));
  }

  Task<void> handshake() {
    for (;;) {
      ERR_clear_error();
      const int result = SSL_connect(ssl);
      if (result == 1) co_return;
      co_await await_readiness(result, "TLS handshake");
    }
  }

  // Read: a count, or ec = eof once the node has closed its sending side.
  Task<std::size_t> read(char* data, std::size_t size, asio::error_code& ec) {
    for (;;) {
      ERR_clear_error();
      std::size_t got = 0;
      const int result = SSL_read_ex(ssl, data, size, &got);
      if (result == 1) co_return got;
      if (SSL_get_error(ssl, result) == SSL_ERROR_ZERO_RETURN) {
        ec = asio::error::eof;
        co_return 0;
      }
      co_await await_readiness(result, "TLS read");
    }
  }

  Task<void> write_all(const char* data, std::size_t size, asio::error_code&) {
    while (size > 0) {
      ERR_clear_error();
      std::size_t written = 0;
      const int result = SSL_write_ex(ssl, data, size, &written);
      if (result == 1) {
        data += written;
        size -= written;
        continue;
      }
      co_await await_readiness(result, "TLS write");
    }
  }

  // Sends the close notification, then ends the TCP sending side; reading goes on.
  Task<void> finish_sending_async() {
    for (;;) {
      ERR_clear_error();
      const int result = SSL_shutdown(ssl);
      if (result >= 0) break;
      co_await await_readiness(result, "TLS close");
    }
    asio::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec && ec != asio::error::not_connected) throw RelayFailure(kv::files::os_error_text(ec));
  }
  std::string describe(const asio::error_code& ec) const { return kv::files::os_error_text(ec); }
};

// How a failure of one relay direction is worded: office mode puts the forwarding prefix first.
struct Wording {
  std::string_view forwarding_prefix;
};

Task<void> finish(PlainStream& to, const Wording& wording) {
  asio::error_code ec;
  to.finish_sending(ec);
  if (ec) throw RelayFailure(std::string(wording.forwarding_prefix) + to.describe(ec));
  co_return;
}
Task<void> finish(TlsStream& to, const Wording&) { co_await to.finish_sending_async(); }

// Chunks a direction may copy without waiting before it lets the other tunnels of its loop run.
constexpr int chunks_per_turn = 16;

// Each write into TLS makes one record, so toward the Git node the buffer is filled with what
// has already arrived before it is sent: fewer, fuller records for the node to open. Nothing
// waits for more. An end or error met while filling is kept for the next turn.
template <class From, class To>
std::size_t fill_now(From& from, char* data, std::size_t filled, std::size_t size, asio::error_code& held) {
  if constexpr (std::is_same_v<From, PlainStream> && std::is_same_v<To, TlsStream>) {
    while (filled < size) {
      asio::error_code ec;
      const std::size_t n = from.socket.read_some(asio::buffer(data + filled, size - filled), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec) {
        held = ec;
        break;
      }
      filled += n;
    }
  }
  return filled;
}

template <class From, class To>
constexpr std::size_t pump_buffer =
    std::is_same_v<From, TlsStream> || std::is_same_v<To, TlsStream> ? tls_copy_buffer : copy_buffer;

template <class From, class To>
Task<void> pump(From& from, To& to, Wording wording) {
  std::array<char, pump_buffer<From, To>> buffer;
  asio::error_code held;
  for (int turn = 1;; ++turn) {
    if (turn % chunks_per_turn == 0) co_await asio::post(asio::use_awaitable);
    asio::error_code ec = held;
    std::size_t n = 0;
    if (!held) n = co_await from.read(buffer.data(), buffer.size(), ec);
    if (ec == asio::error::eof) {
      co_await finish(to, wording);
      co_return;
    }
    if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
    if (ec) throw RelayFailure(std::string(wording.forwarding_prefix) + from.describe(ec));
    n = fill_now<From, To>(from, buffer.data(), n, buffer.size(), held);
    co_await to.write_all(buffer.data(), n, ec);
    if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
    if (ec) throw RelayFailure(std::string(wording.forwarding_prefix) + to.describe(ec));
  }
}

template <class Upstream>
Task<AppResult<void>> relay(tcp::socket& client, Upstream& upstream, Wording wording) {
  using namespace asio::experimental::awaitable_operators;
  PlainStream near{client};
  asio::error_code ec;
  client.non_blocking(true, ec);
  if (!ec) upstream.socket.non_blocking(true, ec);
  if (ec) co_return error::fail(std::string(wording.forwarding_prefix) + kv::files::os_error_text(ec));
  try {
    auto both_ways = pump(near, upstream, wording) && pump(upstream, near, wording);
    co_await std::move(both_ways);
  } catch (const RelayFailure& failure) {
    co_return error::fail(failure.what());
  } catch (const asio::system_error& failure) {
    co_return error::fail(std::string(wording.forwarding_prefix) + kv::files::os_error_text(failure.code()));
  }
  co_return AppResult<void>{};
}

Task<AppResult<void>> connect_upstream(tcp::socket& upstream, const GitEndpoint& endpoint, std::string_view prefix) {
  tcp::resolver resolver(upstream.get_executor());
  asio::error_code ec;
  const std::string port = std::to_string(endpoint.port);
  auto addresses = co_await resolver.async_resolve(endpoint.host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
  if (!ec && addresses.empty()) ec = asio::error::not_found;  // as asio::async_connect says it
  // Each address in turn. The socket is opened here rather than by asio::async_connect, which
  // reports a socket it could not open (no descriptor left) as a cancelled connect.
  for (const auto& address : addresses) {
    asio::error_code ignored;
    upstream.close(ignored);
    upstream.open(address.endpoint().protocol(), ec);
    if (ec) continue;
    co_await upstream.async_connect(address.endpoint(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
    if (!ec) break;
  }
  if (ec) co_return error::fail(std::string(prefix) + kv::files::os_error_text(ec));
  co_return AppResult<void>{};
}

Task<AppResult<void>> send_all(tcp::socket& to, std::string_view bytes, std::string_view prefix) {
  asio::error_code ec;
  co_await asio::async_write(to, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
  if (ec) co_return error::fail(std::string(prefix) + kv::files::os_error_text(ec));
  co_return AppResult<void>{};
}

Task<AppResult<void>> office_steps(tcp::socket& client, const GitEndpoint& endpoint, const Options& options) {
  auto early = co_await read_git_connect(client, options);
  if (!early) co_return std::unexpected(early.error());
  tcp::socket upstream(client.get_executor());
  if (auto connected = co_await connect_upstream(upstream, endpoint, "无法连接办公室 Git HTTPS 入口: "); !connected)
    co_return connected;
  if (auto told = co_await send_all(client, established_reply, "无法确认本地 Git 连接: "); !told) co_return told;
  if (!early->empty()) {
    if (auto sent = co_await send_all(upstream, *early, "Git 数据转发失败: "); !sent) co_return sent;
  }
  PlainStream far{upstream};
  co_return co_await relay(client, far, Wording{"Git 数据转发失败: "});
}

Task<AppResult<void>> external_steps(tcp::socket& client, const Connector& connector, const GitEndpoint& endpoint,
                                     const Options& options) {
  auto early = co_await read_git_connect(client, options);
  if (!early) co_return std::unexpected(early.error());
  tcp::socket upstream(client.get_executor());
  if (auto connected = co_await connect_upstream(upstream, endpoint, ""); !connected) co_return connected;

  std::unique_ptr<SSL, SslFree> ssl(SSL_new(connector.context().ctx));
  if (!ssl) co_return error::fail(kv::openssl_error_stack());
  asio::error_code ec;
  upstream.non_blocking(true, ec);
  if (ec) co_return error::fail(kv::files::os_error_text(ec));
  SSL_set_fd(ssl.get(), upstream.native_handle());
  asio::ip::make_address(endpoint.server_name, ec);
  const bool is_address = !ec;
  X509_VERIFY_PARAM* verify = SSL_get0_param(ssl.get());
  bool named = false;
  if (is_address) {
    named = X509_VERIFY_PARAM_set1_ip_asc(verify, endpoint.server_name.c_str()) == 1;
  } else {
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    named = SSL_set1_host(ssl.get(), endpoint.server_name.c_str()) == 1 &&
            SSL_set_tlsext_host_name(ssl.get(), endpoint.server_name.c_str()) == 1;
  }
  if (!named) co_return error::fail(kv::openssl_error_stack());

  TlsStream tls{upstream, ssl.get()};
  try {
    co_await tls.handshake();
  } catch (const RelayFailure& failure) {
    co_return error::fail(failure.what());
  } catch (const asio::system_error& failure) {
    if (failure.code() == asio::error::operation_aborted) throw;
    co_return error::fail(kv::files::os_error_text(failure.code()));
  }
  if (auto told = co_await send_all(client, established_reply, ""); !told) co_return told;
  if (!early->empty()) {
    try {
      co_await tls.write_all(early->data(), early->size(), ec);
    } catch (const RelayFailure& failure) {
      co_return error::fail(failure.what());
    }
  }
  co_return co_await relay(client, tls, Wording{""});
}

void close_quietly(tcp::socket& socket) {
  asio::error_code ignored;
  socket.close(ignored);
}

// Whose a connection is: this process's user's, someone else's (or nobody's any more, a peer that
// has gone), or not known because the kernel could not be asked (`why` says what failed).
struct PeerCheck {
  enum Kind { Own, Other, Unchecked } kind;
  std::string why;
};

// The peer socket must belong to this process's user; nothing is read from anyone else.
PeerCheck check_peer(const tcp::socket& client, const Options& options, platform::PeerUserLookup& lookup) {
  asio::error_code ec;
  const auto remote = client.remote_endpoint(ec);
  if (ec || !remote.address().is_v4()) return {PeerCheck::Other, {}};
  const auto local = client.local_endpoint(ec);
  if (ec || !local.address().is_v4()) return {PeerCheck::Other, {}};
  sockaddr_in peer{};
  std::memcpy(&peer, remote.data(), sizeof peer);
  sockaddr_in self{};
  std::memcpy(&self, local.data(), sizeof self);
  const auto owner = options.peer_owner ? options.peer_owner(peer, self) : lookup.owner(peer, self);
  if (!owner) return {PeerCheck::Unchecked, owner.error().message};
  return {*owner && **owner == ::geteuid() ? PeerCheck::Own : PeerCheck::Other, {}};
}

constexpr std::string_view foreign_user_text = "本地 Git 代理只接受当前用户的连接";
constexpr std::string_view unchecked_user_text = "本地 Git 代理无法确认连接来自当前用户: ";

// Answers a connection that is not served with `reply` and closes it at once, without waiting
// for anything: a flood of such connections must cost neither time nor descriptors. The reply is
// written only if it fits at once; the request bytes already received are dropped first, so the
// close ends the connection in order rather than resetting it (later bytes get a reset).
void refuse_at_once(tcp::socket& client, std::string_view reply) {
  asio::error_code ec;
  client.non_blocking(true, ec);
  if (!ec) (void)client.write_some(asio::buffer(reply.data(), reply.size()), ec);
  asio::error_code ignored;
  client.shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, preamble_chunk> sink;
  for (std::size_t dropped = 0; !ec && dropped < header_limit;) dropped += client.read_some(asio::buffer(sink), ec);
  close_quietly(client);
}

// Refuses the connection with `reply` and reports it as its burst allows.
void refuse(tcp::socket& client, std::string_view reply, RefusalReports& reports, const Options& options,
            const std::string& text) {
  refuse_at_once(client, reply);
  if (auto line = reports.refused(std::chrono::steady_clock::now(), text)) report(options, *line);
}

bool transient_accept_error(const asio::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         (ec.category() == asio::system_category() && (ec.value() == ENFILE || ec.value() == EPROTO));
}

// The event loops that carry the tunnels, one thread each. A busy tunnel keeps a core busy
// copying (and, in external mode, encrypting), so tunnels are spread over a few loops instead of
// sharing the application's one event thread. One set per runtime, made by the first forwarder
// started on it; it ends with the runtime's event loop, which stops the threads and drops the
// tunnels still running, as the runtime does with its own tasks.
class RelayLoops : public asio::execution_context::service {
 public:
  using key_type = RelayLoops;
  static inline asio::execution_context::id id;

  struct Lane {
    std::atomic<int> tunnels{0};  // declared first: the tasks dropped with `io` still count down
    asio::io_context io{1};
  };

  explicit RelayLoops(asio::execution_context& owner) : asio::execution_context::service(owner) {
    const std::size_t count = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
    try {
      for (std::size_t i = 0; i < count; ++i) {
        lanes_.push_back(std::make_unique<Lane>());
        // Makes the loop's reactor, and so its descriptors, now: when a connection arrives the
        // process may have run out of them.
        tcp::socket reactor_made(lanes_.back()->io);
        guards_.push_back(asio::make_work_guard(lanes_.back()->io));
      }
      for (auto& lane : lanes_) threads_.emplace_back([io = &lane->io] { run(*io); });
    } catch (...) {
      shutdown();  // out of descriptors or threads: undo the part made
      throw;
    }
  }
  ~RelayLoops() override { shutdown(); }

  // The lane serving the fewest tunnels; lanes are only ever added to, never taken away.
  Lane& least_busy() {
    Lane* best = lanes_.front().get();
    for (auto& lane : lanes_)
      if (lane->tunnels.load(std::memory_order_relaxed) < best->tunnels.load(std::memory_order_relaxed))
        best = lane.get();
    return *best;
  }

 private:
  static void run(asio::io_context& io) {
    for (;;) {
      try {
        io.run();
        return;
      } catch (...) {
        // A handler threw: nothing of ours does; keep the loop alive for the other tunnels.
      }
    }
  }

  // Stops the threads. The lanes, with the suspended tunnels they hold, go only with this object:
  // until the runtime's own services have shut down, its pending accept may hold a socket of a
  // lane.
  void shutdown() override {
    guards_.clear();
    for (auto& lane : lanes_) lane->io.stop();
    for (auto& thread : threads_)
      if (thread.joinable()) thread.join();
    threads_.clear();
  }

  std::vector<std::unique_ptr<Lane>> lanes_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

// One tunnel on a lane's count, from its spawn until its task ends or is dropped.
class LaneShare {
 public:
  explicit LaneShare(RelayLoops::Lane& lane) : tunnels_(&lane.tunnels) {
    tunnels_->fetch_add(1, std::memory_order_relaxed);
  }
  LaneShare(LaneShare&& other) noexcept : tunnels_(std::exchange(other.tunnels_, nullptr)) {}
  LaneShare(const LaneShare&) = delete;
  LaneShare& operator=(const LaneShare&) = delete;
  LaneShare& operator=(LaneShare&&) = delete;
  ~LaneShare() {
    if (tunnels_) tunnels_->fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  std::atomic<int>* tunnels_;
};

Task<void> counted(LaneShare, Task<void> task) { co_await std::move(task); }

// The relay loops of the runtime behind `executor`, made on first use; none when they cannot be
// made (out of descriptors or threads), and the tunnels then share the accept loop's thread.
RelayLoops* relay_loops(const asio::any_io_executor& executor) noexcept {
  try {
    return &asio::use_service<RelayLoops>(asio::query(executor, asio::execution::context));
  } catch (...) {
    return nullptr;
  }
}

using Serve = std::function<Task<void>(tcp::socket)>;

Task<void> accept_loop(std::shared_ptr<TunnelHandle::Listener> listener, RelayLoops* loops, Serve serve,
                       std::shared_ptr<const Options> options, std::string_view line_prefix) {
  auto ex = co_await asio::this_coro::executor;
  RefusalReports foreign_refusals;
  RefusalReports unchecked_refusals;
  for (;;) {
    asio::error_code ec;
    // The connection is accepted straight onto the lane that will serve it.
    RelayLoops::Lane* lane = loops ? &loops->least_busy() : nullptr;
    const asio::any_io_executor lane_ex = lane ? asio::any_io_executor(lane->io.get_executor()) : ex;
    auto accepting = listener->acceptor.async_accept(lane_ex, asio::redirect_error(asio::use_awaitable, ec));
    tcp::socket client = co_await std::move(accepting);
    if (ec) {
      if (!listener->acceptor.is_open()) co_return;  // stopped
      if (transient_accept_error(ec)) {
        // Out of descriptors or memory: the pending connection stays queued, so pause instead of
        // spinning until something has been freed.
        asio::steady_timer pause(ex, std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!listener->acceptor.is_open()) co_return;
        continue;
      }
      listener->acceptor.close(ec);
      co_return;
    }
    const auto peer = check_peer(client, *options, listener->peer_lookup);
    if (peer.kind == PeerCheck::Other) {
      refuse(client, forbidden_reply, foreign_refusals, *options,
             std::string(line_prefix) + std::string(foreign_user_text));
      continue;
    }
    if (peer.kind == PeerCheck::Unchecked) {
      refuse(client, unavailable_reply, unchecked_refusals, *options,
             std::string(line_prefix) + std::string(unchecked_user_text) + peer.why);
      continue;
    }
    if (!lane) {
      asio::co_spawn(ex, serve(std::move(client)), asio::detached);
      continue;
    }
    LaneShare share(*lane);
    asio::co_spawn(lane_ex, counted(std::move(share), serve(std::move(client))), asio::detached);
  }
}

AppResult<std::shared_ptr<TunnelHandle::Listener>> bind_listener(const asio::any_io_executor& executor,
                                                                 std::uint16_t port) {
  auto listener = std::make_shared<TunnelHandle::Listener>(executor);
  auto& acceptor = listener->acceptor;
  const tcp::endpoint where(asio::ip::make_address_v4(std::string(listen_address)), port);
  asio::error_code ec;
  acceptor.open(where.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(where, ec);
  // A deep queue: a flood of another user's connections must not crowd out the user's own while
  // the accept loop, which refuses them in microseconds, waits for its turn on a busy machine.
  if (!ec) acceptor.listen(listen_backlog, ec);
  if (ec) return error::fail("本地端口 " + std::to_string(port) + " 无法使用: " + kv::files::os_error_text(ec));
  listener->port = acceptor.local_endpoint(ec).port();
  return listener;
}

std::shared_ptr<const Options> shared_options(Options options) {
  return std::make_shared<const Options>(std::move(options));
}

AppResult<void> with_openssl(bool ok, std::string_view prefix) {
  if (ok) return {};
  return error::fail(std::string(prefix) + kv::openssl_error_stack());
}

}  // namespace

std::optional<std::string> RefusalReports::refused(std::chrono::steady_clock::time_point now, std::string_view text) {
  if (reported_ && now - last_ < refusal_burst) {
    ++unreported_;
    return std::nullopt;
  }
  std::string line(text);
  if (unreported_ > 0) line += "（此前另有 " + std::to_string(unreported_) + " 个连接被拒绝）";
  reported_ = true;
  last_ = now;
  unreported_ = 0;
  return line;
}

TunnelHandle& TunnelHandle::operator=(TunnelHandle&& other) noexcept {
  if (this != &other) {
    shutdown();
    listener_ = std::move(other.listener_);
  }
  return *this;
}

TunnelHandle::~TunnelHandle() { shutdown(); }

std::uint16_t TunnelHandle::port() const { return listener_ ? listener_->port : 0; }

void TunnelHandle::shutdown() {
  if (!listener_) return;
  auto listener = std::move(listener_);
  auto ex = listener->acceptor.get_executor();
  asio::post(ex, [listener] {
    asio::error_code ignored;
    listener->acceptor.close(ignored);
  });
}

PreambleCheck check_git_connect(std::string_view received, std::string_view expected_target) {
  // The terminator is sought before the limit applies: a header whose blank line arrives in the
  // read that passes the limit is still taken.
  const auto end = received.find("\r\n\r\n");
  if (end == std::string_view::npos)
    return {received.size() >= header_limit ? PreambleCheck::TooLarge : PreambleCheck::NeedMore};
  const std::string_view line = received.substr(0, received.find("\r\n"));
  if (!kv::utf8::is_valid(line)) return {PreambleCheck::Invalid};
  if (!allowed_request_line(line, expected_target)) return {PreambleCheck::Forbidden};
  return {PreambleCheck::Accepted, end + 4};
}

Task<AppResult<std::string>> read_git_connect(tcp::socket& client, const Options& options) {
  std::string buffer;
  buffer.reserve(preamble_chunk);
  auto reading =
      runtime::with_timeout(read_header(client, buffer, options.gitlab_host + ":443"), options.preamble_timeout);
  auto header = co_await std::move(reading);
  if (!header) co_return error::fail("Git 代理握手超时");
  if (!*header) co_return std::unexpected(header->error());
  switch ((*header)->kind) {
    case PreambleCheck::Accepted:
      co_return buffer.substr((*header)->header_end);
    case PreambleCheck::Forbidden:
      co_await write_ignoring_failure(client, forbidden_reply);
      co_return error::fail("本地代理只允许访问 GitLab HTTPS");
    case PreambleCheck::TooLarge:
      co_return error::fail("Git 代理请求头过大");
    default:
      co_return error::fail("Git 代理请求无效");
  }
}

Task<void> proxy_one_office(tcp::socket client, GitEndpoint endpoint, std::shared_ptr<const Options> options) {
  auto done = co_await office_steps(client, endpoint, *options);
  close_quietly(client);
  if (!done) report(*options, "Kestrelvane office Git tunnel failed: " + done.error().display());
}

Task<void> proxy_one_external(tcp::socket client, Connector connector, GitEndpoint endpoint,
                              std::shared_ptr<const Options> options) {
  auto done = co_await external_steps(client, connector, endpoint, *options);
  close_quietly(client);
  if (!done) report(*options, "Kestrelvane tunnel connection failed: " + done.error().display());
}

AppResult<TunnelHandle> start_office(asio::any_io_executor executor, const GitEndpoint& endpoint, Options options) {
  return start_office_on_port(std::move(executor), endpoint, default_port, std::move(options));
}

AppResult<TunnelHandle> start_office_on_port(asio::any_io_executor executor, const GitEndpoint& endpoint,
                                             std::uint16_t port, Options options) {
  auto listener = bind_listener(executor, port);
  if (!listener) return std::unexpected(listener.error());
  auto shared = shared_options(std::move(options));
  Serve serve = [endpoint, shared](tcp::socket client) {
    return proxy_one_office(std::move(client), endpoint, shared);
  };
  asio::co_spawn(
      executor,
      accept_loop(*listener, relay_loops(executor), std::move(serve), shared, "Kestrelvane office Git tunnel failed: "),
      asio::detached);
  return TunnelHandle(std::move(*listener));
}

AppResult<TunnelHandle> start_external(asio::any_io_executor executor, const GitEndpoint& endpoint,
                                       const app_paths::AppPaths& paths, Options options) {
  return start_external_on_port(std::move(executor), endpoint, paths, default_port, std::move(options));
}

AppResult<TunnelHandle> start_external_on_port(asio::any_io_executor executor, const GitEndpoint& endpoint,
                                               const app_paths::AppPaths& paths, std::uint16_t port, Options options) {
  auto connector = git_node_connector(paths);
  if (!connector) return std::unexpected(connector.error());
  return start_external_with(std::move(executor), endpoint, std::move(*connector), port, std::move(options));
}

AppResult<TunnelHandle> start_external_with(asio::any_io_executor executor, const GitEndpoint& endpoint,
                                            Connector connector, std::uint16_t port, Options options) {
  auto listener = bind_listener(executor, port);
  if (!listener) return std::unexpected(listener.error());
  auto shared = shared_options(std::move(options));
  Serve serve = [connector = std::move(connector), endpoint, shared](tcp::socket client) {
    return proxy_one_external(std::move(client), connector, endpoint, shared);
  };
  asio::co_spawn(
      executor,
      accept_loop(*listener, relay_loops(executor), std::move(serve), shared, "Kestrelvane tunnel connection failed: "),
      asio::detached);
  return TunnelHandle(std::move(*listener));
}

AppResult<Connector> git_node_connector(const app_paths::AppPaths& paths) {
  ERR_clear_error();
  auto context = std::make_shared<Connector::Context>();
  context->ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX* ctx = context->ctx;
  bool ready = ctx != nullptr;
  if (ready) {
    SSL_CTX_set_options(ctx,
                        (SSL_OP_ALL & ~SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS) | SSL_OP_NO_COMPRESSION | SSL_OP_NO_SSLv3);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_AUTO_RETRY |
                              SSL_MODE_RELEASE_BUFFERS);
    ready = SSL_CTX_set_default_verify_paths(ctx) == 1 && SSL_CTX_set_cipher_list(ctx, tls_ciphers.data()) == 1;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  if (auto ok = with_openssl(ready, "无法初始化 TLS: "); !ok) return std::unexpected(ok.error());
  if (auto ok = with_openssl(SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1, "无法设置 TLS 策略: "); !ok)
    return std::unexpected(ok.error());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  const std::string ca = (paths.device_dir / "git-proxy-ca-chain.crt").string();
  const std::string chain = (paths.device_dir / "git-proxy-identity-chain.crt").string();
  const std::string key = (paths.device_dir / "device-key.pem").string();
  if (auto ok = with_openssl(SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) == 1, "无法读取 Git CA: "); !ok)
    return std::unexpected(ok.error());
  if (auto ok = with_openssl(SSL_CTX_use_certificate_chain_file(ctx, chain.c_str()) == 1, "无法读取 Git 证书: "); !ok)
    return std::unexpected(ok.error());
  if (auto ok =
          with_openssl(SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) == 1, "无法读取设备私钥: ");
      !ok)
    return std::unexpected(ok.error());
  if (auto ok = with_openssl(SSL_CTX_check_private_key(ctx) == 1, "Git 证书与设备私钥不匹配: "); !ok)
    return std::unexpected(ok.error());
  return Connector(std::move(context));
}

// (Not a coroutine: the job is built here, outside any coroutine, as g++ 12 miscompiles lambdas that
// move a coroutine's parameters into their captures.)
runtime::Task<AppResult<Connector>> git_node_connector_on(asio::thread_pool& pool, app_paths::AppPaths paths) {
  return runtime::run_blocking(
      pool, [paths = std::move(paths)] { return git_node_connector(paths); },
      error::message("无法初始化 TLS: 任务异常退出"));
}

}  // namespace kv::client::tunnel
