#include "encoder/gateway.h"

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/mutex.h"
#include "base/socket_error.h"
#include "encoder/version.h"

namespace encoder {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// A status line and a refusal's few words; anything longer is not Icecast's.
constexpr std::size_t kLongestAnswer = 16384;
constexpr std::size_t kChunk = 65536;  // a pipe's worth: one gathered read takes all there is
// Bytes read from the encoder and not yet taken by the server. Before the
// server answers this holds the stream meanwhile (the handshake's 10 s are
// 160 kB at 128 kbps); beyond it the reader stops and the encoder waits.
constexpr std::size_t kMostQueued = 1024 * 1024;
// The station's name as Icecast lists it.
constexpr std::size_t kLongestName = 256;
// How much of a refusal's own words the error keeps.
constexpr std::size_t kLongestReason = 120;

bool plainHeaderText(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f;
  });
}

// The station's name as a header value: no control characters (a line break
// would start a header of the name's choosing), cut on a character boundary.
std::string headerName(std::string_view name) {
  std::string out;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) out += c;
  }
  if (out.size() > kLongestName) {
    std::size_t cut = kLongestName;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

// Printable ASCII of a server's words, white space folded, HTML tags dropped
// (Icecast wraps some refusals in a page), at most kLongestReason bytes.
std::string serverWords(std::string_view text) {
  std::string out;
  bool inTag = false, space = false;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '<') inTag = true;
    if (inTag) {
      if (c == '>') inTag = false;
      space = true;
      continue;
    }
    if (u <= 0x20 || u >= 0x7f) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
    if (out.size() >= kLongestReason) break;
  }
  return out;
}

std::string hostHeader(const SourceTarget& t) {
  const bool v6 = t.host.find(':') != std::string::npos;
  return (v6 ? "[" + t.host + "]" : t.host) + ":" + std::to_string(t.port);
}

}  // namespace

Error checkTarget(const SourceTarget& t) {
  if (t.host.empty() || !plainHeaderText(t.host) || t.port < 1 || t.port > 65535)
    return Error::failure("the stream settings from Lumivane name no usable stream server");
  if (t.mount.size() < 2 || t.mount[0] != '/' || !plainHeaderText(t.mount) ||
      t.mount.find_first_of("?#\\") != std::string::npos)
    return Error::failure(
        "the stream settings from Lumivane name a mount point that can't be used");
  return {};
}

std::string sourceRequest(const SourceTarget& t) {
  std::string r = "PUT " + t.mount + " HTTP/1.1\r\n";
  r += "Host: " + hostHeader(t) + "\r\n";
  r += "Authorization: Basic " + base64Encode(t.user + ":" + t.password) + "\r\n";
  r += std::string("User-Agent: LumivaneEncoder/") + kVersion + "\r\n";
  r += "Content-Type: audio/mpeg\r\n";
  r += "Ice-Name: " + headerName(t.station) + "\r\n";
  r += "Ice-Public: 0\r\n";
  if (t.bitrate > 0) r += "Ice-Audio-Info: ice-bitrate=" + std::to_string(t.bitrate) + "\r\n";
  r += "Expect: 100-continue\r\n";
  r += "\r\n";
  return r;
}

// The server side runs on the io thread; the pipe reader on a thread of its
// own that holds the Relay until the encoder's output ends. Members marked
// shared are read from other threads.
class Gateway::Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(Gateway& owner, SourceTarget target, GatewayTiming timing)
      : owner_(owner), target_(std::move(target)), timing_(timing) {}

  ~Relay() { close(); }

  Error start(EncoderRead read) {
    try {
      thread_ = std::thread([this] { io_.run(); });
    } catch (const std::system_error& e) {
      return Error::failure(e.what());
    }
    try {
      std::thread([self = shared_from_this(), read = std::move(read)] {
        self->readEncoder(read);
      }).detach();
    } catch (const std::system_error& e) {
      close();
      return Error::failure(e.what());
    }
    return {};
  }

  // Safe to call more than once, and from the pipe reader's last reference.
  void close() {
    asio::post(io_, [this] { finish(GatewayEnd::closed); });
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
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
  // The pipe reader's thread. One read per `gather`: a blocking read returns
  // what the pipe holds, and the next comes no sooner than `gather` after it.
  void readEncoder(const EncoderRead& read) {
    std::vector<char> buf(kChunk);
    for (;;) {
      const auto began = Clock::now();
      const std::size_t n = read(buf.data(), buf.size());
      if (closed_) return;
      if (n == 0) {
        asio::post(io_, [this] { finish(GatewayEnd::closed); });
        return;
      }
      lastFromEncoder_ = Clock::now().time_since_epoch().count();
      {
        MutexLock hold(queueMu_);
        queued_ += n;
      }
      asio::post(io_, [this, data = std::string(buf.data(), n)]() mutable {
        fromEncoder(std::move(data));
      });
      {
        MutexLock hold(queueMu_);
        taken_.wait(hold, [this]() REQUIRES(queueMu_) { return closed_ || queued_ < kMostQueued; });
      }
      if (closed_) return;
      std::this_thread::sleep_until(began + timing_.gather);
    }
  }

  void fromEncoder(std::string data) {
    if (finished_) return;
    outbox_.push_back(std::move(data));
    if (!connecting_) connectServer();
    pump();
  }

  void connectServer() {
    connecting_ = true;
    request_ = sourceRequest(target_);
    connectTimer_.expires_after(timing_.handshake);
    connectTimer_.async_wait([this](error_code ec) {
      if (ec || finished_ || requestSent_) return;
      finish(GatewayEnd::serverUnreachable, where() + socketErrorText(asio::error::timed_out));
    });
    resolver_.async_resolve(
        target_.host, std::to_string(target_.port),
        [this](error_code ec, tcp::resolver::results_type found) {
          if (finished_) return;
          if (ec) {
            finish(GatewayEnd::serverUnreachable, where() + socketErrorText(ec));
            return;
          }
          asio::async_connect(server_, found, [this](error_code ec, const tcp::endpoint&) {
            if (finished_) return;
            if (ec) {
              finish(GatewayEnd::serverUnreachable, where() + socketErrorText(ec));
              return;
            }
            sendRequest();
          });
        });
  }

  void sendRequest() {
    asio::async_write(server_, asio::buffer(request_), [this](error_code ec, std::size_t) {
      if (finished_) return;
      if (ec) {
        finish(GatewayEnd::serverGone);
        return;
      }
      requestSent_ = true;
      connectTimer_.cancel();
      sentAt_ = Clock::now();
      watch();
      readServer();
    });
  }

  std::string where() const { return target_.host + ":" + std::to_string(target_.port) + ": "; }

  // Writes the outbox to the server in order, one write at a time, once the
  // server has taken the source.
  void pump() {
    if (finished_ || writing_ || !owner_.isLive_ || outbox_.empty()) return;
    writing_ = true;
    writingSince_ = Clock::now();
    asio::async_write(server_, asio::buffer(outbox_.front()), [this](error_code ec, std::size_t m) {
      writing_ = false;
      if (finished_) return;
      if (ec) {
        finish(GatewayEnd::serverGone);
        return;
      }
      owner_.relayed_ += m;
      outbox_.pop_front();
      {
        MutexLock hold(queueMu_);
        queued_ -= m;
      }
      taken_.notify_all();
      pump();
    });
  }

  void readServer() {
    server_.async_read_some(asio::buffer(down_), [this](error_code ec, std::size_t n) {
      if (finished_) return;
      if (ec) {
        if (refused_ || (!answered_ && !answer_.empty()))
          finish(GatewayEnd::serverRefused, refusal());
        else if (!owner_.isLive_)
          finish(GatewayEnd::serverSilent);
        else if (Clock::now() - lastFromEncoder() > timing_.encoderQuiet / 2)
          // Icecast drops a source that sends nothing about when the
          // encoder's watchdog would fire: the encoder is what failed.
          finish(GatewayEnd::encoderQuiet);
        else
          finish(GatewayEnd::serverGone);
        return;
      }
      if (!owner_.isLive_) {
        answer_.append(down_.data(), std::min(n, kLongestAnswer - answer_.size()));
        if (!answered_) readStatus();
        if (refused_ && answer_.size() >= kLongestAnswer) {
          finish(GatewayEnd::serverRefused, refusal());
          return;
        }
      }
      // After the answer the server has nothing more to say; what it sends
      // anyway is read and dropped, so that its hang-up is seen.
      readServer();
    });
  }

  // "HTTP/1.1 100 Continue" (asked for) or a 2xx: the server has taken the
  // source. Anything else is a refusal, whose words come with the hang-up.
  void readStatus() {
    std::size_t eol = answer_.find('\n');
    if (eol == std::string::npos && answer_.size() < kLongestAnswer) return;
    answered_ = true;
    int code = statusCode();
    if (code == 100 || (code >= 200 && code < 300)) {
      owner_.isLive_ = true;
      // The watchdog's count starts at going live, whatever came before.
      lastFromEncoder_ = Clock::now().time_since_epoch().count();
      owner_.live_.send();
      pump();
      return;
    }
    refused_ = true;
  }

  int statusCode() const {
    if (answer_.rfind("HTTP/", 0) != 0) return 0;
    std::size_t space = answer_.find(' ');
    int code = 0;
    if (space == std::string::npos) return 0;
    for (std::size_t i = space + 1; i < space + 4 && i < answer_.size(); ++i) {
      if (!ascii::isDigit(answer_[i])) return 0;
      code = code * 10 + (answer_[i] - '0');
    }
    return code;
  }

  // "403 Forbidden (Mountpoint in use)": the status and reason, then the
  // first words of the body when there are any.
  std::string refusal() const {
    std::size_t eol = answer_.find('\n');
    std::string_view line(answer_.data(), eol == std::string::npos ? answer_.size() : eol);
    std::size_t space = line.find(' ');
    std::string status = serverWords(space == std::string_view::npos ? line : line.substr(space));
    std::size_t bodyAt = answer_.find("\r\n\r\n");
    std::string body =
        bodyAt == std::string::npos ? std::string() : serverWords(answer_.substr(bodyAt + 4));
    if (answer_.rfind("HTTP/", 0) != 0 || status.empty()) status = "an answer that is not HTTP";
    return "the stream server refused the stream: " + status +
           (body.empty() ? "" : " (" + body + ")");
  }

  // Before the answer: the server must answer in time. While live: the
  // encoder must keep writing, the server keep taking.
  void watch() {
    auto tick = std::min({timing_.encoderQuiet, timing_.serverStall, timing_.handshake}) / 10;
    watchdog_.expires_after(std::max(tick, std::chrono::milliseconds(1)));
    watchdog_.async_wait([this](error_code ec) {
      if (ec || finished_) return;
      const auto now = Clock::now();
      if (!answered_ && now - sentAt_ > timing_.handshake) {
        finish(GatewayEnd::serverSilent);
        return;
      }
      if (refused_ && now - sentAt_ > timing_.handshake) {
        finish(GatewayEnd::serverRefused, refusal());
        return;
      }
      if (owner_.isLive_) {
        if (writing_ && now - writingSince_ > timing_.serverStall) {
          finish(GatewayEnd::serverStalled);
          return;
        }
        if (!writing_ && outbox_.empty() && now - lastFromEncoder() > timing_.encoderQuiet) {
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
    {
      MutexLock hold(queueMu_);
      closed_ = true;
    }
    taken_.notify_all();
    error_code ignored;
    resolver_.cancel();
    connectTimer_.cancel();
    watchdog_.cancel();
    server_.shutdown(tcp::socket::shutdown_both, ignored);
    server_.close(ignored);
    outbox_.clear();
    work_.reset();
    owner_.ended_.send();
  }

  Gateway& owner_;
  const SourceTarget target_;
  const GatewayTiming timing_;

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  tcp::resolver resolver_{io_};
  tcp::socket server_{io_};
  asio::steady_timer connectTimer_{io_};
  asio::steady_timer watchdog_{io_};
  std::deque<std::string> outbox_;  // read from the encoder, not yet taken by the server
  bool finished_ = false;
  bool connecting_ = false;
  bool requestSent_ = false;
  bool answered_ = false;
  bool refused_ = false;
  bool writing_ = false;
  std::string request_;
  std::string answer_;  // the server's answer, up to kLongestAnswer
  Clock::time_point sentAt_, writingSince_;
  std::array<char, 4096> down_{};
  std::thread thread_;

  // Shared with the pipe reader.
  Mutex queueMu_;
  CondVar taken_;
  std::size_t queued_ GUARDED_BY(queueMu_) = 0;
  std::atomic<bool> closed_{false};

  // Shared with the session.
  std::atomic<Clock::rep> lastFromEncoder_{0};
  mutable Mutex mu_;
  GatewayEnd end_ GUARDED_BY(mu_) = GatewayEnd::running;
  std::string endText_ GUARDED_BY(mu_);
};

std::shared_ptr<Gateway> Gateway::start(const SourceTarget& target, EncoderRead read,
                                        const GatewayTiming& timing, Error* error) {
  if (Error e = checkTarget(target)) {
    *error = e;
    return nullptr;
  }
  std::shared_ptr<Gateway> g(new Gateway());
  g->relay_ = std::make_shared<Relay>(*g, target, timing);
  if (Error e = g->relay_->start(std::move(read))) {
    *error = Error::failure("couldn't start the stream gateway: " + e.text());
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
