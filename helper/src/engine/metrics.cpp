/*
 * Talks HTTP/1.1 to the controller over a plain socket and reduces its connection list to byte
 * counters for one outbound tag. A fetch connects, sets the read time-out, sends a single request
 * and collects the reply up to a size limit. The reply is then split into head and body, unchunked
 * if necessary and parsed into JSON of which only a few members are kept. The connecting,
 * request-building and reply-parsing steps are separate functions so that other controller calls
 * can reuse them with their own time-outs and error texts.
 */
#include "engine/metrics.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kv/files.hpp"
#include "kv/stream_socket.hpp"
#include "kv/utf8.hpp"
#include "kv/uuid.hpp"

namespace kv::helper {
namespace {

constexpr ReplyFaults metrics_faults{"invalid metrics HTTP response", "metrics controller rejected the request"};

// Of a "GET /connections" reply only what the counters are taken from is built: a sample reads
// every connection's metadata, start time and rule, and drops them.
constexpr kv::json::KeepMember connection_members[] = {{"id"}, {"chains"}, {"upload"}, {"download"}};
constexpr kv::json::Keep connection_shape{connection_members};
constexpr kv::json::Keep connections_shape{{}, &connection_shape};
constexpr kv::json::KeepMember reply_members[] = {{"connections", &connections_shape}};
constexpr kv::json::Keep reply_shape{reply_members};

Result<void> set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  // At least 1 ms, because a zero timeval would switch the socket time-out off. 1500 ms becomes 1
  // s and 500000 us.
  const auto ms = std::max<std::int64_t>(timeout.count(), 1);
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return kv::files::os_failure(errno);
  return {};
}

// Reads a chunk size such as "1f4" as 500. One leading plus sign is accepted; an empty text, a
// sign alone or any other non-hex character is an error.
Result<std::uint64_t> parse_hex_size(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kv::fail("cannot parse integer from empty string");
  std::uint64_t value = 0;
  for (char c : text) {
    const int digit = kv::hex_value(c);
    if (digit < 0) return kv::fail("invalid digit found in string");
    // Tested before the shift: the top four bits must still be zero, or the next digit would push
    // them out and yield a wrong, smaller size.
    if (value > (UINT64_MAX >> 4)) return kv::fail("number too large to fit in target type");
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return value;
}

// A missing, negative or non-integer member counts as 0, so one odd field does not cost the
// connection its other counter.
std::uint64_t counter(const kv::json::Json& element, const char* name) {
  auto it = element.find(name);
  if (it == element.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

// Compares whole lines with a lower-case text, so the head must be lower-cased before the call.
// Splitting at LF leaves a CR on the line, which the trim takes off.
bool is_chunked(std::string_view head) {
  while (!head.empty()) {
    auto end = head.find('\n');
    if (kv::utf8::trim(head.substr(0, end)) == "transfer-encoding: chunked") return true;
    if (end == std::string_view::npos) break;
    head.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

Result<void> set_read_timeout(int fd, std::chrono::milliseconds timeout) {
  return set_timeout(fd, SO_RCVTIMEO, timeout);
}

Result<kv::UniqueFd> connect_controller(const SocketAddress& address, std::chrono::milliseconds connect_timeout,
                                        std::chrono::milliseconds write_timeout) {
  auto fd = connect_with_timeout(address, static_cast<int>(connect_timeout.count()));
  if (!fd) return fd;
  // The write time-out is set before the descriptor is handed out, so it already covers the
  // caller's first send. On failure the descriptor is closed as fd goes out of scope.
  if (auto r = set_timeout(fd->get(), SO_SNDTIMEO, write_timeout); !r) return std::unexpected(r.error());
  return fd;
}

// Target and secret go in exactly as given, so neither may contain a line break, and reserved
// characters in the target must already be percent-encoded. The empty line at the end completes a
// request without a body.
std::string controller_request(std::string_view method, std::string_view target, const SocketAddress& controller,
                               std::string_view secret) {
  std::string request;
  request.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: ");
  request.append(controller.to_string()).append("\r\nAuthorization: Bearer ").append(secret);
  request.append("\r\nConnection: close\r\n\r\n");
  return request;
}

// Works through the chunks until one of size 0. For "4\r\nabcd\r\n0\r\n\r\n" the first size line
// ends at 1 and gives 4, `at` moves on by 1 + 2 + 4 + 2 = 9, and the zero chunk returns "abcd". A
// body that ends before a zero chunk is an error, not a short result.
Result<std::string> decode_chunked_body(std::string_view body) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    std::string_view rest = body.substr(at);
    auto line_end = rest.find("\r\n");
    if (rest.size() < 2 || line_end == std::string_view::npos) return kv::fail("invalid chunked metrics response");
    std::string_view line = rest.substr(0, line_end);
    if (!kv::utf8::is_valid(line)) return kv::fail("invalid utf-8 sequence in chunk size line");
    // Anything after a semicolon is a chunk extension and plays no part in the size.
    if (auto semicolon = line.find(';'); semicolon != std::string_view::npos) line = line.substr(0, semicolon);
    auto size = parse_hex_size(kv::utf8::trim(line));
    if (!size) return std::unexpected(size.error());
    if (*size == 0) return out;
    std::string_view data = rest.substr(line_end + 2);
    // The order of the tests matters: data.size() - 2 cannot wrap once the first has passed, and
    // the second keeps the substr position inside the data however large the announced size is.
    if (data.size() < 2 || *size > data.size() - 2 || data.substr(*size, 2) != "\r\n")
      return kv::fail("truncated chunked metrics response");
    if (out.size() + *size > metrics_response_limit) return kv::fail("metrics response is too large");
    out.append(data.substr(0, *size));
    at += line_end + 2 + *size + 2;
  }
}

Result<kv::json::Json> controller_reply_json(std::string_view reply, const ReplyFaults& faults,
                                             const kv::json::Keep* keep) {
  auto head_end = reply.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return kv::fail(std::string(faults.no_head));
  // Works on a copy of the head, so lossy decoding and lower-casing leave the body's bytes as they
  // arrived.
  std::string head = kv::utf8::decode_lossy(reply.substr(0, head_end));
  head = kv::utf8::ascii_lowercase(head);
  if (head.size() < 13 || !(head.starts_with("http/1.1 200 ") || head.starts_with("http/1.0 200 ")))
    return kv::fail(std::string(faults.not_success));
  std::string_view body = reply.substr(head_end + 4);
  // Declared outside the branch because body becomes a view into it and must stay valid until the
  // parse below.
  std::string decoded;
  if (is_chunked(head)) {
    auto whole = decode_chunked_body(body);
    if (!whole) return std::unexpected(whole.error());
    decoded = std::move(*whole);
    body = decoded;
  }
  return keep ? kv::json::parse_kept(body, *keep) : kv::json::parse(body);
}

Result<ConnectionCounters> parse_connections_reply(std::string_view reply, std::string_view managed_tag) {
  auto document = controller_reply_json(reply, metrics_faults, &reply_shape);
  if (!document) return std::unexpected(document.error());
  ConnectionCounters result;
  // Valid JSON without a "connections" array gives an empty map rather than an error. Callers that
  // only test for success, such as the readiness wait, accept it as an answer.
  if (!document->is_object()) return result;
  auto connections = document->find("connections");
  if (connections == document->end() || !connections->is_array()) return result;
  result.reserve(connections->size());
  for (auto& element : *connections) {
    if (!element.is_object()) continue;
    auto chains = element.find("chains");
    auto id = element.find("id");
    // An element without an array of chains and a string id is skipped; the rest of the reply
    // still counts.
    if (chains == element.end() || !chains->is_array() || id == element.end() || !id->is_string()) continue;
    // The tag may stand anywhere in the chain, not just at its start or end.
    bool through = std::ranges::any_of(*chains, [&](const kv::json::Json& chain) {
      return chain.is_string() && chain.get_ref<const std::string&>() == managed_tag;
    });
    if (!through) continue;
    // The document is dropped afterwards: its id string moves into the counters.
    result.insert_or_assign(std::move(id->get_ref<std::string&>()),
                            std::pair{counter(element, "upload"), counter(element, "download")});
  }
  return result;
}

Result<ConnectionCounters> fetch_proxy_connections(const SocketAddress& controller, std::string_view secret,
                                                   std::string_view managed_tag) {
  using namespace std::chrono_literals;
  auto fd = connect_controller(controller, 500ms, 500ms);
  if (!fd) return std::unexpected(fd.error());
  if (auto r = set_read_timeout(fd->get(), 700ms); !r) return std::unexpected(r.error());
  if (auto r = kv::stream_socket::send_all(fd->get(), controller_request("GET", "/connections", controller, secret));
      !r)
    return kv::files::os_failure(r.error());

  std::string response;
  // Asks for one byte more than the limit, so a reply of exactly 8388608 bytes can be told from a
  // longer one that was cut off.
  if (auto r = kv::stream_socket::receive(fd->get(), response, metrics_response_limit + 1); !r)
    return kv::files::os_failure(r.error());
  if (response.size() > metrics_response_limit) return kv::fail("metrics response is too large");
  return parse_connections_reply(response, managed_tag);
}

}  // namespace kv::helper
