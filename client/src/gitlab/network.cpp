#include "gitlab/network.hpp"

#include <vector>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "kv/settings.hpp"
#include "kv/utf8.hpp"

namespace kv::client::network {

using asio::ip::tcp;
using runtime::Task;

std::string_view mode_text(NetworkMode mode) { return mode == NetworkMode::Office ? "office" : "external"; }

OfficeProbe OfficeProbe::from_settings() {
  // The setting is a plain "http://address[:port]/" text.
  std::string_view url = kv::settings::office_probe_url;
  if (url.starts_with("http://")) url.remove_prefix(7);
  url = url.substr(0, url.find('/'));
  OfficeProbe probe;
  probe.host = std::string(kv::settings::gitlab_host);
  const auto colon = url.rfind(':');
  probe.address = std::string(url.substr(0, colon));
  if (colon != std::string_view::npos) {
    unsigned port = 0;
    for (char c : url.substr(colon + 1)) port = port * 10 + static_cast<unsigned>(c - '0');
    probe.port = static_cast<std::uint16_t>(port);
  }
  return probe;
}

std::string probe_request(const OfficeProbe& probe) {
  return "GET / HTTP/1.1\r\nHost: " + probe.host + "\r\nConnection: close\r\nUser-Agent: Kestrelvane-Vevavu\r\n\r\n";
}

bool is_office_gitlab_response(std::string_view reply, std::string_view host) {
  if (reply.size() < 4) return false;
  const auto end = reply.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  const std::string block = kv::utf8::ascii_lowercase(kv::utf8::decode_lossy(reply.substr(0, end)));
  const std::string served_by = "x-served-by: " + std::string(host);
  const std::string location = "location: https://" + std::string(host) + "/";
  bool has_served_by = false, has_meta = false, has_location = false;
  std::string_view rest = block;
  while (true) {
    const auto newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = kv::utf8::trim(line);
    has_served_by = has_served_by || line == served_by;
    has_meta = has_meta || line.starts_with("x-gitlab-meta:");
    has_location = has_location || line.starts_with(location);
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
  }
  return has_served_by && has_meta && has_location;
}

namespace {

// The probe's steps on a socket and resolver of the caller's, which may close them to end it.
Task<AppResult<bool>> probe_with(tcp::socket& socket, tcp::resolver& resolver, const OfficeProbe& probe) {
  asio::error_code ec;
  const std::string request = probe_request(probe);
  // An address written as numbers is connected to, and the request sent, at once; only a name
  // goes through the resolver, whose lookups run on a thread of their own.
  const auto literal = asio::ip::make_address(probe.address, ec);
  bool connecting = false;
  if (!ec) {
    ec = runtime::start_connect(socket, tcp::endpoint(literal, probe.port));
    connecting = ec == asio::error::in_progress;
    if (ec && !connecting) co_return std::unexpected(error::io(ec));
  } else {
    const std::string port = std::to_string(probe.port);
    auto addresses =
        co_await resolver.async_resolve(probe.address, port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(error::io(ec));
    co_await asio::async_connect(socket, addresses, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(error::io(ec));
  }
  auto sending = runtime::send_all(socket, request, connecting);
  ec = co_await std::move(sending);
  if (ec) co_return std::unexpected(error::io(ec));
  std::string reply;
  reply.reserve(4096);
  auto receiving = runtime::receive_until_closed(socket, reply, reply_limit);
  ec = co_await std::move(receiving);
  if (ec) co_return std::unexpected(error::io(ec));
  socket.close(ec);
  co_return is_office_gitlab_response(reply, probe.host);
}

}  // namespace

Task<AppResult<bool>> strict_office_probe(OfficeProbe probe) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  tcp::resolver resolver(ex);
  auto probing = probe_with(socket, resolver, probe);
  co_return co_await std::move(probing);
}

Task<NetworkMode> detect(OfficeProbe probe) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  tcp::resolver resolver(ex);
  // At the limit the lookup is cancelled and the connection closed, which ends the probe's wait:
  // a time limit without a task of its own, as a status record detects the network every time.
  runtime::Deadline deadline(ex, probe.limit, [&socket, &resolver] {
    resolver.cancel();
    asio::error_code ignored;
    socket.close(ignored);
  });
  auto probing = probe_with(socket, resolver, probe);
  auto answer = co_await std::move(probing);
  co_return !deadline.expired() && answer && *answer ? NetworkMode::Office : NetworkMode::External;
}

}  // namespace kv::client::network
