#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

#include "platform/tcp_queues.h"

namespace encoder::platform {

namespace {

// Whether a kernel that filled `got` bytes of struct tcp_info wrote `field`;
// older kernels return a shorter struct, and the rest stays as it was.
template <class Field>
bool reported(socklen_t got, std::size_t offset, const Field&) {
  return got >= offset + sizeof(Field);
}

}  // namespace

std::optional<TcpQueues> tcpQueues(std::uintptr_t nativeSocket) {
  const int fd = static_cast<int>(nativeSocket);
  tcp_info info{};
  socklen_t got = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &got) != 0) return std::nullopt;
  if (!reported(got, offsetof(tcp_info, tcpi_bytes_acked), info.tcpi_bytes_acked)) {
    return std::nullopt;
  }
  // SIOCOUTQ counts every byte not yet acknowledged, SIOCOUTQNSD those not
  // yet sent: both exact byte counts, where tcp_info has its in-flight part
  // only in segments.
  int unacked = 0;
  int unsent = 0;
  if (ioctl(fd, SIOCOUTQ, &unacked) != 0 || ioctl(fd, SIOCOUTQNSD, &unsent) != 0) {
    return std::nullopt;
  }
  TcpQueues q;
  // The count starts with the acknowledgement of the connection's SYN.
  q.acked = info.tcpi_bytes_acked > 0 ? info.tcpi_bytes_acked - 1 : 0;
  q.unsent = static_cast<std::uint64_t>(unsent < 0 ? 0 : unsent);
  // The two reads are microseconds apart; a segment sent between them must
  // not make the difference negative.
  q.inFlight = unacked > unsent ? static_cast<std::uint64_t>(unacked - unsent) : 0;
  if (reported(got, offsetof(tcp_info, tcpi_snd_wnd), info.tcpi_snd_wnd)) {
    q.peerWindow = info.tcpi_snd_wnd;
  }
  // Scaled windows only when both ends offered scaling.
  q.peerWindowUnit = std::uint64_t{1}
                     << ((info.tcpi_options & TCPI_OPT_WSCALE) ? info.tcpi_snd_wscale : 0);
  return q;
}

}  // namespace encoder::platform
