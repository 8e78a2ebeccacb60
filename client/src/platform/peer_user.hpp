// Who owns the other end of a loopback TCP connection, asked of the kernel's socket table
// (sock_diag over netlink, /proc/net/tcp and /proc/net/tcp6 when netlink does not answer).
// The other end may be an IPv4 socket or a dual-stack IPv6 socket that reached the IPv4 address
// through its mapped form (::ffff:127.0.0.1); both are looked up. Stateless; any thread.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <optional>
#include <string_view>

namespace kv::client::platform {

// The user owning the TCP socket whose own address is `peer` and whose remote address is `local`
// (an accepted connection seen from its other side), while a process still holds that socket
// open. None when the kernel does not tell, and when no process holds it any more (a peer that
// has already closed: the kernel then reports such a socket as root's).
std::optional<uid_t> tcp_peer_uid(const sockaddr_in& peer, const sockaddr_in& local);

// The same lookup in the text of /proc/net/tcp (`mapped` false) or /proc/net/tcp6, where the
// addresses appear in their IPv4-mapped form (`mapped` true).
std::optional<uid_t> tcp_peer_uid_in_table(std::string_view table, const sockaddr_in& peer, const sockaddr_in& local,
                                           bool mapped = false);

}  // namespace kv::client::platform
