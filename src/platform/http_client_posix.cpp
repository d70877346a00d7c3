// The client over Boost.Beast's HTTP parser, Asio sockets and OpenSSL. It
// exists instead of libcurl because libcurl's Debian dependency tree (GnuTLS
// through librtmp, Kerberos, LDAP, libssh2, nghttp2, p11-kit...) costs about
// 3 MB of resident memory by itself, a large part of what the whole agent may
// use. Each send has its own io_context, sockets and TLS context, so
// concurrent sends share nothing but the C library's and OpenSSL's global
// state. It sends one request per hop; base/http_client.cpp follows redirects.
// Asio writes with MSG_NOSIGNAL, TLS records included, so a server that hangs
// up mid-request gives an error here, never a SIGPIPE.
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/http_client.h"
#include "base/mutex.h"
#include "base/socket_error.h"
#include "platform/files.h"
#include "platform/http_hop.h"

namespace encoder::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// An answer's header may carry many cookies or long policies; beyond this it
// is not an answer we want to hold in memory.
constexpr std::uint32_t kMaxHeaderBytes = 1 << 20;
constexpr std::size_t kPieceBytes = 64 * 1024;
// How often a request still being written looks whether the server has hung up.
constexpr std::chrono::milliseconds kHangUpCheck{100};

// "[::1]" -> "::1": what name lookup, certificates and no_proxy lists use.
std::string bare(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return std::string(host);
}

std::optional<asio::ip::address> ipLiteral(std::string_view host) {
  error_code ec;
  asio::ip::address a = asio::ip::make_address(bare(host), ec);
  if (ec) return std::nullopt;
  return a;
}

// Host as the Host field and an absolute-form target write it: the port only
// when it is not the scheme's own.
std::string hostField(const UrlParts& at) {
  bool usual = at.port == (at.secure ? 443 : 80);
  return usual ? at.host : at.host + ":" + std::to_string(at.port);
}

// Text from a URL or a caller goes into the request head; a line break in it
// would start fields of its own.
bool fitsInHead(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

using Kind = HopFailure::Kind;
using Cause = HopFailure::Cause;
using Failed = std::optional<HopFailure>;

// A failure of `kind` with `at`, caused by an OS or library error.
HopFailure because(Kind kind, std::string at, const error_code& ec) {
  HopFailure f{.kind = kind, .at = std::move(at)};
  if (ec == asio::error::connection_refused) {
    f.cause = Cause::refused;
  } else if (ec == asio::error::connection_reset) {
    f.cause = Cause::reset;
  } else if (ec == asio::error::network_unreachable) {
    f.cause = Cause::networkUnreachable;
  } else if (ec == asio::error::host_unreachable) {
    f.cause = Cause::hostUnreachable;
  } else {
    f.cause = Cause::described;
    const char* reason = ec.category() == asio::error::get_ssl_category()
                             ? ERR_reason_error_string(static_cast<unsigned long>(ec.value()))
                             : nullptr;
    f.detail = reason ? reason : socketErrorText(ec);
    if (!reason && !f.detail.empty()) f.detail[0] = ascii::toLower(f.detail[0]);
  }
  return f;
}

// A certificate OpenSSL refused, as the Windows client tells the same refusals.
HopFailure certificateRefused(std::string at, long verifyResult) {
  HopFailure f{.kind = Kind::tlsFailed, .at = std::move(at)};
  switch (verifyResult) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      f.cause = Cause::untrusted;
      break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      f.cause = Cause::wrongName;
      break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      f.cause = Cause::expired;
      break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      f.cause = Cause::notYetValid;
      break;
    case X509_V_ERR_CERT_REVOKED:
      f.cause = Cause::revoked;
      break;
    case X509_V_ERR_INVALID_PURPOSE:
      f.cause = Cause::wrongUsage;
      break;
    default:
      f.cause = Cause::described;
      f.detail = X509_verify_cert_error_string(verifyResult);
  }
  return f;
}

// ---------------------------------------------------------------------------
// Proxies, as curl reads them from the environment.

struct Proxy {
  std::string host;
  std::uint16_t port = 0;
  std::string authorization;  // "Basic ..." when the proxy URL names a user
};

// Whether a no_proxy list exempts `host`: "*" exempts everything; a name
// entry exempts that name and the names under it (a leading "." changes
// nothing); an address entry exempts that address, or with "/bits" that
// network.
bool exempt(std::string_view host, std::string_view list) {
  const std::string name = ascii::toLower(bare(host));
  const std::optional<asio::ip::address> address = ipLiteral(host);
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string entry = ascii::toLower(ascii::trimBlanks(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry == "*") return true;
    if (address) {
      std::size_t slash = entry.find('/');
      std::optional<asio::ip::address> net = ipLiteral(entry.substr(0, slash));
      if (!net || net->is_v4() != address->is_v4()) continue;
      if (slash == std::string::npos) {
        if (*net == *address) return true;
        continue;
      }
      std::string_view digits = std::string_view(entry).substr(slash + 1);
      unsigned bits = 0;
      auto [end, bad] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
      if (bad != std::errc() || end != digits.data() + digits.size() || digits.empty()) continue;
      auto compare = [bits](const auto& a, const auto& b) {
        std::size_t used = std::min<std::size_t>(bits, a.size() * 8);
        if (std::memcmp(a.data(), b.data(), used / 8) != 0) return false;
        if (used % 8 == 0) return true;
        unsigned mask = (0xFFu << (8 - used % 8)) & 0xFFu;
        return (a[used / 8] & mask) == (b[used / 8] & mask);
      };
      bool inside = address->is_v4()
                        ? compare(address->to_v4().to_bytes(), net->to_v4().to_bytes())
                        : compare(address->to_v6().to_bytes(), net->to_v6().to_bytes());
      if (inside) return true;
      continue;
    }
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (name == entry) return true;
    if (name.size() > entry.size() && name.ends_with(entry) &&
        name[name.size() - entry.size() - 1] == '.')
      return true;
  }
  return false;
}

const char* firstSet(std::initializer_list<const char*> names, const char*& which) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value && *value) {
      which = name;
      return value;
    }
  }
  return nullptr;
}

// The proxy the environment names for `target`, read at each request as
// curl reads it. Loopback is never proxied: local servers are the user's own.
// http_proxy is taken in lower case only, because programs run as CGI
// scripts get HTTP_PROXY from a request's "Proxy:" field.
Error proxyFor(const UrlParts& target, std::optional<Proxy>& out) {
  out.reset();
  std::string bypass = "localhost,127.0.0.0/8,::1";
  const char* bypassName = nullptr;
  if (const char* list = firstSet({"no_proxy", "NO_PROXY"}, bypassName)) {
    bypass += ",";
    bypass += list;
  }
  if (exempt(target.host, bypass)) return Error();

  const char* name = nullptr;
  const char* value = target.secure
                          ? firstSet({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}, name)
                          : firstSet({"http_proxy", "all_proxy", "ALL_PROXY"}, name);
  if (!value) return Error();
  // The setting is never quoted in a failure: it may hold a password.
  const std::string setting = std::string("the proxy in ") + name;
  std::string text = value;
  if (text.find("://") == std::string::npos) text = "http://" + text;
  UrlParts parts;
  if (Error urlError = splitUrl(text, parts)) return urlError.prefixed(setting);
  if (parts.secure)
    return Error::failure(setting + " is an https:// proxy, which is not supported");
  auto parsed = boost::urls::parse_uri(text);
  Proxy p;
  p.host = parts.host;
  // Like curl: a proxy named without a port listens on 1080.
  p.port = parsed && !parsed->port().empty() ? parts.port : 1080;
  if (parts.userinfo)
    p.authorization = "Basic " + base64Encode(parts.userinfo->first + ":" + parts.userinfo->second);
  out = std::move(p);
  return Error();
}

// ---------------------------------------------------------------------------
// Name lookup.

struct Lookup {
  Mutex mu;
  CondVar done;
  bool finished GUARDED_BY(mu) = false;
  int status GUARDED_BY(mu) = 0;  // getaddrinfo's
  std::vector<tcp::endpoint> found GUARDED_BY(mu);
};

// getaddrinfo cannot be cancelled and may take many seconds, and Asio's own
// resolver joins its lookup thread when its io_context goes away. So each
// lookup runs on a detached thread of its own; a send that reaches its
// deadline first returns, and the thread frees the shared state when
// getaddrinfo comes back.
void startLookup(const std::shared_ptr<Lookup>& state, std::string host, std::uint16_t port) {
  std::thread([state, host = std::move(host), port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    int status = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    std::vector<tcp::endpoint> found;
    for (addrinfo* a = status == 0 ? list : nullptr; a; a = a->ai_next) {
      if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
      tcp::endpoint ep;
      if (a->ai_addrlen > ep.capacity()) continue;
      std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
      ep.resize(a->ai_addrlen);
      found.push_back(ep);
    }
    if (list) freeaddrinfo(list);
    {
      MutexLock lock(state->mu);
      state->status = status;
      state->found = std::move(found);
      state->finished = true;
    }
    state->done.notify_all();
  }).detach();
}

// ---------------------------------------------------------------------------
// Certificates and answers.

// Whether a certificate folder holds the hashed names ("5ad8a5d6.0") that
// OpenSSL looks certificates up by.
bool holdsHashedCertificates(const std::string& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::size_t dot = name.find('.');
    if (dot == 8 && dot + 1 < name.size() &&
        std::all_of(name.begin(), name.begin() + 8,
                    [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }) &&
        std::all_of(name.begin() + 9, name.end(), [](char c) { return ascii::isDigit(c); }))
      return true;
  }
  return false;
}

// The system's roots. Where the certificate folder is hashed (Debian and most
// others), only the folder is given: a handshake then reads just the CA it
// needs. Loading the whole bundle file instead would parse some 140
// certificates on every send, about a megabyte of memory and milliseconds of
// CPU each heartbeat. A bundle named in SSL_CERT_FILE, or one on a system
// without a hashed folder, is loaded as OpenSSL would by default.
void trustSystemRoots(SSL_CTX* ctx) {
  // Looked at for every context: the folder's first entries settle it.
  const bool folderOnly = [] {
    if (!platform::getEnv(X509_get_default_cert_file_env()).empty()) return false;
    std::string dirs = platform::getEnv(X509_get_default_cert_dir_env());
    if (dirs.empty()) dirs = X509_get_default_cert_dir();
    std::size_t start = 0;
    while (start <= dirs.size()) {
      std::size_t end = std::min(dirs.find(':', start), dirs.size());
      if (holdsHashedCertificates(dirs.substr(start, end - start))) return true;
      start = end + 1;
    }
    return false;
  }();
  if (!folderOnly) {
    SSL_CTX_set_default_verify_paths(ctx);
    return;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()))
    X509_LOOKUP_add_dir(lookup, nullptr,
                        X509_FILETYPE_DEFAULT);  // the default folder(s), env included
  ERR_clear_error();
}

// Beast refuses a status line without the space before an empty reason
// ("HTTP/1.1 200"), which some servers send and other clients accept. The
// header is still unparsed in the buffer; this adds the space.
bool addMissingReasonSpace(beast::flat_buffer& buffer) {
  std::string text = beast::buffers_to_string(buffer.data());
  std::size_t eol = text.find("\r\n");
  constexpr std::size_t kBareLength = std::string_view("HTTP/1.1 200").size();
  if (eol != kBareLength || text.compare(0, 5, "HTTP/") != 0 || text[kBareLength - 4] != ' ')
    return false;
  text.insert(eol, " ");
  buffer.consume(buffer.size());
  buffer.commit(asio::buffer_copy(buffer.prepare(text.size()), asio::buffer(text)));
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// One send: its deadline, its io_context and what it has learned so far.

class HopSender::Impl {
 public:
  Impl(const ClientRequest& req, ClientReply& reply, std::chrono::milliseconds limit,
       const std::string& extraCA)
      : req_(req),
        reply_(reply),
        limit_(limit),
        deadline_(Clock::now() + limit),
        extraCA_(extraCA) {}

  Failed send(const Hop& hop, std::optional<Redirect>& redirect);

 private:
  bool limited() const { return limit_.count() > 0; }
  bool pastDeadline() const { return limited() && Clock::now() >= deadline_; }
  static HopFailure timedOut() { return HopFailure{.kind = Kind::timedOut}; }

  Failed lookUp(const std::string& host, std::uint16_t port, bool isProxy,
                std::vector<tcp::endpoint>& out);
  template <class Start>
  error_code wait(tcp::socket& socket, Start&& start);
  template <class Start>
  error_code waitWriting(tcp::socket& socket, bool& hungUp, Start&& start);

  Failed requestHead(const Hop& hop, const Proxy* proxy, std::string& head) const;
  Failed tunnel(tcp::socket& socket, const UrlParts& at, const Proxy& proxy,
                const std::string& proxyWhere);
  Failed tlsContext(ssl::context*& out);
  template <class Stream>
  Failed converse(Stream& stream, const std::string& at, const Hop& hop, const std::string& head,
                  std::optional<Redirect>& redirect);
  HopFailure readFailed(const error_code& ec, const std::string& at, bool inBody) const;

  const ClientRequest& req_;
  ClientReply& reply_;
  const std::chrono::milliseconds limit_;
  const Clock::time_point deadline_;
  const std::string& extraCA_;
  bool timedOut_ = false;  // the deadline ended an operation
  asio::io_context io_{1};
  std::optional<ssl::context> tls_;  // made at the first https hop
};

Failed HopSender::Impl::lookUp(const std::string& host, std::uint16_t port, bool isProxy,
                               std::vector<tcp::endpoint>& out) {
  out.clear();
  if (std::optional<asio::ip::address> a = ipLiteral(host)) {
    out.emplace_back(*a, port);
    return std::nullopt;
  }
  auto state = std::make_shared<Lookup>();
  startLookup(state, host, port);
  MutexLock lock(state->mu);
  auto finished = [&]() REQUIRES(state->mu) { return state->finished; };
  if (limited()) {
    if (!state->done.wait_until(lock, deadline_, finished)) {
      timedOut_ = true;
      return timedOut();
    }
  } else {
    state->done.wait(lock, finished);
  }
  if (state->status != 0 || state->found.empty())
    return HopFailure{.kind = isProxy ? Kind::proxyUnresolved : Kind::unresolved, .at = host};
  out = std::move(state->found);
  return std::nullopt;
}

// Runs one asynchronous operation on this send's io_context until it
// completes. At the deadline the socket is closed, which ends the operation
// at once; its handler still runs, so nothing is left pending.
template <class Start>
error_code HopSender::Impl::wait(tcp::socket& socket, Start&& start) {
  if (pastDeadline()) timedOut_ = true;
  if (timedOut_) return asio::error::timed_out;
  std::optional<error_code> result;
  start([&result](const error_code& ec, auto&&...) { result = ec; });
  io_.restart();
  while (!result) {
    if (limited() ? io_.run_one_until(deadline_) : io_.run_one()) continue;
    // Nothing ran: the deadline came, as the pending operation keeps the
    // io_context from running out of work.
    timedOut_ = true;
    error_code ignored;
    socket.close(ignored);
    io_.restart();
    while (!result && io_.run_one()) {
    }
    break;
  }
  return timedOut_ ? asio::error::timed_out : *result;
}

// wait() for a write that a server's hang-up must not leave stuck. A server
// that shuts its socket down without closing it, or without reading what
// came, keeps its receive window shut: no reset ever comes, and the write
// would wait for the deadline. Its FIN does come, and says that no answer
// will follow what it sent already; the write is then broken off and
// `hungUp` set, so that the caller reads whatever answer did come.
template <class Start>
error_code HopSender::Impl::waitWriting(tcp::socket& socket, bool& hungUp, Start&& start) {
  asio::steady_timer check(io_);
  bool writing = true;
  bool checking = false;  // a check is pending on the timer
  std::function<void()> arm = [&] {
    check.expires_after(kHangUpCheck);
    checking = true;
    check.async_wait([&](const error_code& ec) {
      checking = false;
      if (ec || !writing) return;
      pollfd peer{socket.native_handle(), POLLRDHUP, 0};
      if (::poll(&peer, 1, 0) == 1 && (peer.revents & (POLLRDHUP | POLLHUP))) {
        hungUp = true;
        error_code ignored;
        socket.cancel(ignored);
        return;
      }
      arm();
    });
  };
  arm();
  error_code ec = wait(socket, std::forward<Start>(start));
  writing = false;
  check.cancel();
  io_.restart();
  while (checking && io_.run_one()) {
  }
  return ec;
}

Failed HopSender::Impl::requestHead(const Hop& hop, const Proxy* proxy, std::string& head) const {
  const UrlParts& at = hop.at;
  if (hop.method.find_first_of(" \t\r\n") != std::string::npos || !fitsInHead(hop.method))
    return HopFailure{.kind = Kind::invalidMethod};
  if (!fitsInHead(at.host) || at.host.find_first_of(" \t") != std::string::npos)
    return HopFailure{.kind = Kind::malformedUrl};
  // A proxy asked for plain http wants the whole URL as the target.
  const std::string target = proxy ? "http://" + hostField(at) + at.target : at.target;
  head = std::string(hop.method) + " " + target + " HTTP/1.1\r\nHost: " + hostField(at) + "\r\n";
  for (const auto& [name, value] : hop.fields.all()) {
    // These describe this connection and this body, so they are ours to write.
    if (ascii::equalsIgnoreCase(name, "Host") || ascii::equalsIgnoreCase(name, "Content-Length") ||
        ascii::equalsIgnoreCase(name, "Connection"))
      continue;
    if (name.empty() || !fitsInHead(name) || !fitsInHead(value) ||
        name.find_first_of(": \t") != std::string::npos)
      return HopFailure{.kind = Kind::unsendableField, .detail = name};
    head += name + ": " + value + "\r\n";
  }
  if (!hop.authorization.empty())
    head += "Authorization: " + std::string(hop.authorization) + "\r\n";
  if (proxy && !proxy->authorization.empty())
    head += "Proxy-Authorization: " + proxy->authorization + "\r\n";
  bool bodyMethod = hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH";
  if (!hop.body.empty() || bodyMethod)
    head += "Content-Length: " + std::to_string(hop.body.size()) + "\r\n";
  // One request per connection: nothing would ever reuse it.
  head += "Connection: close\r\n\r\n";
  return std::nullopt;
}

Failed HopSender::Impl::send(const Hop& hop, std::optional<Redirect>& redirect) {
  const UrlParts& at = hop.at;
  std::optional<Proxy> proxy;
  if (Error proxyError = proxyFor(at, proxy)) return HopFailure{.detail = proxyError.text()};
  std::string head;
  if (Failed headFailure = requestHead(hop, proxy && !at.secure ? &*proxy : nullptr, head))
    return headFailure;

  const std::string target = hopPeer(at.host, at.port);
  const std::string peer = proxy ? "proxy " + hopPeer(proxy->host, proxy->port) : target;
  std::vector<tcp::endpoint> endpoints;
  if (Failed lookupFailure = lookUp(proxy ? proxy->host : at.host, proxy ? proxy->port : at.port,
                                    proxy.has_value(), endpoints))
    return lookupFailure;
  tcp::socket socket(io_);
  error_code ec = wait(socket, [&](auto done) { asio::async_connect(socket, endpoints, done); });
  if (timedOut_) return timedOut();
  if (ec) return because(Kind::connectFailed, peer, ec);

  if (!at.secure) return converse(socket, proxy ? peer : target, hop, head, redirect);

  if (proxy) {
    if (Failed tunnelFailure = tunnel(socket, at, *proxy, peer)) return tunnelFailure;
  }
  ssl::context* context = nullptr;
  if (Failed contextFailure = tlsContext(context)) return contextFailure;
  beast::ssl_stream<tcp::socket> tls(std::move(socket), *context);
  SSL* session = tls.native_handle();
  const std::string name = bare(at.host);
  X509_VERIFY_PARAM* check = SSL_get0_param(session);
  X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool named = ipLiteral(at.host)
                   ? X509_VERIFY_PARAM_set1_ip_asc(check, name.c_str()) == 1
                   // Server Name Indication carries host names only, never addresses.
                   : SSL_set_tlsext_host_name(session, name.c_str()) == 1 &&
                         SSL_set1_host(session, name.c_str()) == 1;
  if (!named)
    return HopFailure{.kind = Kind::tlsFailed, .at = target, .cause = Cause::uncheckableName};
  ec = wait(tls.next_layer(),
            [&](auto done) { tls.async_handshake(ssl::stream_base::client, done); });
  if (timedOut_) return timedOut();
  if (ec) {
    long verified = SSL_get_verify_result(session);
    if (verified != X509_V_OK) return certificateRefused(target, verified);
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated)
      return HopFailure{.kind = Kind::tlsFailed, .at = target, .cause = Cause::closedInHandshake};
    return because(Kind::tlsFailed, target, ec);
  }
  return converse(tls, target, hop, head, redirect);
}

// Asks an http:// proxy for a tunnel to the https target; TLS then runs
// through it end to end, so the proxy sees neither the request nor our
// credentials for the target.
Failed HopSender::Impl::tunnel(tcp::socket& socket, const UrlParts& at, const Proxy& proxy,
                               const std::string& proxyWhere) {
  const std::string authority = at.host + ":" + std::to_string(at.port);
  std::string ask = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!proxy.authorization.empty()) ask += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  ask += "\r\n";
  error_code ec =
      wait(socket, [&](auto done) { asio::async_write(socket, asio::buffer(ask), done); });
  if (timedOut_) return timedOut();
  if (ec) return because(Kind::lost, proxyWhere, ec);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::empty_body> answer;
  answer.header_limit(kMaxHeaderBytes);
  answer.skip(true);  // a tunnel follows the header, not a body
  ec = wait(socket, [&](auto done) { bhttp::async_read_header(socket, buffer, answer, done); });
  if (ec) return readFailed(ec, proxyWhere, false);
  int code = answer.get().result_int();
  if (code < 200 || code > 299)
    return HopFailure{.kind = Kind::tunnelRefused,
                      .at = proxyWhere,
                      .detail = statusLine(code, answer.get().reason()),
                      .target = hopPeer(at.host, at.port)};
  // Bytes before our TLS hello cannot be the target's.
  if (buffer.size() != 0) return HopFailure{.kind = Kind::invalidAnswer, .at = proxyWhere};
  return std::nullopt;
}

Failed HopSender::Impl::tlsContext(ssl::context*& out) {
  if (!tls_) {
    tls_.emplace(ssl::context::tls_client);
    SSL_CTX* ctx = tls_->native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    trustSystemRoots(ctx);
    if (!extraCA_.empty() && SSL_CTX_load_verify_locations(ctx, extraCA_.c_str(), nullptr) != 1) {
      ERR_clear_error();
      tls_.reset();
      return HopFailure{.kind = Kind::unloadableCA, .detail = extraCA_};
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  out = &*tls_;
  return std::nullopt;
}

template <class Stream>
Failed HopSender::Impl::converse(Stream& stream, const std::string& at, const Hop& hop,
                                 const std::string& head, std::optional<Redirect>& redirect) {
  tcp::socket& socket = beast::get_lowest_layer(stream);
  // Never one gather write of head and body: once the head is out,
  // async_write hands the TLS stream an empty first buffer, Beast's
  // flat_stream then writes nothing, and async_write takes that for the end,
  // leaving a body of more than 16 KB unsent. A small body joins the head.
  std::string joined;
  std::array<std::string_view, 2> pieces{head, hop.body};
  if (hop.body.size() <= kPieceBytes) {
    joined = head + std::string(hop.body);
    pieces = {joined, std::string_view()};
  }
  error_code ec;
  bool hungUp = false;  // the rest of the request goes unsent; the answer may be there
  for (std::string_view piece : pieces) {
    if (piece.empty()) continue;
    ec = waitWriting(socket, hungUp, [&](auto done) {
      asio::async_write(stream, asio::buffer(piece.data(), piece.size()), done);
    });
    if (timedOut_) return timedOut();
    if (hungUp) break;
    if (ec) return because(Kind::lost, at, ec);
  }

  beast::flat_buffer buffer;
  using Parser = bhttp::response_parser<bhttp::buffer_body>;
  std::optional<Parser> parser;
  for (bool patched = false;;) {
    parser.emplace();
    parser->header_limit(kMaxHeaderBytes);
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (hop.method == "HEAD") parser->skip(true);
    ec = wait(socket, [&](auto done) { bhttp::async_read_header(stream, buffer, *parser, done); });
    if (ec == bhttp::error::bad_status && !patched && addMissingReasonSpace(buffer)) {
      patched = true;
      continue;
    }
    if (ec) return readFailed(ec, at, false);
    patched = false;
    // Interim answers (100 Continue, 103 Early Hints) precede the real one.
    int code = parser->get().result_int();
    if (code >= 200 || code == 101) break;
  }
  const auto& answer = parser->get();
  int code = answer.result_int();
  if (isRedirect(code) && answer.count(bhttp::field::location)) {
    redirect = Redirect{code, std::string(answer[bhttp::field::location])};
    return std::nullopt;
  }

  reply_.status = code;
  reply_.statusText = statusLine(code, answer.reason());
  for (const auto& field : answer)
    reply_.headers.add(std::string(field.name_string()), std::string(field.value()));

  std::unique_ptr<char[]> piece(new char[kPieceBytes]);
  BodyDelivery delivery(req_, reply_);
  while (!parser->is_done()) {
    auto& body = parser->get().body();
    body.data = piece.get();
    body.size = kPieceBytes;
    body.more = true;
    ec = wait(socket, [&](auto done) { bhttp::async_read_some(stream, buffer, *parser, done); });
    if (ec == bhttp::error::need_buffer) ec = {};
    // The TLS layer reports a close without its closing message as
    // truncation; whether the body is complete is the parser's to say.
    if (ec == ssl::error::stream_truncated && !timedOut_) parser->put_eof(ec);
    BodyDelivery::Result r =
        delivery.take(std::string_view(piece.get(), kPieceBytes - parser->get().body().size));
    if (r == BodyDelivery::Result::refused) return HopFailure{.kind = Kind::sinkRefused};
    // The rest stays unread; closing the connection ends it.
    if (r == BodyDelivery::Result::cut) return std::nullopt;
    if (ec) return readFailed(ec, at, true);
  }
  return std::nullopt;
}

HopFailure HopSender::Impl::readFailed(const error_code& ec, const std::string& at,
                                       bool inBody) const {
  if (timedOut_) return timedOut();
  if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream ||
      ec == asio::error::eof || ec == ssl::error::stream_truncated ||
      ec == asio::error::connection_reset)
    return HopFailure{.kind = inBody ? Kind::closedInBody : Kind::closedInAnswer, .at = at};
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_status).category())
    return HopFailure{.kind = Kind::invalidAnswer, .at = at};
  return because(Kind::lost, at, ec);
}

HopSender::HopSender(const ClientRequest& req, ClientReply& reply,
                     std::chrono::milliseconds timeout, const std::string& extraCA)
    : impl_(std::make_unique<Impl>(req, reply, timeout, extraCA)) {}

HopSender::~HopSender() = default;

std::optional<HopFailure> HopSender::send(const Hop& hop, std::optional<Redirect>& redirect) {
  return impl_->send(hop, redirect);
}

}  // namespace encoder::http
