#include "platform/peer_user.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "kv/files.hpp"
#include "kv/unique_fd.hpp"

namespace kv::client::platform {
namespace {

std::optional<uid_t> ask_sock_diag(const sockaddr_in& peer, const sockaddr_in& local) {
  kv::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return std::nullopt;
  timeval limit{1, 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = peer.sin_port;
  message.request.id.idiag_dport = local.sin_port;
  message.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  message.request.id.idiag_dst[0] = local.sin_addr.s_addr;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::nullopt;

  alignas(nlmsghdr) std::array<char, 8192> buffer;
  const ssize_t got = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
  if (got <= 0) return std::nullopt;
  std::size_t left = static_cast<std::size_t>(got);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // NLMSG_ERROR, NLMSG_DONE
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    if (found->id.idiag_sport == peer.sin_port && found->id.idiag_dport == local.sin_port &&
        found->id.idiag_src[0] == peer.sin_addr.s_addr && found->id.idiag_dst[0] == local.sin_addr.s_addr)
      return found->idiag_uid;
  }
  return std::nullopt;
}

// "0100007F:1F90": the address as the kernel's 32-bit word and the port in host order.
std::string table_address(const sockaddr_in& address) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(address.sin_addr.s_addr),
                static_cast<unsigned>(ntohs(address.sin_port)));
  return text;
}

}  // namespace

std::optional<uid_t> tcp_peer_uid_in_table(std::string_view table, const sockaddr_in& peer, const sockaddr_in& local) {
  const std::string own = table_address(peer);
  const std::string remote = table_address(local);
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // column titles
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local_text, remote_text, state, queues, timer, retransmits, uid;
    if (!(fields >> slot >> local_text >> remote_text >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (local_text != own || remote_text != remote) continue;
    try {
      return static_cast<uid_t>(std::stoul(uid));
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<uid_t> tcp_peer_uid(const sockaddr_in& peer, const sockaddr_in& local) {
  if (auto uid = ask_sock_diag(peer, local)) return uid;
  auto table = kv::files::read_file("/proc/net/tcp");
  if (!table) return std::nullopt;
  return tcp_peer_uid_in_table(*table, peer, local);
}

}  // namespace kv::client::platform
