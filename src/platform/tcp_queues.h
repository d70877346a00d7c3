// What the kernel holds of a connected TCP socket's outgoing stream, and what
// the peer says it can take: the stream gateway's view past its own queue,
// into the bytes that left the program but did not reach, or were not read
// by, the server. Plain system calls on a socket the caller owns; safe from
// any thread that may use that socket.
#pragma once

#include <cstdint>
#include <optional>

namespace encoder::platform {

struct TcpQueues {
  // Bytes the peer has acknowledged since the connection was made, counted
  // from the first byte the program wrote (any request header included).
  std::uint64_t acked = 0;
  // Bytes sent and not yet acknowledged.
  std::uint64_t inFlight = 0;
  // Bytes written by the program that the kernel has not sent yet (window
  // closed, congestion window full). Not known on Windows.
  std::optional<std::uint64_t> unsent;
  // The receive window the peer last advertised, after scaling: room left in
  // its receive buffer. acked + peerWindow is the furthest byte the peer lets
  // us send; it moves on as the peer's application reads (and, unread, by
  // less than a peerWindowUnit per acknowledgement). Not known on older Linux
  // kernels, whose tcp_info ends before it.
  std::optional<std::uint64_t> peerWindow;
  // The unit the peer counts its window in (1 << its window scale). What the
  // peer is sent in pieces smaller than this per acknowledgement does not
  // shrink the window even when nothing is read: writes must be a few units
  // for a shrinking window to show. Linux only.
  std::optional<std::uint64_t> peerWindowUnit;
};

// The queues of the connected TCP socket `nativeSocket`; nullopt when the
// system cannot tell (not a TCP socket, a system without the query).
std::optional<TcpQueues> tcpQueues(std::uintptr_t nativeSocket);

}  // namespace encoder::platform
