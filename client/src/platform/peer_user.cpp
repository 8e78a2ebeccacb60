#include "platform/peer_user.hpp"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "kv/files.hpp"
#include "kv/unique_fd.hpp"

namespace kv::client::platform {
namespace {

// An IPv4 address as the four 32-bit words of its IPv6 form (plain: the first word only).
std::array<std::uint32_t, 4> words_of(const sockaddr_in& address, bool mapped) {
  if (!mapped) return {address.sin_addr.s_addr, 0, 0, 0};
  return {0, 0, htonl(0xffff), address.sin_addr.s_addr};
}

// What the kernel's socket diagnostics said about one socket.
struct Diagnosis {
  enum Kind { Owner, NotHeld, NotFound, Unavailable } kind;
  uid_t uid = 0;
};

// Asks sock_diag for the socket; Unavailable when netlink could not be asked or gave no answer.
Diagnosis ask_sock_diag(const sockaddr_in& peer, const sockaddr_in& local, bool mapped) {
  kv::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return {Diagnosis::Unavailable};
  timeval limit{1, 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  const auto source = words_of(peer, mapped);
  const auto destination = words_of(local, mapped);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = mapped ? AF_INET6 : AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = peer.sin_port;
  message.request.id.idiag_dport = local.sin_port;
  std::memcpy(message.request.id.idiag_src, source.data(), sizeof message.request.id.idiag_src);
  std::memcpy(message.request.id.idiag_dst, destination.data(), sizeof message.request.id.idiag_dst);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return {Diagnosis::Unavailable};

  alignas(nlmsghdr) std::array<char, 8192> buffer;
  const ssize_t got = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
  if (got <= 0) return {Diagnosis::Unavailable};
  std::size_t left = static_cast<std::size_t>(got);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      // ENOENT: the kernel knows no such socket; anything else: it could not tell.
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {Diagnosis::Unavailable};
      const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      return {failure->error == -ENOENT ? Diagnosis::NotFound : Diagnosis::Unavailable};
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return {Diagnosis::Unavailable};
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return {Diagnosis::Unavailable};
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    if (found->id.idiag_sport == peer.sin_port && found->id.idiag_dport == local.sin_port &&
        std::memcmp(found->id.idiag_src, source.data(), sizeof found->id.idiag_src) == 0 &&
        std::memcmp(found->id.idiag_dst, destination.data(), sizeof found->id.idiag_dst) == 0) {
      if (found->idiag_inode == 0) return {Diagnosis::NotHeld};
      return {Diagnosis::Owner, found->idiag_uid};
    }
  }
  return {Diagnosis::NotFound};
}

// "0100007F:1F90" (tcp) or "0000000000000000FFFF00000100007F:1F90" (tcp6): the address as the
// kernel's 32-bit words and the port in host order.
std::string table_address(const sockaddr_in& address, bool mapped) {
  std::string text;
  char word[9];
  const auto words = words_of(address, mapped);
  for (std::size_t i = 0; i < (mapped ? 4u : 1u); ++i) {
    std::snprintf(word, sizeof word, "%08X", static_cast<unsigned>(words[i]));
    text += word;
  }
  char port[6];
  std::snprintf(port, sizeof port, "%04X", static_cast<unsigned>(ntohs(address.sin_port)));
  return text + ":" + port;
}

std::optional<unsigned long> number(const std::string& text) {
  try {
    std::size_t used = 0;
    const unsigned long value = std::stoul(text, &used);
    if (used != text.size()) return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<uid_t> tcp_peer_uid_in_table(std::string_view table, const sockaddr_in& peer, const sockaddr_in& local,
                                           bool mapped) {
  const std::string own = table_address(peer, mapped);
  const std::string remote = table_address(local, mapped);
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // column titles
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local_text, remote_text, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local_text >> remote_text >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode))
      continue;
    if (local_text != own || remote_text != remote) continue;
    const auto owner = number(uid);
    const auto held = number(inode);
    if (!owner || !held || *held == 0) return std::nullopt;
    return static_cast<uid_t>(*owner);
  }
  return std::nullopt;
}

kv::Result<std::optional<uid_t>> tcp_peer_uid(const sockaddr_in& peer, const sockaddr_in& local) {
  // The tables are read only when netlink cannot answer: they grow with every socket of the
  // machine, and a flood of connections must not make each look-up cost that much.
  bool answered = true;
  for (const bool mapped : {false, true}) {
    const auto diagnosis = ask_sock_diag(peer, local, mapped);
    if (diagnosis.kind == Diagnosis::Owner) return diagnosis.uid;
    if (diagnosis.kind == Diagnosis::NotHeld) return std::nullopt;
    answered = answered && diagnosis.kind == Diagnosis::NotFound;
  }
  if (answered) return std::nullopt;
  std::optional<kv::Error> unread;
  for (const bool mapped : {false, true}) {
    auto table = kv::files::read_file(mapped ? "/proc/net/tcp6" : "/proc/net/tcp");
    if (!table) {
      unread = std::move(table.error());
      continue;
    }
    if (auto uid = tcp_peer_uid_in_table(*table, peer, local, mapped)) return uid;
  }
  // Not in a table that could be read: unknown while the other could not be.
  if (unread) return std::unexpected(std::move(*unread));
  return std::nullopt;
}

PeerUserLookup::PeerUserLookup() : spare_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}

kv::Result<std::optional<uid_t>> PeerUserLookup::owner(const sockaddr_in& peer, const sockaddr_in& local) {
  auto owner = tcp_peer_uid(peer, local);
  if (!owner && spare_) {
    // Most likely out of descriptors: ask again with the one held back.
    spare_.reset();
    owner = tcp_peer_uid(peer, local);
  }
  if (!spare_) spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  return owner;
}

}  // namespace kv::client::platform
