// The Unix stream socket calls of the helper's control sockets that differ between systems: the
// peer's user id (SO_PEERCRED stands in for getpeereid), accepting with close-on-exec and
// non-blocking set at once, binding inside an already opened directory, and how many
// connections may be open at once without running out of descriptors. Stateless; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "kv/error.hpp"
#include "kv/unique_fd.hpp"

namespace kv::helper::platform::unix_socket {

// The effective user id the peer of a connected Unix stream socket had when it connected.
kv::Result<std::uint32_t> peer_uid(int socket_fd);

// One pending connection, close-on-exec and non-blocking; -1 with errno set when there is none
// or the accept failed.
int accept_connection(int listener);

// The one accept-error policy of the helper's control sockets: what a loop does after one attempt
// on its non-blocking listener.
enum class AcceptStep {
  Serve,  // a connection to serve
  Idle,   // none was waiting (the call already waited up to `idle_wait` for one; none at zero)
  Retry,  // an interrupted call, or a connection its client abandoned before it was taken
  Pause,  // out of descriptors: passes once connections close, so pause briefly and go on
  Fail,   // anything else
};
struct Accepted {
  AcceptStep step = AcceptStep::Fail;
  kv::UniqueFd connection;  // set for Serve
  int error_number = 0;     // set for Pause and Fail
};
Accepted accept_next(int listener, std::chrono::milliseconds idle_wait);

// A close-on-exec, non-blocking Unix stream socket listening at `path`, or at `name` inside the
// directory `directory_fd` (the path is never looked up again, so the directory cannot be swapped).
kv::Result<kv::UniqueFd> listen_at(const std::string& path);
kv::Result<kv::UniqueFd> listen_in(int directory_fd, const std::string& name);

// Connections served at once: well above any real use, but leaving descriptors in reserve for
// the engine, its core and the log when the process's descriptor limit is low.
std::size_t connection_limit();

}  // namespace kv::helper::platform::unix_socket
