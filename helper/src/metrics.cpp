/*
 * Asks the controller for its connections over a plain HTTP/1.1 exchange on a blocking socket and
 * reduces the JSON reply to byte counters per connection id. The request is sent whole, the reply
 * is read until the peer closes, and only then are the status, the headers and the body examined.
 * A chunked body is unwrapped before parsing. Socket, HTTP and JSON syntax errors end the call
 * with an error, while unsuitable connection records are skipped.
 */
#include "metrics.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "kv/files.hpp"
#include "kv/json.hpp"
#include "kv/unique_fd.hpp"
#include "kv/utf8.hpp"

namespace kv::helper {
namespace {

Result<void> set_timeout(int fd, int option, int milliseconds) {
  // Splits milliseconds into whole seconds and microseconds: 700 becomes 0 s and 700000 us.
  timeval tv{milliseconds / 1000, (milliseconds % 1000) * 1000};
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return kv::files::os_failure(errno);
  return {};
}

// Takes one optional leading '+' and hex digits of either case; "1f" gives 1, then 1 * 16 + 15 =
// 31. A lone '+' fails like an empty text.
Result<std::uint64_t> parse_hex_size(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kv::fail("cannot parse integer from empty string");
  std::uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return kv::fail("invalid digit found in string");
    // Checked before the shift, which would otherwise push the top four bits out unnoticed.
    if (value > (UINT64_MAX >> 4)) return kv::fail("number too large to fit in target type");
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return value;
}

// A counter that is absent, negative, fractional or not a number counts as 0, so one odd field
// does not discard its connection.
std::uint64_t counter(const kv::json::Json& element, const char* name) {
  auto it = element.find(name);
  if (it == element.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

}  // namespace

Result<std::string> decode_chunked_body(std::string_view body) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    std::string_view rest = body.substr(at);
    auto line_end = rest.find("\r\n");
    // A body that ends before its zero-size chunk arrives here with nothing left and fails, so a
    // cut reply is not taken for a complete one.
    if (rest.size() < 2 || line_end == std::string_view::npos) return kv::fail("invalid chunked metrics response");
    std::string_view line = rest.substr(0, line_end);
    if (!kv::utf8::is_valid(line)) return kv::fail("invalid utf-8 sequence in chunk size line");
    if (auto semicolon = line.find(';'); semicolon != std::string_view::npos) line = line.substr(0, semicolon);
    auto size = parse_hex_size(kv::utf8::trim_ascii(line));
    if (!size) return std::unexpected(size.error());
    if (*size == 0) return out;
    std::string_view data = rest.substr(line_end + 2);
    // The length test comes first so that data.size() - 2 cannot wrap, and comparing against that
    // difference avoids an overflow in *size + 2 for a huge declared size.
    if (data.size() < 2 || *size > data.size() - 2 || data.substr(*size, 2) != "\r\n")
      return kv::fail("truncated chunked metrics response");
    if (out.size() + *size > metrics_response_limit) return kv::fail("metrics response is too large");
    out.append(data.substr(0, *size));
    // Steps over the size line, its CRLF, the data and the closing CRLF: for "4\r\nabcd\r\n" that
    // is 1 + 2 + 4 + 2 = 9.
    at += line_end + 2 + *size + 2;
  }
}

Result<ConnectionCounters> fetch_proxy_connections(const SocketAddress& controller, std::string_view secret,
                                                   std::string_view managed_tag) {
  auto fd = connect_with_timeout(controller, 500);
  if (!fd) return std::unexpected(fd.error());
  if (auto r = set_timeout(fd->get(), SO_RCVTIMEO, 700); !r) return std::unexpected(r.error());
  if (auto r = set_timeout(fd->get(), SO_SNDTIMEO, 500); !r) return std::unexpected(r.error());

  std::string request = "GET /connections HTTP/1.1\r\nHost: " + controller.to_string() +
                        "\r\nAuthorization: Bearer " + std::string(secret) + "\r\nConnection: close\r\n\r\n";
  std::string_view pending = request;
  while (!pending.empty()) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error instead of a SIGPIPE
    // that could end the process.
    ssize_t n = ::send(fd->get(), pending.data(), pending.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kv::files::os_failure(errno);
    }
    pending.remove_prefix(static_cast<std::size_t>(n));
  }

  std::string response;
  char buffer[16384];
  for (;;) {
    // The receive timeout bounds each wait, not the whole reply. The end of the reply is the
    // peer's close, which the "Connection: close" header asks for.
    ssize_t n = ::recv(fd->get(), buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // An expired receive timeout shows up as EAGAIN and is reported as a timeout.
      return kv::files::os_failure(errno == EAGAIN ? ETIMEDOUT : errno);
    }
    if (n == 0) break;
    response.append(buffer, static_cast<std::size_t>(n));
    if (response.size() > metrics_response_limit) return kv::fail("metrics response is too large");
  }

  auto head_end = response.find("\r\n\r\n");
  if (head_end == std::string::npos) return kv::fail("invalid metrics HTTP response");
  std::string head = kv::utf8::decode_lossy(std::string_view(response).substr(0, head_end));
  // Lowercases ASCII letters so that the status and header comparisons below ignore case.
  std::ranges::transform(head, head.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
  if (head.size() < 13 || !(head.starts_with("http/1.1 200 ") || head.starts_with("http/1.0 200 ")))
    return kv::fail("metrics controller rejected the request");
  std::string body = response.substr(head_end + 4);
  std::string_view lines = head;
  while (!lines.empty()) {
    auto end = lines.find('\n');
    std::string_view line = lines.substr(0, end);
    // Splitting at '\n' leaves a '\r' on the line, which must be trimmed before this exact
    // comparison can match.
    if (kv::utf8::trim_ascii(line) == "transfer-encoding: chunked") {
      auto decoded = decode_chunked_body(body);
      if (!decoded) return std::unexpected(decoded.error());
      body = std::move(*decoded);
      break;
    }
    if (end == std::string_view::npos) break;
    lines.remove_prefix(end + 1);
  }

  auto document = kv::json::parse(body);
  if (!document) return std::unexpected(document.error());
  ConnectionCounters result;
  auto connections = document->find("connections");
  // Valid JSON without a connections array is an empty success, not an error, so an idle
  // controller still counts as answering.
  if (!document->is_object() || connections == document->end() || !connections->is_array()) return result;
  for (const auto& element : *connections) {
    if (!element.is_object()) continue;
    auto chains = element.find("chains");
    auto id = element.find("id");
    if (chains == element.end() || !chains->is_array() || id == element.end() || !id->is_string()) continue;
    bool through = std::ranges::any_of(*chains, [&](const kv::json::Json& chain) {
      return chain.is_string() && chain.get_ref<const std::string&>() == managed_tag;
    });
    if (!through) continue;
    // If an id occurs twice, the later record replaces the earlier one.
    result[id->get<std::string>()] = {counter(element, "upload"), counter(element, "download")};
  }
  return result;
}

}  // namespace kv::helper
