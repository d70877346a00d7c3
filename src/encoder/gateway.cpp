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
#include "encoder/mp3_frames.h"
#include "encoder/send_pace.h"
#include "encoder/version.h"
#include "platform/socket_options.h"
#include "platform/tcp_queues.h"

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
//
// Each connection attempt has a number (gen_); a handler of an earlier
// connection that runs late (a cancelled read, a write that was in flight)
// sees the number changed and leaves the present connection alone.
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
    asio::post(io_, [this] { watch(); });
    return {};
  }

  // Safe to call more than once, and from the pipe reader's last reference.
  void close() {
    asio::post(io_, [this] { finish(GatewayEnd::closed); });
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  void reconnect(std::chrono::milliseconds wait, bool probe) {
    asio::post(io_, [this, wait, probe] { scheduleAttempt(wait, probe); });
  }

  GatewayEnd end() const {
    MutexLock hold(mu_);
    return end_;
  }
  GatewayEnd connectionEnd() const {
    MutexLock hold(mu_);
    return connectionEnd_;
  }
  std::string connectionEndText() const {
    MutexLock hold(mu_);
    return connectionEndText_;
  }
  Clock::time_point lastFromEncoder() const {
    return Clock::time_point(Clock::duration(lastFromEncoder_.load()));
  }
  std::string slowPath() const {
    MutexLock hold(mu_);
    return slowPath_;
  }

 private:
  // idle: nothing from the encoder yet. waiting: a connection ended, the
  // next waits for reconnect(). connecting: an attempt runs, up to the
  // server's answer. live: the server took the source.
  enum class Phase { idle, waiting, connecting, live };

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
      passOn(buf.data(), n);
      {
        MutexLock hold(queueMu_);
        taken_.wait(hold, [this]() REQUIRES(queueMu_) { return closed_ || queued_ < kMostQueued; });
      }
      if (closed_) return;
      std::this_thread::sleep_until(began + timing_.gather);
    }
  }

  // The pipe reader's: what it has read goes the lane's way. Only what the
  // live connection does not take at once (or all of it, on the other
  // lanes) wakes the io thread.
  void passOn(const char* data, std::size_t n) {
    std::size_t sent = 0;
    {
      MutexLock hold(laneMu_);
      if (lane_ == Lane::drop) return;
      if (lane_ == Lane::direct && posted_ == 0) {
        const std::optional<std::size_t> took = platform::sendWithoutWaiting(laneSocket_, data, n);
        sent = took ? *took : 0;
        owner_.relayed_ += sent;
        if (sent == n) return;
        // The rest waits for room, or for the io thread to find the failure.
        lane_ = Lane::post;
      }
      ++posted_;
    }
    {
      MutexLock hold(queueMu_);
      queued_ += n - sent;
    }
    asio::post(io_, [this, rest = std::string(data + sent, n - sent)]() mutable {
      fromEncoder(std::move(rest));
      setLane();
      // Only now: until the chunk is queued or written, a write of the
      // reader's own would go before it.
      MutexLock hold(laneMu_);
      --posted_;
    });
  }

  // The lane for the state of now: direct while live with nothing queued and
  // no write under way, drop while no server is there, else through the io
  // thread. The io thread's.
  void setLane() {
    Lane lane = Lane::post;
    if (finished_ || phase_ == Phase::waiting)
      lane = Lane::drop;
    else if (phase_ == Phase::live && !writing_ && outbox_.empty() && !resync_)
      lane = Lane::direct;
    MutexLock hold(laneMu_);
    lane_ = lane;
    laneSocket_ = lane == Lane::direct ? static_cast<std::uintptr_t>(server_.native_handle()) : 0;
  }

  // Before the socket closes: the reader must not write to it any more (nor
  // to another socket that gets its number).
  void closeLane() {
    MutexLock hold(laneMu_);
    lane_ = Lane::drop;
    laneSocket_ = 0;
  }

  // `n` bytes the reader counted are gone from the queue: taken or dropped.
  void release(std::size_t n) {
    if (n == 0) return;
    {
      MutexLock hold(queueMu_);
      queued_ -= n;
    }
    taken_.notify_all();
  }

  void fromEncoder(std::string data) {
    if (finished_) {
      release(data.size());
      return;
    }
    if (phase_ == Phase::idle) connectServer(false);
    if (phase_ == Phase::waiting) {
      // No server to send it to: the recording has it, the stream resumes
      // with what the encoder writes once a connection is made.
      release(data.size());
      return;
    }
    if (resync_) {
      // A connection after the first starts at a frame header.
      pending_ += data;
      const FrameSearch found = findFrameStart(pending_);
      release(found.at);
      pending_.erase(0, found.at);
      if (!found.found) return;
      resync_ = false;
      data = std::move(pending_);
      pending_.clear();
    }
    outboxBytes_ += data.size();
    outbox_.push_back(std::move(data));
    pump();
  }

  void scheduleAttempt(std::chrono::milliseconds wait, bool probe) {
    if (finished_ || phase_ != Phase::waiting) return;
    retryAt_ = Clock::now() + wait;
    probing_ = probe;
    retryTimer_.expires_at(probe ? std::min(Clock::now() + timing_.portCheck, retryAt_) : retryAt_);
    retryTimer_.async_wait([this](error_code ec) {
      if (ec || finished_ || phase_ != Phase::waiting) return;
      connectServer(probing_ && Clock::now() < retryAt_);
    });
  }

  // One attempt. A probe gives up quietly after portCheck and tries again,
  // until the wait is over; once its connection is made, it is an attempt
  // like any other.
  void connectServer(bool probe) {
    phase_ = Phase::connecting;
    setLane();
    const std::uint64_t gen = ++gen_;
    requestSent_ = answered_ = refused_ = false;
    answer_.clear();
    probe_ = probe;
    if (!probe) owner_.attempting_.send();
    request_ = sourceRequest(target_);
    connectTimer_.expires_after(probe ? timing_.portCheck : timing_.handshake);
    connectTimer_.async_wait([this, gen](error_code ec) {
      if (ec || finished_ || gen != gen_ || requestSent_) return;
      attemptFailed(GatewayEnd::serverUnreachable,
                    where() + socketErrorText(asio::error::timed_out));
    });
    resolver_.async_resolve(
        target_.host, std::to_string(target_.port),
        [this, gen](error_code ec, tcp::resolver::results_type found) {
          if (finished_ || gen != gen_) return;
          if (ec) {
            attemptFailed(GatewayEnd::serverUnreachable, where() + socketErrorText(ec));
            return;
          }
          asio::async_connect(server_, found, [this, gen](error_code ec, const tcp::endpoint&) {
            if (finished_ || gen != gen_) return;
            if (ec) {
              attemptFailed(GatewayEnd::serverUnreachable, where() + socketErrorText(ec));
              return;
            }
            if (probe_) {
              probe_ = false;
              owner_.attempting_.send();
            }
            prepareSocket();
            sendRequest(gen);
          });
        });
  }

  // A few seconds of stream in the kernel, not its megabytes of autotuning;
  // and sends that never wait, for the pipe reader's own writes.
  void prepareSocket() {
    const int kbps = target_.bitrate > 0 ? target_.bitrate : 128;
    error_code ignored;
    server_.set_option(
        asio::socket_base::send_buffer_size(kbps * 1000 / 8 * timing_.sendBufferSeconds), ignored);
    server_.non_blocking(true, ignored);
  }

  void attemptFailed(GatewayEnd why, std::string text) {
    if (probe_ && Clock::now() < retryAt_) {
      closeLane();
      dropSocket();
      ++gen_;
      phase_ = Phase::waiting;
      retryTimer_.expires_at(std::min(Clock::now() + timing_.portCheck, retryAt_));
      retryTimer_.async_wait([this](error_code ec) {
        if (ec || finished_ || phase_ != Phase::waiting) return;
        connectServer(Clock::now() < retryAt_);
      });
      return;
    }
    lose(why, std::move(text));
  }

  void sendRequest(std::uint64_t gen) {
    asio::async_write(server_, asio::buffer(request_), [this, gen](error_code ec, std::size_t) {
      if (finished_ || gen != gen_) return;
      if (ec) {
        lose(GatewayEnd::serverGone);
        return;
      }
      requestSent_ = true;
      connectTimer_.cancel();
      sentAt_ = Clock::now();
      readServer(gen);
    });
  }

  std::string where() const { return target_.host + ":" + std::to_string(target_.port) + ": "; }

  // Writes the outbox to the server in order, one write at a time, once the
  // server has taken the source. The bytes in flight are the write's own
  // (inFlight_), so that a connection's end can clear the outbox under it.
  void pump() {
    if (finished_ || writing_ || phase_ != Phase::live || outbox_.empty()) return;
    writing_ = true;
    writeGen_ = gen_;
    writingSince_ = Clock::now();
    inFlight_ = std::move(outbox_.front());
    outbox_.pop_front();
    outboxBytes_ -= inFlight_.size();
    const std::uint64_t gen = gen_;
    asio::async_write(server_, asio::buffer(inFlight_), [this, gen](error_code ec, std::size_t m) {
      writing_ = false;
      if (finished_) return;
      if (gen != gen_) {
        // The connection it was for has ended and released these bytes.
        pump();
        setLane();
        return;
      }
      if (ec) {
        lose(GatewayEnd::serverGone);
        return;
      }
      owner_.relayed_ += m;
      release(m);
      pump();
      setLane();
    });
  }

  void readServer(std::uint64_t gen) {
    server_.async_read_some(asio::buffer(down_), [this, gen](error_code ec, std::size_t n) {
      if (finished_ || gen != gen_) return;
      if (ec) {
        if (refused_ || (!answered_ && !answer_.empty()))
          lose(GatewayEnd::serverRefused, refusal());
        else if (phase_ != Phase::live)
          lose(GatewayEnd::serverSilent);
        else if (Clock::now() - lastFromEncoder() > timing_.encoderQuiet / 2)
          // Icecast drops a source that sends nothing about when the
          // encoder's watchdog would fire: the encoder is what failed.
          finish(GatewayEnd::encoderQuiet);
        else
          lose(GatewayEnd::serverGone);
        return;
      }
      if (phase_ != Phase::live) {
        answer_.append(down_.data(), std::min(n, kLongestAnswer - answer_.size()));
        if (!answered_) readStatus();
        if (refused_ && answer_.size() >= kLongestAnswer) {
          lose(GatewayEnd::serverRefused, refusal());
          return;
        }
      }
      // After the answer the server has nothing more to say; what it sends
      // anyway is read and dropped, so that its hang-up is seen.
      readServer(gen);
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
      phase_ = Phase::live;
      {
        MutexLock hold(mu_);
        connectionEnd_ = GatewayEnd::running;
        connectionEndText_.clear();
      }
      owner_.isLive_ = true;
      pace_.emplace(target_.bitrate > 0 ? target_.bitrate : 128, timing_.pace);
      relayedAtLive_ = owner_.relayed_.load();
      // The watchdog's count starts at going live, whatever came before.
      lastFromEncoder_ = Clock::now().time_since_epoch().count();
      owner_.live_.send();
      pump();
      setLane();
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

  // For the relay's whole life. While an attempt runs: the server must answer
  // in time. While live: the server must keep taking. Once the encoder has
  // written: it must keep writing, live or waiting for the next attempt —
  // unless it is the server that holds it up.
  void watch() {
    auto tick = std::min({timing_.encoderQuiet, timing_.serverStall, timing_.handshake}) / 10;
    watchdog_.expires_after(std::max(tick, std::chrono::milliseconds(1)));
    watchdog_.async_wait([this](error_code ec) {
      if (ec || finished_) return;
      const auto now = Clock::now();
      if (phase_ == Phase::connecting && requestSent_ && now - sentAt_ > timing_.handshake) {
        if (refused_)
          lose(GatewayEnd::serverRefused, refusal());
        else if (!answered_)
          lose(GatewayEnd::serverSilent);
      }
      if (phase_ == Phase::live && writing_ && writeGen_ == gen_ &&
          now - writingSince_ > timing_.serverStall)
        lose(GatewayEnd::serverStalled);
      if (phase_ == Phase::live && pace_) judgePace(now);
      // While an attempt runs its handshake watch has the say: a server that
      // takes the connection and never answers is not taken for the encoder.
      const bool watched =
          phase_ == Phase::waiting || (phase_ == Phase::live && !writing_ && outbox_.empty());
      if (lastFromEncoder_.load() != 0 && watched &&
          now - lastFromEncoder() > timing_.encoderQuiet) {
        finish(GatewayEnd::encoderQuiet);
        return;
      }
      watch();
    });
  }

  // The path's pace, from the kernel's counts: a server that stopped reading
  // ends the connection; a path slower than the stream is a warning.
  void judgePace(Clock::time_point now) {
    const std::uint64_t waiting = outboxBytes_ + (writing_ ? inFlight_.size() : 0);
    const Pace verdict =
        pace_->add({now, owner_.relayed_.load() - relayedAtLive_, waiting,
                    platform::tcpQueues(static_cast<std::uintptr_t>(server_.native_handle()))});
    if (verdict == Pace::stalled) {
      lose(GatewayEnd::serverStalled);
      return;
    }
    setSlow(verdict == Pace::slow);
  }

  void setSlow(bool slow) {
    std::string words;
    if (slow)
      words = "the connection to the stream server is too slow for " +
              std::to_string(target_.bitrate > 0 ? target_.bitrate : 128) + " kbps";
    {
      MutexLock hold(mu_);
      if (slowPath_ == words) return;
      slowPath_ = words;
    }
    owner_.paceChanged_.send();
  }

  void dropSocket() {
    error_code ignored;
    resolver_.cancel();
    connectTimer_.cancel();
    server_.shutdown(tcp::socket::shutdown_both, ignored);
    server_.close(ignored);
  }

  // Everything queued for the server, dropped: the reader may go on.
  void dropQueue() {
    std::size_t n = pending_.size();
    for (const std::string& chunk : outbox_) n += chunk.size();
    if (writing_ && writeGen_ == gen_) n += inFlight_.size();
    outbox_.clear();
    outboxBytes_ = 0;
    pending_.clear();
    release(n);
  }

  // This connection (or attempt) has ended; the relay goes on, dropping the
  // encoder's bytes until reconnect().
  void lose(GatewayEnd why, std::string text = {}) {
    if (finished_ || phase_ == Phase::waiting || phase_ == Phase::idle) return;
    closeLane();
    dropQueue();
    ++gen_;
    dropSocket();
    phase_ = Phase::waiting;
    resync_ = true;
    owner_.isLive_ = false;
    pace_.reset();
    setSlow(false);
    {
      MutexLock hold(mu_);
      connectionEnd_ = why;
      connectionEndText_ = std::move(text);
    }
    owner_.lost_.send();
  }

  void finish(GatewayEnd why) {
    if (finished_) return;
    closeLane();
    dropQueue();
    finished_ = true;
    {
      MutexLock hold(mu_);
      end_ = why;
    }
    {
      MutexLock hold(queueMu_);
      closed_ = true;
    }
    taken_.notify_all();
    ++gen_;
    dropSocket();
    retryTimer_.cancel();
    watchdog_.cancel();
    owner_.isLive_ = false;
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
  asio::steady_timer retryTimer_{io_};
  asio::steady_timer watchdog_{io_};
  std::deque<std::string> outbox_;  // read from the encoder, not yet taken by the server
  std::string inFlight_;            // the write under way
  std::string pending_;             // after a reconnect: bytes before the next frame header
  std::size_t outboxBytes_ = 0;
  std::optional<SendPace> pace_;  // while live
  std::uint64_t relayedAtLive_ = 0;
  Phase phase_ = Phase::idle;
  std::uint64_t gen_ = 0, writeGen_ = 0;
  bool finished_ = false;
  bool requestSent_ = false;
  bool answered_ = false;
  bool refused_ = false;
  bool writing_ = false;
  bool resync_ = false;
  bool probing_ = false;  // the wait may end on the server's port
  bool probe_ = false;    // this attempt is a probe
  Clock::time_point retryAt_;
  std::string request_;
  std::string answer_;  // the server's answer, up to kLongestAnswer
  Clock::time_point sentAt_, writingSince_;
  std::array<char, 4096> down_{};
  std::thread thread_;

  // Shared with the pipe reader: what it does with what it reads (see
  // setLane), the socket it may write to, and the chunks it has handed the
  // io thread that the io thread has not taken yet (while there are any, a
  // write of its own would overtake them).
  enum class Lane { post, direct, drop };
  Mutex laneMu_;
  Lane lane_ GUARDED_BY(laneMu_) = Lane::post;
  std::uintptr_t laneSocket_ GUARDED_BY(laneMu_) = 0;
  std::size_t posted_ GUARDED_BY(laneMu_) = 0;

  // Shared with the pipe reader.
  Mutex queueMu_;
  CondVar taken_;
  std::size_t queued_ GUARDED_BY(queueMu_) = 0;
  std::atomic<bool> closed_{false};

  // Shared with the session.
  std::atomic<Clock::rep> lastFromEncoder_{0};
  mutable Mutex mu_;
  GatewayEnd end_ GUARDED_BY(mu_) = GatewayEnd::running;
  GatewayEnd connectionEnd_ GUARDED_BY(mu_) = GatewayEnd::running;
  std::string connectionEndText_ GUARDED_BY(mu_);
  std::string slowPath_ GUARDED_BY(mu_);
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
std::string Gateway::slowPath() const { return relay_->slowPath(); }
GatewayEnd Gateway::connectionEnd() const { return relay_->connectionEnd(); }
std::string Gateway::connectionEndText() const { return relay_->connectionEndText(); }
void Gateway::reconnect(std::chrono::milliseconds wait, bool probe) {
  relay_->reconnect(wait, probe);
}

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
