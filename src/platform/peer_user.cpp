#include "platform/peer_user.h"

#include <cstring>
#include <string_view>

namespace encoder::platform {

namespace {

std::optional<std::uint64_t> parseHex(std::string_view text) {
  if (text.empty() || text.size() > 16) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                   : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(d);
  }
  return v;
}

std::optional<std::uint64_t> parseDecimal(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

// "0100007F:1F8F": the kernel prints the address as the host's reading of
// its network-order bytes, so copying the value back gives those bytes.
bool sameEnd(std::string_view field, const std::array<std::uint8_t, 4>& address,
             std::uint16_t port) {
  std::size_t colon = field.find(':');
  if (colon != 8) return false;
  auto a = parseHex(field.substr(0, colon));
  auto p = parseHex(field.substr(colon + 1));
  if (!a || !p || field.size() - colon - 1 != 4) return false;
  std::uint32_t value = static_cast<std::uint32_t>(*a);
  std::array<std::uint8_t, 4> bytes;
  std::memcpy(bytes.data(), &value, 4);
  return bytes == address && *p == port;
}

std::string_view nextField(std::string_view& line) {
  std::size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  std::size_t end = line.find(' ');
  std::string_view field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

}  // namespace

std::optional<unsigned> socketOwnerInTable(std::string_view table, const TcpEnds& socket) {
  // Fields: sl, local, remote, st, tx:rx, tr:when, retrnsmt, uid, timeout, inode.
  while (!table.empty()) {
    std::size_t eol = table.find('\n');
    std::string_view line = table.substr(0, eol);
    table.remove_prefix(eol == std::string_view::npos ? table.size() : eol + 1);
    std::array<std::string_view, 10> f;
    for (auto& field : f) field = nextField(line);
    if (f[9].empty()) continue;  // the heading, or a cut line
    if (!sameEnd(f[1], socket.localAddress, socket.localPort) ||
        !sameEnd(f[2], socket.remoteAddress, socket.remotePort)) {
      continue;
    }
    auto uid = parseDecimal(f[7]);
    auto inode = parseDecimal(f[9]);
    if (!uid || !inode || *inode == 0 || *uid > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<unsigned>(*uid);
  }
  return std::nullopt;
}

}  // namespace encoder::platform
