// Who owns the other end of a loopback TCP connection, asked of the kernel's socket table
// (sock_diag over netlink, /proc/net/tcp and /proc/net/tcp6 when netlink does not answer).
// The other end may be an IPv4 socket or a dual-stack IPv6 socket that reached the IPv4 address
// through its mapped form (::ffff:127.0.0.1); both are looked up. Stateless; any thread.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <optional>
#include <string_view>

#include "kv/error.hpp"
#include "kv/unique_fd.hpp"

namespace kv::client::platform {

// The user owning the TCP socket whose own address is `peer` and whose remote address is `local`
// (an accepted connection seen from its other side), while a process still holds that socket
// open. None when no process holds it any more (a peer that has already closed: the kernel then
// reports such a socket as root's) or the kernel knows no such socket. An error, with the system's
// text, when the kernel could not be asked (no descriptor left for the question, the socket tables
// unreadable): that says nothing about who is at the other end.
kv::Result<std::optional<uid_t>> tcp_peer_uid(const sockaddr_in& peer, const sockaddr_in& local);

// tcp_peer_uid with a descriptor of its own held in reserve, so that a process that has run out
// of descriptors (the connection asked about may have taken its last one) can still ask: a
// question that fails is asked once more with the reserve given up for it, and the reserve is
// taken back afterwards. Another thread that opens a descriptor meanwhile may take its place; the
// question then fails as tcp_peer_uid does. One thread at a time.
class PeerUserLookup {
 public:
  PeerUserLookup();
  kv::Result<std::optional<uid_t>> owner(const sockaddr_in& peer, const sockaddr_in& local);

 private:
  kv::UniqueFd spare_;
};

// The same lookup in the text of /proc/net/tcp (`mapped` false) or /proc/net/tcp6, where the
// addresses appear in their IPv4-mapped form (`mapped` true).
std::optional<uid_t> tcp_peer_uid_in_table(std::string_view table, const sockaddr_in& peer, const sockaddr_in& local,
                                           bool mapped = false);

}  // namespace kv::client::platform
