#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/peer_user.h"

namespace encoder::platform {

namespace {

// /proc files have no size to ask for: read until the end.
std::optional<std::string> readProcFile(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The kernel's answer for one socket, asked by its two ends: a lookup in the
// kernel's hash table, some microseconds where printing the whole table takes
// milliseconds once hundreds of sockets are open (9 ms at 900). Unanswered
// when the socket diagnostics are missing (a kernel without them): the whole
// table is read then.
enum class Diag { owner, noSuchSocket, unanswered };

Diag askSocketDiag(const TcpEnds& socket, unsigned& owner) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return Diag::unanswered;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  timeval limit{1, 0};  // the kernel answers at once; never hang a lookup on it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = htons(socket.localPort);
  request.body.id.idiag_dport = htons(socket.remotePort);
  std::memcpy(&request.body.id.idiag_src[0], socket.localAddress.data(), 4);
  std::memcpy(&request.body.id.idiag_dst[0], socket.remoteAddress.data(), 4);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
    return Diag::unanswered;
  }
  alignas(nlmsghdr) unsigned char reply[8192];
  ssize_t n;
  do {
    n = ::recv(fd, reply, sizeof reply, 0);
  } while (n < 0 && errno == EINTR);
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return Diag::unanswered;
  const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
  if (!NLMSG_OK(header, static_cast<unsigned>(n))) return Diag::unanswered;
  if (header->nlmsg_type == NLMSG_ERROR) {
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Diag::unanswered;
    int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
    return error == ENOENT ? Diag::noSuchSocket : Diag::unanswered;
  }
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return Diag::unanswered;
  }
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  // A socket no process holds any more (time-wait, an orphan) shows user 0
  // whoever owned it.
  if (found->idiag_inode == 0) return Diag::noSuchSocket;
  owner = found->idiag_uid;
  return Diag::owner;
}

}  // namespace

bool peerLookupWorks() { return true; }

std::optional<bool> peerIsOwnUser(const TcpEnds& ours) {
  // Loopback TCP has no SO_PEERCRED; the kernel's socket table names the
  // owner of every socket, the peer's among them: its local end is our
  // remote one.
  TcpEnds theirs{ours.remoteAddress, ours.remotePort, ours.localAddress, ours.localPort};
  unsigned owner = 0;
  switch (askSocketDiag(theirs, owner)) {
    case Diag::owner:
      return owner == static_cast<unsigned>(::geteuid());
    case Diag::noSuchSocket:
      return std::nullopt;
    case Diag::unanswered:
      break;
  }
  auto table = readProcFile("/proc/net/tcp");
  if (!table) return std::nullopt;
  auto found = socketOwnerInTable(*table, theirs);
  if (!found) return std::nullopt;
  return *found == static_cast<unsigned>(::geteuid());
}

}  // namespace encoder::platform
