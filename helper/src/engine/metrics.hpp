// Calls to the core's loopback controller: the connection counters of the managed outbound
// ("GET /connections"), which also serve as the readiness test of a new core. Plain functions,
// no shared state; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/socket_address.hpp"
#include "kv/error.hpp"
#include "kv/json.hpp"
#include "kv/unique_fd.hpp"

namespace kv::helper {

inline constexpr std::size_t metrics_response_limit = 8'388'608;

// Connection id -> (uploaded bytes, downloaded bytes).
using ConnectionCounters = std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>>;

// The connections whose chains pass through `managed_tag`, as the controller reports them.
Result<ConnectionCounters> fetch_proxy_connections(const SocketAddress& controller, std::string_view secret,
                                                   std::string_view managed_tag);

// The body of a chunked HTTP reply, trailers ignored.
Result<std::string> decode_chunked_body(std::string_view body);

// The pieces every controller call shares (the health probe and network recovery use them too).
// A TCP connection to the controller within `connect_timeout`, with the write time-out set.
Result<kv::UniqueFd> connect_controller(const SocketAddress& controller, std::chrono::milliseconds connect_timeout,
                                        std::chrono::milliseconds write_timeout);
// "{method} {target} HTTP/1.1" with the Host, bearer and Connection: close headers.
std::string controller_request(std::string_view method, std::string_view target, const SocketAddress& controller,
                               std::string_view secret);
Result<void> set_read_timeout(int fd, std::chrono::milliseconds timeout);
// The texts a reply's faults are reported with.
struct ReplyFaults {
  std::string_view no_head;      // no CR LF CR LF
  std::string_view not_success;  // not a "200 " status line
};
// The JSON document of a whole "200" reply, its body decoded when it is chunked; with `keep`, only
// the parts it names are built (the whole body is still checked).
Result<kv::json::Json> controller_reply_json(std::string_view reply, const ReplyFaults& faults,
                                             const kv::json::Keep* keep = nullptr);
// The counters of the connections through `managed_tag` in a whole "GET /connections" reply.
Result<ConnectionCounters> parse_connections_reply(std::string_view reply, std::string_view managed_tag);

}  // namespace kv::helper
