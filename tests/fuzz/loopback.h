// Blocking loopback I/O for the fuzz targets that talk to a real server.
// libFuzzer's timer signal is set up without SA_RESTART, so it interrupts
// blocking calls; each of these takes its call up again where it stopped.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <string_view>

namespace fuzz {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

inline bool interrupted(const error_code& ec) { return ec == asio::error::interrupted; }

// Connects without blocking in connect(), which a signal would leave half
// done; the socket's own context runs the connection to its end.
inline error_code connect(tcp::socket& s, const tcp::endpoint& to) {
  auto& io = static_cast<asio::io_context&>(s.get_executor().context());
  error_code result;
  s.async_connect(to, [&](error_code ec) { result = ec; });
  io.restart();
  io.run();
  return result;
}

inline void writeAll(tcp::socket& s, std::string_view data, error_code& ec) {
  for (std::size_t done = 0; done < data.size();) {
    ec = {};
    done += asio::write(s, asio::buffer(data.substr(done)), ec);
    if (ec && !interrupted(ec)) return;
  }
}

// Reads until the peer ends the connection (or it fails).
inline void readAll(tcp::socket& s, std::string& into) {
  error_code ec;
  do {
    ec = {};
    asio::read(s, asio::dynamic_buffer(into), ec);
  } while (interrupted(ec));
}

}  // namespace fuzz
