#include "platform/peer_user.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace encoder::platform {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The kernel's text with a listener on 127.0.0.1:8767, a connection to it
// from port 47388 (both ends, the client's owned by user 1000), one left in
// time-wait and an orphan of a closed process, both showing user 0.
constexpr const char* kTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode                                                     \n"
    "   0: 0100007F:223F 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "2989864 1 0000000057efb46e 100 0 0 10 0                   \n"
    "   1: 0100007F:223F 0100007F:B91C 01 00000000:00000000 00:00000000 00000000     0        0 "
    "2989866 1 000000005d7ccde8 20 0 0 10 -1                   \n"
    "   2: 0100007F:B91C 0100007F:223F 01 00000000:00000000 00:00000000 00000000  1000        0 "
    "2989865 2 00000000b61d4593 20 0 0 10 -1                   \n"
    "   3: 0100007F:B920 0100007F:223F 06 00000000:00000000 03:00001770 00000000     0        0 "
    "0 3 0000000000000000\n"
    "   4: 0100007F:B924 0100007F:223F 05 00000000:00000000 00:00000000 00000000     0        0 "
    "0 2 00000000b61d4593 20 4 30 10 -1\n"
    "   5: 0200007F:B928 0100007F:223F 01 00000000:00000000 00:00000000 00000000   65534        "
    "0 2989900 2 00000000b61d4593 20 4 30 10 -1\n"
    "   6: 0100007F:B92C 0100007F:223F 01 00000000:00000000 00:00000000 00000000  1001";

bool littleEndian() {
  std::uint16_t one = 1;
  unsigned char first;
  std::memcpy(&first, &one, 1);
  return first == 1;
}

struct TableCase {
  const char* name;
  std::array<std::uint8_t, 4> local;
  std::uint16_t localPort;
  std::array<std::uint8_t, 4> remote;
  std::uint16_t remotePort;
  std::optional<unsigned> owner;
};

class TableLookup : public ::testing::TestWithParam<TableCase> {};

TEST_P(TableLookup, FindsTheSocketByBothEnds) {
  // The fixture is the text of a little-endian machine.
  if (!littleEndian()) GTEST_SKIP() << "the fixture was taken on a little-endian machine";
  const TableCase& c = GetParam();
  TcpEnds socket{c.local, c.localPort, c.remote, c.remotePort};
  EXPECT_EQ(socketOwnerInTable(kTable, socket), c.owner);
}

constexpr std::array<std::uint8_t, 4> kLoopback{127, 0, 0, 1};
constexpr std::array<std::uint8_t, 4> kOtherLoopback{127, 0, 0, 2};
constexpr std::array<std::uint8_t, 4> kAny{0, 0, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    Rows, TableLookup,
    ::testing::Values(
        TableCase{"ClientEndOfTheConnection", kLoopback, 47388, kLoopback, 8767, 1000u},
        TableCase{"ServerEndOfTheConnection", kLoopback, 8767, kLoopback, 47388, 0u},
        TableCase{"Listener", kLoopback, 8767, kAny, 0, 0u},
        TableCase{"RemotePortMustMatchToo", kLoopback, 47388, kLoopback, 8768, std::nullopt},
        TableCase{"NoSuchConnection", kLoopback, 47000, kLoopback, 8767, std::nullopt},
        TableCase{"TimeWaitIsNobodys", kLoopback, 47392, kLoopback, 8767, std::nullopt},
        TableCase{"OrphanIsNobodys", kLoopback, 47396, kLoopback, 8767, std::nullopt},
        TableCase{"OtherLoopbackAddress", kOtherLoopback, 47400, kLoopback, 8767, 65534u},
        TableCase{"SamePortOtherAddress", kLoopback, 47400, kLoopback, 8767, std::nullopt},
        TableCase{"CutLastLine", kLoopback, 47404, kLoopback, 8767, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TableLookup, TextThatIsNoTable) {
  TcpEnds socket{kLoopback, 47388, kLoopback, 8767};
  for (const char* text :
       {"", "\n\n", "   2: 0100007F:B91C 0100007F:223F",
        "x: 0100007F:B91C 0100007F:223F 01 a b c "
        "-5 0 7 1",
        "   2: 100007F:B91C 0100007F:223F 01 00:00 00:00 0 1000 0 5 2",
        "   2: 0100007F:B91C 0100007F:223F 01 00:00 00:00 0 99999999999 0 5 2"}) {
    EXPECT_EQ(socketOwnerInTable(text, socket), std::nullopt) << text;
  }
}

// A loopback connection accepted in this process, its client end in `client`.
struct Accepted {
  asio::io_context ctx;
  tcp::acceptor acceptor{ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  tcp::socket client{ctx};
  tcp::socket server{ctx};

  Accepted() { acceptor.listen(); }
  void connect() {
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
  TcpEnds ends() const {
    TcpEnds e;
    e.localAddress = server.local_endpoint().address().to_v4().to_bytes();
    e.localPort = server.local_endpoint().port();
    e.remoteAddress = server.remote_endpoint().address().to_v4().to_bytes();
    e.remotePort = server.remote_endpoint().port();
    return e;
  }
};

TEST(PeerIsOwnUser, OwnConnectionIsOwnUsers) {
  if (!peerLookupWorks()) GTEST_SKIP() << "this system cannot name a loopback peer's user";
  Accepted a;
  a.connect();
  EXPECT_EQ(peerIsOwnUser(a.ends()), std::optional<bool>(true));
}

TEST(PeerIsOwnUser, NoSuchPeerIsUnknown) {
  if (!peerLookupWorks()) GTEST_SKIP() << "this system cannot name a loopback peer's user";
  Accepted a;
  a.connect();
  TcpEnds e = a.ends();
  e.remotePort = static_cast<std::uint16_t>(e.remotePort == 1 ? 2 : 1);
  EXPECT_EQ(peerIsOwnUser(e), std::nullopt);
}

// What one lookup costs with many connections open, as under a flood at the
// server's connection bound: printed, not asserted.
TEST(PeerIsOwnUser, CostPerLookupIsMeasured) {
  if (!peerLookupWorks()) GTEST_SKIP() << "this system cannot name a loopback peer's user";
  constexpr int kOpen = 300;
  std::vector<std::unique_ptr<Accepted>> open;
  for (int i = 0; i < kOpen; ++i) {
    open.push_back(std::make_unique<Accepted>());
    open.back()->connect();
  }
  int own = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto& a : open) own += peerIsOwnUser(a->ends()) == std::optional<bool>(true);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(own, kOpen);
  std::cout << "peer lookup with " << kOpen << " connections (" << 3 * kOpen << " sockets) open: "
            << std::chrono::duration_cast<std::chrono::microseconds>(took).count() / kOpen
            << " us per connection\n";
}

#ifndef _WIN32
// The kernel's own text, as read when its socket diagnostics are missing:
// the parser finds a live connection in it, and what reading it costs is
// printed beside the lookup's.
TEST(TableLookup, FindsALiveConnectionInTheKernelsTable) {
  std::vector<std::unique_ptr<Accepted>> open;
  for (int i = 0; i < 300; ++i) {
    open.push_back(std::make_unique<Accepted>());
    open.back()->connect();
  }
  auto start = std::chrono::steady_clock::now();
  std::string table;
  {
    std::ifstream in("/proc/net/tcp");
    ASSERT_TRUE(in) << "no /proc/net/tcp";
    table.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto took = std::chrono::steady_clock::now() - start;
  std::cout << "reading /proc/net/tcp with 900 sockets open: "
            << std::chrono::duration_cast<std::chrono::microseconds>(took).count() << " us\n";
  TcpEnds ours = open.back()->ends();
  TcpEnds theirs{ours.remoteAddress, ours.remotePort, ours.localAddress, ours.localPort};
  EXPECT_EQ(socketOwnerInTable(table, theirs), std::optional<unsigned>(geteuid()));
}

// A client that another user's process opened is that user's.
TEST(PeerIsOwnUser, AnotherUsersConnectionIsNot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  Accepted a;
  unsigned short port = a.acceptor.local_endpoint().port();
  int done[2];
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls from here: the test process has threads.
    if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(2);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) _exit(3);
    char byte;
    close(done[1]);
    while (read(done[0], &byte, 1) < 0) {
    }
    _exit(0);
  }
  close(done[0]);
  a.acceptor.accept(a.server);
  EXPECT_EQ(peerIsOwnUser(a.ends()), std::optional<bool>(false));
  close(done[1]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
#endif

}  // namespace
}  // namespace encoder::platform
