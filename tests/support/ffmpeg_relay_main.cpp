// ffmpeg-relay: installed as ffmpeg.exe beside the Windows agent under Wine.
// A Unix ffmpeg stand-in started by a Windows program gets none of its pipes,
// so this one hands its arguments over loopback to a relay on the Linux side
// (tests/e2e/lib/relay.mjs), which runs the capture stand-in with them and
// sends back what it writes and how it ends. The agent sees an ffmpeg.exe
// with real Windows pipes and a real exit code; ending this process (the
// agent's forced kill) closes the connection, and the relay ends its child.
//
// LUMIVANE_RELAY_PORT names the relay's port on 127.0.0.1.
// Wire format, every number a little-endian 32-bit unsigned integer:
//   to the relay:   argument count, then each argument as length + UTF-8 bytes
//   from the relay: frames of kind (1 byte: 1 stdout, 2 stderr, 3 exit,
//                   4 descriptor 3), length, data; the exit frame's data is
//                   the exit code. Descriptor 3 is the encoded stream's pipe,
//                   the C runtime's descriptor 3 that the agent hands over.
#ifdef _WIN32
#include <winsock2.h>
// winsock2.h before windows.h.
#include <io.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/own_arguments.h"

namespace {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
#endif

bool sendAll(Socket s, std::string_view data) {
  while (!data.empty()) {
    int n = static_cast<int>(::send(s, data.data(), static_cast<int>(data.size()), 0));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool receiveAll(Socket s, char* buf, std::size_t size) {
  while (size > 0) {
    int n = static_cast<int>(::recv(s, buf, static_cast<int>(size), 0));
    if (n <= 0) return false;
    buf += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void putNumber(std::string* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint32_t getNumber(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Raw writes: the PCM must pass the C runtime's text mode untouched.
bool writeOut(int stream, std::string_view data) {
#ifdef _WIN32
  HANDLE h = stream == 3   ? reinterpret_cast<HANDLE>(_get_osfhandle(3))
             : stream == 1 ? GetStdHandle(STD_OUTPUT_HANDLE)
                           : GetStdHandle(STD_ERROR_HANDLE);
  if (h == INVALID_HANDLE_VALUE) return false;
  while (!data.empty()) {
    DWORD n = 0;
    if (!WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr) || n == 0)
      return false;
    data.remove_prefix(n);
  }
#else
  while (!data.empty()) {
    ssize_t n = ::write(stream, data.data(), data.size());
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
#endif
  return true;
}

int fail(const char* what) {
  std::fprintf(stderr, "ffmpeg-relay: %s\n", what);
  return 70;
}

}  // namespace

int main(int argc, char** argv) {
  const char* port = std::getenv("LUMIVANE_RELAY_PORT");
  if (!port || !*port) return fail("LUMIVANE_RELAY_PORT is not set");
#ifdef _WIN32
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return fail("no sockets");
#endif
  Socket s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == kNoSocket) return fail("no socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<unsigned short>(std::atoi(port)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail("the relay does not answer");

  std::vector<std::string> args = testing_support::ownArguments(argc, argv);
  std::string hello;
  putNumber(&hello, static_cast<std::uint32_t>(args.size()));
  for (const std::string& a : args) {
    putNumber(&hello, static_cast<std::uint32_t>(a.size()));
    hello += a;
  }
  if (!sendAll(s, hello)) return fail("the relay hung up");

  std::string data;
  for (;;) {
    char head[5];
    if (!receiveAll(s, head, sizeof head)) return fail("the relay hung up");
    std::uint32_t size = getNumber(head + 1);
    data.resize(size);
    if (size > 0 && !receiveAll(s, data.data(), size)) return fail("the relay hung up");
    if (head[0] == 3) {
      return size >= 4 ? static_cast<int>(getNumber(data.data())) : fail("short exit frame");
    }
    // As ffmpeg does, an output that is gone (the agent ended) ends the
    // program; standard error is only ever written to.
    const int stream = head[0] == 1 ? 1 : head[0] == 4 ? 3 : 2;
    if (!writeOut(stream, data) && stream != 2) return fail("an output is gone");
  }
}
