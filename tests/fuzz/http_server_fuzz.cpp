// The HTTP server's request reading on arbitrary bytes, sent as a client
// sends them: over a loopback connection to a real server, written in full
// and then ended. The server must answer with an HTTP response or close, never
// crash, hang or leak; the handler reads everything a handler may read.
#include <string>
#include <thread>

#include "base/http_server.h"
#include "fuzz.h"
#include "loopback.h"

using namespace encoder;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

unsigned short port = 0;

void handle(const http::Request& req, http::Response& res) {
  const http::Form form = req.form();
  res.headers.set("Content-Type", "text/plain");
  res.body = req.method + " " + req.path + "?" + req.rawQuery + " " + req.host + " " +
             std::to_string(req.body.size()) + " " + form.get("a");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Lives until the process ends; the serving thread uses it throughout.
  auto* listener = new http::Listener;
  const Error e = listener->listen("127.0.0.1", 0);
  if (!e.ok()) {
    std::fprintf(stderr, "http_server_fuzz: %s\n", e.text().c_str());
    std::abort();
  }
  port = listener->port();
  // A header or body that never completes is dropped soon, not after the
  // usual 10 s.
  http::ServeOptions options;
  options.headerTimeout = options.bodyTimeout = std::chrono::seconds(2);
  std::thread([listener, options] { (void)http::serve(*listener, handle, options); }).detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context ctx;
  tcp::socket socket(ctx);
  boost::system::error_code ec;
  // At its connection bound the server may turn a newcomer away for a moment
  // (inputs come faster than closed connections drain): try again then. A
  // server that never takes one again still fails the check.
  for (int tries = 0; tries < 100; ++tries) {
    if (tries) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    socket = tcp::socket(ctx);
    ec = fuzz::connect(socket, tcp::endpoint(asio::ip::address_v4::loopback(), port));
    if (!ec) break;
  }
  FUZZ_CHECK(!ec);
  fuzz::writeAll(socket, fuzz::text(data, size), ec);  // the server may have answered already
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::string reply;
  fuzz::readAll(socket, reply);
  FUZZ_CHECK(reply.empty() || reply.starts_with("HTTP/1.1 "));
  return 0;
}
