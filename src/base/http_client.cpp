// The parts of the client both backends share: the redirect chain and the
// credentials on it, URLs, body delivery. Sending one request is the
// platform's (src/platform/http_client_*.cpp, through platform/http_hop.h).
#include "base/http_client.h"

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <charconv>
#include <exception>
#include <vector>

#include "base/ascii.h"
#include "base/base64.h"
#include "platform/http_hop.h"

namespace encoder::http {

namespace {

// Counts redirects followed, not requests sent: a chain may make 11 requests, and a redirect in
// the eleventh answer ends it as a failure.
constexpr int kMaxRedirects = 10;

bool sameOrigin(const UrlParts& a, const UrlParts& b) {
  return a.secure == b.secure && a.port == b.port && ascii::equalsIgnoreCase(a.host, b.host);
}

// The caller's own Authorization field wins; else basicAuth; else the URL's
// user and password.
std::string authorizationFor(const ClientRequest& req, const UrlParts& origin) {
  // Tested with has() and not by value: a field the caller set to an empty string still keeps
  // basicAuth and the URL's password from being used.
  if (req.headers.has("Authorization")) return req.headers.get("Authorization");
  if (req.basicAuth)
    return "Basic " + base64Encode(req.basicAuth->first + ":" + req.basicAuth->second);
  if (origin.userinfo)
    return "Basic " + base64Encode(origin.userinfo->first + ":" + origin.userinfo->second);
  return "";
}

// Gives the words for a cause, without punctuation; an empty result means there is nothing to add.
// The switch has no default label, so a compiler can warn when a new Cause is left out.
std::string causeWords(const HopFailure& f) {
  using Cause = HopFailure::Cause;
  switch (f.cause) {
    case Cause::unknown:
      return "";
    case Cause::refused:
      return "connection refused";
    case Cause::reset:
      return "connection reset";
    case Cause::networkUnreachable:
      return "network unreachable";
    case Cause::hostUnreachable:
      return "host unreachable";
    case Cause::closedInHandshake:
      return "connection closed during the handshake";
    case Cause::uncheckableName:
      return "can't check this host name";
    case Cause::untrusted:
      return "certificate not trusted";
    case Cause::wrongName:
      return "certificate is for another name";
    case Cause::expired:
      return "certificate expired";
    case Cause::notYetValid:
      return "certificate not yet valid";
    case Cause::revoked:
      return "certificate revoked";
    case Cause::wrongUsage:
      return "certificate not meant for a server";
    case Cause::invalidCertificate:
      return "invalid certificate";
    case Cause::secureChannel:
      return "secure channel error (certificate refused or handshake failed)";
    case Cause::described:
      return f.detail;
  }
  return f.detail;
}

// ": cause", or nothing when nothing more is known.
std::string because(const HopFailure& f) {
  std::string why = causeWords(f);
  return why.empty() ? why : ": " + why;
}

// One IPv4 address in any form inet_aton reads: one to four parts, each
// decimal, octal (a leading 0) or hexadecimal (0x); the last part fills the
// bytes that are left.
std::optional<std::uint32_t> parseIPv4(std::string_view s) {
  // Parts are gathered in 64 bits: v is at most 0xFFFFFFFF before each step, so v * 16 + 15 cannot
  // wrap before the range check sees it.
  std::uint64_t parts[4];
  std::size_t count = 0;
  for (;;) {
    // Reached at the start of each part, so this refuses empty input, a fifth part and a trailing
    // dot ("1.2.").
    if (count == 4 || s.empty()) return std::nullopt;
    int base = 10;
    if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
      base = 16;
      s.remove_prefix(2);
    } else if (s.size() > 1 && s[0] == '0' && s[1] != '.') {
      base = 8;
      s.remove_prefix(1);
    }
    std::uint64_t v = 0;
    std::size_t digits = 0;
    while (!s.empty() && s[0] != '.') {
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
      // 99 stands for a character that is no digit in any base, so the one comparison below
      // refuses "g" in hexadecimal as well as "8" in octal.
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 99;
      if (d >= base) return std::nullopt;
      v = v * base + d;
      if (v > 0xFFFFFFFFu) return std::nullopt;
      ++digits;
      s.remove_prefix(1);
    }
    // Catches a bare "0x", whose prefix was removed above with nothing after it.
    if (digits == 0) return std::nullopt;
    parts[count++] = v;
    if (s.empty()) break;
    s.remove_prefix(1);  // the dot
  }
  std::uint32_t out = 0;
  // Every part but the last is one byte, placed from the top down. For "127.1" this sets
  // 0x7F000000.
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (parts[i] > 0xFF) return std::nullopt;
    out |= static_cast<std::uint32_t>(parts[i]) << (24 - 8 * i);
  }
  const std::uint64_t last = parts[count - 1];
  // The last part may use the bytes still free: 32 bits when it is alone, 8 when it is the fourth.
  // For "127.1" the limit is 0xFFFFFF, and the result is 0x7F000001.
  if (last > (0xFFFFFFFFull >> (8 * (count - 1)))) return std::nullopt;
  return out | static_cast<std::uint32_t>(last);
}

bool localIPv4(std::uint32_t a) {
  const auto in = [a](std::uint32_t net, int bits) {
    return (a >> (32 - bits)) == (net >> (32 - bits));
  };
  return in(0x00000000, 8) || in(0x7F000000, 8) || in(0x0A000000, 8) || in(0xAC100000, 12) ||
         in(0xC0A80000, 16) || in(0xA9FE0000, 16) || in(0x64400000, 10);
}

// An IPv6 address as its 16 bytes, a dotted IPv4 tail included.
std::optional<std::array<std::uint8_t, 16>> parseIPv6(std::string_view s) {
  // Starts as zeros, so the bytes that "::" stands for need no writing.
  std::array<std::uint8_t, 16> out{};
  // Groups before the "::" go to head, those after it to tail. Where the tail belongs is known
  // only once its length is, so both are placed after the loop.
  std::vector<std::uint16_t> head, tail;
  bool gap = false;
  std::vector<std::uint16_t>* into = &head;
  std::size_t ipv4Bytes = 0;
  std::uint32_t ipv4 = 0;
  // The loop looks for "::" only after a group, so a leading one is taken here. "::" alone then
  // skips the loop and yields sixteen zero bytes.
  if (s.starts_with("::")) {
    gap = true;
    into = &tail;
    s.remove_prefix(2);
  }
  while (!s.empty()) {
    const std::size_t end = std::min(s.find(':'), s.size());
    const std::string_view group = s.substr(0, end);
    if (group.find('.') != std::string_view::npos) {
      // A dotted tail must be the last thing in the address.
      if (end != s.size()) return std::nullopt;
      // Only the dotted-quad form here, as the parsers of IPv6 take it.
      int dots = 0;
      for (char c : group) dots += c == '.';
      if (dots != 3) return std::nullopt;
      for (char c : group)
        if (c != '.' && !std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      std::optional<std::uint32_t> v4 = parseIPv4(group);
      if (!v4) return std::nullopt;
      ipv4 = *v4;
      ipv4Bytes = 4;
      break;
    }
    // At most four hexadecimal digits, so v fits its 16 bits. An empty group means a stray colon,
    // as in ":1" or "1:::2".
    if (group.empty() || group.size() > 4) return std::nullopt;
    std::uint16_t v = 0;
    for (char c : group) {
      const char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const int d = l >= '0' && l <= '9' ? l - '0' : l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = static_cast<std::uint16_t>(v * 16 + d);
    }
    into->push_back(v);
    s.remove_prefix(end);
    if (s.starts_with("::")) {
      // A second "::" would leave the length of each gap undecided.
      if (gap) return std::nullopt;
      gap = true;
      into = &tail;
      s.remove_prefix(2);
    } else if (s.starts_with(':')) {
      s.remove_prefix(1);
      // A single colon at the end, as in "1:", promises a group that is not there.
      if (s.empty()) return std::nullopt;
    }
  }
  // The dotted tail counts as two groups. Without a gap there must be exactly eight; with one
  // there must be at most seven, so that "::" stands for at least one group.
  const std::size_t groups = head.size() + tail.size() + ipv4Bytes / 2;
  if (groups > 8 || (!gap && groups != 8) || (gap && groups == 8)) return std::nullopt;
  std::size_t at = 0;
  for (std::uint16_t g : head) {
    out[at++] = static_cast<std::uint8_t>(g >> 8);
    out[at++] = static_cast<std::uint8_t>(g);
  }
  at = 16 - 2 * tail.size() - ipv4Bytes;
  for (std::uint16_t g : tail) {
    out[at++] = static_cast<std::uint8_t>(g >> 8);
    out[at++] = static_cast<std::uint8_t>(g);
  }
  if (ipv4Bytes) {
    for (int i = 0; i < 4; ++i) out[at++] = static_cast<std::uint8_t>(ipv4 >> (24 - 8 * i));
  }
  return out;
}

bool localIPv6(const std::array<std::uint8_t, 16>& a) {
  const auto zeros = [&a](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
      if (a[i] != 0) return false;
    return true;
  };
  const std::uint32_t last4 = (std::uint32_t{a[12]} << 24) | (std::uint32_t{a[13]} << 16) |
                              (std::uint32_t{a[14]} << 8) | a[15];
  if (zeros(0, 12)) return last4 <= 1 || localIPv4(last4);  // ::, ::1, ::a.b.c.d
  if (zeros(0, 10) && a[10] == 0xFF && a[11] == 0xFF) return localIPv4(last4);
  if (a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xFF && a[3] == 0x9B && zeros(4, 12))
    return localIPv4(last4);
  // The prefix is ten bits long, so only the top two bits of the second byte count: fe80 to febf
  // match here, fec0 to feff on the next line.
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;  // link-local
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0xC0) return true;  // site-local
  return (a[0] & 0xFE) == 0xFC;                            // unique local
}

}  // namespace

// Works on a lower-cased copy. A bracketed host is read as IPv6; anything else is tried as a name,
// then as IPv4. Whatever is neither a local name nor an IPv4 address gives false, even if it would
// resolve to a private address.
bool namesLocalAddress(std::string_view host) {
  std::string h;
  for (char c : host) h += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (h.starts_with('[')) {
    if (!h.ends_with(']')) return true;  // not an address a request can go to
    // A zone ("%eth0") names a link of this computer's.
    if (h.find('%') != std::string::npos) return true;
    const std::string_view inner = std::string_view(h).substr(1, h.size() - 2);
    std::optional<std::array<std::uint8_t, 16>> v6 = parseIPv6(inner);
    // A bracketed text that does not parse counts as local, so a caller that refuses local hosts
    // refuses it too.
    return !v6 || localIPv6(*v6);
  }
  while (h.ends_with('.')) h.pop_back();
  // Trailing dots are gone by now, so "localhost." matches as well, and a host made only of dots
  // counts as local.
  if (h.empty() || h == "localhost" || h.ends_with(".localhost")) return true;
  if (std::optional<std::uint32_t> v4 = parseIPv4(h)) return localIPv4(*v4);
  return false;
}

namespace {

// Sends one hop at a time until an answer is no redirect or something fails. Each pass rebuilds
// the hop from the current address, method and body, which the end of the previous pass may have
// changed.
Error followChain(const ClientRequest& req, UrlParts parts, HopSender& sender,
                  std::chrono::milliseconds limit) {
  // A copy that stays fixed while `parts` moves along the chain; credentials are measured against
  // it on every hop.
  const UrlParts origin = parts;
  // Follows the chain as well, because a relative Location is resolved against the URL that sent
  // it, not the first one.
  std::string url = req.url;
  std::string method = req.method.empty() ? "GET" : req.method;
  // A view into the caller's request, so the body is not copied per hop; `req` must outlive the
  // chain.
  std::string_view body = req.body;
  // Credentials go to the origin the caller named, and no further; the
  // caller's Authorization field is sent only as that.
  const std::string authorization = authorizationFor(req, origin);
  Headers fields = req.headers;
  fields.remove("Authorization");

  for (int redirects = 0;; ++redirects) {
    // Decided anew for each hop: a chain that leaves the origin goes on without credentials, and
    // one that comes back gets them again.
    std::string_view hopAuthorization =
        sameOrigin(parts, origin) ? std::string_view(authorization) : std::string_view();
    Hop hop{parts, method, fields, hopAuthorization, body};
    std::optional<Redirect> redirect;
    if (std::optional<HopFailure> failure = sender.send(hop, redirect))
      return hopError(*failure, limit);
    if (!redirect) return Error();
    // Checked after the send, so the target of the tenth redirect is still requested and may give
    // the final answer.
    if (redirects == kMaxRedirects)
      return Error::failure("stopped after " + std::to_string(kMaxRedirects) + " redirects");
    std::optional<std::string> next = resolveUrl(url, redirect->location);
    if (!next) return Error::failure("redirect to a malformed URL");
    UrlParts nextParts;
    // This also stops a redirect to a scheme other than http or https.
    if (Error urlError = splitUrl(*next, nextParts)) return urlError.prefixed("redirect");
    // Asked before anything is sent to the new address, and while `parts` still holds the one that
    // redirected.
    if (req.redirectPolicy) {
      if (Error refused = req.redirectPolicy(parts, nextParts)) return refused;
    }
    // The usual browser rules, which curl and WinHTTP follow too: a 303 asks
    // for a GET, and a POST answered with 301 or 302 becomes one; 307 and 308
    // repeat the request as it was.
    if ((redirect->status == 303 && method != "HEAD") ||
        ((redirect->status == 301 || redirect->status == 302) && method == "POST")) {
      // The change lasts for the rest of the chain: a POST answered with 303 and then 307 goes on
      // as a GET without a body.
      method = "GET";
      body = {};
    }
    url = std::move(*next);
    parts = std::move(nextParts);
  }
}

}  // namespace

Client::Client(std::chrono::milliseconds timeout) : timeout_(timeout) {}

Client::~Client() = default;

void Client::setExtraCA(std::string pemPath) { extraCA_ = std::move(pemPath); }

Error Client::send(const ClientRequest& req, ClientReply& reply) const {
  // Done before the URL is looked at, so even a malformed URL leaves no old reply behind.
  reply = ClientReply();
  UrlParts parts;
  if (Error urlError = splitUrl(req.url, parts)) return urlError;
  try {
    // One sender serves the whole chain and is built inside the try, so an exception from its
    // constructor also becomes an Error.
    HopSender sender(req, reply, timeout_, extraCA_);
    return followChain(req, std::move(parts), sender, timeout_);
  } catch (const std::exception& e) {
    // Out of memory or threads, or the receiver threw.
    return Error::failure(std::string("request failed: ") + e.what());
  }
}

std::string hopPeer(std::string_view host, std::uint16_t port) {
  return std::string(host) + " port " + std::to_string(port);
}

// Turns a hop's failure into the text the caller sees. `limit` is used only for the timeout
// message; because() adds the cause to the kinds that may carry one.
Error hopError(const HopFailure& f, std::chrono::milliseconds limit) {
  using Kind = HopFailure::Kind;
  switch (f.kind) {
    case Kind::timedOut:
      return Error::failure("timed out after " + std::to_string(limit.count()) + " ms");
    case Kind::unresolved:
      return Error::failure("can't resolve host " + f.at);
    case Kind::proxyUnresolved:
      return Error::failure("can't resolve proxy host " + f.at);
    case Kind::connectFailed:
      return Error::failure("connect to " + f.at + " failed" + because(f));
    case Kind::lost:
      return Error::failure("connection to " + f.at + " lost" + because(f));
    case Kind::tlsFailed:
      return Error::failure("TLS with " + f.at + " failed" + because(f));
    case Kind::closedInAnswer:
      return Error::failure("connection to " + f.at + " closed before the answer was complete");
    case Kind::closedInBody:
      return Error::failure("connection to " + f.at + " closed before the whole body arrived");
    case Kind::invalidAnswer:
      return Error::failure("invalid answer from " + f.at);
    case Kind::tunnelRefused:
      return Error::failure(f.at + " refused the tunnel to " + f.target + ": " + f.detail);
    case Kind::requestFailed:
      return Error::failure("request to " + f.at + " failed" + because(f));
    case Kind::malformedUrl:
      return Error::failure("malformed URL");
    case Kind::invalidMethod:
      return Error::failure("invalid request method");
    case Kind::unsendableField:
      return Error::failure("can't send the header field " + f.detail);
    case Kind::unsendableAuthorization:
      return Error::failure("can't send the Authorization field");
    case Kind::unloadableCA:
      return Error::failure("can't load the CA certificates in " + f.detail);
    case Kind::sinkRefused:
      return Error::failure("transfer aborted by the receiver");
    // Leaves the switch for the return below, where the detail is the whole message.
    case Kind::setup:
      break;
  }
  return Error::failure(f.detail);
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The server's own phrase wins; the standard one fills in when it is blank, so 404 with "" gives
// "404 Not Found". A code that statusText does not know gives the number alone.
std::string statusLine(int status, std::string_view reason) {
  std::string phrase(ascii::trimBlanks(reason));
  if (phrase.empty()) phrase = statusText(status);
  return std::to_string(status) + (phrase.empty() ? "" : " " + phrase);
}

BodyDelivery::Result BodyDelivery::take(std::string_view chunk) {
  // Cannot wrap: taken_ grows by no more than this room, so it stays at or below maxBody.
  std::uint64_t room = req_.maxBody - taken_;
  // A body of exactly maxBody bytes is not cut; it takes one more byte to show that there was
  // more. With maxBody 10 and two chunks of 6, the second has room for 4: those are delivered,
  // then the result is cut.
  bool over = chunk.size() > room;
  if (over) chunk = chunk.substr(0, static_cast<std::size_t>(room));
  // Keeps the sink from being called with nothing, as when maxBody is 0 or already used up.
  if (!chunk.empty()) {
    if (req_.sink) {
      if (!req_.sink(chunk)) return Result::refused;
    } else {
      reply_.body.append(chunk);
    }
    taken_ += chunk.size();
  }
  if (!over) return Result::more;
  reply_.bodyCut = true;
  return Result::cut;
}

// `out` is reset first and filled step by step, so after a failure it may hold only some of the
// parts.
Error splitUrl(std::string_view text, UrlParts& out) {
  out = UrlParts{};
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Error::failure("malformed URL");
  const boost::urls::url_view& u = *parsed;
  if (u.scheme_id() == boost::urls::scheme::https) {
    out.secure = true;
  } else if (u.scheme_id() != boost::urls::scheme::http) {
    return Error::failure("unsupported URL scheme \"" + std::string(u.scheme()) + "\"");
  }
  if (!u.has_authority() || u.encoded_host().empty()) return Error::failure("URL without a host");
  // Boost.URL reads "h:8x/" as port 8 and the path "x/"; a path after an
  // authority must start with "/".
  if (!u.encoded_path().empty() && u.encoded_path().front() != '/')
    return Error::failure("malformed URL");
  out.host = u.host();
  if (u.has_port() && !u.port().empty()) {
    // Parsed here: port_number() wraps a port too large to fit.
    std::string_view digits = u.port();
    unsigned long port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // Refuses trailing characters, 0 and values past 65535: 65616 is an error here, where 16-bit
    // wrapping would make it port 80.
    if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535)
      return Error::failure("bad port in URL");
    out.port = static_cast<std::uint16_t>(port);
  } else {
    out.port = out.secure ? 443 : 80;
  }
  out.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) out.target += "?" + std::string(u.encoded_query());
  if (u.has_userinfo()) out.userinfo.emplace(u.user(), u.password());
  return Error();
}

std::optional<std::string> resolveUrl(std::string_view base, std::string_view location) {
  auto b = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!b || !ref) return std::nullopt;
  boost::urls::url dest;
  if (!boost::urls::resolve(*b, *ref, dest)) return std::nullopt;
  return std::string(dest.buffer());
}

}  // namespace encoder::http
