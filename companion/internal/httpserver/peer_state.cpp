#include "httpserver/peer_state.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace glowdeck::httpserver {
namespace {

bool IsLoopback(const sockaddr_in& a) { return (ntohl(a.sin_addr.s_addr) >> 24) == 127; }

// Closes the descriptor on every way out.
struct PeerDiagSocket {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  ~PeerDiagSocket() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

PeerState LoopbackPeerState(int fd) {
  // A reset shows on the connection itself.
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP))) return PeerState::kClosed;
  sockaddr_in local{}, peer{};
  socklen_t local_len = sizeof local, peer_len = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 || local.sin_family != AF_INET ||
      peer.sin_family != AF_INET || !IsLoopback(peer)) {
    return PeerState::kUnknown;
  }
  PeerDiagSocket diag;
  if (diag.fd < 0) return PeerState::kUnknown;
  // The client's socket, looked up by its own four-tuple.
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } ask{};
  ask.nlh.nlmsg_len = sizeof ask;
  ask.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.nlh.nlmsg_flags = NLM_F_REQUEST;
  ask.req.sdiag_family = AF_INET;
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0U;
  ask.req.id.idiag_sport = peer.sin_port;
  ask.req.id.idiag_dport = local.sin_port;
  std::memcpy(ask.req.id.idiag_src, &peer.sin_addr, sizeof peer.sin_addr);
  std::memcpy(ask.req.id.idiag_dst, &local.sin_addr, sizeof local.sin_addr);
  ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask)) {
    return PeerState::kUnknown;
  }
  // The kernel answers at once; the wait only guards against one that
  // never does.
  pollfd wait{diag.fd, POLLIN, 0};
  if (::poll(&wait, 1, 100) != 1) return PeerState::kUnknown;
  alignas(nlmsghdr) char buf[8192];
  const ssize_t n = ::recv(diag.fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return PeerState::kUnknown;
  const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
  if (!NLMSG_OK(h, static_cast<size_t>(n))) return PeerState::kUnknown;
  if (h->nlmsg_type == NLMSG_ERROR) {
    const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
    // No socket by that name: the client's side has gone altogether.
    return e->error == -ENOENT ? PeerState::kClosed : PeerState::kUnknown;
  }
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return PeerState::kUnknown;
  }
  const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  // A socket its owner has closed is orphaned: no file holds it.
  if (msg->idiag_inode == 0 || msg->idiag_state == TCP_CLOSE || msg->idiag_state == TCP_TIME_WAIT) {
    return PeerState::kClosed;
  }
  return PeerState::kOpen;
}

}  // namespace glowdeck::httpserver
