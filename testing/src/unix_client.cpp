/*
 * Wraps the stream socket calls for tests, turning a failed connect or send into an empty value;
 * only receive_to_end reports a read error.
 */
#include "unix_client.hpp"

#include <limits>

#include "kv/stream_socket.hpp"

namespace kv::testing {

kv::UniqueFd connect_unix(const std::string& path) {
  auto connected = kv::stream_socket::connect_unix(path);
  return connected ? std::move(*connected) : kv::UniqueFd();
}

Received receive_to_end(int fd) {
  Received out;
  // The largest size_t as limit means the reply length is not capped.
  auto received = kv::stream_socket::receive(fd, out.bytes, std::numeric_limits<std::size_t>::max());
  if (!received) out.error = received.error();
  return out;
}

std::string read_to_end(int fd) { return receive_to_end(fd).bytes; }

std::string exchange_unix(const std::string& path, std::string_view request) {
  auto fd = connect_unix(path);
  if (!fd || !kv::stream_socket::send_request(fd.get(), request)) return {};
  return read_to_end(fd.get());
}

}  // namespace kv::testing
