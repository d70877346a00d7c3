// The local HTTP server over Beast and Asio, kept out of its header so that
// only this file (and the Linux HTTP client) pays their compile cost.
#include "base/http_server.h"

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/ascii.h"
#include "base/url.h"
#include "platform/socket_options.h"

namespace encoder::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using beast::error_code;

namespace {

// Big enough for any sane client; an oversized header gets 431 instead of
// tying up memory.
constexpr std::uint32_t kMaxHeaderBytes = 1 << 20;
constexpr std::size_t kReadChunk = 64 * 1024;
// How long a closing connection keeps reading what the client still sends.
// Closing a socket with unread data resets the connection on most systems,
// and the reset can destroy the reply before the client has read it.
constexpr auto kLingerTime = std::chrono::seconds(1);

// Whether a comma-separated header value holds `token` (letter case ignored).
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    if (ascii::equalsIgnoreCase(ascii::trimBlanks(item), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || ascii::isDigit(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// A handler's header value must not be able to end the header early.
std::string safeFieldValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

// The label for a body its handler did not label: HTML when it plainly is
// HTML, octet-stream when it holds control bytes no text has, else text.
std::string sniffContentType(std::string_view body) {
  std::size_t start = body.find_first_not_of(" \t\r\n\f");
  std::string head =
      ascii::toLower(body.substr(start == std::string_view::npos ? body.size() : start, 14));
  if (head.rfind("<!doctype html", 0) == 0 || head.rfind("<html", 0) == 0) {
    return "text/html; charset=utf-8";
  }
  for (unsigned char c : body.substr(0, 512)) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

std::string errorText(const error_code& ec) {
  std::string text = ec.message();
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// Accept failures that pass on their own: a full descriptor table, a client
// that gave up before its connection was taken, a short allocation failure.
bool isTransientAcceptError(const error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::interrupted ||
         ec == asio::error::try_again || ec == asio::error::would_block ||
         ec == asio::error::timed_out || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == errc::too_many_files_open_in_system ||
         ec == errc::too_many_files_open;
}

// One client connection. It owns an io_context of its own, run only by the
// connection's thread, so that Beast's per-operation deadlines work while the
// code reads as a plain sequence of blocking steps.
struct Connection {
  asio::io_context ctx{1};
  std::optional<tcp::socket> socket;  // destroyed before ctx
};

class Session {
 public:
  Session(asio::io_context& ctx, tcp::socket socket, std::shared_ptr<const Handler> handler,
          std::chrono::milliseconds headerTimeout)
      : ctx_(ctx),
        stream_(std::move(socket)),
        handler_(std::move(handler)),
        headerTimeout_(headerTimeout) {}

  void run() {
    while (serveOne()) {
    }
    close();
  }

 private:
  // Runs one asynchronous operation to its end on this thread.
  template <class Start>
  error_code wait(Start start) {
    bool done = false;
    error_code result;
    start([&](error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    ctx_.restart();
    while (!done && ctx_.run_one()) {
    }
    return done ? result : error_code(asio::error::operation_aborted);
  }

  // Reads, handles and answers one request; false when the connection is to
  // be closed afterwards.
  bool serveOne() {
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(boost::none);  // the cap is applied while reading, below

    // The deadline covers the wait for the request as well, so an idle
    // keep-alive connection does not hold its thread forever.
    stream_.expires_after(headerTimeout_);
    error_code ec =
        wait([&](auto&& done) { bhttp::async_read_header(stream_, buf_, parser, done); });
    stream_.expires_never();
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        replyError(431);
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        replyError(400);
      }
      return false;
    }

    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& field : msg) {
      req.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    if (msg.count(bhttp::field::host) > 1) {
      replyError(400);
      return false;
    }
    req.host = std::string(msg[bhttp::field::host]);
    auto target = url::parseRequestTarget(req.target);
    if (!target) {
      replyError(400);
      return false;
    }
    req.path = std::move(target->path);
    req.rawQuery = std::move(target->rawQuery);
    if (target->authority) req.host = std::move(*target->authority);
    bool keepAlive = msg.keep_alive();
    bool head = msg.method() == bhttp::verb::head;
    unsigned version = msg.version();

    if (!parser.is_done()) {
      // Clients that ask first (curl does for bodies over 1 KiB) would
      // otherwise wait a second before sending the body.
      if (version >= 11 && hasToken(msg[bhttp::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (wait([&](auto&& done) {
              asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()), done);
            })) {
          return false;
        }
      }
      if (!readBody(parser, req)) return false;
      if (req.bodyTruncated) keepAlive = false;  // the rest of the body is never read
    }

    Response res;
    try {
      (*handler_)(req, res);
    } catch (...) {
      return false;  // no reply: the client sees the connection end
    }
    if (hasToken(res.headers.get("Connection"), "close")) keepAlive = false;
    return reply(res, head, version, keepAlive) && keepAlive;
  }

  // Reads the body in chunks, keeping at most kMaxBody bytes of it; false if
  // the connection failed before the body was complete.
  bool readBody(bhttp::request_parser<bhttp::buffer_body>& parser, Request& req) {
    if (auto length = parser.content_length()) {
      req.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, kMaxBody)));
    }
    std::array<char, kReadChunk> chunk;
    while (!parser.is_done()) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      error_code ec = wait([&](auto&& done) { bhttp::async_read(stream_, buf_, parser, done); });
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) return false;
      std::size_t got = chunk.size() - parser.get().body().size;
      std::size_t room = kMaxBody - req.body.size();
      if (got > room) {
        req.body.append(chunk.data(), room);
        req.bodyTruncated = true;
        break;
      }
      req.body.append(chunk.data(), got);
    }
    return true;
  }

  bool reply(Response& res, bool head, unsigned requestVersion, bool keepAlive) {
    int status = res.status;
    if (status < 100 || status > 999) status = 500;
    bhttp::response<bhttp::string_body> out;
    out.version(11);
    out.result(static_cast<unsigned>(status));
    std::string reason = statusText(status);
    out.reason(reason.empty() ? "status code " + std::to_string(status) : reason);
    bool typed = false;
    for (const auto& [name, value] : res.headers.all()) {
      std::string key = ascii::toLower(name);
      if (!validFieldName(name) || key == "content-length" || key == "transfer-encoding" ||
          key == "connection") {
        continue;
      }
      if (key == "content-type") typed = true;
      out.insert(name, safeFieldValue(value));
    }
    if (bodyAllowed(status)) {
      if (!typed && !res.body.empty())
        out.set(bhttp::field::content_type, sniffContentType(res.body));
      // HEAD gets the length of the body that GET would have sent.
      out.set(bhttp::field::content_length, std::to_string(res.body.size()));
      if (!head) out.body() = std::move(res.body);
    }
    out.keep_alive(keepAlive);
    if (keepAlive && requestVersion < 11) out.set(bhttp::field::connection, "keep-alive");
    return !wait([&](auto&& done) { bhttp::async_write(stream_, out, done); });
  }

  // Answers a request that could not be read as one; the connection closes.
  void replyError(int status) {
    std::string text = std::to_string(status) + " " + statusText(status);
    bhttp::response<bhttp::string_body> out(static_cast<bhttp::status>(status), 11);
    out.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    out.keep_alive(false);
    out.body() = text;
    out.prepare_payload();
    wait([&](auto&& done) { bhttp::async_write(stream_, out, done); });
  }

  void close() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (!ec) {
      std::array<char, kReadChunk> sink;
      stream_.expires_after(kLingerTime);
      while (!wait([&](auto&& done) { stream_.async_read_some(asio::buffer(sink), done); })) {
      }
    }
    stream_.socket().close(ec);
  }

  asio::io_context& ctx_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::shared_ptr<const Handler> handler_;
  std::chrono::milliseconds headerTimeout_;
};

void runConnection(const std::shared_ptr<Connection>& conn, std::shared_ptr<const Handler> handler,
                   std::chrono::milliseconds headerTimeout) {
  try {
    Session session(conn->ctx, std::move(*conn->socket), std::move(handler), headerTimeout);
    conn->socket.reset();
    session.run();
  } catch (...) {
    // A failing connection ends alone; the server and the other connections go on.
  }
}

}  // namespace

struct Listener::Impl {
  asio::io_context ctx{1};
  tcp::acceptor acceptor{ctx};
  mutable std::mutex mu;  // guards acceptor's open state, serving and port
  bool serving = false;
  unsigned short port = 0;

  void closeLocked() {
    error_code ec;
    acceptor.close(ec);
    port = 0;
  }
};

Listener::Listener() : impl_(std::make_unique<Impl>()) {}
Listener::~Listener() { close(); }
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Error Listener::listen(const std::string& address, unsigned short port) {
  if (!impl_) impl_ = std::make_unique<Impl>();
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::string where = "listen tcp " + address + ":" + std::to_string(port);
  if (impl_->acceptor.is_open()) return Error::failure(where + ": already listening");
  error_code ec;
  asio::ip::address addr = asio::ip::make_address(address, ec);
  if (ec) return Error::failure(where + ": not an IP address");
  tcp::endpoint endpoint(addr, port);
  tcp::acceptor& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return Error::failure(where + ": " + errorText(ec));
  if (Error e = platform::prepareListener(static_cast<std::uintptr_t>(acceptor.native_handle()))) {
    impl_->closeLocked();
    return e.prefixed(where);
  }
  acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    impl_->closeLocked();
    return Error::failure(where + ": " + errorText(ec));
  }
  tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) {
    impl_->closeLocked();
    return Error::failure(where + ": " + errorText(ec));
  }
  impl_->port = local.port();
  return Error();
}

unsigned short Listener::port() const {
  if (!impl_) return 0;
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->port;
}

void Listener::close() {
  if (!impl_) return;
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (!impl_->serving) {
    impl_->closeLocked();
    return;
  }
  // The acceptor belongs to the serving thread while serve() runs: hand the
  // close to it. The pending accept then ends and serve() returns.
  Impl* impl = impl_.get();
  asio::post(impl->ctx, [impl] {
    std::lock_guard<std::mutex> lock(impl->mu);
    impl->closeLocked();
  });
}

namespace {

class AcceptLoop {
 public:
  AcceptLoop(tcp::acceptor& acceptor, std::shared_ptr<const Handler> handler,
             std::chrono::milliseconds headerTimeout)
      : acceptor_(acceptor),
        timer_(acceptor.get_executor()),
        handler_(std::move(handler)),
        headerTimeout_(headerTimeout) {}

  void start() {
    try {
      auto conn = std::make_shared<Connection>();
      // The socket is made on the connection's own io_context.
      acceptor_.async_accept(asio::any_io_executor(conn->ctx.get_executor()),
                             [this, conn](error_code ec, tcp::socket socket) {
                               try {
                                 accepted(ec, conn, std::move(socket));
                               } catch (...) {
                                 result_ = Error::failure("accept: out of resources");
                               }
                             });
    } catch (...) {
      result_ = Error::failure("accept: out of resources");
    }
  }

  const Error& result() const { return result_; }

 private:
  void accepted(const error_code& ec, const std::shared_ptr<Connection>& conn, tcp::socket socket) {
    if (!ec) {
      pause_ = {};
      conn->socket.emplace(std::move(socket));
      try {
        std::thread(runConnection, conn, handler_, headerTimeout_).detach();
      } catch (...) {
        conn->socket.reset();  // no thread to serve it: the client sees it close
      }
      start();
    } else if (acceptor_.is_open() && isTransientAcceptError(ec)) {
      // Retrying at once would spin while the condition lasts: back off from
      // 5 ms, doubling up to a second.
      pause_ = pause_.count() == 0 ? std::chrono::milliseconds(5)
                                   : std::min(pause_ * 2, std::chrono::milliseconds(1000));
      timer_.expires_after(pause_);
      timer_.async_wait([this](error_code) { start(); });
    } else if (!acceptor_.is_open()) {
      result_ = Error::failure("accept: listener closed");
    } else {
      result_ = Error::failure("accept: " + errorText(ec));
    }
  }

  tcp::acceptor& acceptor_;
  asio::steady_timer timer_;
  std::shared_ptr<const Handler> handler_;
  std::chrono::milliseconds headerTimeout_;
  std::chrono::milliseconds pause_{0};
  Error result_;
};

}  // namespace

Error serve(Listener& listener, Handler handler, std::chrono::milliseconds headerTimeout) {
  if (!listener.impl_) return Error::failure("serve: not listening");
  Listener::Impl& impl = *listener.impl_;
  {
    std::lock_guard<std::mutex> lock(impl.mu);
    if (!impl.acceptor.is_open()) return Error::failure("serve: not listening");
    if (impl.serving) return Error::failure("serve: already serving");
    impl.serving = true;
  }
  Error result;
  try {
    AcceptLoop loop(impl.acceptor, std::make_shared<const Handler>(std::move(handler)),
                    headerTimeout);
    loop.start();
    impl.ctx.restart();
    impl.ctx.run();
    result = loop.result();
    if (result.ok()) result = Error::failure("accept: stopped");
  } catch (const std::exception& e) {
    result = Error::failure(std::string("serve: ") + e.what());
  } catch (...) {
    result = Error::failure("serve: unknown failure");
  }
  {
    std::lock_guard<std::mutex> lock(impl.mu);
    impl.serving = false;
  }
  // A close() that raced with the end of serving left its work queued.
  try {
    impl.ctx.restart();
    impl.ctx.poll();
  } catch (...) {
  }
  return result;
}

}  // namespace encoder::http
