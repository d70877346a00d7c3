/*
 * Runs a small source server on loopback and makes the numbered frames that tests send to it. One
 * thread runs the io_context and with it the accepting, reading and answering; each connection's
 * index, its place in the order of arrival, picks its turn and its slot in heads_ and streams_.
 * Callers read those two under mu_, and change the listener by posting work to the io thread and
 * waiting for it. A connection gathers its head, is answered once, then has its stream bytes
 * recorded until its turn hangs up.
 */
#include "support/source_servers.h"

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace testing_support {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
// 144 * 128000 / 44100 = 417.9, cut to whole bytes.
constexpr std::size_t kFrame = 417;
constexpr const char* kHeader = "\xFF\xFB\x90\x64";
}  // namespace

std::string mp3Frames(int first, int count) {
  std::string out;
  for (int f = first; f < first + count; ++f) {
    std::string frame = kHeader;
    // The offset keeps the number six digits wide for 0 to 899999, which is what frameNumber reads
    // back: frame 7 is written as 100007.
    frame += std::to_string(100000 + f);
    while (frame.size() < kFrame) frame += static_cast<char>('a' + frame.size() % 26);
    out += frame;
  }
  return out;
}

bool wholeFramesFromStart(const std::string& bytes) {
  if (bytes.size() < 4) return false;
  // Checks a header every kFrame bytes; a tail of fewer than four bytes is too short to check and
  // passes.
  for (std::size_t at = 0; at + 4 <= bytes.size(); at += kFrame)
    if (bytes.compare(at, 4, kHeader) != 0) return false;
  return true;
}

int frameNumber(const std::string& bytes, std::size_t at) {
  return std::stoi(bytes.substr(at + 4, 6)) - 100000;
}

class SourceServers::Impl {
 public:
  explicit Impl(std::vector<Turn> turns) : turns_(std::move(turns)) {
    listen(0);
    port_ = acceptor_->local_endpoint().port();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Impl() {
    // Closing runs on the io thread, since the handlers there use the same sockets without a lock.
    // The cancelled handlers return on their error, and with the work guard gone run() then ends,
    // so that join can return.
    asio::post(io_, [this] {
      error_code ignored;
      if (acceptor_) acceptor_->close(ignored);
      for (auto& s : sockets_) s->close(ignored);
      work_.reset();
    });
    thread_.join();
  }

  std::int64_t port() const { return port_; }
  // Runs f on the io thread and returns once it is done, which is why the references captured here
  // stay valid. Called from the io thread itself it would wait for ever.
  void onIo(std::function<void()> f) {
    std::promise<void> done;
    asio::post(io_, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }
  void stopListening() {
    onIo([this] {
      error_code ignored;
      acceptor_->close(ignored);
    });
  }
  void listenAgain() {
    onIo([this] { listen(port_); });
  }
  std::size_t connections() const {
    std::lock_guard<std::mutex> hold(mu_);
    return heads_.size();
  }
  std::string head(std::size_t i) const {
    std::lock_guard<std::mutex> hold(mu_);
    return i < heads_.size() ? heads_[i] : "";
  }
  std::string stream(std::size_t i) const {
    std::lock_guard<std::mutex> hold(mu_);
    return i < streams_.size() ? streams_[i] : "";
  }

 private:
  struct Connection {
    tcp::socket socket;
    std::size_t index;
    std::string head;  // until it is whole
    bool answered = false;
    std::array<char, 4096> buf{};
  };

  void listen(std::int64_t port) {
    acceptor_ = std::make_unique<tcp::acceptor>(io_);
    acceptor_->open(tcp::v4());
    // Lets listenAgain bind the same port while connections of the earlier listener still linger
    // on it.
    acceptor_->set_option(asio::socket_base::reuse_address(true));
    acceptor_->bind({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    acceptor_->listen();
    accept();
  }

  void accept() {
    acceptor_->async_accept([this](error_code ec, tcp::socket s) {
      if (ec) return;
      std::size_t i;
      {
        // Both vectors grow together under one lock, so an index below connections() is valid in
        // each.
        std::lock_guard<std::mutex> hold(mu_);
        i = heads_.size();
        heads_.emplace_back();
        streams_.emplace_back();
      }
      auto c = std::make_shared<Connection>(Connection{std::move(s), i});
      // Points at the socket but shares ownership of the whole Connection, which therefore lives
      // until this object goes and can be closed by the destructor.
      sockets_.push_back(std::shared_ptr<tcp::socket>(c, &c->socket));
      serve(c);
      accept();
    });
  }

  void serve(std::shared_ptr<Connection> c) {
    c->socket.async_read_some(asio::buffer(c->buf), [this, c](error_code ec, std::size_t n) {
      if (ec) return;
      // With two turns, connection 5 gets min(5, 1) = turn 1. At least one turn is needed: with
      // none, size() - 1 wraps round.
      const Turn turn = turns_[std::min(c->index, turns_.size() - 1)];
      error_code ignored;
      std::size_t streamed;
      {
        std::lock_guard<std::mutex> hold(mu_);
        if (!c->answered) {
          c->head.append(c->buf.data(), n);
          const std::size_t end = c->head.find("\r\n\r\n");
          if (end == std::string::npos) return serve(c);
          c->answered = true;
          heads_[c->index] = c->head.substr(0, end + 4);
          // What the client sent behind the blank line in the same read already belongs to the
          // stream.
          streams_[c->index] = c->head.substr(end + 4);
        } else {
          streams_[c->index].append(c->buf.data(), n);
        }
        streamed = streams_[c->index].size();
      }
      if (!turn.live) {
        asio::write(c->socket,
                    asio::buffer(std::string("HTTP/1.0 403 Forbidden\r\n\r\nMountpoint in use")),
                    ignored);
        c->socket.shutdown(tcp::socket::shutdown_both, ignored);
        return;
      }
      if (!c->head.empty()) {
        // The head has just come whole: the answer, once.
        asio::write(c->socket, asio::buffer(std::string("HTTP/1.1 100 Continue\r\n\r\n")), ignored);
        c->head.clear();
      }
      // Checked after a read of up to 4096 bytes, so the recorded stream can be longer than
      // hangUpAfter; with 0 the connection ends right after the answer.
      if (streamed >= turn.hangUpAfter) {
        c->socket.shutdown(tcp::socket::shutdown_both, ignored);
        c->socket.close(ignored);
        return;
      }
      serve(c);
    });
  }

  std::vector<Turn> turns_;
  asio::io_context io_;
  // Keeps run() from returning while nothing is pending, as after stopListening with no connection
  // open.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::int64_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> heads_, streams_;
};

SourceServers::SourceServers(std::vector<Turn> turns)
    : impl_(std::make_unique<Impl>(std::move(turns))) {}
SourceServers::~SourceServers() = default;
std::int64_t SourceServers::port() const { return impl_->port(); }
void SourceServers::stopListening() { impl_->stopListening(); }
void SourceServers::listenAgain() { impl_->listenAgain(); }
std::size_t SourceServers::connections() const { return impl_->connections(); }
std::string SourceServers::head(std::size_t i) const { return impl_->head(i); }
std::string SourceServers::stream(std::size_t i) const { return impl_->stream(i); }

}  // namespace testing_support
