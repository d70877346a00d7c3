/*
 * Answers a request from a table of method and path entries, in a fixed order: an unclean path is
 * redirected, a matching entry runs its handler, and what is left becomes 405 if the path exists
 * under another method or 404 if not. Handlers run on the caller's thread and fill the response in
 * place.
 */
#include "base/router.h"

#include <algorithm>
#include <memory>

#include "base/url.h"

namespace encoder::http {

namespace {

// Works character by character, so the ampersands it writes are not escaped again. Both quote
// characters are covered because the result lands inside a quoted href.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void textError(Response& res, int status, std::string body) {
  res.status = status;
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.headers.set("X-Content-Type-Options", "nosniff");
  res.body = std::move(body);
}

// The cleaned path is escaped again for the header, while the query is appended just as it came.
// Methods other than GET and HEAD get the status and Location without a body.
void redirect(const Request& req, Response& res, const std::string& cleaned) {
  std::string location = url::escapePath(cleaned);
  if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
  res.status = 301;
  res.headers.set("Location", location);
  if (req.method == "GET" || req.method == "HEAD") {
    res.headers.set("Content-Type", "text/html; charset=utf-8");
    res.body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
}

}  // namespace

void Router::add(std::string_view pattern, Handler handler) {
  Entry e;
  // "GET /np" splits at the first space into "GET" and "/np"; without a space the method stays
  // empty.
  std::size_t space = pattern.find(' ');
  if (space != std::string_view::npos) {
    e.method = std::string(pattern.substr(0, space));
    pattern.remove_prefix(space + 1);
  }
  constexpr std::string_view kEnd = "{$}";
  if (pattern.size() >= kEnd.size() && pattern.substr(pattern.size() - kEnd.size()) == kEnd) {
    pattern.remove_suffix(kEnd.size());
  }
  e.path = std::string(pattern);
  e.handler = std::move(handler);
  entries_.push_back(std::move(e));
}

// Scans in the order of adding, which is what lets the first of two equal entries win. An empty
// method matches only entries added without one. The pointer refers into entries_, so an add() may
// invalidate it.
const Router::Entry* Router::find(std::string_view method, std::string_view path) const {
  for (const Entry& e : entries_) {
    if (e.path == path && e.method == method) return &e;
  }
  return nullptr;
}

void Router::operator()(const Request& req, Response& res) const {
  // Unclean paths are redirected before anything else, so "/api//state" and
  // "/x/../api/state" never reach a handler under a second name.
  std::string cleaned = url::cleanPath(req.path);
  if (cleaned != req.path) {
    redirect(req, res, cleaned);
    return;
  }

  const Entry* e = find(req.method, req.path);
  // A HEAD entry of its own comes before the GET entry, and both come before one without a method.
  if (!e && req.method == "HEAD") e = find("GET", req.path);
  if (!e) e = find("", req.path);
  if (e) {
    e->handler(req, res);
    return;
  }

  // An entry without a method would have matched above, so no empty name can enter this list.
  std::vector<std::string> allowed;
  for (const Entry& entry : entries_) {
    if (entry.path != req.path) continue;
    allowed.push_back(entry.method);
    if (entry.method == "GET") allowed.push_back("HEAD");
  }
  if (allowed.empty()) {
    textError(res, 404, "404 page not found\n");
    return;
  }
  std::sort(allowed.begin(), allowed.end());
  // unique drops only neighbouring repeats, hence the sort. Entries for POST and GET yield "GET,
  // HEAD, POST".
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  std::string allow;
  for (const std::string& m : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  textError(res, 405, "Method Not Allowed\n");
  res.headers.set("Allow", allow);
}

Handler Router::handler() const {
  // Copies of the lambda share this one table, and entries added to the router later do not show
  // up in it.
  auto table = std::make_shared<const Router>(*this);
  return [table](const Request& req, Response& res) { (*table)(req, res); };
}

}  // namespace encoder::http
