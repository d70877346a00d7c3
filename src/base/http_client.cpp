// The parts of the client both backends share; send() and initClientLibrary()
// live in src/platform/http_client_*.cpp.
#include "base/http_client.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>

namespace encoder::http {

Client::Client(std::chrono::milliseconds timeout) : timeout_(timeout) {}

Client::~Client() = default;

void Client::setExtraCA(std::string pemPath) { extraCA_ = std::move(pemPath); }

BodyDelivery::Result BodyDelivery::take(std::string_view chunk) {
  std::uint64_t room = req_.maxBody - taken_;
  bool over = chunk.size() > room;
  if (over) chunk = chunk.substr(0, static_cast<std::size_t>(room));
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

Error sinkRefused() { return Error::failure("transfer aborted by the receiver"); }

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
