// Whose program is at the other end of a loopback TCP connection: the control
// interface serves the user who runs the agent, and loopback TCP carries no
// credentials of its own, so the system's connection table is asked. Safe
// from any thread. A lookup is a system call or two (about 12 us on Linux
// with 900 sockets open), but where the system must print its whole table
// instead it takes milliseconds: keep it off event loops.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace encoder::platform {

// One end of an IPv4 TCP connection as seen from that end: addresses as
// their four bytes in network order, ports as numbers.
struct TcpEnds {
  std::array<std::uint8_t, 4> localAddress{};
  std::uint16_t localPort = 0;
  std::array<std::uint8_t, 4> remoteAddress{};
  std::uint16_t remotePort = 0;
};

// Whether peerIsOwnUser can answer on this system: always on Linux; on
// Windows when the system's TCP table names the owner of a connection of this
// process's own (tried once, at the first call). Wine's table names none.
bool peerLookupWorks();

// For a connection this process accepted (`ours` as this process sees it):
// true when the socket at the other end belongs to the user this process
// runs as, false when it belongs to another user, nullopt when the system
// cannot say (the peer has gone, its process cannot be opened, no table).
std::optional<bool> peerIsOwnUser(const TcpEnds& ours);

// The owner's user id of the socket `socket` in the text of Linux's
// /proc/net/tcp, nullopt when no row is that socket. Rows of sockets no
// process holds any more (time-wait, orphans: inode 0) show user 0 whoever
// owned them, so they never match. Pure text work, on every platform.
std::optional<unsigned> socketOwnerInTable(std::string_view table, const TcpEnds& socket);

}  // namespace encoder::platform
