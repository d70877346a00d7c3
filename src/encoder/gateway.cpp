#include "encoder/gateway.h"

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/mutex.h"
#include "base/socket_error.h"

namespace encoder {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// A source request is one line and a dozen headers; anything longer is not ffmpeg.
constexpr std::size_t kLongestHeader = 16384;
constexpr std::size_t kChunk = 16384;
// Connections to the gateway that may be presenting their request at once:
// a stranger on loopback cannot make the gateway hold more than this.
constexpr std::size_t kMostHandshakes = 4;
// After a failed accept (no descriptor left, say), the pause before the next.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
constexpr const char* kSourceUser = "source";

std::string makeSecret() {
  std::random_device random;
  std::string secret;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    unsigned value = random();
    for (int j = 0; j < 4; ++j, value >>= 4) secret += kHex[value & 15];
  }
  return secret;
}

// The value of header `name` (lower case) in a request header, or nullopt.
std::optional<std::string> headerValue(const std::string& head, std::string_view name) {
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    std::size_t start = at + 2;
    std::size_t end = head.find("\r\n", start);
    if (end == std::string::npos) end = head.size();
    std::string_view line(head.data() + start, end - start);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && ascii::toLower(line.substr(0, colon)) == name) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      return std::string(value);
    }
    at = end;
  }
  return std::nullopt;
}

}  // namespace

// Everything runs on the gateway's one thread, except the members marked as
// shared, which the session reads.
class Gateway::Relay {
 public:
  Relay(Gateway& owner, std::string host, std::int64_t port, std::string user, std::string password,
        GatewayTiming timing)
      : owner_(owner),
        host_(std::move(host)),
        port_(port),
        user_(std::move(user)),
        password_(std::move(password)),
        timing_(timing),
        secret_(makeSecret()) {}

  ~Relay() { close(); }

  Error listen() {
    try {
      tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
      acceptor_.open(at.protocol());
      acceptor_.bind(at);
      acceptor_.listen();
      owner_.authority_ = std::string("icecast://") + kSourceUser + ":" + secret_ +
                          "@127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
      accept();
      thread_ = std::thread([this] { io_.run(); });
    } catch (const std::exception& e) {
      return Error::failure(e.what());
    }
    return {};
  }

  void close() {
    asio::post(io_, [this] { finish(GatewayEnd::closed); });
    if (thread_.joinable()) thread_.join();
  }

  GatewayEnd end() const {
    MutexLock hold(mu_);
    return end_;
  }
  std::string endText() const {
    MutexLock hold(mu_);
    return endText_;
  }
  Clock::time_point lastFromEncoder() const {
    return Clock::time_point(Clock::duration(lastFromEncoder_.load()));
  }

 private:
  struct Pending {
    explicit Pending(asio::io_context& io) : socket(io), timer(io) {}
    tcp::socket socket;
    asio::streambuf buffer{kLongestHeader};
    asio::steady_timer timer;
  };

  void accept() {
    acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
      if (finished_) return;
      if (ec) {
        // Failing again at once would spin; the encoder tries for a while.
        acceptRetry_.expires_after(kAcceptRetry);
        acceptRetry_.async_wait([this](error_code ec) {
          if (!ec && !finished_) accept();
        });
        return;
      }
      // At the bound the connection that has waited longest gives way. ffmpeg
      // sends its request the moment it connects, so connections held open by
      // a stranger cannot keep it out.
      if (pending_.size() >= kMostHandshakes) drop(pending_.front());
      auto p = std::make_shared<Pending>(io_);
      p->socket = std::move(socket);
      handshake(p);
      accept();
    });
  }

  // No longer presenting: answered, timed out or given way. Both take a copy,
  // since p may be an element of pending_.
  void forget(std::shared_ptr<Pending> p) {
    p->timer.cancel();
    pending_.erase(std::remove(pending_.begin(), pending_.end(), p), pending_.end());
  }
  void drop(std::shared_ptr<Pending> p) {
    forget(p);
    error_code ignored;
    p->socket.close(ignored);
  }

  void handshake(const std::shared_ptr<Pending>& p) {
    pending_.push_back(p);
    p->timer.expires_after(timing_.handshake);
    p->timer.async_wait([this, p](error_code ec) {
      if (!ec) drop(p);
    });
    asio::async_read_until(p->socket, p->buffer, "\r\n\r\n",
                           [this, p](error_code ec, std::size_t n) {
                             forget(p);
                             if (finished_ || ec) return;
                             auto data = p->buffer.data();
                             std::string all(asio::buffers_begin(data), asio::buffers_end(data));
                             std::string head = all.substr(0, n);
                             if (used_ || !presentsSecret(head)) {
                               refuse(p);
                               return;
                             }
                             // The secret is good for this one connection only.
                             used_ = true;
                             encoder_.emplace(std::move(p->socket));
                             std::string body = all.substr(n);
                             earlyBody_ = body.size();
                             request_ = rewrite(head) + body;
                             connectServer();
                           });
  }

  bool presentsSecret(const std::string& head) const {
    auto value = headerValue(head, "authorization");
    if (!value || ascii::toLower(value->substr(0, 6)) != "basic ") return false;
    auto decoded = base64Decode(value->substr(6));
    return decoded && *decoded == std::string(kSourceUser) + ":" + secret_;
  }

  void refuse(const std::shared_ptr<Pending>& p) {
    static const std::string kRefusal =
        "HTTP/1.0 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    asio::async_write(p->socket, asio::buffer(kRefusal), [p](error_code, std::size_t) {
      error_code ignored;
      p->socket.shutdown(tcp::socket::shutdown_both, ignored);
      p->socket.close(ignored);
    });
  }

  // The request with the server's own Host and credentials; every other byte
  // as the encoder sent it.
  std::string rewrite(const std::string& head) const {
    const std::string host = "Host: " + host_ + ":" + std::to_string(port_);
    const std::string auth = "Authorization: Basic " + base64Encode(user_ + ":" + password_);
    std::string out;
    bool hostDone = false, authDone = false;
    std::size_t start = 0;
    for (bool first = true;; first = false) {
      std::size_t end = head.find("\r\n", start);
      if (end == std::string::npos || end == start) break;
      std::string_view line(head.data() + start, end - start);
      std::string name = ascii::toLower(line.substr(0, line.find(':')));
      if (!first && name == "host") {
        if (!hostDone) out += host + "\r\n";
        hostDone = true;
      } else if (!first && name == "authorization") {
        if (!authDone) out += auth + "\r\n";
        authDone = true;
      } else {
        out.append(line);
        out += "\r\n";
      }
      start = end + 2;
    }
    if (!hostDone) out += host + "\r\n";
    if (!authDone) out += auth + "\r\n";
    return out + "\r\n";
  }

  void connectServer() {
    connectTimer_.expires_after(timing_.handshake);
    connectTimer_.async_wait([this](error_code ec) {
      if (ec || finished_ || requestSent_) return;
      finish(GatewayEnd::serverUnreachable, where() + socketErrorText(asio::error::timed_out));
    });
    resolver_.async_resolve(
        host_, std::to_string(port_), [this](error_code ec, tcp::resolver::results_type found) {
          if (finished_) return;
          if (ec) {
            finish(GatewayEnd::serverUnreachable, where() + socketErrorText(ec));
            return;
          }
          server_.emplace(io_);
          asio::async_connect(*server_, found, [this](error_code ec, const tcp::endpoint&) {
            if (finished_) return;
            if (ec) {
              finish(GatewayEnd::serverUnreachable, where() + socketErrorText(ec));
              return;
            }
            asio::async_write(*server_, asio::buffer(request_), [this](error_code ec, std::size_t) {
              if (finished_) return;
              if (ec) {
                finish(GatewayEnd::serverGone);
                return;
              }
              requestSent_ = true;
              connectTimer_.cancel();
              owner_.relayed_ += earlyBody_;
              sentAt_ = Clock::now();
              watch();
              readServer();
              readEncoder();
            });
          });
        });
  }

  std::string where() const { return host_ + ":" + std::to_string(port_) + ": "; }

  void readEncoder() {
    encoder_->async_read_some(asio::buffer(up_), [this](error_code ec, std::size_t n) {
      if (finished_) return;
      if (ec) {
        finish(GatewayEnd::closed);
        return;
      }
      const auto now = Clock::now();
      lastFromEncoder_ = now.time_since_epoch().count();
      writingSince_ = now;
      writing_ = true;
      asio::async_write(*server_, asio::buffer(up_.data(), n),
                        [this](error_code ec, std::size_t m) {
                          writing_ = false;
                          if (finished_) return;
                          if (ec) {
                            finish(GatewayEnd::serverGone);
                            return;
                          }
                          owner_.relayed_ += m;
                          readEncoder();
                        });
    });
  }

  void readServer() {
    server_->async_read_some(asio::buffer(down_), [this](error_code ec, std::size_t n) {
      if (finished_) return;
      if (ec) {
        finish(answered_ && !owner_.isLive_ ? GatewayEnd::serverRefused : GatewayEnd::serverGone);
        return;
      }
      if (!answered_) readStatus(std::string_view(down_.data(), n));
      asio::async_write(*encoder_, asio::buffer(down_.data(), n),
                        [this](error_code ec, std::size_t) {
                          if (finished_) return;
                          if (ec) {
                            finish(GatewayEnd::closed);
                            return;
                          }
                          readServer();
                        });
    });
  }

  // "HTTP/1.1 100 Continue" (ffmpeg asks before it sends) or a 2xx: the
  // server has taken the source.
  void readStatus(std::string_view bytes) {
    statusLine_.append(
        bytes.substr(0, kLongestHeader - std::min(kLongestHeader, statusLine_.size())));
    std::size_t eol = statusLine_.find("\r\n");
    if (eol == std::string::npos && statusLine_.size() < kLongestHeader) return;
    answered_ = true;
    std::size_t space = statusLine_.find(' ');
    int code = 0;
    if (space != std::string::npos && space + 4 <= statusLine_.size())
      for (std::size_t i = space + 1; i < space + 4 && ascii::isDigit(statusLine_[i]); ++i)
        code = code * 10 + (statusLine_[i] - '0');
    if (code == 100 || (code >= 200 && code < 300)) {
      lastFromEncoder_ = Clock::now().time_since_epoch().count();
      owner_.isLive_ = true;
      owner_.live_.send();
    }
  }

  // Before the answer: the server must answer in time. While live: the
  // encoder must keep sending, the server keep taking.
  void watch() {
    auto tick = std::min({timing_.encoderQuiet, timing_.serverStall, timing_.handshake}) / 10;
    watchdog_.expires_after(std::max(tick, std::chrono::milliseconds(1)));
    watchdog_.async_wait([this](error_code ec) {
      if (ec || finished_) return;
      const auto now = Clock::now();
      if (!answered_ && now - sentAt_ > timing_.handshake) {
        finish(GatewayEnd::serverStalled);
        return;
      }
      if (owner_.isLive_) {
        if (writing_ && now - writingSince_ > timing_.serverStall) {
          finish(GatewayEnd::serverStalled);
          return;
        }
        if (!writing_ && now - lastFromEncoder() > timing_.encoderQuiet) {
          finish(GatewayEnd::encoderQuiet);
          return;
        }
      }
      watch();
    });
  }

  void finish(GatewayEnd why, std::string text = {}) {
    if (finished_) return;
    finished_ = true;
    {
      MutexLock hold(mu_);
      end_ = why;
      endText_ = std::move(text);
    }
    error_code ignored;
    acceptor_.close(ignored);
    resolver_.cancel();
    connectTimer_.cancel();
    watchdog_.cancel();
    acceptRetry_.cancel();
    while (!pending_.empty()) drop(pending_.front());
    for (auto* socket : {encoder_ ? &*encoder_ : nullptr, server_ ? &*server_ : nullptr}) {
      if (!socket) continue;
      socket->shutdown(tcp::socket::shutdown_both, ignored);
      socket->close(ignored);
    }
    owner_.ended_.send();
  }

  Gateway& owner_;
  const std::string host_;
  const std::int64_t port_;
  const std::string user_, password_;
  const GatewayTiming timing_;
  const std::string secret_;

  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  tcp::resolver resolver_{io_};
  asio::steady_timer connectTimer_{io_};
  asio::steady_timer watchdog_{io_};
  std::optional<tcp::socket> encoder_, server_;
  asio::steady_timer acceptRetry_{io_};
  // Connections presenting their request, oldest first; at most kMostHandshakes.
  std::vector<std::shared_ptr<Pending>> pending_;
  bool used_ = false;
  bool finished_ = false;
  bool requestSent_ = false;
  bool answered_ = false;
  bool writing_ = false;
  std::string request_;
  std::size_t earlyBody_ = 0;
  std::string statusLine_;
  Clock::time_point sentAt_, writingSince_;
  std::array<char, kChunk> up_{}, down_{};
  std::thread thread_;

  // Shared with the session.
  std::atomic<Clock::rep> lastFromEncoder_{0};
  mutable Mutex mu_;
  GatewayEnd end_ GUARDED_BY(mu_) = GatewayEnd::running;
  std::string endText_ GUARDED_BY(mu_);
};

std::shared_ptr<Gateway> Gateway::open(const std::string& host, std::int64_t port,
                                       const std::string& user, const std::string& password,
                                       const GatewayTiming& timing, Error* error) {
  std::shared_ptr<Gateway> g(new Gateway());
  g->relay_ = std::make_shared<Relay>(*g, host, port, user, password, timing);
  if (Error e = g->relay_->listen()) {
    *error = Error::failure("couldn't open the stream gateway: " + e.text());
    return nullptr;
  }
  return g;
}

Gateway::~Gateway() { close(); }

void Gateway::close() {
  if (relay_) relay_->close();
}

Clock::time_point Gateway::lastFromEncoder() const { return relay_->lastFromEncoder(); }
GatewayEnd Gateway::end() const { return relay_->end(); }
std::string Gateway::endText() const { return relay_->endText(); }

bool serverAnswers(const std::string& host, std::int64_t port, std::chrono::milliseconds timeout) {
  try {
    asio::io_context io;
    tcp::resolver resolver(io);
    tcp::socket socket(io);
    bool answered = false;
    resolver.async_resolve(
        host, std::to_string(port), [&](error_code ec, tcp::resolver::results_type found) {
          if (ec) return;
          asio::async_connect(socket, found, [&](error_code ec, const tcp::endpoint&) {
            answered = !ec;
            io.stop();
          });
        });
    io.run_for(timeout);
    return answered;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace encoder
