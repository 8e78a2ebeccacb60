// The client's side of a stream socket, one request and one reply per connection: connect to a
// Unix socket by path, the read and write time-outs, sending every byte and receiving up to a
// limit. Failures are error numbers, which each caller turns into its own text (is_timeout tells
// the time-outs apart). Plain functions on descriptors the caller owns; any thread may call them.
#pragma once

#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "kv/unique_fd.hpp"

namespace kv::stream_socket {

// The address of the Unix socket at `path`; ENAMETOOLONG when the path is empty or does not fit.
std::expected<sockaddr_un, int> unix_address(const std::filesystem::path& path);

// A connected, blocking, close-on-exec Unix stream socket, or the error number of the step that
// failed (ENOENT or ECONNREFUSED when nobody listens there).
std::expected<kv::UniqueFd, int> connect_unix(const std::filesystem::path& path);

// The read and the write time-out of a connected socket (a blocked read or write then fails with
// EAGAIN).
std::expected<void, int> set_timeouts(int fd, std::chrono::milliseconds read, std::chrono::milliseconds write);

// Every byte to a connected socket, past short and interrupted sends, without raising SIGPIPE
// when the peer has gone (the error is then EPIPE).
std::expected<void, int> send_all(int fd, std::string_view bytes);

// A whole request: every byte, then the writing side shut down, so the peer reads the request's
// end (a reply follows on the same connection).
std::expected<void, int> send_request(int fd, std::string_view bytes);

// Appends what `fd` delivers to `into` until end of input or until `into` holds `limit` bytes
// (read one past a reply's own limit to tell a reply of the limit from a longer one). A failed
// read gives its error number, with what came before it kept in `into`. Reads with read(2), so
// a pipe serves as well as a socket.
std::expected<void, int> receive(int fd, std::string& into, std::size_t limit);

// Whether a failed read or write is a socket time-out.
bool is_timeout(int error_number);

}  // namespace kv::stream_socket
