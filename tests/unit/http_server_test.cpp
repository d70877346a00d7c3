/*
 * Runs a real server on the loopback address and checks, through raw sockets, the exact replies it
 * sends, when it closes a connection, which connection gives way at the connection bound, and how
 * held event streams behave. TestServer runs serve on its own thread, and Client writes hand-made
 * request bytes and parses what comes back. Handlers run on the server's threads, so what they
 * record goes into mutex-guarded structs such as Seen and Gate, which the tests read afterwards.
 * Anything a handler captures by reference, such as an EventChannel, must be declared before the
 * TestServer, whose destructor closes the listener and joins the thread.
 */
#include "base/http_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/http.h"
#include "support/deadlines.h"
#include "support/eventually.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace encoder::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using testing_support::scaled;

// The server's own deadlines, stretched as every other wait in the tests is:
// a 10 MiB body under a sanitizer on a busy machine takes longer than 10 s.
ServeOptions testOptions() {
  // These three deadlines are the ones stretched here. A test that sets a deadline itself replaces
  // the stretched value and decides on its own whether to pass it through scaled.
  ServeOptions o;
  o.headerTimeout = scaled(o.headerTimeout);
  o.bodyTimeout = scaled(o.bodyTimeout);
  o.writeTimeout = scaled(o.writeTimeout);
  return o;
}

// ---------------------------------------------------------------------------
// A real server on the loopback address, and a raw client for it.

// Serves on 127.0.0.1 with an ephemeral port until destroyed.
class TestServer {
 public:
  // Listening happens on the caller's thread, before serve starts, so the port is known when the
  // constructor returns and a client may connect at once: the system queues the connection until
  // serve accepts it. Port 0 asks the system for a free port, which lets several servers run side
  // by side.
  explicit TestServer(Handler handler, ServeOptions options = testOptions()) {
    Error e = listener_.listen("127.0.0.1", 0);
    EXPECT_TRUE(e.ok()) << e.text();
    // Copied because the listener reports port 0 once it is closed, while tests may still ask the
    // server for its port.
    port_ = listener_.port();
    // Started in the constructor's body, when every member already exists, since the thread uses
    // listener_ and writes result_, which is declared after thread_.
    thread_ = std::thread([this, handler = std::move(handler), options]() mutable {
      result_ = serve(listener_, std::move(handler), std::move(options));
    });
  }
  ~TestServer() { stop(); }

  unsigned short port() const { return port_; }

  // Closing the listener is what makes serve return, so it has to come before the join, which
  // would otherwise wait forever. The thread writes result_ and this reads it only after the join,
  // so no lock is needed. A second call, such as the destructor's after a test called stop itself,
  // skips both steps and returns the same result.
  Error stop() {
    if (thread_.joinable()) {
      listener_.close();
      thread_.join();
    }
    return result_;
  }

 private:
  Listener listener_;
  unsigned short port_ = 0;
  std::thread thread_;
  Error result_;
};

// One parsed response. Headers stay in the order they arrived, repeated names included, and
// header() returns the first match or nullopt, which lets a test tell an absent header from an
// empty one.
struct Reply {
  std::string statusLine;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      // The sizes are compared first because this form of std::equal reads as many characters from
      // name as n has, and would run past the end of a shorter name.
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return v;
      }
    }
    return std::nullopt;
  }
};

// A blocking client over a raw socket. Every read gives up after a while so
// that a broken server fails the test instead of hanging it.
class Client {
 public:
  // The connect succeeds as soon as the system has queued the connection, even if the server has
  // not accepted it yet. Tests that fill the server up rely on this: the client is connected and
  // its request is sent while it still waits to be let in.
  explicit Client(unsigned short port) {
    error_code ec;
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    EXPECT_FALSE(ec) << ec.message();
  }

  void send(std::string_view data) {
    error_code ec;
    asio::write(socket_, asio::buffer(data.data(), data.size()), ec);
    EXPECT_FALSE(ec) << ec.message();
  }

  // Starts sending `data` while the reads go on; the server may stop taking
  // it, so how the sending ends is not checked.
  void sendInBackground(std::string data) {
    // The asynchronous write keeps only a pointer to the bytes, so the completion handler holds a
    // share of the string and keeps it alive until the write has ended.
    auto owned = std::make_shared<std::string>(std::move(data));
    backgroundDone_ = false;
    // Nothing is sent by a thread of its own: the write advances only while ctx_ runs, which
    // happens inside readMore and waitForBackground. The handler sets backgroundDone_ whether the
    // write succeeded or failed.
    asio::async_write(socket_, asio::buffer(*owned),
                      [this, owned](error_code, std::size_t) { backgroundDone_ = true; });
  }

  void waitForBackground() {
    ctx_.restart();
    // The 20 s limit, before scaling, applies to each step of the write and not to the whole, so a
    // long transfer may go on as long as it makes progress. run_one_for returns 0 when nothing
    // happened in time, which ends the loop with the flag still false.
    while (!backgroundDone_ && ctx_.run_one_for(scaled(20s))) {
    }
    EXPECT_TRUE(backgroundDone_) << "the server neither took the data nor closed";
  }

  // Reads bytes until `n` are buffered; false at the end of the connection.
  bool fill(std::size_t n) {
    // Nothing is consumed: the bytes stay in buffered_, and more than n may be there afterwards,
    // as a read takes whatever has arrived.
    while (buffered_.size() < n) {
      if (!readMore()) return false;
    }
    return true;
  }

  // Reads one response. `head`: the request was HEAD, so no body follows.
  std::optional<Reply> read(bool head = false) {
    std::size_t end;
    // Bytes past the blank line stay in buffered_, so two replies that arrive in one piece are
    // handed out by two calls. The result is nullopt when the connection ends, or the wait runs
    // out, before a whole head or body is there.
    while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore()) return std::nullopt;
    }
    std::string block = buffered_.substr(0, end);
    buffered_.erase(0, end + 4);
    Reply r;
    std::size_t lineEnd = block.find("\r\n");
    r.statusLine = block.substr(0, lineEnd);
    // "HTTP/1.1 " is nine characters long, so the three digits of the code start at index 9:
    // "HTTP/1.1 404 Not Found" gives 404.
    r.status = std::stoi(r.statusLine.substr(9, 3));
    // lineEnd is the end of the line before the one to parse. A head with a status line alone,
    // such as that of 100 Continue, has no line break left in block, so lineEnd is npos and the
    // loop is skipped.
    while (lineEnd != std::string::npos) {
      std::size_t start = lineEnd + 2;
      lineEnd = block.find("\r\n", start);
      // The last header line has no line break after it in block. lineEnd is npos then and serves
      // as the count, which takes everything to the end; the loop ends after that line.
      std::string line =
          block.substr(start, lineEnd == std::string::npos ? lineEnd : lineEnd - start);
      std::size_t colon = line.find(':');
      std::size_t value = line.find_first_not_of(' ', colon + 1);
      r.headers.emplace_back(line.substr(0, colon),
                             value == std::string::npos ? "" : line.substr(value));
    }
    // Interim replies (1xx), 204 and 304 carry no body, and neither does a reply to HEAD, even
    // though its Content-Length may name one. Waiting for that many bytes would run into the time
    // limit or swallow the next reply.
    if (!head && r.status >= 200 && r.status != 204 && r.status != 304) {
      // Without a Content-Length the body is taken as empty and what follows the head stays in
      // buffered_. The held-reply tests depend on this: they read the head here and then look for
      // the events with buffered() or readUntil.
      std::size_t length = std::stoul(r.header("Content-Length").value_or("0"));
      if (!fill(length)) return std::nullopt;
      r.body = buffered_.substr(0, length);
      buffered_.erase(0, length);
    }
    return r;
  }

  // True when the server ends the connection with nothing more sent.
  bool closedByServer() {
    // Bytes left over from an earlier read mean the server sent more than the test has consumed,
    // so the answer is no without touching the socket.
    if (!buffered_.empty()) return false;
    // An orderly end and a reset both count as closed. Running out of time does not, although
    // readMore returns false for it as well, which is why timedOut_ is checked too.
    return !readMore() && buffered_.empty() && !timedOut_;
  }

  const std::string& buffered() const { return buffered_; }

 private:
  // Appends whatever one read delivers and returns false on an end, an error or a timeout. The
  // read is asynchronous only so that it can be given up at a deadline, and so that a background
  // write moves on in the same loop.
  bool readMore() {
    char chunk[16384];
    bool done = false;
    error_code result;
    std::size_t got = 0;
    socket_.async_read_some(asio::buffer(chunk), [&](error_code ec, std::size_t n) {
      result = ec;
      got = n;
      done = true;
    });
    // A context that has run out of work stays stopped, and its run functions then return at once.
    // Without the restart a second read would never get to run.
    ctx_.restart();
    auto deadline = std::chrono::steady_clock::now() + scaled(20s);
    // One pass may run a step of the background write instead of this read's handler, so the loop
    // goes on until done is set or nothing has come by the deadline.
    while (!done && ctx_.run_one_until(deadline)) {
    }
    if (!done) {
      timedOut_ = true;
      // The handler refers to locals of this call, so it must have run before the function
      // returns. The cancel ends the pending read, and a background write with it, and run() then
      // delivers the handlers and comes back as no work is left.
      socket_.cancel();
      ctx_.restart();
      ctx_.run();
      ADD_FAILURE() << "the server neither answered nor closed";
      return false;
    }
    buffered_.append(chunk, got);
    return !result;
  }

  // Declared before the socket, which is built on it and has to be destroyed first.
  asio::io_context ctx_;
  tcp::socket socket_{ctx_};
  std::string buffered_;
  bool timedOut_ = false;
  bool backgroundDone_ = true;
};

// What the handler was given, shared with the connection threads.
struct Seen {
  // The lock covers both directions: handlers add from the server's threads while a test may be
  // reading. all() returns a copy, so callers can index into it with no lock held.
  std::mutex mu;
  std::vector<Request> requests;

  void add(const Request& r) {
    std::lock_guard<std::mutex> lock(mu);
    requests.push_back(r);
  }
  std::vector<Request> all() {
    std::lock_guard<std::mutex> lock(mu);
    return requests;
  }
};

// Answers with "method path ?query [body]" and records the request.
Handler echo(std::shared_ptr<Seen> seen) {
  // Each part of the request has a fixed place in the body, so one string comparison checks the
  // decoded path, the raw query and the body together. A request without a query or body gives
  // "GET /one ? []".
  return [seen](const Request& req, Response& res) {
    seen->add(req);
    res.body = req.method + " " + req.path + " ?" + req.rawQuery + " [" + req.body + "]";
  };
}

// Four requests share one connection, so a reply or a request body that was a byte too long or too
// short would garble what comes after it.
TEST(HttpServer, ServesRequestsOneAfterAnotherOnAKeptAliveConnection) {
  auto seen = std::make_shared<Seen>();
  TestServer server(echo(seen));
  Client c(server.port());

  c.send("GET /a%20b?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8767\r\nX-Extra: yes\r\n\r\n");
  auto first = c.read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->statusLine, "HTTP/1.1 200 OK");
  // The path is decoded, so %20 has become a space, while the query is passed on as it was sent.
  // The text has 16 characters, the Content-Length expected on the next line.
  EXPECT_EQ(first->body, "GET /a b ?x=1 []");
  EXPECT_EQ(first->header("Content-Length"), "16");
  EXPECT_EQ(first->header("Content-Type"), "text/plain; charset=utf-8");
  // Staying open is the default in HTTP/1.1, so the reply says nothing about it.
  EXPECT_FALSE(first->header("Connection"));

  c.send("POST /form HTTP/1.1\r\nHost: localhost:8767\r\nContent-Length: 9\r\n\r\ntitle=abc");
  auto second = c.read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "POST /form ? [title=abc]");

  // Two requests in one write, the second with a chunked body.
  c.send(
      "GET /one HTTP/1.1\r\nHost: h\r\n\r\n"
      "PUT /two HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  auto third = c.read();
  auto fourth = c.read();
  ASSERT_TRUE(third && fourth);
  EXPECT_EQ(third->body, "GET /one ? []");
  // The chunks "abc" and "de" reach the handler joined, without their size lines, and the chunk of
  // size 0 ends the body.
  EXPECT_EQ(fourth->body, "PUT /two ? [abcde]");

  auto requests = seen->all();
  ASSERT_EQ(requests.size(), 4u);
  const Request& r = requests[0];
  EXPECT_EQ(r.method, "GET");
  // target keeps the request's own spelling, escape and query included, while path and rawQuery
  // are the parts taken from it.
  EXPECT_EQ(r.target, "/a%20b?x=1");
  EXPECT_EQ(r.host, "127.0.0.1:8767");
  EXPECT_EQ(r.headers.get("x-extra"), "yes");
  EXPECT_FALSE(r.bodyTruncated);
  EXPECT_EQ(requests[1].host, "localhost:8767");
}

TEST(HttpServer, TakesTheHostFromAnAbsoluteTarget) {
  auto seen = std::make_shared<Seen>();
  TestServer server(echo(seen));
  Client c(server.port());
  c.send("GET http://127.0.0.1:8767/np?x=1 HTTP/1.1\r\nHost: elsewhere\r\n\r\n");
  auto reply = c.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "GET /np ?x=1 []");
  ASSERT_EQ(seen->all().size(), 1u);
  // The authority in an absolute target takes precedence over the Host header, so "elsewhere" must
  // not show up here.
  EXPECT_EQ(seen->all()[0].host, "127.0.0.1:8767");
}

TEST(HttpServer, HeadGetsStatusAndHeadersButNoBody) {
  auto seen = std::make_shared<Seen>();
  TestServer server([seen](const Request& req, Response& res) {
    seen->add(req);
    res.status = 202;
    res.headers.set("Content-Type", "text/html; charset=utf-8");
    res.headers.set("X-Test", "kept");
    res.body = "<p>hello</p>";
  });
  Client c(server.port());
  // If the HEAD reply carried a body, it would be read as the GET's status line.
  c.send("HEAD / HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n");
  auto head = c.read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->statusLine, "HTTP/1.1 202 Accepted");
  // The length that the GET would have: "<p>hello</p>" is 12 characters. The handler runs for HEAD
  // as for GET, and the server leaves out the body.
  EXPECT_EQ(head->header("Content-Length"), "12");
  EXPECT_EQ(head->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head->header("X-Test"), "kept");
  auto get = c.read();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 202);
  EXPECT_EQ(get->body, "<p>hello</p>");
  ASSERT_EQ(seen->all().size(), 2u);
  EXPECT_EQ(seen->all()[0].method, "HEAD");
}

TEST(HttpServer, LengthAndFramingComeFromTheServerNotTheHandler) {
  TestServer server([](const Request& req, Response& res) {
    // The path picks the status, so "/404" becomes 404 and one handler serves both requests below.
    res.status = std::stoi(req.path.substr(1));
    // Had this 999 gone out, the client would wait for 997 bytes more than the two of "{}" and the
    // read would fail.
    res.headers.set("Content-Length", "999");
    res.headers.set("Transfer-Encoding", "chunked");
    res.headers.set("X-Injected", "a\r\nSet-Cookie: evil");
    res.headers.set("Bad Name", "dropped");
    if (req.rawQuery == "json") res.headers.set("Content-Type", "application/json");
    res.body = "{}";
  });
  Client c(server.port());
  c.send("GET /404?json HTTP/1.1\r\nHost: h\r\n\r\nGET /599 HTTP/1.1\r\nHost: h\r\n\r\n");
  auto notFound = c.read();
  ASSERT_TRUE(notFound);
  EXPECT_EQ(notFound->statusLine, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(notFound->header("Content-Length"), "2");
  EXPECT_FALSE(notFound->header("Transfer-Encoding"));
  EXPECT_FALSE(notFound->header("Set-Cookie"));
  EXPECT_FALSE(notFound->header("Bad Name"));
  // The carriage return and the line feed each become one space, hence the two spaces, and the
  // text stays inside a single header value. "Bad Name" has a space in its name, which no header
  // name may contain, and is left out altogether.
  EXPECT_EQ(notFound->header("X-Injected"), "a  Set-Cookie: evil");
  EXPECT_EQ(notFound->header("Content-Type"), "application/json");
  EXPECT_EQ(notFound->body, "{}");
  auto odd = c.read();
  ASSERT_TRUE(odd);
  // 599 has no registered reason phrase, so the server makes one up from the number.
  EXPECT_EQ(odd->statusLine, "HTTP/1.1 599 status code 599");
  EXPECT_EQ(odd->body, "{}");
}

TEST(HttpServer, AnswersExpectContinueBeforeReadingTheBody) {
  auto seen = std::make_shared<Seen>();
  TestServer server(echo(seen));
  Client c(server.port());
  c.send(
      "POST /np HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-Continue\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n\r\n");
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  // The body has not been sent yet, so these bytes can only be the server's answer to the head.
  // The expectation is spelled "100-Continue" in the request, which shows that its case does not
  // matter.
  ASSERT_TRUE(c.fill(interim.size()));
  EXPECT_EQ(c.buffered(), interim) << "nothing else may come before the body is sent";
  c.read(true);  // consume the interim reply
  c.send("t=a+b");
  auto reply = c.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "POST /np ? [t=a+b]");
  ASSERT_EQ(seen->all().size(), 1u);
  // form() decodes the body as form data, where a plus sign stands for a space.
  EXPECT_EQ(seen->all()[0].form().get("t"), "a b");
}

TEST(HttpServer, KeepsAtMostTheBodyLimitAndClosesAfterACutBody) {
  struct Case {
    std::size_t length;
    bool truncated;
  };
  for (const Case& tc :
       {Case{kMaxBody, false}, Case{kMaxBody + 1, true}, Case{kMaxBody + 300 * 1024, true}}) {
    SCOPED_TRACE(tc.length);
    struct Got {
      std::mutex mu;
      std::size_t size = 0;
      bool truncated = false;
      bool prefixIntact = false;
    };
    auto got = std::make_shared<Got>();
    TestServer server([got](const Request& req, Response& res) {
      std::lock_guard<std::mutex> lock(got->mu);
      got->size = req.body.size();
      got->truncated = req.bodyTruncated;
      // Looks at both ends of what was kept: the four marker bytes at the start and the filler at
      // the end, so a body cut at the wrong end would be noticed.
      got->prefixIntact = req.body.compare(0, 4, "0123") == 0 && req.body.back() == 'x';
      res.body = "seen";
    });
    Client c(server.port());
    c.send(
        "POST /big HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: " +
        std::to_string(tc.length) + "\r\n\r\n");
    std::string body(tc.length, 'x');
    body.replace(0, 4, "0123");
    // The server stops reading at the limit, so the rest may never be taken.
    c.sendInBackground(std::move(body));
    auto reply = c.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "seen");
    if (tc.truncated) {
      // What was not read of a cut body still lies on the connection and would be taken for the
      // next request, so the connection cannot be kept.
      EXPECT_EQ(reply->header("Connection"), "close");
      EXPECT_TRUE(c.closedByServer());
    } else {
      EXPECT_FALSE(reply->header("Connection"));
    }
    c.waitForBackground();
    // The guard is declared after the server and so is released before the server's destructor
    // runs.
    std::lock_guard<std::mutex> lock(got->mu);
    EXPECT_EQ(got->size, kMaxBody);
    EXPECT_EQ(got->truncated, tc.truncated);
    EXPECT_TRUE(got->prefixIntact);
  }
}

TEST(HttpServer, ClosesAConnectionWhoseHeaderDoesNotArriveInTime) {
  auto seen = std::make_shared<Seen>();
  ServeOptions options = testOptions();
  // Short, as each case waits for it; long enough that the complete request
  // below arrives before it even when the client is slow to send.
  options.headerTimeout = scaled(500ms);
  TestServer server(echo(seen), options);
  // A client that sends nothing and one whose head lacks the final blank line are held to the same
  // deadline. Neither gets a reply, as closedByServer fails if any byte arrives.
  for (const char* sent : {"", "GET / HTTP/1.1\r\nHost: 127.0.0.1:8767\r\n"}) {
    Client c(server.port());
    if (*sent) c.send(sent);
    EXPECT_TRUE(c.closedByServer()) << "sent: " << sent;
  }
  // After a complete request the wait for the next one is limited as well.
  Client c(server.port());
  c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(c.read());
  EXPECT_TRUE(c.closedByServer());
  EXPECT_EQ(seen->all().size(), 1u);
}

TEST(HttpServer, FollowsTheClientsKeepAliveChoice) {
  struct Case {
    const char* request;
    bool keptOpen;
    // The Connection header expected in the reply. It is absent where HTTP/1.1 stays open by
    // default, whereas an HTTP/1.0 client that asked to stay open must be told that it was
    // granted.
    std::optional<std::string> connection;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", true, std::nullopt},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", false, "close"},
      {"GET / HTTP/1.0\r\n\r\n", false, "close"},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, "keep-alive"},
  };
  auto seen = std::make_shared<Seen>();
  TestServer server(echo(seen));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request);
    Client c(server.port());
    c.send(tc.request);
    auto reply = c.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header("Connection"), tc.connection);
    if (tc.keptOpen) {
      // Only a second exchange proves that the connection was kept: a missing "close" in the reply
      // would not show it.
      c.send("GET /again HTTP/1.1\r\nHost: h\r\n\r\n");
      auto again = c.read();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->body, "GET /again ? []");
    } else {
      EXPECT_TRUE(c.closedByServer());
    }
  }
}

TEST(HttpServer, AnswersUnreadableRequestsWith400AndCloses) {
  auto seen = std::make_shared<Seen>();
  TestServer server(echo(seen));
  // In turn: a broken percent escape, two targets that are not a path, two Host headers, a line
  // that is no request line, and a header line without a colon. Each gets its own connection, as
  // the server closes after the reply.
  for (const char* request : {
           "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n",
           "GET * HTTP/1.1\r\nHost: h\r\n\r\n",
           "GET np HTTP/1.1\r\nHost: h\r\n\r\n",
           "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
           "NOT A REQUEST\r\n\r\n",
           "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
       }) {
    SCOPED_TRACE(request);
    Client c(server.port());
    c.send(request);
    auto reply = c.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->statusLine, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(reply->body, "400 Bad Request");
    EXPECT_TRUE(c.closedByServer());
  }
  EXPECT_TRUE(seen->all().empty()) << "no handler runs for them";
}

TEST(HttpServer, AnswersFramingItCannotHonourAndCloses) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // The status tells the cases apart: 431 for a header that is too large, 400 for framing that is
  // malformed or contradicts itself, and 501 for a transfer coding the server does not implement.
  const Case cases[] = {
      {"oversized header field",
       "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n", 431},
      {"chunk size not hex",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"chunk size overflowing",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "fffffffffffffffffffff\r\n",
       400},
      {"coding other than chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\nGET /smuggled "
       "HTTP/1.1\r\n\r\n",
       501},
      {"coding before chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"length and coding both",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
  };
  auto seen = std::make_shared<Seen>();
  TestServer server(echo(seen));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(server.port());
    c.send(tc.request);
    auto reply = c.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, tc.status);
    EXPECT_EQ(reply->header("Connection"), "close");
    EXPECT_TRUE(c.closedByServer());
  }
  EXPECT_TRUE(seen->all().empty()) << "no handler runs for them";
}

TEST(HttpServer, RefusesFromTheHeadWithoutReadingTheBody) {
  struct Heads {
    std::mutex mu;
    std::vector<Request> seen;
  };
  auto heads = std::make_shared<Heads>();
  ServeOptions options = testOptions();
  // The hook gets the request before its body is read. Returning true lets the request go on, and
  // returning false sends what was put into refusal instead of running the handler.
  options.admit = [heads](const Request& head, Response& refusal) {
    std::lock_guard<std::mutex> lock(heads->mu);
    heads->seen.push_back(head);
    if (head.host == "127.0.0.1:8767") return true;
    refusal.status = 403;
    refusal.headers.set("Content-Type", "text/plain; charset=utf-8");
    refusal.body = "forbidden\n";
    return false;
  };
  auto seen = std::make_shared<Seen>();
  TestServer server(echo(seen), options);

  // A body announced but never sent: only a decision from the head answers it.
  for (const char* expect : {"", "Expect: 100-continue\r\n"}) {
    SCOPED_TRACE(expect);
    Client c(server.port());
    c.send("POST /np HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 10485760\r\n" +
           std::string(expect) + "\r\n");
    auto reply = c.read();
    ASSERT_TRUE(reply);
    // The first thing read must be the 403 in both rounds. With the Expect header, an interim
    // reply sent before the decision would be read here as status 100.
    EXPECT_EQ(reply->status, 403) << "no 100 Continue for a refused request";
    EXPECT_EQ(reply->body, "forbidden\n");
    EXPECT_EQ(reply->header("Connection"), "close");
    EXPECT_TRUE(c.closedByServer());
  }

  Client ok(server.port());
  ok.send("POST /np?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8767\r\nContent-Length: 3\r\n\r\nabc");
  auto reply = ok.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "POST /np ?x=1 [abc]");

  ASSERT_EQ(seen->all().size(), 1u) << "refused requests reach no handler";
  // Released before the server is destroyed, as it is declared after it.
  std::lock_guard<std::mutex> lock(heads->mu);
  // Two refused requests and the admitted one. The last entry is the admitted one, and its body is
  // still empty although its length was already announced.
  ASSERT_EQ(heads->seen.size(), 3u);
  const Request& head = heads->seen.back();
  EXPECT_EQ(head.method, "POST");
  EXPECT_EQ(head.path, "/np");
  EXPECT_EQ(head.rawQuery, "x=1");
  EXPECT_EQ(head.headers.get("Content-Length"), "3");
  EXPECT_EQ(head.body, "") << "the head comes before the body";
}

TEST(HttpServer, ClosesAConnectionWhoseBodyStalls) {
  auto seen = std::make_shared<Seen>();
  ServeOptions options = testOptions();
  // Left unscaled because these bodies never finish: a slower machine only makes the close come
  // later, and the client's own limit for a read is much longer.
  options.bodyTimeout = 200ms;
  TestServer server(echo(seen), options);
  struct Case {
    const char* sent;
    bool interim;  // asked for 100 Continue, which comes first
  };
  // Nothing of the body, three bytes of ten, two bytes of a five-byte chunk, and a client that got
  // its 100 Continue and then sent nothing. All end in a close without a reply and without the
  // handler having run.
  for (const Case& tc : {
           Case{"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n", false},
           Case{"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc", false},
           Case{"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", false},
           Case{"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n",
                true},
       }) {
    SCOPED_TRACE(tc.sent);
    Client c(server.port());
    c.send(tc.sent);
    if (tc.interim) {
      auto interim = c.read(true);
      ASSERT_TRUE(interim);
      EXPECT_EQ(interim->status, 100);
    }
    EXPECT_TRUE(c.closedByServer());
  }
  EXPECT_TRUE(seen->all().empty());
}

// A handler that holds its callers until released, counting how many it
// holds at once.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int inside = 0;
  int most = 0;

  // Counts the caller before it waits, so waitInside sees it while it is held. The gate is never
  // shut again: once open is set, later callers pass straight through, though they are still
  // counted.
  void pass() {
    std::unique_lock<std::mutex> lock(mu);
    ++inside;
    most = std::max(most, inside);
    // One condition variable serves two kinds of waiter, held handlers and a test in waitInside.
    // notify_one could wake the wrong kind and leave the other asleep.
    cv.notify_all();
    cv.wait(lock, [this] { return open; });
    --inside;
  }
  void waitInside(int n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return inside >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(HttpServer, ASlowHandlerHoldsUpOnlyItsOwnConnection) {
  auto gate = std::make_shared<Gate>();
  ServeOptions options = testOptions();
  options.handlerThreads = 2;
  TestServer server(
      [gate](const Request& req, Response& res) {
        if (req.path == "/slow") gate->pass();
        res.body = req.path;
      },
      options);
  Client slow(server.port());
  slow.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  // Makes sure the slow request really occupies one of the two handler threads before the fast
  // ones are sent; otherwise they might finish before it had even started.
  gate->waitInside(1);
  for (int i = 0; i < 3; ++i) {
    Client fast(server.port());
    fast.send("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n");
    auto reply = fast.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "/fast");
  }
  gate->release();
  auto reply = slow.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "/slow");
}

TEST(HttpServer, RequestsBeyondTheHandlerThreadsWaitTheirTurn) {
  auto gate = std::make_shared<Gate>();
  ServeOptions options = testOptions();
  options.handlerThreads = 2;
  TestServer server(
      [gate](const Request&, Response& res) {
        gate->pass();
        res.body = "done";
      },
      options);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<Client>(server.port()));
    clients.back()->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  // Both handler threads are held now and the other three requests have to wait. Five requests
  // with two threads must never give a count above 2 in most.
  gate->waitInside(2);
  gate->release();
  for (auto& c : clients) {
    auto reply = c->read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "done");
  }
  std::lock_guard<std::mutex> lock(gate->mu);
  EXPECT_EQ(gate->most, 2);
}

TEST(HttpServer, QuickRequestsHaveTheirOwnLaneWhileEveryHandlerThreadWaits) {
  auto gate = std::make_shared<Gate>();
  ServeOptions options = testOptions();
  options.handlerThreads = 2;
  // Chosen from the request's head: a request for which this returns true is served apart from the
  // two handler threads.
  options.quick = [](const Request& head) { return head.path == "/np"; };
  TestServer server(
      [gate](const Request& req, Response& res) {
        if (req.path != "/np") gate->pass();
        res.body = req.path;
      },
      options);
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<Client>(server.port()));
    slow.back()->send("GET /pair HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  gate->waitInside(2);  // every handler thread is held; the third waits its turn
  for (int i = 0; i < 3; ++i) {
    Client quick(server.port());
    quick.send("GET /np HTTP/1.1\r\nHost: h\r\n\r\n");
    auto reply = quick.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "/np");
  }
  {
    std::lock_guard<std::mutex> lock(gate->mu);
    // The two held requests are still the only ones in the gate. The third /pair has not slipped
    // into the quick lane, or inside would be 3.
    EXPECT_EQ(gate->inside, 2) << "answered while the others still wait";
  }
  gate->release();
  for (auto& c : slow) {
    auto reply = c->read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "/pair");
  }
  std::lock_guard<std::mutex> lock(gate->mu);
  EXPECT_EQ(gate->most, 2) << "the quick lane takes nothing else";
}

TEST(HttpServer, AtTheConnectionBoundIdleConnectionsMakeRoomKeptAliveOnesFirst) {
  auto seen = std::make_shared<Seen>();
  ServeOptions options = testOptions();
  // Reaching the bound already closes one connection, which leaves a place for the next newcomer.
  // When kept arrives as the third, silent1 goes; the first page then pushes out kept, the second
  // page pushes out pages[0], and so on, which leaves silent2 and pages[3].
  options.maxConnections = 3;
  options.headerTimeout = 60s;  // longer than the client waits: only making room closes them
  TestServer server(echo(seen), options);
  // Idle: two that never sent anything, then one kept alive after a request.
  Client silent1(server.port());
  Client silent2(server.port());
  Client kept(server.port());
  kept.send("GET /first HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(kept.read());
  // Each newcomer gets in, and stays idle in its turn after its reply. The
  // kept-alive ones make room first: their clients ask again on a new
  // connection, where a request on its way to a new one would be lost.
  std::vector<std::unique_ptr<Client>> pages;
  for (int i = 0; i < 4; ++i) {
    pages.push_back(std::make_unique<Client>(server.port()));
    pages.back()->send("GET /page HTTP/1.1\r\nHost: h\r\n\r\n");
    auto reply = pages.back()->read();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->body, "GET /page ? []");
  }
  EXPECT_TRUE(silent1.closedByServer());  // when kept came, nothing was kept alive yet
  EXPECT_TRUE(kept.closedByServer());
  EXPECT_TRUE(pages[0]->closedByServer());
  // silent2 has been idle longer than any page, yet it survives, as connections kept alive after a
  // reply are closed before ones that have not asked anything yet.
  silent2.send("GET /late HTTP/1.1\r\nHost: h\r\n\r\n");
  auto late = silent2.read();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body, "GET /late ? []");
  pages[3]->send("GET /again HTTP/1.1\r\nHost: h\r\n\r\n");
  auto again = pages[3]->read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "GET /again ? []");
}

// Opens connections that begin a request and never finish it, a little
// apart so the server has read each one's bytes before the next comes.
std::vector<std::unique_ptr<Client>> openStalled(unsigned short port,
                                                 const std::vector<std::string>& starts) {
  std::vector<std::unique_ptr<Client>> stalled;
  for (const auto& start : starts) {
    stalled.push_back(std::make_unique<Client>(port));
    stalled.back()->send(start);
    // The server picks by how long a request has been unfinished, so the gaps make the order of
    // arrival certain. An empty start sends nothing, which leaves a connection that is silent from
    // the beginning.
    std::this_thread::sleep_for(scaled(50ms));
  }
  return stalled;
}

TEST(HttpServer, AtTheConnectionBoundTheLongestUnfinishedHeadGivesWay) {
  auto seen = std::make_shared<Seen>();
  ServeOptions options = testOptions();
  // The fourth stalled connection reaches the bound and costs heads[0] its place. The page then
  // reaches it again and costs heads[1] its place, so two go although only one page came.
  options.maxConnections = 4;
  options.headerTimeout = 60s;  // only making room closes them
  TestServer server(echo(seen), options);
  // Every slot held by a head that trickles in (the last one silent yet).
  auto heads =
      openStalled(server.port(), {"GET /a HTTP/1.1\r\nHo", "G", "GET /c HTTP/1.1\r\n", ""});
  Client page(server.port());
  page.send("GET /api/state HTTP/1.1\r\nHost: h\r\n\r\n");
  auto reply = page.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "GET /api/state ? []");
  // The two that had waited longest made room, for the page and for the
  // newcomer after it; the others are still served.
  EXPECT_TRUE(heads[0]->closedByServer());
  EXPECT_TRUE(heads[1]->closedByServer());
  // Completes the head that broke off after its request line; the server must have kept the first
  // part through both evictions.
  heads[2]->send("Host: h\r\n\r\n");
  auto late = heads[2]->read();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body, "GET /c ? []");
}

TEST(HttpServer, AtTheConnectionBoundTheLongestUnfinishedRequestGivesWayBodiesToo) {
  auto seen = std::make_shared<Seen>();
  ServeOptions options = testOptions();
  options.maxConnections = 3;
  options.headerTimeout = 60s;
  options.bodyTimeout = 60s;
  TestServer server(echo(seen), options);
  const std::string body = "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\n\r\nab";
  // Two stalled bodies, then a trickling head; the page comes last, before
  // its request has arrived, and must not be the one to go.
  auto stalled = openStalled(server.port(), {body, body, "GET /h HTTP/1.1\r\n"});
  Client page(server.port());
  // Gives the server time to accept the page's connection while it is still silent. It is the
  // newest of the unfinished ones, so an older one has to go instead.
  std::this_thread::sleep_for(scaled(50ms));
  page.send("GET /api/state HTTP/1.1\r\nHost: h\r\n\r\n");
  auto reply = page.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "GET /api/state ? []");
  EXPECT_TRUE(stalled[0]->closedByServer()) << "the body that has taken longest goes first";
  EXPECT_TRUE(stalled[1]->closedByServer()) << "then the next longest";
  stalled[2]->send("Host: h\r\n\r\n");
  auto done = stalled[2]->read();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, "GET /h ? []");
}

TEST(HttpServer, AHeadHasOneDeadlineHoweverSlowlyItTrickles) {
  ServeOptions options = testOptions();
  options.headerTimeout = scaled(300ms);
  auto seen = std::make_shared<Seen>();
  TestServer server(echo(seen), options);
  asio::io_context ctx;
  tcp::socket trickle(ctx);
  trickle.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  // A byte well within the deadline each time, for four deadlines in all:
  // only a deadline for the whole head ends it.
  const std::string head = "GET / HTTP/1.1\r\nX-Long: " + std::string(200, 'a');
  error_code ec;
  auto start = std::chrono::steady_clock::now();
  // The head holds 224 bytes, and at ten bytes per deadline at most, the time check ends the loop
  // long before they run out. It never has its blank line, so it could not complete anyway.
  for (std::size_t i = 0; i < head.size() && !ec; ++i) {
    asio::write(trickle, asio::buffer(&head[i], 1), ec);
    if (std::chrono::steady_clock::now() - start > 4 * options.headerTimeout) break;
    std::this_thread::sleep_for(options.headerTimeout / 10);
  }
  char byte;
  trickle.non_blocking(false);
  // This overwrites the error of a write that may have ended the loop, so the outcome is judged by
  // the read alone. A reset is as good as an end: it follows when bytes reach a connection the
  // server has already closed.
  std::size_t got = trickle.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  EXPECT_TRUE(seen->all().empty());
}

TEST(HttpServer, ThePeerIsIdentifiedOncePerConnection) {
  struct Calls {
    std::mutex mu;
    std::vector<platform::TcpEnds> ends;
  };
  auto calls = std::make_shared<Calls>();
  auto seen = std::make_shared<Seen>();
  ServeOptions options = testOptions();
  // The first connection is another user's, the next one nobody the system
  // could name: each connection keeps its own answer.
  options.identify = [calls](const platform::TcpEnds& ours) -> std::optional<bool> {
    std::lock_guard<std::mutex> lock(calls->mu);
    calls->ends.push_back(ours);
    // The entry was just added, so a size of 1 means the first connection. The answer false is
    // expected to become PeerUser::other, and no answer to become PeerUser::unknown.
    if (calls->ends.size() == 1) return false;
    return std::nullopt;
  };
  std::vector<PeerUser> admitted;
  auto admitMu = std::make_shared<std::mutex>();
  options.admit = [admitMu, &admitted](const Request& head, Response& refusal) {
    std::lock_guard<std::mutex> lock(*admitMu);
    // Recorded before the decision, so the refused request is in the list as well: four entries
    // here against three that reach the handler.
    admitted.push_back(head.peerUser);
    if (head.path != "/refuse") return true;
    refusal.status = 403;
    return false;
  };
  TestServer server(echo(seen), options);
  {
    Client first(server.port());
    for (const char* path : {"/one", "/two"}) {
      first.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
      ASSERT_TRUE(first.read());
    }
    Client second(server.port());
    second.send("GET /three HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(second.read());
    second.send("POST /refuse HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc");
    auto refused = second.read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
  }
  auto requests = seen->all();
  ASSERT_EQ(requests.size(), 3u);
  // Two requests came over the first connection and one over the second. The answer given for a
  // connection holds for its later requests without asking again.
  EXPECT_EQ(requests[0].peerUser, PeerUser::other);
  EXPECT_EQ(requests[1].peerUser, PeerUser::other);
  EXPECT_EQ(requests[2].peerUser, PeerUser::unknown);
  {
    std::lock_guard<std::mutex> lock(*admitMu);
    EXPECT_EQ(admitted, (std::vector<PeerUser>{PeerUser::other, PeerUser::other, PeerUser::unknown,
                                               PeerUser::unknown}));
  }
  std::lock_guard<std::mutex> lock(calls->mu);
  ASSERT_EQ(calls->ends.size(), 2u) << "once for each connection";
  for (const auto& e : calls->ends) {
    EXPECT_EQ(e.localPort, server.port());
    EXPECT_EQ(e.localAddress, (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
    EXPECT_EQ(e.remoteAddress, (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
  }
  // Both clients were connected at the same time, so they cannot have shared a port.
  EXPECT_NE(calls->ends[0].remotePort, calls->ends[1].remotePort);
}

TEST(HttpServer, AClientThatNeverReadsItsReplyIsLetGo) {
  // One connection at a time: the next client gets in only once the server
  // gives up on a reply nobody reads.
  ServeOptions options = testOptions();
  options.maxConnections = 1;
  options.writeTimeout = 200ms;
  TestServer server(
      [](const Request& req, Response& res) {
        // 64 MiB is more than the socket buffers take, so the write stalls and only writeTimeout
        // can end it. A smaller reply could vanish into the buffers and look as if it had been
        // read.
        res.body = req.path == "/huge" ? std::string(64 * 1024 * 1024, 'x') : "small";
      },
      options);
  Client reader(server.port());  // never reads
  reader.send("GET /huge HTTP/1.1\r\nHost: h\r\n\r\n");
  Client next(server.port());
  next.send("GET /small HTTP/1.1\r\nHost: h\r\n\r\n");
  auto reply = next.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "small");
}

// ---------------------------------------------------------------------------
// Held replies.

// A level-stream route over `channel`: held while a place is free, else the
// first event alone and the connection closed.
Handler heldEvents(EventChannel& channel) {
  // Captures the channel by reference, so the channel has to outlive the server. When no place is
  // free, reserve returns an empty hold and the same body goes out as an ordinary, finished reply.
  return [&channel](const Request& req, Response& res) {
    if (req.path != "/events") {
      res.body = "plain";
      return;
    }
    res.hold = channel.reserve();
    res.headers.set("Content-Type", "text/event-stream");
    res.body = "retry: 1000\ndata: first\n\n";
    if (!res.hold) res.headers.set("Connection", "close");
  };
}

// Reads until `text` has come; false when the connection ends first.
bool readUntil(Client& c, std::string_view text) {
  while (c.buffered().find(text) == std::string::npos) {
    // Asks for one byte more than is there, which waits for the next piece whatever its size. The
    // search starts over on the whole buffer, so a text split between two reads is found too, and
    // nothing is consumed.
    if (!c.fill(c.buffered().size() + 1)) return false;
  }
  return true;
}

constexpr std::string_view kAskEvents = "GET /events HTTP/1.1\r\nHost: h\r\n\r\n";

TEST(HttpServer, AHeldReplyGetsEveryEventAndOneBeyondTheBoundIsAnsweredAndClosed) {
  EventChannel channel(4);
  TestServer server(heldEvents(channel));
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<Client>(server.port()));
    held.back()->send(kAskEvents);
    auto head = held.back()->read();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("Content-Type"), "text/event-stream");
    // The length of a stream is not known in advance, so the end of the connection marks the end
    // of the body; that is also why the reply says "close".
    EXPECT_EQ(head->header("Content-Length"), std::nullopt) << "the body runs to the end";
    EXPECT_EQ(head->header("Connection"), "close");
    ASSERT_TRUE(readUntil(*held.back(), "data: first\n\n"));
  }
  EXPECT_EQ(channel.held(), 4u);

  Client fifth(server.port());
  fifth.send(kAskEvents);
  auto refused = fifth.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 200);
  EXPECT_EQ(refused->body, "retry: 1000\ndata: first\n\n");
  EXPECT_EQ(refused->header("Connection"), "close");
  EXPECT_TRUE(fifth.closedByServer());

  // Each event reaches every held reply, in order.
  channel.publish("data: one\n\n");
  channel.publish("data: two\n\n");
  for (auto& c : held) {
    ASSERT_TRUE(readUntil(*c, "data: two\n\n"));
    // The whole buffer is compared, so an event that was lost, doubled or swapped would show, not
    // just a missing last one.
    EXPECT_EQ(c->buffered(), "retry: 1000\ndata: first\n\ndata: one\n\ndata: two\n\n");
  }

  // A client that hangs up gives its place back without any event to find out.
  held.pop_back();
  EXPECT_TRUE(testing_support::eventually([&] { return channel.held() == 3; }));
  Client again(server.port());
  again.send(kAskEvents);
  ASSERT_TRUE(again.read());
  ASSERT_TRUE(readUntil(again, "data: first\n\n"));
  EXPECT_EQ(channel.held(), 4u);

  // HEAD gets the head of the reply alone, and holds nothing.
  Client head(server.port());
  head.send("HEAD /events HTTP/1.1\r\nHost: h\r\n\r\n");
  auto headReply = head.read(true);
  ASSERT_TRUE(headReply);
  // The first body, "retry: 1000" and "data: first" with their line ends, is 12 + 13 = 25 bytes.
  // All four places are taken, and the request must leave that count alone.
  EXPECT_EQ(headReply->header("Content-Length"), "25");
  EXPECT_EQ(channel.held(), 4u);
}

TEST(HttpServer, AHeldReplyWhoseClientStopsReadingIsDroppedTheOthersGoOn) {
  struct Case {
    const char* name;
    std::size_t backlog;
    std::chrono::milliseconds writeTimeout;
  };
  // Each case leaves one cause for the drop. In the first, 40 KiB has room for two of the 16 KiB
  // events but not for three, while writes may take a minute. In the second, the 4000 events of at
  // most 62.5 MiB in total stay far below the 1 GiB backlog, so only the write deadline can act.
  const Case cases[] = {
      {"its events pile up past the bound", 40 * 1024, scaled(60s)},
      {"a write is not taken in time", 1024 * 1024 * 1024, 300ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventChannel channel(4);
    ServeOptions options = testOptions();
    options.heldBacklog = c.backlog;
    options.writeTimeout = c.writeTimeout;
    TestServer server(heldEvents(channel), options);
    Client stalled(server.port());  // never reads past its head
    stalled.send(kAskEvents);
    ASSERT_TRUE(stalled.read());
    Client reader(server.port());
    reader.send(kAskEvents);
    ASSERT_TRUE(reader.read());
    ASSERT_TRUE(testing_support::eventually([&] { return channel.held() == 2; }));

    std::atomic<bool> sawLast{false};
    // The reader is used by this thread alone until the join, as Client has no lock. It must be
    // read all the while, or it would fall behind and be dropped like the stalled one.
    std::thread reading([&] {
      // Drops what it has read as it goes; stops at the marker.
      while (!sawLast) {
        if (!reader.fill(reader.buffered().size() + 1)) return;
        if (reader.buffered().find("data: last\n\n") != std::string::npos) sawLast = true;
      }
    });
    const std::string big = "data: " + std::string(16 * 1024, 'x') + "\n\n";
    // Ends as soon as a place has been given back. The pause between events lets the reading
    // client keep up.
    for (int i = 0; i < 4000 && channel.held() == 2; ++i) {
      channel.publish(big);
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(channel.held(), 1u) << "the stalled client is let go";
    // Has to be published before the join, since the reading thread stops at this marker. If the
    // server had dropped the reader instead of the stalled client, the count above would still be
    // 1, but the marker would never arrive.
    channel.publish("data: last\n\n");
    reading.join();
    EXPECT_TRUE(sawLast) << "the reading client keeps its stream";
  }
}

// Options for a held reply that is never dropped for being slow.
ServeOptions patientOptions() {
  ServeOptions options = testOptions();
  // 1 GiB, which is more than either test using these options publishes. The shift is done in
  // std::size_t.
  options.heldBacklog = std::size_t{1} << 30;
  options.writeTimeout = scaled(60s);
  return options;
}

TEST(HttpServer, AHeldReplysEventsStayWholeAndInOrderWhenTheSocketTakesOnlyPartOfOne) {
  EventChannel channel(4);
  TestServer server(heldEvents(channel), patientOptions());
  Client c(server.port());
  c.send(kAskEvents);
  ASSERT_TRUE(c.read());
  ASSERT_TRUE(readUntil(c, "data: first\n\n"));
  // Numbered, of different lengths and each filled with its own letter, so
  // that a piece out of place or inside another shows.
  auto event = [](int i) {
    return "data: " + std::to_string(i) + " " +
           std::string(48 * 1024 + i * 37 % 1000, static_cast<char>('a' + i % 26)) + "\n\n";
  };
  constexpr int kUnread = 300;  // some 15 MB: more than the sockets' buffers hold
  constexpr int kAll = 600;
  // Nothing is read while the first ones go out: the buffers fill, a send
  // takes part of an event, and the events after it queue.
  for (int i = 0; i < kUnread; ++i) channel.publish(event(i));
  // The rest are published while the client reads, so that the queue
  // empties and direct sends begin again, over and over.
  std::thread publisher([&] {
    for (int i = kUnread; i < kAll; ++i) {
      channel.publish(event(i));
      if (i % 8 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  std::string expected = "retry: 1000\ndata: first\n\n";
  for (int i = 0; i < kAll; ++i) expected += event(i);
  const bool whole = c.fill(expected.size());
  // Joined before the first ASSERT, which returns from the test when it fails: destroying a thread
  // that is still joinable would end the whole program.
  publisher.join();
  ASSERT_TRUE(whole);
  // Needs at least as many buffered bytes as expected ones, which the check of whole has just made
  // certain. The size comparison below then rules out extra bytes at the end.
  const auto [differs, _] = std::mismatch(expected.begin(), expected.end(), c.buffered().begin());
  EXPECT_EQ(differs, expected.end()) << "first difference at byte " << (differs - expected.begin());
  EXPECT_EQ(c.buffered().size(), expected.size());
  EXPECT_EQ(channel.held(), 1u);
}

TEST(HttpServer, APublisherNeverWaitsForAHeldReplyNobodyReads) {
  EventChannel channel(4);
  TestServer server(heldEvents(channel), patientOptions());
  Client stalled(server.port());  // never reads past its head
  stalled.send(kAskEvents);
  ASSERT_TRUE(stalled.read());
  ASSERT_TRUE(testing_support::eventually([&] { return channel.held() == 1; }));
  // 32 MB: far more than the sockets' buffers take.
  auto publishing = std::async(std::launch::async, [&] {
    const std::string big = "data: " + std::string(32 * 1024, 'x') + "\n\n";
    for (int i = 0; i < 1000; ++i) channel.publish(big);
  });
  const bool returned = publishing.wait_for(scaled(20s)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "a publish waited for the client";
  if (!returned) server.stop();  // its sockets close, which ends a send that waits
  publishing.wait();
  EXPECT_EQ(channel.held(), 1u) << "within the backlog the client keeps its place";
}

TEST(HttpServer, AHeldReplyOutlivesTheIdleDeadlinesAndTakesNoRoomFromNewcomers) {
  EventChannel channel(4);
  ServeOptions options = testOptions();
  // Short deadlines and a bound of two put the held reply under both pressures at once. It is the
  // oldest connection throughout, so it would be an obvious choice to close if it counted as idle.
  options.headerTimeout = 100ms;  // the idle and keep-alive deadline
  options.bodyTimeout = 100ms;
  options.maxConnections = 2;
  TestServer server(heldEvents(channel), options);
  Client held(server.port());
  held.send(kAskEvents);
  ASSERT_TRUE(held.read());
  ASSERT_TRUE(readUntil(held, "data: first\n\n"));
  std::this_thread::sleep_for(500ms);  // five idle deadlines
  // Newcomers at the connection bound make room among themselves.
  for (int i = 0; i < 3; ++i) {
    Client next(server.port());
    next.send("GET /plain HTTP/1.1\r\nHost: h\r\n\r\n");
    auto r = next.read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, "plain");
  }
  channel.publish("data: later\n\n");
  EXPECT_TRUE(readUntil(held, "data: later\n\n"));
  EXPECT_EQ(channel.held(), 1u);
}

TEST(HttpServer, TheHeadCheckRefusesAHeldReplyAsAnyOther) {
  EventChannel channel(4);
  ServeOptions options = testOptions();
  options.admit = [](const Request& head, Response& refusal) {
    if (head.headers.get("Origin").empty()) return true;
    refusal.status = 403;
    refusal.body = "forbidden\n";
    return false;
  };
  TestServer server(heldEvents(channel), options);
  Client foreign(server.port());
  foreign.send("GET /events HTTP/1.1\r\nHost: h\r\nOrigin: http://evil.example\r\n\r\n");
  auto refused = foreign.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, "forbidden\n");
  EXPECT_TRUE(foreign.closedByServer());
  // The handler, which reserves the place, must not have run for the refused request.
  EXPECT_EQ(channel.held(), 0u);
}

TEST(Serve, RunningOutOfDescriptorsPausesAcceptingAndServingGoesOn) {
#ifdef _WIN32
  GTEST_SKIP() << "the descriptor table is filled through POSIX calls";
#else
  struct Reports {
    std::mutex mu;
    std::vector<std::string> texts;
    std::size_t count() {
      std::lock_guard<std::mutex> lock(mu);
      return texts.size();
    }
  };
  auto reports = std::make_shared<Reports>();
  ServeOptions options = testOptions();
  options.report = [reports](const std::string& text) {
    std::lock_guard<std::mutex> lock(reports->mu);
    reports->texts.push_back(text);
  };
  auto seen = std::make_shared<Seen>();
  TestServer server(echo(seen), options);

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Limits how many descriptors the loop below has to use up. Only the soft limit is lowered, so
  // it can be put back afterwards without special rights.
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 2048);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  asio::io_context ctx;
  std::vector<tcp::socket> clients;
  // The sockets are opened now because each needs a descriptor, and none will be left once the
  // table is full.
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back(ctx);
    clients.back().open(tcp::v4());
  }
  // Every free descriptor taken: the server cannot accept.
  std::vector<int> filler;
  // Duplicates descriptor 0 until the system refuses. The limit applies to the whole process, so
  // the server's threads run out as well; errno is checked next to make sure that this was the
  // reason the loop ended.
  for (int fd; (fd = dup(0)) >= 0;) filler.push_back(fd);
  EXPECT_EQ(errno, EMFILE);
  for (auto& s : clients) {
    error_code ec;
    // Succeeds although the server cannot accept: the system completes the connection and queues
    // it, and keeps the request bytes until the server gets to them. EXPECT is used up to the
    // point where the descriptors are closed, since an ASSERT that failed would leave the table
    // full and the limit lowered for later tests.
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()), ec);
    EXPECT_FALSE(ec) << ec.message();
    const std::string request = "GET /late HTTP/1.1\r\nHost: h\r\n\r\n";
    asio::write(s, asio::buffer(request), ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  // Waits up to about 10 s for the server to report the pause. Freeing the descriptors sooner
  // could let it accept without ever having met the shortage.
  for (int i = 0; i < 2000 && reports->count() == 0; ++i) std::this_thread::sleep_for(5ms);

  for (int fd : filler) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);

  for (auto& s : clients) {
    std::string got;
    char buf[4096];
    error_code ec;
    // The path appears in the echoed body, so finding it means the reply has arrived to its end or
    // nearly so, status line included.
    while (got.find("GET /late") == std::string::npos && !ec) {
      std::size_t n = s.read_some(asio::buffer(buf), ec);
      got.append(buf, n);
    }
    EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos) << got;
  }
  EXPECT_EQ(seen->all().size(), clients.size());
  std::lock_guard<std::mutex> lock(reports->mu);
  // Three connections were waiting, but they belong to one shortage, so there is one report for
  // the pause and one for the recovery rather than one for each client.
  ASSERT_EQ(reports->texts.size(), 2u) << "one episode, told once as it starts and once as it ends";
  EXPECT_NE(reports->texts[0].find("paused"), std::string::npos) << reports->texts[0];
  EXPECT_NE(reports->texts[1].find("again"), std::string::npos) << reports->texts[1];
#endif
}

TEST(HttpServer, AFailingConnectionDisturbsNoOther) {
  auto seen = std::make_shared<Seen>();
  TestServer server([seen](const Request& req, Response& res) {
    if (req.path == "/throw") throw std::runtime_error("handler failed");
    echo(seen)(req, res);
  });
  // One client stalls in the middle of its header; another's handler throws.
  Client stalled(server.port());
  stalled.send("GET / HTTP/1.1\r\nHo");
  Client failing(server.port());
  failing.send("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n");
  // The exception costs the client its connection and it gets no reply at all, not even an error
  // status.
  EXPECT_TRUE(failing.closedByServer());

  Client fine(server.port());
  fine.send("GET /fine HTTP/1.1\r\nHost: h\r\n\r\n");
  auto reply = fine.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "GET /fine ? []");

  // The stalled client can still finish its request.
  stalled.send("st: h\r\n\r\n");
  auto late = stalled.read();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body, "GET / ? []");
}

TEST(Listener, ASecondListenerOnTheSamePortFailsUntilTheFirstCloses) {
  Listener first;
  ASSERT_TRUE(first.listen("127.0.0.1", 0).ok());
  unsigned short port = first.port();
  ASSERT_NE(port, 0);

  Listener second;
  Error refused = second.listen("127.0.0.1", port);
  EXPECT_TRUE(refused.failed());
  EXPECT_NE(refused.text(), "");
  // A listener that failed to bind reports port 0, the same as one that was closed, and can be
  // tried again.
  EXPECT_EQ(second.port(), 0);

  first.close();
  EXPECT_EQ(first.port(), 0);
  Error e = second.listen("127.0.0.1", port);
  EXPECT_TRUE(e.ok()) << e.text();
  EXPECT_EQ(second.port(), port);
}

TEST(Listener, ThePortCanBeTakenAgainRightAfterServingConnections) {
  unsigned short port;
  {
    auto seen = std::make_shared<Seen>();
    TestServer server(echo(seen));
    port = server.port();
    // The server closes these connections first, which leaves them lingering
    // on its side of the port after it has stopped.
    for (int i = 0; i < 3; ++i) {
      Client c(port);
      c.send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
      ASSERT_TRUE(c.read());
      EXPECT_TRUE(c.closedByServer());
    }
  }
  Listener again;
  Error e = again.listen("127.0.0.1", port);
  EXPECT_TRUE(e.ok()) << e.text();
}

TEST(Listener, RefusesWhatItCannotBind) {
  Listener l;
  EXPECT_TRUE(l.listen("not an address", 0).failed());
  // The failed attempt leaves the listener usable. Once it listens, a further call is refused even
  // though port 0 could always find a free port.
  EXPECT_TRUE(l.listen("127.0.0.1", 0).ok());
  EXPECT_TRUE(l.listen("127.0.0.1", 0).failed()) << "already listening";
}

TEST(Serve, ReturnsAFailureWhenTheListenerIsClosed) {
  Listener notListening;
  // Never listened, so serve has to return at once with an error instead of blocking; the test
  // would hang here otherwise.
  EXPECT_TRUE(serve(notListening, [](const Request&, Response&) {}).failed());

  auto seen = std::make_shared<Seen>();
  TestServer server(echo(seen));
  {
    Client c(server.port());
    c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(c.read());
  }
  Error e = server.stop();
  // Closing the listener is the way to end serve, and it is reported as a failure too, even after
  // requests were served normally.
  EXPECT_TRUE(e.failed());
  EXPECT_NE(e.text(), "");
}

}  // namespace
}  // namespace encoder::http
