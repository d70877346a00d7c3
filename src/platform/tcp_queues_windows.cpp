#include <winsock2.h>
// After winsock2.h, which it builds on.
#include <mstcpip.h>

#include "platform/tcp_queues.h"

namespace encoder::platform {

namespace {

// SIO_TCP_INFO's answer, version 0 (Windows 10 1703 and later), as the
// system documents it; the headers declare it only for builds that target
// those versions alone, and the program still starts on older ones.
struct TcpInfo0 {
  int state;
  ULONG mss;
  ULONG64 connectionTimeMs;
  BOOLEAN timestampsEnabled;
  ULONG rttUs;
  ULONG minRttUs;
  ULONG bytesInFlight;
  ULONG cwnd;
  ULONG sndWnd;
  ULONG rcvWnd;
  ULONG rcvBuf;
  ULONG64 bytesOut;
  ULONG64 bytesIn;
  ULONG bytesReordered;
  ULONG bytesRetrans;
  ULONG fastRetrans;
  ULONG dupAcksIn;
  ULONG timeoutEpisodes;
  UCHAR synRetrans;
};

#ifndef SIO_TCP_INFO
#define SIO_TCP_INFO _WSAIORW(IOC_VENDOR, 39)
#endif

}  // namespace

std::optional<TcpQueues> tcpQueues(std::uintptr_t nativeSocket) {
  DWORD version = 0;
  TcpInfo0 info{};
  DWORD got = 0;
  if (WSAIoctl(static_cast<SOCKET>(nativeSocket), SIO_TCP_INFO, &version, sizeof version, &info,
               sizeof info, &got, nullptr, nullptr) != 0 ||
      got < sizeof info) {
    return std::nullopt;
  }
  TcpQueues q;
  q.inFlight = info.bytesInFlight;
  q.peerWindow = info.sndWnd;
  // Windows counts bytes sent, retransmissions included, not bytes
  // acknowledged; what was sent once and is no longer in flight has been.
  const std::uint64_t sentOnce =
      info.bytesOut > info.bytesRetrans ? info.bytesOut - info.bytesRetrans : 0;
  q.acked = sentOnce > info.bytesInFlight ? sentOnce - info.bytesInFlight : 0;
  return q;
}

}  // namespace encoder::platform
