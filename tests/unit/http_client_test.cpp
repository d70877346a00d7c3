#include "base/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/http.h"
#include "platform/http_hop.h"
#include "support/deadlines.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <cstdlib>

#include "support/temp_dir.h"
#endif

namespace encoder::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;

// ---------------------------------------------------------------------------
// A small HTTP/1.1 server on 127.0.0.1 whose answers each test writes by
// hand, byte for byte when it needs to. One thread per connection and one
// request per connection: WinHTTP under Wine keeps idle connections open for
// half a minute, and a server waiting on them could not stop sooner.

struct Seen {
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
};

class TestServer;

class Conn {
 public:
  Conn(tcp::socket& socket, TestServer& server) : socket_(socket), server_(server) {}

  bool raw(std::string_view bytes) {
    error_code ec;
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  void respond(int status, std::string_view reason, std::string_view body,
               std::vector<std::pair<std::string, std::string>> fields = {}) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
    for (const auto& [n, v] : fields) out += n + ": " + v + "\r\n";
    out += "\r\n";
    out += body;
    raw(out);
  }

  // Holds the connection open, saying nothing more, until the server stops.
  void stall();

  // Sends a byte now and then, so no single read ever waits long, until the
  // client hangs up or the server stops.
  void trickle();

  tcp::socket& socket() { return socket_; }

 private:
  tcp::socket& socket_;
  TestServer& server_;
};

class TestServer {
 public:
  using Handler = std::function<void(const Seen&, Conn&)>;
  // Takes each connection before anything is read from it, for protocols
  // in which the client speaks first in its own way (TLS).
  struct OnConnect {
    std::function<void(tcp::socket&)> handler;
  };

  explicit TestServer(Handler handler) : TestServer(std::move(handler), nullptr) {}
  explicit TestServer(OnConnect onConnect) : TestServer(nullptr, std::move(onConnect.handler)) {}

  ~TestServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      // Wakes a reader still waiting for a request that never came.
      for (auto& s : sockets_) ::shutdown(s->native_handle(), 2);
    }
    cv_.notify_all();
    {
      // A connection of our own wakes the blocked accept.
      error_code ec;
      tcp::socket wake(io_);
      wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    }
    acceptThread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  unsigned short port() const { return port_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

  void waitUntilStopping() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return stopping_; });
  }

  bool stoppingWithin(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [this] { return stopping_; });
  }

  // One request head and the body its Content-Length announces, from a
  // socket or, for the TLS tests, a TLS stream.
  template <class Stream>
  static bool readRequest(Stream& socket, std::string& buffer, Seen& req) {
    error_code ec;
    std::size_t end = asio::read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", ec);
    if (ec) return false;
    std::string_view head(buffer.data(), end);
    std::size_t lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    std::size_t sp1 = line.find(' ');
    std::size_t sp2 = line.find(' ', sp1 + 1);
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    head.remove_prefix(lineEnd + 2);
    while (!head.empty()) {
      std::size_t nl = head.find("\r\n");
      std::string_view field = head.substr(0, nl);
      head.remove_prefix(nl + 2);
      std::size_t colon = field.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = field.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      req.headers.add(std::string(field.substr(0, colon)), std::string(value));
    }
    buffer.erase(0, end);
    std::size_t length =
        req.headers.has("Content-Length") ? std::stoul(req.headers.get("Content-Length")) : 0;
    if (buffer.size() < length) {
      std::size_t have = buffer.size();
      buffer.resize(length);
      asio::read(socket, asio::buffer(buffer.data() + have, length - have), ec);
      if (ec) return false;
    }
    req.body = buffer.substr(0, length);
    buffer.erase(0, length);
    return true;
  }

 private:
  void acceptLoop() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(io_);
      error_code ec;
      acceptor_.accept(*socket, ec);
      std::lock_guard lock(mu_);
      if (stopping_) return;
      if (ec) continue;
      sockets_.push_back(socket);
      threads_.emplace_back([this, socket] { serve(*socket); });
    }
  }

  TestServer(Handler handler, std::function<void(tcp::socket&)> onConnect)
      : handler_(std::move(handler)),
        onConnect_(std::move(onConnect)),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }

  void serve(tcp::socket& socket) {
    std::string buffer;
    Seen req;
    if (onConnect_) {
      onConnect_(socket);
    } else if (readRequest(socket, buffer, req)) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back(req);
      }
      Conn conn(socket, *this);
      handler_(req, conn);
    }
    error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }

  Handler handler_;
  std::function<void(tcp::socket&)> onConnect_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread acceptThread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;                              // guarded by mu_
  std::vector<std::shared_ptr<tcp::socket>> sockets_;  // guarded by mu_
  std::vector<std::thread> threads_;                   // guarded by mu_
  std::vector<Seen> seen_;                             // guarded by mu_
};

void Conn::stall() { server_.waitUntilStopping(); }

void Conn::trickle() {
  while (raw("x") && !server_.stoppingWithin(20ms)) {
  }
}

// Long enough never to end a working exchange, short enough that a broken
// client fails the test instead of hanging it.
const Client& client() {
  static Client c(testing_support::kExchangeLimit);
  return c;
}

ClientRequest get(std::string url) {
  ClientRequest req;
  req.url = std::move(url);
  return req;
}

// WinHTTP as Wine has it misreads some answers that other clients take, as
// the cases that skip it say.
bool underWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
  return false;
#endif
}

// ---------------------------------------------------------------------------
// What goes out and what comes back.

TEST(HttpClient, SendsMethodHeadersAndBody) {
  struct Case {
    const char* method;
    std::string body;
  };
  const Case cases[] = {
      {"GET", ""},
      {"POST", R"({"code":"123456"})"},
      {"POST", ""},
      {"POST", std::string(2 << 20, 'x')},  // large enough for clients that would ask to continue
      {"PUT", "x"},
      {"DELETE", ""},
  };
  TestServer server([](const Seen&, Conn& c) {
    c.respond(200, "OK", "done", {{"X-Reply", "yes"}});
  });
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " with " + std::to_string(tc.body.size()) + " bytes");
    ClientRequest req = get(server.url("/api/echo?x=1&y=%2F"));
    req.method = tc.method;
    req.body = tc.body;
    req.headers.add("Content-Type", "application/json");
    req.headers.add("User-Agent", "Lumivane-Encoder/" LUMIVANE_VERSION);
    req.headers.add("X-Twice", "a");
    req.headers.add("X-Twice", "b");
    ClientReply reply;
    Error e = client().send(req, reply);
    ASSERT_TRUE(e.ok()) << e.text();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.statusText, "200 OK");
    EXPECT_EQ(reply.headers.get("x-reply"), "yes");
    EXPECT_EQ(reply.body, "done");
    EXPECT_FALSE(reply.bodyCut);

    Seen s = server.seen().back();
    EXPECT_EQ(s.method, tc.method);
    EXPECT_EQ(s.target, "/api/echo?x=1&y=%2F");
    EXPECT_EQ(s.body, tc.body);
    EXPECT_EQ(s.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(s.headers.get("User-Agent"), "Lumivane-Encoder/" LUMIVANE_VERSION);
    EXPECT_EQ(s.headers.get("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_FALSE(s.headers.has("Expect")) << "a server that ignores Expect would stall us";
    EXPECT_FALSE(s.headers.has("Authorization"));
    std::vector<std::string> twice;
    for (const auto& [n, v] : s.headers.all())
      if (n == "X-Twice") twice.push_back(v);
    // A repeated field may arrive as two lines or folded into one.
    EXPECT_TRUE(twice == std::vector<std::string>({"a", "b"}) ||
                twice == std::vector<std::string>({"a, b"}))
        << ::testing::PrintToString(twice);
  }
}

TEST(HttpClient, SendsNoFormTypeOfItsOwn) {
  TestServer server([](const Seen&, Conn& c) { c.respond(200, "OK", ""); });
  ClientRequest req = get(server.url("/api/encoder/ad-break"));
  req.method = "POST";
  req.body = "seconds=1";
  ClientReply reply;
  ASSERT_TRUE(client().send(req, reply).ok());
  EXPECT_FALSE(server.seen().back().headers.has("Content-Type"));
}

TEST(HttpClient, SendsBasicAuthenticationWithTheFirstRequest) {
  struct Case {
    std::string user, password, expected;
  };
  const Case cases[] = {
      {"source", "hack:me", "Basic c291cmNlOmhhY2s6bWU="},  // a colon in the password stays
      {"", "", "Basic Og=="},                               // empty credentials are still sent
      {"J\xC3\xBCrgen", "p\xC3\xA4ss", "Basic SsO8cmdlbjpww6Rzcw=="},  // UTF-8 bytes as they are
  };
  TestServer server([](const Seen&, Conn& c) { c.respond(200, "OK", "<return>1</return>"); });
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.expected);
    ClientRequest req = get(server.url("/admin/metadata?mount=%2Flive&mode=updinfo&song=A"));
    req.basicAuth.emplace(tc.user, tc.password);
    ClientReply reply;
    ASSERT_TRUE(client().send(req, reply).ok());
    EXPECT_EQ(server.seen().back().headers.get("Authorization"), tc.expected);
  }
}

TEST(HttpClient, TakesCredentialsFromTheUrl) {
  TestServer server([](const Seen&, Conn& c) { c.respond(200, "OK", ""); });
  ClientRequest req =
      get("http://Aladdin:open%20sesame@127.0.0.1:" + std::to_string(server.port()) + "/x");
  ClientReply reply;
  ASSERT_TRUE(client().send(req, reply).ok());
  EXPECT_EQ(server.seen().back().headers.get("Authorization"),
            "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

// One source of credentials wins: the caller's own Authorization field, then
// basicAuth, then the URL's user and password.
TEST(HttpClient, SendsCredentialsFromOneSourceOnly) {
  struct Case {
    const char* what;
    bool header, basicAuth, userinfo;
    const char* expected;
  };
  const Case cases[] = {
      {"all three", true, true, true, "Bearer tok-123"},
      {"basicAuth and the URL", false, true, true, "Basic c291cmNlOmhhY2s6bWU="},
      {"the URL alone", false, false, true, "Basic dXJsOnB3"},
  };
  TestServer server([](const Seen&, Conn& c) { c.respond(200, "OK", ""); });
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    ClientRequest req = get(std::string("http://") + (tc.userinfo ? "url:pw@" : "") +
                            "127.0.0.1:" + std::to_string(server.port()) + "/x");
    if (tc.header) req.headers.add("Authorization", "Bearer tok-123");
    if (tc.basicAuth) req.basicAuth.emplace("source", "hack:me");
    ClientReply reply;
    ASSERT_TRUE(client().send(req, reply).ok());
    Seen s = server.seen().back();
    EXPECT_EQ(s.headers.get("Authorization"), tc.expected);
    int fields = 0;
    for (const auto& [name, value] : s.headers.all()) fields += name == "Authorization";
    EXPECT_EQ(fields, 1);
  }
}

TEST(HttpClient, ReportsStatusLineAndFieldsOfTheAnswer) {
  struct Case {
    std::string answer;
    int status;
    std::string statusText;
    bool wineRefuses = false;
  };
  const Case cases[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 404, "404 Not Found"},
      {"HTTP/1.1 404 Gone Fishing\r\nContent-Length: 0\r\n\r\n", 404, "404 Gone Fishing"},
      {"HTTP/1.1 503 \r\nContent-Length: 0\r\n\r\n", 503, "503 Service Unavailable"},
      {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"Icecast\"\r\n"
       "Content-Length: 0\r\n\r\n",
       401, "401 Unauthorized"},
      {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", 200, "200 OK"},
      {"HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", 200, "200 OK", true},  // no reason, no space
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.answer);
    if (tc.wineRefuses && underWine()) continue;
    TestServer server([&](const Seen&, Conn& c) { c.raw(tc.answer); });
    ClientReply reply;
    Error e = client().send(get(server.url("/x")), reply);
    ASSERT_TRUE(e.ok()) << e.text();
    EXPECT_EQ(reply.status, tc.status);
    EXPECT_EQ(reply.statusText, tc.statusText);
  }
}

TEST(HttpClient, ReadsTheAnswerThatFollowsInterimOnes) {
  if (underWine()) GTEST_SKIP() << "Wine's WinHTTP takes an interim answer for the final one";
  const char* answers[] = {
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody",
      "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody",
  };
  for (const char* answer : answers) {
    SCOPED_TRACE(answer);
    TestServer server([&](const Seen&, Conn& c) { c.raw(answer); });
    ClientReply reply;
    Error e = client().send(get(server.url("/")), reply);
    ASSERT_TRUE(e.ok()) << e.text();
    EXPECT_EQ(reply.statusText, "200 OK");
    EXPECT_EQ(reply.body, "body");
    EXPECT_FALSE(reply.headers.has("Link")) << "fields of an interim answer are not the answer's";
  }
}

TEST(HttpClient, ReadsTheBodyAsTheAnswerFramesIt) {
  struct Case {
    const char* what;
    const char* method;
    std::string answer;
    bool holdOpen;  // the server keeps the connection open after the answer
    std::string body;
    bool wineWaits = false;  // Wine's WinHTTP waits for the close instead
  };
  const Case cases[] = {
      {"HEAD announces a length it never sends", "HEAD",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", true, ""},
      {"204 has no body", "GET", "HTTP/1.1 204 No Content\r\n\r\n", true, ""},
      {"304 has no body", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", true,
       ""},
      {"Content-Length ends the body", "GET",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello and more", true, "hello", true},
      {"chunks with an extension and a trailer", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;note=x\r\nhello\r\n1\r\n!\r\n0\r\nX-Trailer: t\r\n\r\n",
       true, "hello!"},
      {"no length: the close ends it", "GET", "HTTP/1.1 200 OK\r\n\r\nuntil the end", false,
       "until the end"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    if (tc.wineWaits && underWine()) continue;
    TestServer server([&](const Seen&, Conn& c) {
      c.raw(tc.answer);
      if (tc.holdOpen) c.stall();
    });
    ClientRequest req = get(server.url("/"));
    req.method = tc.method;
    ClientReply reply;
    Error e = client().send(req, reply);
    ASSERT_TRUE(e.ok()) << e.text();
    EXPECT_EQ(reply.body, tc.body);
    EXPECT_FALSE(reply.bodyCut);
  }
}

TEST(HttpClient, KeepsRepeatedAnswerFields) {
  TestServer server([](const Seen&, Conn& c) {
    c.raw("HTTP/1.1 200 OK\r\nX-Many: one\r\nx-many: two\r\nContent-Length: 2\r\n\r\nok");
  });
  ClientReply reply;
  ASSERT_TRUE(client().send(get(server.url("/")), reply).ok());
  std::vector<std::string> many;
  for (const auto& [n, v] : reply.headers.all())
    if (n == "X-Many" || n == "x-many") many.push_back(v);
  EXPECT_EQ(many, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(reply.headers.get("content-length"), "2");
}

TEST(HttpClient, EmptiesTheReplyItIsGiven) {
  TestServer server([](const Seen&, Conn& c) { c.respond(204, "No Content", ""); });
  ClientReply reply;
  reply.body = "left over";
  reply.bodyCut = true;
  reply.headers.add("X-Old", "1");
  ASSERT_TRUE(client().send(get(server.url("/")), reply).ok());
  EXPECT_EQ(reply.status, 204);
  EXPECT_EQ(reply.body, "");
  EXPECT_FALSE(reply.bodyCut);
  EXPECT_FALSE(reply.headers.has("X-Old"));
}

// ---------------------------------------------------------------------------
// Bodies: the cap and the sink.

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

std::string chunked(std::string_view body, std::size_t piece) {
  std::string out;
  char size[32];
  for (std::size_t i = 0; i < body.size(); i += piece) {
    std::string_view part = body.substr(i, piece);
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size;
    out += part;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST(HttpClient, ReadsAtMostMaxBodyBytes) {
  struct Case {
    std::size_t length;
    std::uint64_t maxBody;
    bool isChunked;
    bool cut;
  };
  const Case cases[] = {
      {10000, 100, false, true},    {10000, 100, true, true},    {10000, 9999, false, true},
      {10000, 10000, false, false}, {10000, 10000, true, false}, {10000, 65536, false, false},
      {10000, 0, false, true},      {0, 0, false, false},        {300000, 65536, true, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.length) + " bytes" + (tc.isChunked ? " chunked" : "") +
                 ", at most " + std::to_string(tc.maxBody));
    std::string body = pattern(tc.length);
    TestServer server([&](const Seen&, Conn& c) {
      if (tc.isChunked) {
        c.raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body, 4000));
      } else {
        c.respond(200, "OK", body);
      }
    });
    ClientRequest req = get(server.url("/big"));
    req.maxBody = tc.maxBody;
    ClientReply reply;
    Error e = client().send(req, reply);
    ASSERT_TRUE(e.ok()) << e.text();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.bodyCut, tc.cut);
    EXPECT_EQ(reply.body, body.substr(0, std::min<std::uint64_t>(tc.maxBody, body.size())));
  }
}

TEST(HttpClient, StreamsTheBodyIntoTheSink) {
  const std::string body = pattern(1 << 20);
  TestServer server([&](const Seen&, Conn& c) {
    c.respond(200, "OK", body, {{"Content-Type", "application/octet-stream"}});
  });
  for (std::uint64_t maxBody : {UINT64_MAX, std::uint64_t{300000}}) {
    SCOPED_TRACE(maxBody);
    ClientReply reply;
    std::string got;
    int chunks = 0;
    bool answerKnownAtFirstChunk = false;
    ClientRequest req = get(server.url("/download/encoder.exe"));
    req.maxBody = maxBody;
    req.sink = [&](std::string_view chunk) {
      if (chunks++ == 0)
        answerKnownAtFirstChunk =
            reply.status == 200 && reply.headers.get("Content-Type") == "application/octet-stream";
      got.append(chunk);
      return true;
    };
    Error e = client().send(req, reply);
    ASSERT_TRUE(e.ok()) << e.text();
    EXPECT_TRUE(answerKnownAtFirstChunk);
    EXPECT_GT(chunks, 1) << "the body must arrive piece by piece, not held whole";
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(got, body.substr(0, std::min<std::uint64_t>(maxBody, body.size())));
    EXPECT_EQ(reply.bodyCut, maxBody < body.size());
  }
}

TEST(HttpClient, FailsWhenTheSinkRefuses) {
  const std::string body = pattern(1 << 20);
  TestServer server([&](const Seen&, Conn& c) { c.respond(200, "OK", body); });
  ClientRequest req = get(server.url("/download"));
  int calls = 0;
  req.sink = [&](std::string_view) { return ++calls < 2; };
  ClientReply reply;
  Error e = client().send(req, reply);
  EXPECT_TRUE(e.failed());
  EXPECT_FALSE(e.text().empty());
  EXPECT_EQ(calls, 2) << "no more chunks once the sink said no";
}

// ---------------------------------------------------------------------------
// Redirects.

TEST(HttpClient, FollowsRedirectsByTheStandardPolicy) {
  struct Case {
    int status;
    const char* method;
    const char* location;  // "{origin}" stands for http://127.0.0.1:port
    const char* finalMethod;
    bool bodyKept;
  };
  const Case cases[] = {
      {302, "GET", "/final", "GET", false},   {301, "GET", "{origin}/final", "GET", false},
      {302, "GET", "final", "GET", false},  // relative to /start
      {301, "POST", "/final", "GET", false},  {302, "POST", "/final", "GET", false},
      {303, "POST", "/final", "GET", false},  {307, "POST", "/final", "POST", true},
      {308, "POST", "/final", "POST", true},  {307, "PUT", "/final", "PUT", true},
      {303, "HEAD", "/final", "HEAD", false},  // a GET would fetch a body nobody asked for
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.status) + " after " + tc.method + " to " + tc.location);
    std::string origin;
    TestServer server([&](const Seen& s, Conn& c) {
      if (s.target == "/start") {
        std::string location = tc.location;
        if (location.rfind("{origin}", 0) == 0) location = origin + location.substr(8);
        c.respond(tc.status, "Moved", "moved", {{"Location", location}});
      } else {
        c.respond(200, "OK", "arrived at " + s.target);
      }
    });
    origin = "http://127.0.0.1:" + std::to_string(server.port());
    ClientRequest req = get(server.url("/start"));
    req.method = tc.method;
    const bool head = req.method == "HEAD";
    req.body = req.method == "GET" || head ? "" : "payload";
    ClientReply reply;
    Error e = client().send(req, reply);
    ASSERT_TRUE(e.ok()) << e.text();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, head ? "" : "arrived at /final");
    std::vector<Seen> seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].body, req.body);
    EXPECT_EQ(seen[1].method, tc.finalMethod);
    EXPECT_EQ(seen[1].body, tc.bodyKept ? "payload" : "");
  }
}

TEST(HttpClient, TakesARedirectWithoutLocationAsTheAnswer) {
  TestServer server([](const Seen&, Conn& c) { c.respond(302, "Found", "nowhere to go"); });
  ClientReply reply;
  Error e = client().send(get(server.url("/start")), reply);
  ASSERT_TRUE(e.ok()) << e.text();
  EXPECT_EQ(reply.statusText, "302 Found");
  EXPECT_EQ(reply.body, "nowhere to go");
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST(HttpClient, FollowsAtMostTenRedirects) {
  for (int hops : {10, 11}) {
    SCOPED_TRACE(std::to_string(hops) + " redirects");
    TestServer server([&](const Seen& s, Conn& c) {
      int n = std::stoi(s.target.substr(5));  // "/hop/N"
      if (n < hops) {
        c.respond(302, "Found", "", {{"Location", "/hop/" + std::to_string(n + 1)}});
      } else {
        c.respond(200, "OK", "end");
      }
    });
    ClientReply reply;
    Error e = client().send(get(server.url("/hop/0")), reply);
    if (hops == 10) {
      ASSERT_TRUE(e.ok()) << e.text();
      EXPECT_EQ(reply.body, "end");
    } else {
      EXPECT_TRUE(e.failed());
      EXPECT_THAT(e.text(), HasSubstr("10"));
      EXPECT_EQ(server.seen().size(), 11u) << "the eleventh redirect is not followed";
    }
  }
}

TEST(HttpClient, AsksTheRedirectPolicyBeforeEachHopAndStopsWhereItRefuses) {
  for (const std::string refuseAt : {"", "/b", "/c?q=1"}) {
    SCOPED_TRACE("refused at " + refuseAt);
    TestServer server([](const Seen& s, Conn& c) {
      if (s.target == "/a") return c.respond(302, "Found", "", {{"Location", "/b"}});
      if (s.target == "/b") return c.respond(307, "Temporary", "", {{"Location", "/c?q=1"}});
      c.respond(200, "OK", "at " + s.target);
    });
    std::vector<std::pair<std::string, std::string>> asked;
    ClientRequest req = get(server.url("/a"));
    req.redirectPolicy = [&](const UrlParts& from, const UrlParts& to) {
      asked.emplace_back(from.target, to.target);
      EXPECT_EQ(to.host, "127.0.0.1");
      EXPECT_EQ(to.port, server.port());
      return to.target == refuseAt ? Error::failure("not there") : Error();
    };
    ClientReply reply;
    Error e = client().send(req, reply);
    if (refuseAt.empty()) {
      ASSERT_TRUE(e.ok()) << e.text();
      EXPECT_EQ(reply.body, "at /c?q=1");
      EXPECT_EQ(asked,
                (std::vector<std::pair<std::string, std::string>>{{"/a", "/b"}, {"/b", "/c?q=1"}}));
      EXPECT_EQ(server.seen().size(), 3u);
    } else {
      EXPECT_EQ(e.text(), "not there");
      ASSERT_FALSE(asked.empty());
      EXPECT_EQ(asked.back().second, refuseAt);
      EXPECT_EQ(server.seen().size(), asked.size()) << "the refused address is never asked";
    }
  }
}

TEST(NamesLocalAddress, TellsThisComputerAndPrivateNetworksFromThePublicInternet) {
  const struct {
    const char* host;
    bool local;
  } cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"localhost.", true},
      {"studio.localhost", true},
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"127.1", true},
      {"0x7f000001", true},
      {"2130706433", true},
      {"017700000001", true},
      {"0x7f.0.0.1", true},
      {"127.0.0.1.", true},
      {"0.0.0.0", true},
      {"0", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"192.168.1.10", true},
      {"169.254.169.254", true},
      {"100.64.0.1", true},
      {"[::1]", true},
      {"[::]", true},
      {"[0:0:0:0:0:0:0:1]", true},
      {"[fe80::1]", true},
      {"[fe80::1%25eth0]", true},
      {"[fe80::1%eth0]", true},
      {"[FEBF::1]", true},
      {"[fec0::1]", true},
      {"[fc00::1]", true},
      {"[fd12:3456::1]", true},
      {"[::ffff:127.0.0.1]", true},
      {"[::ffff:7f00:1]", true},
      {"[::ffff:192.168.0.1]", true},
      {"[::127.0.0.1]", true},
      {"[64:ff9b::10.0.0.1]", true},
      {"[not an address]", true},
      {"", true},
      {"update.example.org", false},
      {"localhost.example.org", false},
      {"127.0.0.1.example.org", false},
      {"8.8.8.8", false},
      {"172.15.255.255", false},
      {"172.32.0.1", false},
      {"192.169.0.1", false},
      {"100.128.0.1", false},
      {"11.0.0.1", false},
      {"1.2.3.4.5", false},  // no address: a name, which is not looked up
      {"256.1.1.1", false},
      {"[2001:db8::1]", false},
      {"[2606:4700::1111]", false},
      {"[::ffff:8.8.8.8]", false},
      {"[64:ff9b::8.8.8.8]", false},
      {"[ff02::1]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(namesLocalAddress(c.host), c.local) << c.host;
}

TEST(HttpClient, SendsAuthorizationOnlyToTheOriginalHost) {
  TestServer other([](const Seen& s, Conn& c) { c.respond(200, "OK", "other"); });
  std::string location;
  TestServer first([&](const Seen& s, Conn& c) {
    if (s.target == "/start") {
      c.respond(302, "Found", "", {{"Location", location}});
    } else {
      c.respond(200, "OK", "first");
    }
  });
  std::string firstPort = std::to_string(first.port());
  struct Case {
    std::string location;
    bool kept;
    const TestServer* reached;
  };
  const Case cases[] = {
      {"/final", true, &first},
      {"http://127.0.0.1:" + firstPort + "/final", true, &first},
      {"http://localhost:" + firstPort + "/final", false, &first},  // same server, other host name
      {"http://127.0.0.1:" + std::to_string(other.port()) + "/final", false, &other},
  };
  for (bool viaBasicAuth : {true, false}) {
    for (const Case& tc : cases) {
      SCOPED_TRACE(tc.location + (viaBasicAuth ? " with basic auth" : " with the header"));
      location = tc.location;
      ClientRequest req = get(first.url("/start"));
      if (viaBasicAuth) {
        req.basicAuth.emplace("source", "hack:me");
      } else {
        req.headers.add("Authorization", "Bearer tok-123");
      }
      const std::string expected = viaBasicAuth ? "Basic c291cmNlOmhhY2s6bWU=" : "Bearer tok-123";
      ClientReply reply;
      Error e = client().send(req, reply);
      ASSERT_TRUE(e.ok()) << e.text();
      EXPECT_EQ(reply.body, tc.reached == &first ? "first" : "other");
      std::vector<Seen> firstSeen = first.seen();
      const Seen* start = nullptr;
      for (const Seen& s : firstSeen)
        if (s.target == "/start") start = &s;
      ASSERT_NE(start, nullptr);
      EXPECT_EQ(start->headers.get("Authorization"), expected);
      const Seen last = tc.reached->seen().back();
      EXPECT_EQ(last.target, "/final");
      if (tc.kept) {
        EXPECT_EQ(last.headers.get("Authorization"), expected);
      } else {
        EXPECT_FALSE(last.headers.has("Authorization"));
      }
    }
  }
}

TEST(HttpClient, KeepsNoCookies) {
  TestServer server([](const Seen& s, Conn& c) {
    if (s.target == "/set") {
      c.respond(302, "Found", "", {{"Set-Cookie", "session=abc; Path=/"}, {"Location", "/check"}});
    } else {
      c.respond(200, "OK", "", {{"Set-Cookie", "other=1; Path=/"}});
    }
  });
  ClientReply reply;
  ASSERT_TRUE(client().send(get(server.url("/set")), reply).ok());
  ASSERT_TRUE(client().send(get(server.url("/check")), reply).ok());
  std::vector<Seen> seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  for (const Seen& s : seen) EXPECT_FALSE(s.headers.has("Cookie")) << s.target;
}

// ---------------------------------------------------------------------------
// Failures.

TEST(HttpClient, FailsAtTheOverallTimeLimit) {
  const struct {
    const char* what;
    TestServer::Handler answer;
  } cases[] = {
      {"never answers", [](const Seen&, Conn& c) { c.stall(); }},
      {"stalls mid-body",
       [](const Seen&, Conn& c) {
         c.raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst bytes");
         c.stall();
       }},
      {"trickles the body",
       [](const Seen&, Conn& c) {
         c.raw("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
         c.trickle();
       }},
      {"stalls after a redirect",
       [](const Seen& s, Conn& c) {
         if (s.target == "/slow") {
           c.respond(302, "Found", "", {{"Location", "/again"}});
         } else {
           c.stall();
         }
       }},
  };
  const Client quick(300ms);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    TestServer server(tc.answer);
    ClientReply reply;
    Error e = quick.send(get(server.url("/slow")), reply);
    EXPECT_TRUE(e.failed());
    EXPECT_THAT(e.text(), HasSubstr("timed out"));
  }
}

// Wine's WinHTTP also takes a chunked body that a closed connection cut short
// for a whole one, and gives no way to tell.
TEST(HttpClient, FailsWhenTheConnectionDropsMidBody) {
  const struct {
    const char* answer;
    bool chunked;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly this", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n", false},  // not even the whole header
  };
  for (const auto& [answer, chunked] : cases) {
    SCOPED_TRACE(answer);
    if (chunked && underWine()) continue;
    TestServer server([&](const Seen&, Conn& c) { c.raw(answer); });
    ClientReply reply;
    Error e = client().send(get(server.url("/")), reply);
    EXPECT_TRUE(e.failed()) << "status " << reply.status << ", body " << reply.body;
    EXPECT_FALSE(e.text().empty());
  }
}

// Ends both directions without closing (the server closes its sockets when
// it stops). Bytes that arrive after that reset the connection, and a reset
// after the end makes the client's next write fail with EPIPE, the error that
// raises SIGPIPE.
void hangUp(tcp::socket& socket) {
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

void hangUpAfterTheHead(tcp::socket& socket) {
  std::string buffer;
  error_code ec;
  asio::read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", ec);
  hangUp(socket);
}

// More than the sockets on both ends buffer, so the client is still writing
// when the server hangs up.
ClientRequest bigUpload(std::string url) {
  ClientRequest req = get(std::move(url));
  req.method = "POST";
  req.body.assign(32 << 20, 'x');
  return req;
}

#ifndef _WIN32
// What the user reads when the server at `port` hangs up on an upload: the
// write failing on its reset, or the client seeing the hang-up first and
// finding no answer. Never the time limit.
auto hungUpWords(unsigned short port) {
  const std::string at = "connection to 127.0.0.1 port " + std::to_string(port);
  return AnyOf(at + " lost: broken pipe", at + " lost: connection reset",
               at + " closed before the answer was complete");
}
#endif

// This process does not ignore SIGPIPE: a write that raised it would end the
// test program here.
TEST(HttpClient, FailsWhenTheServerHangsUpMidRequestBody) {
  TestServer server(TestServer::OnConnect{hangUpAfterTheHead});
  ClientReply reply;
  Error uploadError = client().send(bigUpload(server.url("/upload")), reply);
  EXPECT_TRUE(uploadError.failed());
#ifndef _WIN32
  // WinHTTP, under Wine at least, sees such a hang-up only at the time limit.
  EXPECT_THAT(uploadError.text(), hungUpWords(server.port()));
#endif
  EXPECT_EQ(reply.status, 0);
}

// Both backends say why a hop failed and base words it: the words for each
// kind and cause, whichever backend met it.
TEST(HopFailureWords, EachKindAndCauseInOneWording) {
  using Kind = HopFailure::Kind;
  using Cause = HopFailure::Cause;
  const std::string at = "example.org port 443";
  struct {
    HopFailure failure;
    const char* words;
  } cases[] = {
      {{.kind = Kind::timedOut}, "timed out after 2500 ms"},
      {{.kind = Kind::unresolved, .at = "example.org"}, "can't resolve host example.org"},
      {{.kind = Kind::proxyUnresolved, .at = "proxy.lan"}, "can't resolve proxy host proxy.lan"},
      {{.kind = Kind::connectFailed, .at = at}, "connect to example.org port 443 failed"},
      {{.kind = Kind::connectFailed, .at = at, .cause = Cause::refused},
       "connect to example.org port 443 failed: connection refused"},
      {{.kind = Kind::connectFailed, .at = at, .cause = Cause::networkUnreachable},
       "connect to example.org port 443 failed: network unreachable"},
      {{.kind = Kind::connectFailed, .at = at, .cause = Cause::hostUnreachable},
       "connect to example.org port 443 failed: host unreachable"},
      {{.kind = Kind::lost, .at = at}, "connection to example.org port 443 lost"},
      {{.kind = Kind::lost, .at = at, .cause = Cause::reset},
       "connection to example.org port 443 lost: connection reset"},
      {{.kind = Kind::lost, .at = at, .cause = Cause::described, .detail = "broken pipe"},
       "connection to example.org port 443 lost: broken pipe"},
      {{.kind = Kind::tlsFailed, .at = at, .cause = Cause::untrusted},
       "TLS with example.org port 443 failed: certificate not trusted"},
      {{.kind = Kind::tlsFailed, .at = at, .cause = Cause::wrongName},
       "TLS with example.org port 443 failed: certificate is for another name"},
      {{.kind = Kind::tlsFailed, .at = at, .cause = Cause::expired},
       "TLS with example.org port 443 failed: certificate expired"},
      {{.kind = Kind::tlsFailed, .at = at, .cause = Cause::notYetValid},
       "TLS with example.org port 443 failed: certificate not yet valid"},
      {{.kind = Kind::tlsFailed, .at = at, .cause = Cause::revoked},
       "TLS with example.org port 443 failed: certificate revoked"},
      {{.kind = Kind::tlsFailed, .at = at, .cause = Cause::wrongUsage},
       "TLS with example.org port 443 failed: certificate not meant for a server"},
      {{.kind = Kind::tlsFailed, .at = at, .cause = Cause::invalidCertificate},
       "TLS with example.org port 443 failed: invalid certificate"},
      {{.kind = Kind::tlsFailed, .at = at, .cause = Cause::closedInHandshake},
       "TLS with example.org port 443 failed: connection closed during the handshake"},
      {{.kind = Kind::tlsFailed, .at = at, .cause = Cause::uncheckableName},
       "TLS with example.org port 443 failed: can't check this host name"},
      {{.kind = Kind::tlsFailed, .at = at, .cause = Cause::secureChannel},
       "TLS with example.org port 443 failed: secure channel error (certificate refused or "
       "handshake failed)"},
      {{.kind = Kind::closedInAnswer, .at = at},
       "connection to example.org port 443 closed before the answer was complete"},
      {{.kind = Kind::closedInBody, .at = at},
       "connection to example.org port 443 closed before the whole body arrived"},
      {{.kind = Kind::invalidAnswer, .at = at}, "invalid answer from example.org port 443"},
      {{.kind = Kind::tunnelRefused,
        .at = "proxy proxy.lan port 3128",
        .detail = "403 Forbidden",
        .target = at},
       "proxy proxy.lan port 3128 refused the tunnel to example.org port 443: 403 Forbidden"},
      {{.kind = Kind::requestFailed,
        .at = at,
        .cause = Cause::described,
        .detail = "WinHTTP error 12345"},
       "request to example.org port 443 failed: WinHTTP error 12345"},
      {{.kind = Kind::malformedUrl}, "malformed URL"},
      {{.kind = Kind::invalidMethod}, "invalid request method"},
      {{.kind = Kind::unsendableField, .detail = "X-Thing"}, "can't send the header field X-Thing"},
      {{.kind = Kind::unsendableAuthorization}, "can't send the Authorization field"},
      {{.kind = Kind::unloadableCA, .detail = "/tmp/ca.pem"},
       "can't load the CA certificates in /tmp/ca.pem"},
      {{.kind = Kind::sinkRefused}, "transfer aborted by the receiver"},
      {{.detail = "the proxy in http_proxy: malformed URL"},
       "the proxy in http_proxy: malformed URL"},
  };
  for (const auto& c : cases) {
    Error e = hopError(c.failure, 2500ms);
    EXPECT_TRUE(e.failed()) << c.words;
    EXPECT_EQ(e.text(), c.words);
  }
  EXPECT_EQ(hopPeer("[::1]", 8080), "[::1] port 8080");
}

// A port on 127.0.0.1 that nothing listens on (it did a moment ago).
unsigned short unusedPort() {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

TEST(HttpClient, FailsWhenNothingListensAndKeepsThePasswordOut) {
  unsigned short port = unusedPort();
  ClientRequest req = get("http://source:s3cret-pw@127.0.0.1:" + std::to_string(port) + "/x");
  req.basicAuth.emplace("source", "0ther-secret");
  ClientReply reply;
  Error e = client().send(req, reply);
  ASSERT_TRUE(e.failed());
  EXPECT_FALSE(e.text().empty());
  EXPECT_THAT(e.text(), Not(HasSubstr("s3cret-pw")));
  EXPECT_THAT(e.text(), Not(HasSubstr("0ther-secret")));
}

TEST(HttpClient, RejectsUrlsNoRequestCanBeFormedFrom) {
  const char* urls[] = {
      "",
      "not a url",
      "http://",
      "http:///path",
      "http:/x",
      "://127.0.0.1/",
      "127.0.0.1:1/x",  // no scheme: not guessed
      "ftp://127.0.0.1/x",
      "file:///etc/passwd",
      "http://127.0.0.1:99999/",
      "http://127.0.0.1:0/",
      "http://bad host/",
      "http://127.0.0.1/a b",
      "http://[::1/",
  };
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    ClientReply reply;
    Error e = client().send(get(url), reply);
    EXPECT_TRUE(e.failed());
    EXPECT_FALSE(e.text().empty());
    EXPECT_EQ(reply.status, 0);
  }
}

TEST(HttpClient, FailsOnARedirectToAnotherScheme) {
  TestServer server([](const Seen&, Conn& c) {
    c.respond(302, "Found", "", {{"Location", "ftp://127.0.0.1/x"}});
  });
  ClientReply reply;
  EXPECT_TRUE(client().send(get(server.url("/")), reply).failed());
}

// ---------------------------------------------------------------------------
// Sharing one client.

TEST(HttpClient, CarriesConcurrentRequests) {
  TestServer server([](const Seen& s, Conn& c) { c.respond(200, "OK", "for " + s.target); });
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        ClientReply reply;
        if (client().send(get(server.url(path)), reply).ok() && reply.body == "for " + path) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 64);
}

#ifndef _WIN32
// ---------------------------------------------------------------------------
// TLS and proxies as the Linux client does them. WinHTTP takes both from the
// system (the Root store, the WinHTTP proxy setting), and the mingw build has
// no OpenSSL to make test certificates with.

namespace ssl = asio::ssl;

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// A test CA, written where Client::setExtraCA can read it, and server
// certificates it signs.
class TestCA {
 public:
  TestCA() : key_(EVP_EC_gen("P-256")) {
    ca_ = sign(key_.get(), "Lumivane test CA", nullptr,
               {"critical,CA:TRUE", "critical,keyCertSign"}, "", false);
    FILE* f = std::fopen(pemPath().c_str(), "w");
    PEM_write_X509(f, ca_.get());
    std::fclose(f);
  }

  std::string pemPath() const { return (dir_ / "ca.pem").string(); }

  // The CA as a system certificate folder holds it: a file named by the hash
  // of its subject. Returns the folder.
  std::string hashedFolder() {
    std::filesystem::path folder = dir_ / "certs";
    std::filesystem::create_directories(folder);
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca_.get()));
    std::filesystem::copy_file(pemPath(), folder / name);
    return folder.string();
  }

  // A server context whose certificate names `subjectAltName`
  // ("IP:127.0.0.1,DNS:localhost").
  std::unique_ptr<ssl::context> server(const std::string& subjectAltName, bool expired = false) {
    Key key(EVP_EC_gen("P-256"));
    Cert cert = sign(key.get(), "test server", ca_.get(),
                     {"critical,CA:FALSE", "critical,digitalSignature"}, subjectAltName, expired);
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
    SSL_CTX_use_certificate(ctx->native_handle(), cert.get());
    SSL_CTX_use_PrivateKey(ctx->native_handle(), key.get());
    return ctx;
  }

 private:
  Cert sign(EVP_PKEY* key, const char* cn, X509* issuer, std::vector<const char*> caAndUsage,
            const std::string& subjectAltName, bool expired) {
    Cert c(X509_new());
    X509_set_version(c.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), ++serial_);
    X509_gmtime_adj(X509_getm_notBefore(c.get()), expired ? -2 * 86400 : -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), expired ? -86400 : 86400);
    X509_set_pubkey(c.get(), key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(c.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509* signer = issuer ? issuer : c.get();
    X509_set_issuer_name(c.get(), X509_get_subject_name(signer));
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, signer, c.get(), nullptr, nullptr, 0);
    std::vector<std::pair<int, std::string>> exts = {{NID_basic_constraints, caAndUsage[0]},
                                                     {NID_key_usage, caAndUsage[1]}};
    if (!subjectAltName.empty()) exts.emplace_back(NID_subject_alt_name, subjectAltName);
    for (const auto& [nid, value] : exts) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
      X509_add_ext(c.get(), ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(c.get(), issuer ? key_.get() : key, EVP_sha256());
    return c;
  }

  testing_support::TempDir dir_;
  Key key_;
  Cert ca_;
  long serial_ = 0;
};

// What a TLS server saw of one exchange.
struct TlsSeen {
  std::optional<std::string> serverName;  // the client's Server Name Indication
  Seen request;
};

// Plays the https server on a connection: handshake, one request, one answer.
// What it saw goes to `record` before the answer, so it is there by the time
// the client has its reply.
void answerOverTls(tcp::socket& socket, ssl::context& ctx,
                   const std::function<void(TlsSeen)>& record = {}) {
  ssl::stream<tcp::socket&> tls(socket, ctx);
  error_code ec;
  tls.handshake(ssl::stream_base::server, ec);
  if (ec) return;
  TlsSeen seen;
  if (const char* name = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name))
    seen.serverName = name;
  std::string buffer;
  if (!TestServer::readRequest(tls, buffer, seen.request)) return;
  if (record) record(std::move(seen));
  std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure";
  asio::write(tls, asio::buffer(answer.data(), answer.size()), ec);
}

TEST(HttpClientTls, TrustsOnlyAValidCertificateForTheHostAsked) {
  struct Case {
    const char* what;
    std::string subjectAltName;
    std::string host;
    bool trustTestCA;
    bool expired;
    const char* failure;     // in the error text; nullptr for success
    const char* serverName;  // the name indication the server gets; nullptr for none
  };
  const Case cases[] = {
      // Server Name Indication carries names only, never addresses.
      {"an address in an IP entry", "IP:127.0.0.1", "127.0.0.1", true, false, nullptr, nullptr},
      {"a name in a DNS entry", "DNS:localhost", "localhost", true, false, nullptr, "localhost"},
      {"an address only in a DNS entry", "DNS:127.0.0.1", "127.0.0.1", true, false,
       "certificate is for another name", nullptr},
      {"a name the certificate lacks", "IP:127.0.0.1,DNS:other.example", "localhost", true, false,
       "certificate is for another name", nullptr},
      {"a CA the client does not trust", "IP:127.0.0.1", "127.0.0.1", false, false,
       "certificate not trusted", nullptr},
      {"an expired certificate", "IP:127.0.0.1", "127.0.0.1", true, true, "certificate expired",
       nullptr},
  };
  TestCA ca;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    std::unique_ptr<ssl::context> ctx = ca.server(tc.subjectAltName, tc.expired);
    std::mutex mu;
    std::optional<TlsSeen> seen;
    TestServer server(TestServer::OnConnect{[&](tcp::socket& s) {
      answerOverTls(s, *ctx, [&](TlsSeen got) {
        std::lock_guard lock(mu);
        seen = std::move(got);
      });
    }});
    Client c(testing_support::kExchangeLimit);
    if (tc.trustTestCA) c.setExtraCA(ca.pemPath());
    const std::string hostPort = tc.host + ":" + std::to_string(server.port());
    ClientReply reply;
    Error e = c.send(get("https://" + hostPort + "/tls?x=1"), reply);
    std::lock_guard lock(mu);
    if (tc.failure) {
      ASSERT_TRUE(e.failed());
      EXPECT_THAT(e.text(), HasSubstr(tc.failure));
      EXPECT_FALSE(seen.has_value()) << "no request may follow a refused certificate";
      continue;
    }
    ASSERT_TRUE(e.ok()) << e.text();
    EXPECT_EQ(reply.statusText, "200 OK");
    EXPECT_EQ(reply.body, "secure");
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->request.target, "/tls?x=1");
    EXPECT_EQ(seen->request.headers.get("Host"), hostPort);
    EXPECT_EQ(seen->serverName,
              tc.serverName ? std::optional<std::string>(tc.serverName) : std::nullopt);
  }
}

TEST(HttpClientTls, SendsBodiesOfAnySize) {
  TestCA ca;
  std::unique_ptr<ssl::context> ctx = ca.server("IP:127.0.0.1");
  std::mutex mu;
  std::optional<std::string> received;
  TestServer server(TestServer::OnConnect{[&](tcp::socket& s) {
    answerOverTls(s, *ctx, [&](TlsSeen seen) {
      std::lock_guard lock(mu);
      received = std::move(seen.request.body);
    });
  }});
  Client c(15s);
  c.setExtraCA(ca.pemPath());
  // Around the 16 KB a TLS record and Beast's flattening hold, and far past it.
  for (std::size_t size : {100u, 16u * 1024 - 200, 20000u, 1u << 20}) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    {
      std::lock_guard lock(mu);
      received.reset();
    }
    ClientRequest req = get("https://127.0.0.1:" + std::to_string(server.port()) + "/upload");
    req.method = "POST";
    for (std::size_t i = 0; i < size; ++i) req.body += static_cast<char>('a' + i % 26);
    ClientReply reply;
    Error e = c.send(req, reply);
    ASSERT_TRUE(e.ok()) << e.text();
    std::lock_guard lock(mu);
    ASSERT_TRUE(received.has_value());
    EXPECT_TRUE(*received == req.body) << received->size() << " bytes arrived";
  }
}

TEST(HttpClientTls, FailsWhenTheServerHangsUpMidRequestBody) {
  TestCA ca;
  std::unique_ptr<ssl::context> ctx = ca.server("IP:127.0.0.1");
  TestServer server(TestServer::OnConnect{[&](tcp::socket& s) {
    ssl::stream<tcp::socket&> tls(s, *ctx);
    error_code ec;
    tls.handshake(ssl::stream_base::server, ec);
    std::string buffer;
    if (!ec) asio::read_until(tls, asio::dynamic_buffer(buffer), "\r\n\r\n", ec);
    hangUp(s);
  }});
  Client c(15s);
  c.setExtraCA(ca.pemPath());
  ClientReply reply;
  Error uploadError =
      c.send(bigUpload("https://127.0.0.1:" + std::to_string(server.port()) + "/upload"), reply);
  EXPECT_TRUE(uploadError.failed());
  EXPECT_THAT(uploadError.text(), hungUpWords(server.port()));
  EXPECT_EQ(reply.status, 0);
}

// A server may answer before it has read the whole request and then hang up
// without reading the rest (WinHTTP's own handling is the system's): its
// answer is what the client returns, at once, not a failure at the time limit.
TEST(HttpClient, ReadsTheAnswerOfAServerThatHangsUpMidRequestBody) {
  std::promise<void> clientDone;
  std::shared_future<void> finished = clientDone.get_future().share();
  TestServer server(TestServer::OnConnect{[finished](tcp::socket& s) {
    std::string buffer;
    error_code ec;
    asio::read_until(s, asio::dynamic_buffer(buffer), "\r\n\r\n", ec);
    const std::string answer =
        "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbig!";
    asio::write(s, asio::buffer(answer), ec);
    s.shutdown(tcp::socket::shutdown_send, ec);
    // Reads nothing more: the socket stays open with its window shut.
    finished.wait();
  }});
  ClientReply reply;
  Error uploadError = client().send(bigUpload(server.url("/upload")), reply);
  clientDone.set_value();
  ASSERT_TRUE(uploadError.ok()) << uploadError.text();
  EXPECT_EQ(reply.statusText, "413 Payload Too Large");
  EXPECT_EQ(reply.body, "big!");
}

// Sets or clears variables for one test and puts back what was there.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(std::vector<std::pair<std::string, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      set(name, value);
    }
  }
  ~ScopedEnvironment() {
    // Backwards, so a variable named twice ends as it was before the first.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) set(it->first, it->second);
  }

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(HttpClientTls, FindsTheSystemRootsInTheHashedFolderOrTheNamedBundle) {
  // Without a bundle named in SSL_CERT_FILE the roots come from the hashed
  // certificate folder (SSL_CERT_DIR moves it), the CA a handshake needs
  // looked up by its hash; with one, from that bundle.
  TestCA ca;
  const std::string folder = ca.hashedFolder();
  const std::string emptyFolder = ::testing::TempDir() + "/no-certs";
  std::filesystem::create_directories(emptyFolder);
  struct Case {
    const char* what;
    std::optional<std::string> certFile, certDir;
    bool trusted;
  };
  const Case cases[] = {
      {"the CA in the hashed folder", std::nullopt, folder, true},
      {"the CA in neither", std::nullopt, emptyFolder + ":" + "/etc/ssl/certs", false},
      {"the CA in the named bundle", ca.pemPath(), emptyFolder, true},
  };
  std::unique_ptr<ssl::context> ctx = ca.server("DNS:localhost");
  TestServer server(TestServer::OnConnect{[&](tcp::socket& s) { answerOverTls(s, *ctx); }});
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    ScopedEnvironment env({{"SSL_CERT_FILE", tc.certFile}, {"SSL_CERT_DIR", tc.certDir}});
    Client c(testing_support::kExchangeLimit);
    ClientReply reply;
    Error e = c.send(get("https://localhost:" + std::to_string(server.port()) + "/"), reply);
    if (!tc.trusted) {
      EXPECT_THAT(e.text(), HasSubstr("certificate not trusted"));
      continue;
    }
    ASSERT_TRUE(e.ok()) << e.text();
    EXPECT_EQ(reply.body, "secure");
  }
}

// Sets proxy variables for one test and puts back what was there, so a
// proxy set for the whole machine changes nothing here.
class ProxyEnvironment : public ScopedEnvironment {
 public:
  explicit ProxyEnvironment(const std::vector<std::pair<std::string, std::string>>& vars)
      : ScopedEnvironment(withEveryProxyVariable(vars)) {}

 private:
  // Every variable a proxy may come from, cleared unless `vars` sets it.
  static std::vector<std::pair<std::string, std::optional<std::string>>> withEveryProxyVariable(
      const std::vector<std::pair<std::string, std::string>>& vars) {
    std::vector<std::pair<std::string, std::optional<std::string>>> all;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
      all.emplace_back(name, std::nullopt);
    for (const auto& [name, value] : vars) all.emplace_back(name, value);
    return all;
  }
};

// Loopback is never proxied, so the proxied requests go to "127.1": a host
// name to the client, which leaves its lookup to the proxy, while the C
// library reads it as 127.0.0.1. A client that wrongly goes direct still
// reaches only this machine.
TEST(HttpClientProxy, SendsPlainHttpThroughTheProxyTheEnvironmentNames) {
  TestServer origin([](const Seen&, Conn& c) { c.respond(200, "OK", "direct"); });
  TestServer proxy([](const Seen&, Conn& c) { c.respond(200, "OK", "via proxy"); });
  const std::string proxyAt = "127.0.0.1:" + std::to_string(proxy.port());
  const std::string originPort = std::to_string(origin.port());
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string host;
    const char* proxyAuthorization;  // nullptr: the request must not reach the proxy
  };
  const Case cases[] = {
      {{{"http_proxy", "http://pu:p%40ss@" + proxyAt}}, "127.1", "Basic cHU6cEBzcw=="},
      {{{"http_proxy", proxyAt}}, "127.1", ""},  // no scheme: http
      {{{"all_proxy", "http://" + proxyAt}}, "127.1", ""},
      {{{"http_proxy", "http://" + proxyAt}, {"no_proxy", "127.0.0.2, .example.com"}}, "127.1", ""},
      // Programs run as CGI get HTTP_PROXY from a request's "Proxy:" field.
      {{{"HTTP_PROXY", "http://" + proxyAt}}, "127.1", nullptr},
      {{{"http_proxy", "http://" + proxyAt}}, "127.0.0.1", nullptr},
      {{{"http_proxy", "http://" + proxyAt}}, "localhost", nullptr},
      {{{"http_proxy", "http://" + proxyAt}, {"no_proxy", "example.com,127.1"}}, "127.1", nullptr},
      {{{"http_proxy", "http://" + proxyAt}, {"NO_PROXY", "*"}}, "127.1", nullptr},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.env.front().first + "=" + tc.env.front().second + ", host " + tc.host);
    ProxyEnvironment env(tc.env);
    std::size_t proxied = proxy.seen().size();
    const std::string hostPort = tc.host + ":" + originPort;
    ClientRequest req = get("http://" + hostPort + "/x?y=1");
    req.basicAuth.emplace("user", "pw");
    ClientReply reply;
    Error e = client().send(req, reply);
    ASSERT_TRUE(e.ok()) << e.text();
    if (!tc.proxyAuthorization) {
      EXPECT_EQ(reply.body, "direct");
      EXPECT_EQ(proxy.seen().size(), proxied);
      continue;
    }
    EXPECT_EQ(reply.body, "via proxy");
    ASSERT_EQ(proxy.seen().size(), proxied + 1);
    Seen s = proxy.seen().back();
    EXPECT_EQ(s.target, "http://" + hostPort + "/x?y=1");
    EXPECT_EQ(s.headers.get("Host"), hostPort);
    EXPECT_EQ(s.headers.get("Proxy-Authorization"), tc.proxyAuthorization);
    EXPECT_EQ(s.headers.get("Authorization"), "Basic dXNlcjpwdw==");
  }
}

TEST(HttpClientProxy, TunnelsHttpsThroughTheProxy) {
  TestCA ca;
  std::unique_ptr<ssl::context> ctx = ca.server("DNS:127.1");
  std::mutex mu;
  std::optional<TlsSeen> inside;
  // The proxy grants the tunnel and then plays the target itself.
  TestServer proxy([&](const Seen& s, Conn& c) {
    if (s.method != "CONNECT") return c.respond(405, "Method Not Allowed", "");
    c.raw("HTTP/1.1 200 Connection established\r\n\r\n");
    answerOverTls(c.socket(), *ctx, [&](TlsSeen got) {
      std::lock_guard lock(mu);
      inside = std::move(got);
    });
  });
  ProxyEnvironment env({{"https_proxy", "http://pu:pp@127.0.0.1:" + std::to_string(proxy.port())}});
  const std::string target = "127.1:" + std::to_string(unusedPort());
  Client c(testing_support::kExchangeLimit);
  c.setExtraCA(ca.pemPath());
  ClientRequest req = get("https://" + target + "/secure");
  req.basicAuth.emplace("user", "pw");
  ClientReply reply;
  Error e = c.send(req, reply);
  ASSERT_TRUE(e.ok()) << e.text();
  EXPECT_EQ(reply.body, "secure");

  ASSERT_EQ(proxy.seen().size(), 1u);
  Seen ask = proxy.seen().front();
  EXPECT_EQ(ask.method, "CONNECT");
  EXPECT_EQ(ask.target, target);
  EXPECT_EQ(ask.headers.get("Host"), target);
  EXPECT_EQ(ask.headers.get("Proxy-Authorization"), "Basic cHU6cHA=");
  EXPECT_FALSE(ask.headers.has("Authorization")) << "the target's credentials are for the target";
  std::lock_guard lock(mu);
  ASSERT_TRUE(inside.has_value());
  EXPECT_EQ(inside->serverName, "127.1");
  EXPECT_EQ(inside->request.target, "/secure");
  EXPECT_EQ(inside->request.headers.get("Authorization"), "Basic dXNlcjpwdw==");
  EXPECT_FALSE(inside->request.headers.has("Proxy-Authorization"));
}

TEST(HttpClientProxy, FailsWhenTheProxyCannotBeUsed) {
  TestServer refusing([](const Seen&, Conn& c) {
    c.respond(407, "Proxy Authentication Required", "",
              {{"Proxy-Authenticate", "Basic realm=\"corp\""}});
  });
  const std::string refusingAt = "127.0.0.1:" + std::to_string(refusing.port());
  const std::string deadAt = "127.0.0.1:" + std::to_string(unusedPort());
  struct Case {
    std::string var, value;
    const char* failure;
  };
  const Case cases[] = {
      {"https_proxy", "http://pu:s3cret@" + refusingAt, "407"},
      {"https_proxy", "http://pu:s3cret@" + deadAt, "proxy"},
      {"http_proxy", "http://pu:s3cret@" + deadAt, "proxy"},
      {"https_proxy", "socks5://pu:s3cret@" + refusingAt, "socks5"},
      {"https_proxy", "https://pu:s3cret@" + refusingAt, "https"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.var + "=" + tc.value);
    ProxyEnvironment env({{tc.var, tc.value}});
    ClientReply reply;
    const char* scheme = tc.var == "http_proxy" ? "http" : "https";
    Error e = client().send(get(std::string(scheme) + "://127.1:1/"), reply);
    ASSERT_TRUE(e.failed());
    EXPECT_THAT(e.text(), HasSubstr(tc.failure));
    EXPECT_THAT(e.text(), Not(HasSubstr("s3cret")));
  }
}
#endif  // _WIN32

// ---------------------------------------------------------------------------
// The URL helpers both backends stand on.

TEST(SplitUrl, TakesApartHttpAndHttpsUrls) {
  struct Case {
    const char* url;
    bool secure;
    const char* host;
    int port;
    const char* target;
  };
  const Case cases[] = {
      {"http://example.com", false, "example.com", 80, "/"},
      {"HTTPS://Example.COM:8443/a/b?q=1&r=%2F#frag", true, "Example.COM", 8443, "/a/b?q=1&r=%2F"},
      {"https://h/", true, "h", 443, "/"},
      {"http://h:/x", false, "h", 80, "/x"},
      {"http://h//api//x", false, "h", 80, "//api//x"},
      {"http://10.0.0.1:8000/admin/metadata?mount=%2Flive", false, "10.0.0.1", 8000,
       "/admin/metadata?mount=%2Flive"},
      {"http://[::1]:8080/", false, "[::1]", 8080, "/"},
      {"http://ex%61mple.com/", false, "example.com", 80, "/"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.url);
    UrlParts p;
    Error e = splitUrl(tc.url, p);
    ASSERT_TRUE(e.ok()) << e.text();
    EXPECT_EQ(p.secure, tc.secure);
    EXPECT_EQ(p.host, tc.host);
    EXPECT_EQ(p.port, tc.port);
    EXPECT_EQ(p.target, tc.target);
    EXPECT_FALSE(p.userinfo.has_value());
  }
  UrlParts p;
  ASSERT_TRUE(splitUrl("http://us%65r:p%40ss:w@h/", p).ok());
  ASSERT_TRUE(p.userinfo.has_value());
  EXPECT_EQ(p.userinfo->first, "user");
  EXPECT_EQ(p.userinfo->second, "p@ss:w");
}

TEST(SplitUrl, RejectsWhatNoRequestCanGoTo) {
  const char* urls[] = {
      "",
      "example.com/x",
      "mailto:a@b",
      "ftp://h/",
      "http:x",
      "http://",
      "http://:80/",
      "http://h:0/",
      "http://h:65536/",
      "http://h:70000/",
      "http://h:8x/",
      "http://h h/",
      "http://h/\xC3\xA9",
      "http://[::1/",
  };
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    UrlParts p;
    Error e = splitUrl(url, p);
    EXPECT_TRUE(e.failed());
    EXPECT_FALSE(e.text().empty());
  }
}

TEST(ResolveUrl, ResolvesLocationsAgainstTheRequestUrl) {
  struct Case {
    const char* base;
    const char* location;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"http://h:1/a/b?q", "/c", "http://h:1/c"},
      {"http://h:1/a/b?q", "c?d", "http://h:1/a/c?d"},
      {"http://h:1/a/b", "../c", "http://h:1/c"},
      {"http://h:1/a/b", "//other:2/x", "http://other:2/x"},
      {"http://h:1/a/b", "https://x/y", "https://x/y"},
      {"http://h:1/a/b", "", "http://h:1/a/b"},
      {"http://h:1/a/b", "a b", std::nullopt},
      {"not a url", "/c", std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.base) + " + " + tc.location);
    EXPECT_EQ(resolveUrl(tc.base, tc.location), tc.expected);
  }
}

}  // namespace
}  // namespace encoder::http
