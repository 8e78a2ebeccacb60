// Calls to the core's loopback controller: the connection counters of the managed outbound
// ("GET /connections"), which also serve as the readiness test of a new core. Plain functions,
// no shared state; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "kv/error.hpp"
#include "socket_address.hpp"

namespace kv::helper {

inline constexpr std::size_t metrics_response_limit = 8'388'608;

// Connection id -> (uploaded bytes, downloaded bytes).
using ConnectionCounters = std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>>;

// The connections whose chains pass through `managed_tag`, as the controller reports them.
Result<ConnectionCounters> fetch_proxy_connections(const SocketAddress& controller, std::string_view secret,
                                                   std::string_view managed_tag);

// The body of a chunked HTTP reply, trailers ignored.
Result<std::string> decode_chunked_body(std::string_view body);

}  // namespace kv::helper
