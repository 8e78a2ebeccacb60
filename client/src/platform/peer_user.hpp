// Who owns the other end of a loopback TCP connection, asked of the kernel's socket table
// (sock_diag over netlink, /proc/net/tcp when netlink does not answer). Stateless; any thread.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <optional>
#include <string_view>

namespace kv::client::platform {

// The user owning the TCP socket whose own address is `peer` and whose remote address is `local`
// (an accepted connection seen from its other side); none when the kernel does not tell.
std::optional<uid_t> tcp_peer_uid(const sockaddr_in& peer, const sockaddr_in& local);

// The same lookup in the text of /proc/net/tcp.
std::optional<uid_t> tcp_peer_uid_in_table(std::string_view table, const sockaddr_in& peer, const sockaddr_in& local);

}  // namespace kv::client::platform
