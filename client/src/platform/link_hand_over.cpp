/*
 * Passes deep links from a second start to the running program over a Unix stream socket. On the
 * listening side, accept_loop takes connections from the same user and spawns a serve coroutine
 * for each, which reads to the end of input, delivers the links and answers. On the sending side,
 * hand_over_links checks the socket's owner, sends one link per line and counts only that exact
 * answer as success. The acceptor lives in a state shared by the inbox and the loop, so it
 * outlasts whichever ends first.
 */
#include "platform/link_hand_over.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include "base/runtime.hpp"
#include "kv/files.hpp"
#include "kv/stream_socket.hpp"
#include "kv/unix_peer.hpp"

namespace kv::client::platform {

using asio::local::stream_protocol;

struct LinkInbox::State {
  explicit State(const asio::any_io_executor& ex) : acceptor(ex) {}
  stream_protocol::acceptor acceptor;
  std::filesystem::path path;
};

namespace {

// The inbox's answer once it has taken a hand-over's links.
constexpr std::string_view taken = "taken\n";

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // Blank lines are dropped and a last line without a newline is kept: for a, a blank line and
    // b, the second search finds end at 0 and adds nothing, and the result is a and b.
    if (end != 0) lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Everything the peer sends until it ends its side; none when it sends more than the limit.
runtime::Task<std::optional<std::string>> read_hand_over(stream_protocol::socket& peer) {
  std::string text;
  std::array<char, 4096> chunk;
  for (;;) {
    asio::error_code ec;
    const std::size_t n =
        co_await peer.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return text;
    if (ec) co_return std::nullopt;
    text.append(chunk.data(), n);
    // The size is checked after each append, so exactly 65536 bytes pass and the text never
    // exceeds the limit by more than one 4096-byte chunk.
    if (text.size() > hand_over_limit) co_return std::nullopt;
  }
}

runtime::Task<void> serve(stream_protocol::socket peer, DeliverLinks deliver) {
  auto reading = runtime::with_timeout(read_hand_over(peer), hand_over_time_limit);
  auto text = co_await std::move(reading);
  asio::error_code ignored;
  // The outer optional is empty on a timeout, the inner one after a read error or too much data.
  // An empty text still counts and delivers an empty list. In the other cases no answer is sent,
  // so the sender reports failure.
  if (text && *text) {
    // The links reach the program before the second start learns that they arrived.
    deliver(lines_of(**text));
    co_await asio::async_write(peer, asio::buffer(taken), asio::redirect_error(asio::use_awaitable, ignored));
  }
  peer.close(ignored);
}

runtime::Task<void> accept_loop(std::shared_ptr<LinkInbox::State> state, DeliverLinks deliver) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    asio::error_code ec;
    auto peer = co_await state->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!state->acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: the pending connection stays queued, so pause.
      asio::steady_timer pause(ex, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    auto owner = kv::unix_peer_uid(peer.native_handle());
    if (!owner || *owner != ::geteuid()) continue;  // closed unread
    asio::co_spawn(ex, serve(std::move(peer), deliver), asio::detached);
  }
}

}  // namespace

LinkInbox::~LinkInbox() {
  if (!state_) return;
  // A moved-from inbox holds no state and does nothing. The socket path goes at once, while the
  // close is posted to the executor the acceptor works on; the lambda keeps the state alive until
  // then.
  auto state = std::move(state_);
  std::error_code ignored;
  std::filesystem::remove(state->path, ignored);
  asio::post(state->acceptor.get_executor(), [state] {
    asio::error_code closing;
    state->acceptor.close(closing);
  });
}

AppResult<LinkInbox> open_link_inbox(asio::any_io_executor executor, const std::filesystem::path& socket_path,
                                     DeliverLinks deliver) {
  auto state = std::make_shared<LinkInbox::State>(executor);
  state->path = socket_path;
  std::error_code removed;
  // bind fails on a path that already exists, so a leftover socket has to go first.
  std::filesystem::remove(socket_path, removed);
  asio::error_code ec;
  state->acceptor.open(stream_protocol(), ec);
  if (!ec) state->acceptor.bind(stream_protocol::endpoint(socket_path.string()), ec);
  // The user's alone (inside the private application directory, so no one else could connect to
  // it meanwhile either).
  if (!ec && ::chmod(socket_path.c_str(), 0600) != 0) ec.assign(errno, asio::system_category());
  if (!ec) state->acceptor.listen(16, ec);
  if (ec) return error::fail("无法接收深度链接: " + kv::files::os_error_text(ec));
  asio::co_spawn(executor, accept_loop(state, std::move(deliver)), asio::detached);
  return LinkInbox(std::move(state));
}

bool hand_over_links(const std::filesystem::path& socket_path, const std::vector<std::string>& links) {
  auto connection = kv::stream_socket::connect_unix(socket_path);
  if (!connection) return false;
  const int fd = connection->get();
  auto owner = kv::unix_peer_uid(fd);
  if (!owner || *owner != ::geteuid()) return false;  // not the user's own program
  if (!kv::stream_socket::set_timeouts(fd, hand_over_time_limit, hand_over_time_limit)) return false;
  std::string text;
  for (const auto& link : links) {
    // A newline inside a link would make it arrive as two, so such a link is left out.
    if (link.find('\n') != std::string::npos) continue;
    text += link + "\n";
  }
  if (!kv::stream_socket::send_request(fd, text)) return false;
  std::string answer;
  return kv::stream_socket::receive(fd, answer, taken.size() + 1) && answer == taken;
}

}  // namespace kv::client::platform
