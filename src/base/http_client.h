// The agent's outgoing HTTP client: TLS checked against the system's trusted
// roots, redirects followed, one overall time limit per request. A Client may
// be shared: send() is safe from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/http.h"

namespace encoder::http {

struct UrlParts;

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// URL
  Headers headers;
  std::string body;
  // Sent as "Authorization: Basic ..." from the first request on, without
  // waiting for a challenge, and never to another host, port or scheme.
  std::optional<std::pair<std::string, std::string>> basicAuth;  // user, password
  // At most this many body bytes are read; the rest is left unread and
  // reply.bodyCut says there was more. Not a failure.
  std::uint64_t maxBody = UINT64_MAX;
  // When set, body bytes go here as they arrive instead of into reply.body.
  // By its first call reply.status, statusText and headers are already those
  // of the final answer. Returning false ends the transfer as a failure.
  std::function<bool(std::string_view chunk)> sink;
  // When set, asked before each redirect is followed, with the request's
  // address and the one it is sent on to; a failure ends the request with
  // that failure, the redirect not taken.
  std::function<Error(const UrlParts& from, const UrlParts& to)> redirectPolicy;
};

struct ClientReply {
  int status = 0;
  std::string statusText;  // "404 Not Found": the code and the reason phrase as sent (else the
                           // standard one)
  Headers headers;
  std::string body;
  bool bodyCut = false;
};

class Client {
 public:
  // `timeout` bounds each request as a whole: name lookup, connecting, TLS,
  // every redirect, sending and reading the whole body. Zero or less: none.
  explicit Client(std::chrono::milliseconds timeout);
  ~Client();

  // A failure means no complete reply arrived: a URL no request can be formed
  // from, name lookup, connection, TLS, the time limit, a connection dropped
  // mid-body, or the sink refusing. Its text is short, readable and never
  // holds a password. `reply` is emptied first; after a failure it keeps
  // whatever had arrived.
  Error send(const ClientRequest& req, ClientReply& reply) const;

  std::chrono::milliseconds timeout() const { return timeout_; }

  // Tests only: also trust the CA certificates in this PEM file, beside the
  // system's trusted roots. On Windows it is ignored, and tests put their CA
  // into the user's Root store instead. Call before any request is in flight.
  void setExtraCA(std::string pemPath);

 private:
  std::chrono::milliseconds timeout_;
  std::string extraCA_;
};

// Hands an answer's body on as it arrives, for both platform backends: to
// req.sink, or into reply.body, and at most req.maxBody bytes in all.
class BodyDelivery {
 public:
  enum class Result {
    more,     // go on reading
    cut,      // maxBody reached: reply.bodyCut is set; stop reading, not a failure
    refused,  // the sink returned false: the transfer fails
  };

  BodyDelivery(const ClientRequest& req, ClientReply& reply) : req_(req), reply_(reply) {}

  Result take(std::string_view chunk);
  std::uint64_t taken() const { return taken_; }

 private:
  const ClientRequest& req_;
  ClientReply& reply_;
  std::uint64_t taken_ = 0;
};

// What both platform backends need from a URL, taken apart and checked.
struct UrlParts {
  bool secure = false;     // https
  std::string host;        // decoded; an IPv6 literal keeps its brackets
  std::uint16_t port = 0;  // as given, else 80 or 443
  std::string target;      // encoded path (at least "/") and "?query"; no fragment
  std::optional<std::pair<std::string, std::string>> userinfo;  // decoded user, password
};

// Splits an absolute http or https URL. Fails, naming the reason but not the
// URL, for anything else: no scheme, another scheme, no host, a bad port,
// characters a URL may not hold.
Error splitUrl(std::string_view url, UrlParts& out);

// Whether a URL's host (as in UrlParts: decoded, an IPv6 literal in brackets)
// names this computer or a private network: "localhost" and names under it,
// and literal addresses that are unspecified, loopback, link-local, private
// (10/8, 172.16/12, 192.168/16, 100.64/10; fc00::/7, fec0::/10) or such an
// IPv4 address inside IPv6 (::ffff:0:0/96, ::/96, 64:ff9b::/96). IPv4 is read
// in every form the resolvers take (127.1, 0x7f000001, 017700000001). Other
// names are not looked up.
bool namesLocalAddress(std::string_view host);

// The absolute URL a Location value points to, seen from `base`. nullopt when
// either cannot be read as a URL.
std::optional<std::string> resolveUrl(std::string_view base, std::string_view location);

}  // namespace encoder::http
