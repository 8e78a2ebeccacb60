// Who is at the other end of a connected Unix stream socket. Stateless; any thread.
#pragma once

#include <cstdint>

#include "kv/error.hpp"

namespace kv {

// The effective user id the peer had when it connected (SO_PEERCRED), or the system's error text.
Result<std::uint32_t> unix_peer_uid(int socket_fd);

}  // namespace kv
