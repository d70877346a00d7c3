#include <iphlpapi.h>
#include <windows.h>
#include <winsock2.h>

#include <cstring>
#include <vector>

#include "platform/peer_user.h"
#include "platform/win_handle.h"

namespace encoder::platform {

namespace {

// The user of a process's token, as its bytes; empty when it cannot be read.
std::vector<unsigned char> tokenUser(HANDLE process) {
  win::Handle token;
  if (!OpenProcessToken(process, TOKEN_QUERY, token.put())) return {};
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> info(size);
  if (!GetTokenInformation(token.get(), TokenUser, info.data(), size, &size)) return {};
  return info;
}

bool sameUser(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
  auto sidOf = [](const std::vector<unsigned char>& info) {
    return reinterpret_cast<const TOKEN_USER*>(info.data())->User.Sid;
  };
  return EqualSid(sidOf(a), sidOf(b)) != 0;
}

std::uint32_t networkAddress(const std::array<std::uint8_t, 4>& bytes) {
  std::uint32_t value;
  std::memcpy(&value, bytes.data(), 4);
  return value;
}

}  // namespace

std::optional<bool> peerIsOwnUser(const TcpEnds& ours) {
  // The table holds both ends of every loopback connection, each with the
  // process that owns it; the peer's local end is our remote one.
  std::vector<unsigned char> table;
  DWORD size = 0;
  DWORD status = ERROR_INSUFFICIENT_BUFFER;
  for (int attempt = 0; attempt < 4 && status == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    table.resize(size + 4096);  // connections come and go between the calls
    size = static_cast<DWORD>(table.size());
    status = GetExtendedTcpTable(table.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
  }
  if (status != NO_ERROR) return std::nullopt;
  const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
  DWORD pid = 0;
  for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = rows->table[i];
    if (row.dwLocalAddr == networkAddress(ours.remoteAddress) &&
        ntohs(static_cast<u_short>(row.dwLocalPort)) == ours.remotePort &&
        row.dwRemoteAddr == networkAddress(ours.localAddress) &&
        ntohs(static_cast<u_short>(row.dwRemotePort)) == ours.localPort) {
      pid = row.dwOwningPid;
      break;
    }
  }
  if (pid == 0) return std::nullopt;  // no row, or the system's idle process
  if (pid == GetCurrentProcessId()) return true;
  // A process we may not even query (another user's, an elevated one) is
  // not ours to serve either; the caller refuses what it cannot name.
  win::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return std::nullopt;
  std::vector<unsigned char> theirs = tokenUser(process.get());
  std::vector<unsigned char> mine = tokenUser(GetCurrentProcess());
  if (theirs.empty() || mine.empty()) return std::nullopt;
  return sameUser(theirs, mine);
}

}  // namespace encoder::platform
