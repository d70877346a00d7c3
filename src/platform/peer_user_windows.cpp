// winsock2.h before windows.h, iphlpapi.h after both.
#include <winsock2.h>
#include <ws2tcpip.h>
// (keep the order)
#include <windows.h>
// (keep the order)
#include <iphlpapi.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "base/mutex.h"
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

// One loopback connection of this process's own, accepted by it: the ends as
// the accepting side sees them. nullopt when the sockets cannot be made.
std::optional<TcpEnds> ownConnection(SOCKET* held) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) return std::nullopt;
  int len = sizeof at;
  std::optional<TcpEnds> ends;
  if (bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
      listen(listener, 1) == 0 &&
      getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) == 0) {
    held[0] = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (held[0] != INVALID_SOCKET &&
        connect(held[0], reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
      sockaddr_in local{}, remote{};
      int l = sizeof local, r = sizeof remote;
      held[1] = accept(listener, reinterpret_cast<sockaddr*>(&remote), &r);
      if (held[1] != INVALID_SOCKET &&
          getsockname(held[1], reinterpret_cast<sockaddr*>(&local), &l) == 0) {
        TcpEnds e;
        std::memcpy(e.localAddress.data(), &local.sin_addr, 4);
        e.localPort = ntohs(local.sin_port);
        std::memcpy(e.remoteAddress.data(), &remote.sin_addr, 4);
        e.remotePort = ntohs(remote.sin_port);
        ends = e;
      }
    }
  }
  closesocket(listener);
  return ends;
}

}  // namespace

// Windows keeps the owner of every connection in its TCP table. The lookup is
// tried once, on a connection of this process's own, and used only where that
// finds this process: a system that cannot name owners serves as before.
// A system whose table takes longer than this for one connection of our own
// (Wine's can take minutes while other programs are busy) is not asked at all.
constexpr DWORD kProbeLimitMs = 3000;

// Wine's table names no owner, and asking for one can hold its device
// service for minutes (it walks every process's descriptors) while every
// other network call of the program waits behind it: not asked at all there.
bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool peerLookupWorks() {
  static const bool works = [] {
    if (underWine()) return false;
    struct Probe {
      Mutex mu;
      CondVar done;
      std::optional<bool> found GUARDED_BY(mu);
    };
    // Shared with the probe's thread, which may outlive the wait.
    auto probe = std::make_shared<Probe>();
    try {
      std::thread([probe] {
        WSADATA wsa;
        bool found = false;
        if (WSAStartup(MAKEWORD(2, 2), &wsa) == 0) {
          SOCKET held[2] = {INVALID_SOCKET, INVALID_SOCKET};
          std::optional<TcpEnds> ends = ownConnection(held);
          found = ends && peerIsOwnUser(*ends) == std::optional<bool>(true);
          for (SOCKET s : held)
            if (s != INVALID_SOCKET) closesocket(s);
          WSACleanup();
        }
        MutexLock hold(probe->mu);
        probe->found = found;
        probe->done.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    MutexLock hold(probe->mu);
    probe->done.wait_until(
        hold, std::chrono::steady_clock::now() + std::chrono::milliseconds(kProbeLimitMs),
        [&]() REQUIRES(probe->mu) { return probe->found.has_value(); });
    return probe->found.value_or(false);
  }();
  return works;
}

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
