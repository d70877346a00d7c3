#include "base/url.h"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/src.hpp>
#include <vector>

namespace encoder::url {

namespace urls = boost::urls;

namespace {

// "," and ";" are escaped in a segment although RFC 3986 allows them there:
// they are kept for parameters inside a segment, so a value carried as one
// segment (a password in a stream address) must not hold them raw.
constexpr urls::grammar::lut_chars kSegmentChars = urls::unreserved_chars + "$&+:=@";
constexpr urls::grammar::lut_chars kPathChars = urls::unreserved_chars + "$&+,/:;=@";

}  // namespace

std::string escapePathSegment(std::string_view s) {
  return urls::encode(urls::string_view(s.data(), s.size()), kSegmentChars);
}

std::string escapeQuery(std::string_view s) {
  urls::encoding_opts opts;
  opts.space_as_plus = true;
  return urls::encode(urls::string_view(s.data(), s.size()), urls::unreserved_chars, opts);
}

std::string escapePath(std::string_view s) {
  return urls::encode(urls::string_view(s.data(), s.size()), kPathChars);
}

std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  auto valid = urls::make_pct_string_view(urls::string_view(s.data(), s.size()));
  if (!valid) return std::nullopt;
  urls::encoding_opts opts;
  opts.space_as_plus = plusIsSpace;
  return valid->decode(opts);
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  while (pos <= p.size()) {
    std::size_t end = p.find('/', pos);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(pos, end - pos);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    pos = end + 1;
  }
  std::string out;
  for (std::string_view seg : segments) {
    out += '/';
    out += seg;
  }
  // A trailing slash names a different resource ("/dir/" vs "/dir"), so it
  // survives cleaning; the root is already "/".
  if (out.empty() || p.back() == '/') out += '/';
  return out;
}

std::optional<RequestTarget> parseRequestTarget(std::string_view target) {
  RequestTarget t;
  if (!target.empty() && target.front() == '/') {
    // The origin form is split by hand rather than parsed as a URI: clients
    // such as playout systems send raw UTF-8 and other bytes that a strict
    // URI grammar refuses, and those still have to reach the handlers.
    std::size_t q = target.find('?');
    std::string_view rawPath = target.substr(0, q);
    if (q != std::string_view::npos) t.rawQuery = std::string(target.substr(q + 1));
    auto path = unescape(rawPath, false);
    if (!path) return std::nullopt;
    t.path = std::move(*path);
    return t;
  }
  auto u = urls::parse_uri(urls::string_view(target.data(), target.size()));
  if (!u || !u->has_authority()) return std::nullopt;
  auto path = unescape(std::string_view(u->encoded_path().data(), u->encoded_path().size()), false);
  if (!path) return std::nullopt;
  t.path = std::move(*path);
  if (u->has_query()) t.rawQuery = std::string(u->encoded_query());
  t.authority = std::string(u->encoded_authority());
  return t;
}

}  // namespace encoder::url
