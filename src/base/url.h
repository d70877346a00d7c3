// URL text helpers: percent-escaping of path segments and query components,
// unescaping, path cleaning and splitting of an HTTP request-target.
// Pure functions over their arguments; safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace encoder::url {

// Escapes `s` for use as one path segment: ASCII letters, digits and
// "-_.~$&+:=@" stay, every other byte becomes %XX (upper-case hex), so "/",
// ";", ",", "?", "%" and spaces are all escaped.
std::string escapePathSegment(std::string_view s);

// Escapes `s` for use as a query key or value: ASCII letters, digits and
// "-_.~" stay, a space becomes "+", every other byte becomes %XX.
std::string escapeQuery(std::string_view s);

// Escapes a whole path (slashes kept) for a Location header or a link:
// ASCII letters, digits and "-_.~$&+,/:;=@" stay, every other byte becomes %XX.
std::string escapePath(std::string_view s);

// Decodes %XX escapes (and "+" as a space when `plusIsSpace`). Returns
// nullopt when a "%" is not followed by two hex digits; other bytes pass.
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace);

// The canonical form of a request path: "" becomes "/", a leading "/" is
// added, "." and ".." segments are resolved (never above the root), runs of
// "/" collapse to one, and a trailing "/" is kept.
std::string cleanPath(std::string_view p);

// An HTTP request-target taken apart. `authority` is set only for the
// absolute form ("http://host:port/path?query").
struct RequestTarget {
  std::string path;      // percent-decoded
  std::string rawQuery;  // everything after the first "?", as sent
  std::optional<std::string> authority;
};

// Splits an origin-form ("/path?query") or absolute-form target. Returns
// nullopt for any other form and for a path with a bad percent escape. The
// query is not checked: its pairs are decoded one by one later, and a bad
// one is skipped there.
std::optional<RequestTarget> parseRequestTarget(std::string_view target);

}  // namespace encoder::url
