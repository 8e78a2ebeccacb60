// A plain client of one-request-per-connection Unix stream sockets, as the desktop application
// talks to the helper: connect, write the request, shut down writing, read until the server
// closes. For tests and benchmarks; each call uses its own connection, so any thread may call.
#pragma once

#include <string>
#include <string_view>

#include "kv/unique_fd.hpp"

namespace kv::testing {

// A connected socket, or an invalid descriptor when nothing accepts at `path`.
kv::UniqueFd connect_unix(const std::string& path);
// Everything `fd` delivers until end of input (or an error).
std::string read_to_end(int fd);
// The same, with how the stream ended: `error` is 0 after a clean end of input, else the errno of
// the read that failed (ECONNRESET when the peer closed with bytes of ours unread).
struct Received {
  std::string bytes;
  int error = 0;
};
Received receive_to_end(int fd);
// One request and its whole reply; empty when the connection or the write failed.
std::string exchange_unix(const std::string& path, std::string_view request);

}  // namespace kv::testing
