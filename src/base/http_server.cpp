// The local HTTP server over Beast and Asio, kept out of its header so that
// only this file (and the Linux HTTP client) pays their compile cost.
//
// A web page in the user's browser, or any local program, can open as many
// connections as it likes and stall each of them anywhere. So every resource a
// peer can make the agent hold is bounded: connections (one descriptor each,
// on one shared event loop), the time each phase of a request may take, the
// bytes kept of a header and a body, and the threads running handlers. A held
// reply is one more connection with one more bound: the bytes waiting for it.
#include "base/http_server.h"

#include <algorithm>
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
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/mutex.h"
#include "base/socket_error.h"
#include "base/url.h"
#include "platform/socket_options.h"

namespace encoder::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using beast::error_code;

namespace {

// Big enough for any browser's header; an oversized one gets 431 instead of
// tying up memory.
constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;
// The first read of a request, made while the connection may stay idle: an
// idle connection holds no more than this.
constexpr std::size_t kIdleRead = 1024;
// A body is read into a buffer that starts this small and grows as data comes,
// so a stalled body holds little.
constexpr std::size_t kFirstChunk = 4096;
// How long a closing connection keeps reading what the client still sends.
// Closing a socket with unread data resets the connection on most systems,
// and the reset can destroy the reply before the client has read it.
constexpr auto kLingerTime = std::chrono::seconds(1);

// Whether a comma-separated header value holds `token` (letter case ignored).
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    if (ascii::equalsIgnoreCase(ascii::trimBlanks(value.substr(0, comma)), token)) return true;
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

// Runs handlers off the I/O thread: a fixed set of threads made once, taking
// jobs in the order they came. Each connection has at most one job at a time,
// so the queue is bounded by the connection limit.
class HandlerPool {
 public:
  ~HandlerPool() { stop(); }

  // Starts threads until `n` run or the system refuses one; returns how many run.
  std::size_t grow(std::size_t n) {
    while (threads_.size() < n) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (...) {
        break;
      }
    }
    return threads_.size();
  }

  void post(std::function<void()> job) {
    {
      MutexLock lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

  // Waits for the running jobs; queued ones are dropped.
  void stop() {
    std::deque<std::function<void()>> dropped;
    {
      MutexLock lock(mu_);
      stopping_ = true;
      dropped.swap(jobs_);
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        MutexLock lock(mu_);
        cv_.wait(lock, [this]() REQUIRES(mu_) { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

class Connection;
using ConnectionList = std::list<std::shared_ptr<Connection>>;

// The writing side of one held reply, shared by the publisher's thread and
// the I/O thread. While nothing waits, an event is sent at once on the
// publisher's thread with a send that never waits. What the socket does not
// take stays here, the I/O thread is woken to write it, and every later event
// queues behind it until the queue is empty again: the bytes go out in the
// order published, and the two threads never write at the same time. The
// lock is never held across anything that waits, so a client that stops
// reading never holds up the publisher; it is dropped once its queue passes
// the backlog bound (or a write passes its deadline, on the I/O thread).
class HeldWriter final : public StreamSink {
 public:
  // `first` (the head and first body of the reply) is queued for the I/O
  // thread, which starts writing it at once.
  HeldWriter(asio::io_context& ctx, std::weak_ptr<Connection> connection,
             std::uintptr_t nativeSocket, std::size_t backlog,
             std::shared_ptr<const std::string> first)
      : ctx_(ctx),
        connection_(std::move(connection)),
        socket_(nativeSocket),
        backlog_(backlog),
        unsent_(first->size()) {
    queue_.push_back(std::move(first));
  }

  void deliver(const std::shared_ptr<const std::string>& event) override;

  // The rest on the I/O thread. The bytes to write next, or null once the
  // queue is empty (direct sends take over again). `done`: the bytes last
  // handed out were written.
  std::shared_ptr<const std::string> next(bool done, std::size_t& from) {
    MutexLock lock(mu_);
    if (done && !queue_.empty()) {
      unsent_ -= queue_.front()->size() - sent_;
      queue_.pop_front();
      sent_ = 0;
    }
    if (!open_ || queue_.empty()) {
      queuing_ = false;
      return nullptr;
    }
    from = sent_;
    return queue_.front();
  }

  // Before the socket closes: no send may reach it, or a descriptor the
  // system has given to someone else since, after this.
  void shut() {
    MutexLock lock(mu_);
    open_ = false;
    queue_.clear();
  }

 private:
  void wake(bool drop) REQUIRES(mu_);

  asio::io_context& ctx_;
  const std::weak_ptr<Connection> connection_;
  const std::uintptr_t socket_;
  const std::size_t backlog_;
  Mutex mu_;
  bool open_ GUARDED_BY(mu_) = true;
  // The I/O thread owns the writing: events join the queue.
  bool queuing_ GUARDED_BY(mu_) = true;
  std::deque<std::shared_ptr<const std::string>> queue_ GUARDED_BY(mu_);
  std::size_t sent_ GUARDED_BY(mu_) = 0;  // of the front event
  std::size_t unsent_ GUARDED_BY(mu_) = 0;
};

// The accept loop and the connections it holds. Everything but the handler
// pool runs on the listener's io_context, driven by the thread in serve(), so
// none of it needs a lock.
class Server {
 public:
  Server(asio::io_context& ctx, tcp::acceptor& acceptor, Handler handler, ServeOptions options)
      : ctx_(ctx),
        acceptor_(acceptor),
        handler_(std::move(handler)),
        options_(std::move(options)),
        timer_(ctx),
        work_(asio::make_work_guard(ctx)) {
    if (options_.maxConnections == 0) options_.maxConnections = 1;
    if (options_.handlerThreads == 0) options_.handlerThreads = 1;
  }

  void run();
  void stop();

  const ServeOptions& options() const { return options_; }
  asio::io_context& context() { return ctx_; }
  // On the quick lane when the request is one for it and the lane has a
  // thread; otherwise with the rest.
  void runHandler(std::function<void()> job, const Request& head) {
    if (quickLane_ && options_.quick(head)) return quickPool_.post(std::move(job));
    pool_.post(std::move(job));
  }
  const Handler& handler() const { return handler_; }
  // Runs a peer lookup on its own thread, so a slow system table never
  // holds up the event loop; on the event loop when that thread is missing.
  void identifyPeer(std::function<void()> job) {
    if (identifyLane_) return identifyPool_.post(std::move(job));
    job();
  }

  // Called by connections on the I/O thread.
  void becameIdle(ConnectionList::iterator it);
  // Every slot busy: a connection that starts lingering goes at once.
  bool roomWanted() const { return waitingForRoom_ && !stopped_; }
  void ended(ConnectionList::iterator it);

 private:
  void accept();
  void takeOne();
  void accepted(const error_code& ec, tcp::socket socket);
  bool closeIdle(const Connection* spare);
  void pause(const std::string& why);
  void report(const std::string& text) {
    if (options_.report) options_.report(text);
  }
  // Wakes an accept loop that waits for a connection to end or fall idle.
  void roomMayHaveFreed() {
    if (!waitingForRoom_ || stopped_) return;
    waitingForRoom_ = false;
    asio::post(ctx_, [this] { accept(); });
  }

  asio::io_context& ctx_;
  tcp::acceptor& acceptor_;
  Handler handler_;
  ServeOptions options_;
  HandlerPool pool_;
  HandlerPool quickPool_;
  bool quickLane_ = false;
  HandlerPool identifyPool_;
  bool identifyLane_ = false;
  asio::steady_timer timer_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  ConnectionList connections_;  // longest idle first, roughly
  bool stopped_ = false;
  bool waitingForRoom_ = false;
  bool paused_ = false;
  std::chrono::milliseconds backoff_{0};
};

// One client connection: its requests one after another, each phase under
// its own deadline. Lives on the I/O thread, except that the request and
// response belong to a handler thread while the handler runs.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server& server, tcp::socket socket)
      : server_(server), stream_(std::move(socket)), writeDeadline_(server.context()) {}

  void start() { awaitRequest(); }
  bool idle() const { return state_ == State::idle; }
  // A request has begun to arrive and its head is not complete yet.
  bool readingHead() const { return state_ == State::reading && !headDone_; }
  // The head is in; the body (or who the peer is) is still awaited.
  bool readingBody() const { return state_ == State::reading && headDone_; }
  // Answered and waiting only for the client to hang up.
  bool lingering() const { return state_ == State::lingering; }
  // Holding its reply open for the events of a channel.
  bool streaming() const { return state_ == State::streaming; }
  // Idle after answering a request: a client retries a request on a kept-alive
  // connection that closes, never on a new one.
  bool keptAlive() const { return idle() && served_; }
  // Idle only until the event loop gets to the request that has arrived.
  bool requestArrived() {
    error_code ec;
    return stream_.socket().available(ec) > 0 && !ec;
  }

  // Ends the connection at once, without a reply.
  void close() {
    if (state_ == State::closed) return;
    state_ = State::closed;
    if (writer_) writer_->shut();
    stream_.close();
    writeDeadline_.cancel();
    hold_.reset();  // the channel's place is free again at once
    server_.ended(self);
  }

  // Writes what the held reply's queue holds, one event after another,
  // until the queue is empty. `done`: the last write completed.
  void sendNext(bool done = false);

  ConnectionList::iterator self;

 private:
  enum class State { idle, reading, handling, writing, lingering, streaming, closed };

  // Runs a completion step; a step that throws (out of memory, mostly) ends
  // this connection alone.
  template <class Step>
  auto step(Step s) {
    return [me = shared_from_this(), s = std::move(s)](error_code ec, std::size_t n) mutable {
      try {
        s(me.get(), ec, n);
      } catch (...) {
        me->close();
      }
    };
  }

  void awaitRequest() {
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(boost::none);  // the cap is applied while reading, below
    req_ = Request();
    res_ = Response();
    keepAlive_ = false;
    head_ = false;
    headDone_ = false;
    version_ = 11;
    // The deadline covers the wait for the request as well, so an idle
    // connection cannot hold its descriptor for long, and it is one deadline
    // for the whole head however slowly its bytes trickle in.
    stream_.expires_after(server_.options().headerTimeout);
    if (buf_.size() > 0) {  // the next request came with the last one
      state_ = State::reading;
      readHeader();
      return;
    }
    state_ = State::idle;
    server_.becameIdle(self);
    stream_.async_read_some(buf_.prepare(kIdleRead),
                            step([](Connection* c, error_code ec, std::size_t n) {
                              if (ec || c->state_ == State::closed) return c->close();
                              c->buf_.commit(n);
                              c->state_ = State::reading;
                              c->readHeader();
                            }));
  }

  void readHeader() {
    bhttp::async_read_header(stream_, buf_, *parser_,
                             step([](Connection* c, error_code ec, std::size_t) {
                               if (c->state_ == State::closed) return;
                               c->onHeader(ec);
                             }));
  }

  void onHeader(const error_code& ec) {
    if (ec) {
      if (ec == bhttp::error::header_limit) return replyError(431);
      if (isHttpError(ec)) return replyError(400);
      return close();
    }
    auto& msg = parser_->get();
    req_.method = std::string(msg.method_string());
    req_.target = std::string(msg.target());
    for (const auto& field : msg) {
      req_.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    if (msg.count(bhttp::field::host) > 1) return replyError(400);
    req_.host = std::string(msg[bhttp::field::host]);
    auto target = url::parseRequestTarget(req_.target);
    if (!target) return replyError(400);
    req_.path = std::move(target->path);
    req_.rawQuery = std::move(target->rawQuery);
    if (target->authority) req_.host = std::move(*target->authority);
    // The parser frames only chunked bodies; under any other coding the body
    // would be read as the next request.
    if (msg.count(bhttp::field::transfer_encoding) > 0 && !onlyChunked(msg)) {
      return replyError(501);
    }
    keepAlive_ = msg.keep_alive();
    head_ = msg.method() == bhttp::verb::head;
    version_ = msg.version();
    headDone_ = true;
    if (server_.options().identify && !identified_) return identifyPeer();
    afterHead();
  }

  // Asks, once for the connection, whose program is at the other end.
  void identifyPeer() {
    error_code ec1, ec2;
    tcp::endpoint local = stream_.socket().local_endpoint(ec1);
    tcp::endpoint remote = stream_.socket().remote_endpoint(ec2);
    if (ec1 || ec2) return close();
    if (!local.address().is_v4() || !remote.address().is_v4()) {
      identified_ = true;  // nobody to ask
      peerUser_ = PeerUser::unknown;
      return afterHead();
    }
    platform::TcpEnds ends;
    ends.localAddress = local.address().to_v4().to_bytes();
    ends.localPort = local.port();
    ends.remoteAddress = remote.address().to_v4().to_bytes();
    ends.remotePort = remote.port();
    auto me = shared_from_this();
    server_.identifyPeer([me, ends] {
      std::optional<bool> own;
      try {
        own = me->server_.options().identify(ends);
      } catch (...) {
        own.reset();  // unknown, and refused as such
      }
      auto answer = [me, own] {
        try {
          if (me->state_ == State::closed) return;
          me->identified_ = true;
          me->peerUser_ = !own ? PeerUser::unknown : *own ? PeerUser::own : PeerUser::other;
          me->afterHead();
        } catch (...) {
          me->close();
        }
      };
      asio::post(me->server_.context(), std::move(answer));
    });
  }

  void afterHead() {
    auto& msg = parser_->get();
    req_.peerUser = peerUser_;
    // Decided before the body is read, so a refused client cannot make the
    // agent take in megabytes first.
    if (const auto& admit = server_.options().admit) {
      Response refusal;
      if (!admit(req_, refusal)) {
        refusal.hold.reset();
        res_ = std::move(refusal);
        keepAlive_ = false;
        return sendReply();
      }
    }
    if (parser_->is_done()) return dispatch();

    stream_.expires_after(server_.options().bodyTimeout);
    // Clients that ask first (curl does for bodies over 1 KiB) would
    // otherwise wait a second before sending the body.
    if (version_ >= 11 && hasToken(msg[bhttp::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        step([](Connection* c, error_code ec, std::size_t) {
                          if (ec || c->state_ == State::closed) return c->close();
                          c->readBody();
                        }));
      return;
    }
    readBody();
  }

  static bool onlyChunked(const bhttp::request_parser<bhttp::buffer_body>::value_type& msg) {
    int codings = 0;
    bool chunked = false;
    auto [first, last] = msg.equal_range(bhttp::field::transfer_encoding);
    for (auto field = first; field != last; ++field) {
      std::string_view value(field->value().data(), field->value().size());
      while (!value.empty()) {
        std::size_t comma = value.find(',');
        std::string_view item = ascii::trimBlanks(value.substr(0, comma));
        if (!item.empty()) {
          ++codings;
          chunked = ascii::equalsIgnoreCase(item, "chunked");
        }
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
      }
    }
    return codings == 1 && chunked;
  }

  static bool isHttpError(const error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
  }

  // Reads the body in chunks, keeping at most kMaxBody bytes of it.
  void readBody() {
    if (chunk_.empty()) {
      chunk_.resize(kFirstChunk);
    } else if (chunk_.size() < kReadChunk) {
      chunk_.resize(chunk_.size() * 2);
    }
    parser_->get().body().data = chunk_.data();
    parser_->get().body().size = chunk_.size();
    bhttp::async_read(stream_, buf_, *parser_, step([](Connection* c, error_code ec, std::size_t) {
                        if (c->state_ == State::closed) return;
                        c->onBody(ec);
                      }));
  }

  void onBody(error_code ec) {
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      if (isHttpError(ec)) return replyError(400);
      return close();
    }
    std::size_t got = chunk_.size() - parser_->get().body().size;
    std::size_t room = kMaxBody - req_.body.size();
    if (got > room) {
      req_.body.append(chunk_.data(), room);
      req_.bodyTruncated = true;
      keepAlive_ = false;  // the rest of the body is never read
      return dispatch();
    }
    req_.body.append(chunk_.data(), got);
    if (parser_->is_done()) return dispatch();
    readBody();
  }

  void dispatch() {
    state_ = State::handling;
    stream_.expires_never();
    std::vector<char>().swap(chunk_);
    auto me = shared_from_this();
    server_.runHandler(
        [me] {
          bool ok = true;
          try {
            me->server_.handler()(me->req_, me->res_);
          } catch (...) {
            ok = false;  // no reply: the client sees the connection end
          }
          asio::post(me->server_.context(), [me, ok] {
            try {
              if (me->state_ == State::closed) return;
              if (!ok) return me->close();
              if (hasToken(me->res_.headers.get("Connection"), "close")) me->keepAlive_ = false;
              me->sendReply();
            } catch (...) {
              me->close();
            }
          });
        },
        req_);
  }

  void sendReply() {
    if (res_.hold) {
      if (!head_ && res_.status == 200) return holdReply();
      res_.hold.reset();  // HEAD: the head of the reply alone
    }
    int status = res_.status;
    if (status < 100 || status > 999) status = 500;
    out_.emplace();
    auto& out = *out_;
    out.version(11);
    out.result(static_cast<unsigned>(status));
    std::string reason = statusText(status);
    out.reason(reason.empty() ? "status code " + std::to_string(status) : reason);
    bool typed = false;
    for (const auto& [name, value] : res_.headers.all()) {
      std::string key = ascii::toLower(name);
      if (!validFieldName(name) || key == "content-length" || key == "transfer-encoding" ||
          key == "connection") {
        continue;
      }
      if (key == "content-type") typed = true;
      out.insert(name, safeFieldValue(value));
    }
    if (bodyAllowed(status)) {
      if (!typed && !res_.body.empty())
        out.set(bhttp::field::content_type, sniffContentType(res_.body));
      // HEAD gets the length of the body that GET would have sent.
      out.set(bhttp::field::content_length, std::to_string(res_.body.size()));
      if (!head_) out.body() = std::move(res_.body);
    }
    out.keep_alive(keepAlive_);
    if (keepAlive_ && version_ < 11) out.set(bhttp::field::connection, "keep-alive");
    state_ = State::writing;
    stream_.expires_after(server_.options().writeTimeout);
    // Some systems finish a send cut short by the deadline only when the
    // client reads at last: the slot is given back at the deadline itself.
    writeDeadline_.expires_after(server_.options().writeTimeout);
    writeDeadline_.async_wait([me = shared_from_this()](error_code ec) {
      if (!ec && me->state_ == State::writing) me->close();
    });
    bhttp::async_write(stream_, out, step([](Connection* c, error_code ec, std::size_t) {
                         c->writeDeadline_.cancel();
                         if (c->state_ == State::closed) return;
                         c->out_.reset();
                         c->req_ = Request();
                         c->res_ = Response();
                         if (ec) return c->close();
                         if (c->keepAlive_) {
                           c->served_ = true;
                           return c->awaitRequest();
                         }
                         c->linger();
                       }));
  }

  // Sends the head and first body of a held reply, then keeps the connection
  // for the events of its channel. The body runs to the end of the
  // connection: no length, no chunks, which every client of a held reply
  // (EventSource among them) reads as it comes.
  void holdReply() {
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (const auto& [name, value] : res_.headers.all()) {
      std::string key = ascii::toLower(name);
      if (!validFieldName(name) || key == "content-length" || key == "transfer-encoding" ||
          key == "connection") {
        continue;
      }
      head += name + ": " + safeFieldValue(value) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    head += res_.body;
    hold_ = std::move(res_.hold);
    req_ = Request();
    res_ = Response();
    keepAlive_ = false;
    state_ = State::streaming;
    // Neither the idle nor the header deadline applies: the connection is
    // held on purpose. Each write has its own (sendNext).
    stream_.expires_never();
    // The publisher's sends must never wait (Windows has no flag for it).
    error_code ec;
    stream_.socket().non_blocking(true, ec);
    if (ec) return close();
    writer_ = std::make_shared<HeldWriter>(
        server_.context(), weak_from_this(),
        static_cast<std::uintptr_t>(stream_.socket().native_handle()),
        server_.options().heldBacklog, std::make_shared<const std::string>(std::move(head)));
    hold_->attach(writer_);
    sendNext();
    awaitHangUp();
  }

  // A held reply reads only to learn that its client has gone; whatever the
  // client sends is dropped.
  void awaitHangUp() {
    chunk_.resize(kFirstChunk);
    stream_.async_read_some(asio::buffer(chunk_),
                            step([](Connection* c, error_code ec, std::size_t) {
                              if (ec || c->state_ == State::closed) return c->close();
                              c->awaitHangUp();
                            }));
  }

  // Answers a request that could not be read as one; the connection closes.
  void replyError(int status) {
    res_ = Response();
    res_.status = status;
    res_.headers.set("Content-Type", "text/plain; charset=utf-8");
    res_.body = std::to_string(status) + " " + statusText(status);
    keepAlive_ = false;
    head_ = false;
    sendReply();
  }

  // Closing a socket with unread data resets the connection on most systems,
  // and the reset can destroy the reply before the client has read it: read
  // and drop what the client still sends for a moment first.
  void linger() {
    state_ = State::lingering;
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec || server_.roomWanted()) return close();
    stream_.expires_after(kLingerTime);
    drain();
  }

  void drain() {
    chunk_.resize(kFirstChunk);
    stream_.async_read_some(asio::buffer(chunk_),
                            step([](Connection* c, error_code ec, std::size_t) {
                              if (ec || c->state_ == State::closed) return c->close();
                              c->drain();
                            }));
  }

  Server& server_;
  beast::tcp_stream stream_;
  asio::steady_timer writeDeadline_;
  beast::flat_buffer buf_{kMaxHeaderBytes + kReadChunk};
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::optional<bhttp::response<bhttp::string_body>> out_;
  std::vector<char> chunk_;  // only while a body is read or dropped
  // A held reply: its place on the channel, its writing side, and which
  // write of the I/O thread is out.
  std::shared_ptr<StreamHold> hold_;
  std::shared_ptr<HeldWriter> writer_;
  bool writing_ = false;
  std::uint64_t writes_ = 0;
  Request req_;
  Response res_;
  State state_ = State::idle;
  bool keepAlive_ = false;
  bool served_ = false;
  bool head_ = false;
  bool headDone_ = false;
  bool identified_ = false;
  PeerUser peerUser_ = PeerUser::unchecked;
  unsigned version_ = 11;
};

void Connection::sendNext(bool done) {
  if (state_ != State::streaming) return;
  std::size_t from = 0;
  std::shared_ptr<const std::string> event = writer_->next(done, from);
  if (!event) return;
  const std::uint64_t write = ++writes_;
  writing_ = true;
  writeDeadline_.expires_after(server_.options().writeTimeout);
  writeDeadline_.async_wait([me = shared_from_this(), write](error_code ec) {
    if (!ec && me->state_ == State::streaming && me->writing_ && me->writes_ == write) me->close();
  });
  // The bytes live until the write is over, though a close empties the queue:
  // some systems still read them until the aborted write completes.
  asio::async_write(stream_, asio::buffer(event->data() + from, event->size() - from),
                    step([event](Connection* c, error_code ec, std::size_t) {
                      c->writeDeadline_.cancel();
                      c->writing_ = false;
                      if (c->state_ == State::closed) return;
                      if (ec) return c->close();
                      c->sendNext(true);
                    }));
}

void HeldWriter::deliver(const std::shared_ptr<const std::string>& event) {
  MutexLock lock(mu_);
  if (!open_) return;
  if (queuing_) {
    // A client whose events pile up past the bound has stopped reading: it
    // is dropped, and its place goes to whoever asks next.
    if (unsent_ + event->size() > backlog_) return wake(true);
    queue_.push_back(event);
    unsent_ += event->size();
    return;
  }
  std::optional<std::size_t> sent =
      platform::sendWithoutWaiting(socket_, event->data(), event->size());
  if (!sent) return wake(true);
  if (*sent == event->size()) return;
  queue_.push_back(event);
  sent_ = *sent;
  unsent_ = event->size() - *sent;
  queuing_ = true;
  wake(false);
}

// Hands the connection to the I/O thread: to write the queue, or to close it.
// Posted only while open, which the I/O thread ends before the server goes.
void HeldWriter::wake(bool drop) {
  if (drop) open_ = false;
  asio::post(ctx_, [c = connection_, drop] {
    auto connection = c.lock();
    if (!connection) return;
    try {
      if (drop) return connection->close();
      connection->sendNext();
    } catch (...) {
      connection->close();
    }
  });
}

void Server::becameIdle(ConnectionList::iterator it) {
  // Kept in the order they fell idle, so the front is the one to close first.
  connections_.splice(connections_.end(), connections_, it);
  // Every slot busy: this one goes, so that a newcomer can get in.
  if (waitingForRoom_ && !stopped_) {
    std::shared_ptr<Connection> keep = *it;
    keep->close();
  }
}

void Server::ended(ConnectionList::iterator it) {
  connections_.erase(it);
  roomMayHaveFreed();
}

void Server::run() {
  // Without a handler thread nothing can be answered: wait for one.
  for (auto wait = std::chrono::milliseconds(5); pool_.grow(options_.handlerThreads) == 0;
       wait = std::min(wait * 2, std::chrono::milliseconds(1000))) {
    if (!paused_) report("http server: no thread for handlers; retrying");
    paused_ = true;
    std::this_thread::sleep_for(wait);
    ctx_.poll();  // a close() of the listener is queued here
    if (stopped_ || !acceptor_.is_open()) return;
  }
  if (paused_) report("http server: serving again");
  paused_ = false;
  // Without a thread of their own the quick requests share the pool.
  quickLane_ =
      options_.quick && quickPool_.grow(std::max<std::size_t>(options_.quickThreads, 1)) > 0;
  identifyLane_ = options_.identify && identifyPool_.grow(1) > 0;
  accept();
  for (;;) {
    try {
      ctx_.run();
      break;
    } catch (...) {
      // A step that failed outside any connection; serving goes on.
    }
  }
  pool_.stop();
  quickPool_.stop();
  identifyPool_.stop();
  // Replies of handlers that were still running, for connections now closed.
  ctx_.restart();
  while (ctx_.poll() > 0) {
  }
}

void Server::stop() {
  if (stopped_) return;
  stopped_ = true;
  timer_.cancel();
  ConnectionList all = connections_;
  for (auto& c : all) c->close();
  work_.reset();
}

void Server::accept() {
  if (stopped_) return;
  if (!acceptor_.is_open()) return stop();
  // The last slot is for a newcomer: taking it closes the longest idle
  // connection (below), so the page still gets in while idle ones abound.
  if (connections_.size() < options_.maxConnections) return takeOne();
  waitingForRoom_ = true;
}

void Server::takeOne() {
  try {
    acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
      try {
        accepted(ec, std::move(socket));
      } catch (...) {
        pause("out of memory");
      }
    });
  } catch (...) {
    pause("out of memory");
  }
}

void Server::accepted(const error_code& ec, tcp::socket socket) {
  if (stopped_) return;
  if (!acceptor_.is_open()) return stop();
  if (ec) {
    // A client that gave up before its connection was taken costs nothing.
    if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
        ec == asio::error::interrupted || ec == asio::error::try_again ||
        ec == asio::error::would_block || ec == asio::error::operation_aborted) {
      return accept();
    }
    return pause(socketErrorText(ec));
  }
  if (paused_) report("http server: accepting again");
  paused_ = false;
  backoff_ = {};
  auto conn = std::make_shared<Connection>(*this, std::move(socket));
  connections_.push_back(conn);
  conn->self = std::prev(connections_.end());
  conn->start();
  if (connections_.size() >= options_.maxConnections) closeIdle(conn.get());
  accept();
}

bool Server::closeIdle(const Connection* spare) {
  // A connection whose answer is out only waits for the client to hang up:
  // closing it costs nobody anything. Next the kept-alive ones, whose client
  // asks again on a new connection; then the one whose request, silent,
  // trickling or with a stalled body, has taken longest: a page's request
  // takes milliseconds, so the oldest is the likeliest stall and a newcomer
  // the likeliest page. Each kind in list order, which is the order they
  // began to wait for their request: longest first.
  bool (*const kinds[])(Connection&) = {
      [](Connection& c) { return c.lingering(); },
      [](Connection& c) { return c.keptAlive() && !c.requestArrived(); },
      [](Connection& c) {
        return (c.idle() && !c.requestArrived()) || c.readingHead() || c.readingBody();
      },
  };
  for (const auto& kind : kinds) {
    for (auto& c : connections_) {
      if (c.get() != spare && kind(*c)) {
        std::shared_ptr<Connection> keep = c;
        keep->close();
        return true;
      }
    }
  }
  return false;
}

// Out of descriptors, memory or anything else: retrying at once would spin
// while the condition lasts, so back off from 5 ms, doubling up to a second.
void Server::pause(const std::string& why) {
  if (!paused_) report("http server: accepting paused (" + why + "); retrying");
  paused_ = true;
  backoff_ = backoff_.count() == 0 ? std::chrono::milliseconds(5)
                                   : std::min(backoff_ * 2, std::chrono::milliseconds(1000));
  timer_.expires_after(backoff_);
  timer_.async_wait([this](error_code ec) {
    if (ec == asio::error::operation_aborted) return;  // stopped, or paused anew
    try {
      accept();
    } catch (...) {
      pause("out of memory");
    }
  });
}

}  // namespace

struct EventChannel::State {
  explicit State(std::size_t max) : maxHeld(max) {}
  const std::size_t maxHeld;
  Mutex mu;
  std::vector<StreamHold*> holds GUARDED_BY(mu);
};

EventChannel::EventChannel(std::size_t maxHeld) : state_(std::make_shared<State>(maxHeld)) {}
EventChannel::~EventChannel() = default;

std::shared_ptr<StreamHold> EventChannel::reserve() {
  auto hold = std::make_shared<StreamHold>(state_);
  {
    MutexLock lock(state_->mu);
    if (state_->holds.size() >= state_->maxHeld) return nullptr;
    state_->holds.push_back(hold.get());
  }
  return hold;
}

std::size_t EventChannel::held() const {
  MutexLock lock(state_->mu);
  return state_->holds.size();
}

void EventChannel::publish(std::string text) {
  // The publisher is the meter's thread: nothing here may throw at it or
  // wait for a client.
  try {
    auto event = std::make_shared<const std::string>(std::move(text));
    std::vector<std::shared_ptr<StreamSink>> sinks;
    {
      MutexLock lock(state_->mu);
      for (StreamHold* h : state_->holds) {
        if (auto sink = h->sink_.lock()) sinks.push_back(std::move(sink));
      }
    }
    for (const auto& sink : sinks) sink->deliver(event);
  } catch (...) {
    // Out of memory: this event is lost, the next may go.
  }
}

StreamHold::StreamHold(std::shared_ptr<EventChannel::State> channel)
    : channel_(std::move(channel)) {}

StreamHold::~StreamHold() {
  MutexLock lock(channel_->mu);
  std::erase(channel_->holds, this);
}

void StreamHold::attach(std::weak_ptr<StreamSink> sink) {
  MutexLock lock(channel_->mu);
  sink_ = std::move(sink);
}

struct Listener::Impl {
  asio::io_context ctx{1};
  tcp::acceptor acceptor{ctx};
  mutable Mutex mu;  // guards acceptor's open state, serving and port
  bool serving GUARDED_BY(mu) = false;
  unsigned short port GUARDED_BY(mu) = 0;
  // Ends a running serve(); set by it, called on ctx.
  std::function<void()> stopServing GUARDED_BY(mu);

  void closeLocked() REQUIRES(mu) {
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
  MutexLock lock(impl_->mu);
  std::string where = "listen tcp " + address + ":" + std::to_string(port);
  if (impl_->acceptor.is_open()) return Error::failure(where + ": already listening");
  error_code ec;
  asio::ip::address addr = asio::ip::make_address(address, ec);
  if (ec) return Error::failure(where + ": not an IP address");
  tcp::endpoint endpoint(addr, port);
  tcp::acceptor& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return Error::failure(where + ": " + socketErrorText(ec));
  if (Error e = platform::prepareListener(static_cast<std::uintptr_t>(acceptor.native_handle()))) {
    impl_->closeLocked();
    return e.prefixed(where);
  }
  acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    impl_->closeLocked();
    return Error::failure(where + ": " + socketErrorText(ec));
  }
  tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) {
    impl_->closeLocked();
    return Error::failure(where + ": " + socketErrorText(ec));
  }
  impl_->port = local.port();
  return Error();
}

unsigned short Listener::port() const {
  if (!impl_) return 0;
  MutexLock lock(impl_->mu);
  return impl_->port;
}

void Listener::close() {
  if (!impl_) return;
  MutexLock lock(impl_->mu);
  if (!impl_->serving) {
    impl_->closeLocked();
    return;
  }
  // The acceptor belongs to the serving thread while serve() runs: hand the
  // close to it. The pending accept then ends and serve() returns.
  Impl* impl = impl_.get();
  asio::post(impl->ctx, [impl] {
    std::function<void()> stop;
    {
      MutexLock lock(impl->mu);
      impl->closeLocked();
      stop = impl->stopServing;
    }
    if (stop) stop();
  });
}

Error serve(Listener& listener, Handler handler, ServeOptions options) {
  if (!listener.impl_) return Error::failure("serve: not listening");
  Listener::Impl& impl = *listener.impl_;
  Error result = Error::failure("accept: listener closed");
  try {
    Server server(impl.ctx, impl.acceptor, std::move(handler), std::move(options));
    {
      MutexLock lock(impl.mu);
      if (!impl.acceptor.is_open()) return Error::failure("serve: not listening");
      if (impl.serving) return Error::failure("serve: already serving");
      impl.serving = true;
      impl.stopServing = [&server] { server.stop(); };
    }
    server.run();
  } catch (const std::exception& e) {
    result = Error::failure(std::string("serve: ") + e.what());
  } catch (...) {
    result = Error::failure("serve: unknown failure");
  }
  {
    MutexLock lock(impl.mu);
    impl.serving = false;
    impl.stopServing = nullptr;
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
