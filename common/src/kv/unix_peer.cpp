/*
 * Asks the kernel for the credentials it recorded for the peer, so the answer does not depend on
 * anything the peer sends.
 */
#include "kv/unix_peer.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "kv/files.hpp"

namespace kv {

Result<std::uint32_t> unix_peer_uid(int socket_fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return files::os_failure(errno);
  return static_cast<std::uint32_t>(credentials.uid);
}

}  // namespace kv
