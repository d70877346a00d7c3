/*
 * Drives the router without a server or socket: a target string is parsed into a request, handed
 * to a route table, and the response is checked field by field. The stub handlers leave their name
 * and the method they saw in response headers. X-Handler therefore tells which entry ran, and its
 * absence shows that the router answered by itself with a 404, a 405 or a redirect. Tests of
 * matching share one sample table, while those of overlapping entries and of snapshots build their
 * own.
 */
#include "base/router.h"

#include <gtest/gtest.h>

#include <string>

#include "base/url.h"

namespace encoder::http {
namespace {

// A target that does not parse is reported with EXPECT, since ASSERT cannot be used in a function
// that returns a value. The request then goes on with its path and query unfilled.
Request makeRequest(std::string method, const std::string& target) {
  Request req;
  req.method = std::move(method);
  req.target = target;
  auto t = url::parseRequestTarget(target);
  EXPECT_TRUE(t) << target;
  if (t) {
    req.path = t->path;
    req.rawQuery = t->rawQuery;
  }
  return req;
}

// Each call starts from a fresh response, so no header carries over from one case to the next.
// Some tests pass a Router, which is converted to a Handler for that call.
Response dispatch(const Handler& h, std::string method, const std::string& target) {
  Response res;
  h(makeRequest(std::move(method), target), res);
  return res;
}

// Each handler answers with its own name, so a case can tell which one ran.
Handler named(std::string name) {
  // The name is captured by copy because the handler outlives this call. No status is set here, so
  // the 200 that tests expect is not the stub's doing.
  return [name](const Request& req, Response& res) {
    res.headers.set("X-Handler", name);
    res.headers.set("X-Method", req.method);
  };
}

// A table shaped like a small application's: a root page, read-only and
// write-only paths side by side, and paths that take every method.
Router sampleTable() {
  Router r;
  // This entry must match the root alone: the 404 cases, such as /index.html, would otherwise land
  // here.
  r.add("GET /{$}", named("home"));
  r.add("GET /shelf/books", named("books"));
  r.add("GET /shelf/authors", named("authors"));
  r.add("POST /shelf/lend", named("lend"));
  r.add("POST /shelf/return", named("return"));
  r.add("POST /shelf/order", named("order"));
  r.add("POST /shelf/renew", named("renew"));
  r.add("/ping", named("ping"));
  r.add("/echo", named("echo"));
  return r;
}

TEST(Router, ReachesTheHandlerOfAnExactPathAndAnAnsweredMethod) {
  struct Case {
    const char* method;
    const char* target;
    const char* handler;
  };
  const Case cases[] = {
      {"GET", "/", "home"},
      {"GET", "/?x=1", "home"},
      {"HEAD", "/", "home"},
      {"GET", "/shelf/books?verbose", "books"},
      {"HEAD", "/shelf/authors", "authors"},
      {"POST", "/shelf/lend", "lend"},
      {"POST", "/shelf/renew", "renew"},
      {"PUT", "/ping?title=X", "ping"},
      {"GET", "/ping", "ping"},
      {"PATCH", "/ping", "ping"},
      {"BREW", "/ping", "ping"},
      {"HEAD", "/echo", "echo"},
      {"GET", "/pin%67", "ping"},  // matched on the decoded path
  };
  // The table is a temporary that is gone after this statement, so the handler must hold what it
  // needs by itself.
  Handler h = sampleTable().handler();
  for (const auto& c : cases) {
    Response res = dispatch(h, c.method, c.target);
    EXPECT_EQ(res.status, 200) << c.method << " " << c.target;
    EXPECT_EQ(res.headers.get("X-Handler"), c.handler) << c.method << " " << c.target;
    // A HEAD request reaches the GET handler as HEAD, so the server can drop the body.
    EXPECT_EQ(res.headers.get("X-Method"), c.method) << c.method << " " << c.target;
  }
}

TEST(Router, AnswersPathsWithoutAnEntryWith404) {
  Handler h = sampleTable().handler();
  // Near misses of real entries: a segment missing or added, a trailing slash, other letter case.
  // They are clean paths already, so they get a 404 and not a redirect.
  for (const char* target : {"/index.html", "/shelf", "/shelf/books/", "/PING", "/ping/",
                             "/Shelf/Books", "/shelf/booksx", "/echo/now"}) {
    // POST is tried as well, because an unknown path must give 404 and not 405 whatever the
    // method.
    for (const char* method : {"GET", "POST"}) {
      Response res = dispatch(h, method, target);
      EXPECT_EQ(res.status, 404) << method << " " << target;
      EXPECT_EQ(res.body, "404 page not found\n") << target;
      EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res.headers.get("X-Content-Type-Options"), "nosniff");
      EXPECT_FALSE(res.headers.has("X-Handler")) << target;
    }
  }
}

TEST(Router, AnswersAKnownPathWithAnotherMethodWith405AndTheAllowedMethods) {
  struct Case {
    const char* method;
    const char* target;
    const char* allow;
  };
  // HEAD is listed wherever GET is, as a GET entry answers both. A path with only a POST entry
  // refuses HEAD too.
  const Case cases[] = {
      {"POST", "/", "GET, HEAD"},
      {"POST", "/shelf/books", "GET, HEAD"},
      {"DELETE", "/shelf/authors?x=1", "GET, HEAD"},
      {"GET", "/shelf/lend", "POST"},
      {"GET", "/shelf/return", "POST"},
      {"HEAD", "/shelf/order", "POST"},
      {"get", "/shelf/books", "GET, HEAD"},  // methods are case-sensitive
  };
  Handler h = sampleTable().handler();
  for (const auto& c : cases) {
    Response res = dispatch(h, c.method, c.target);
    EXPECT_EQ(res.status, 405) << c.method << " " << c.target;
    EXPECT_EQ(res.headers.get("Allow"), c.allow) << c.method << " " << c.target;
    EXPECT_EQ(res.body, "Method Not Allowed\n");
    EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(res.headers.has("X-Handler"));
  }
}

TEST(Router, RedirectsUncleanPathsToTheCleanOneWithTheQueryKept) {
  struct Case {
    const char* method;
    const char* target;
    const char* location;
  };
  // In the last case the path decodes to "/a//b?c d" and is cleaned to "/a/b?c d". Sent like that,
  // its question mark would start the query too early, so it goes back to %3F and the space to
  // %20.
  const Case cases[] = {
      {"GET", "/shelf//books", "/shelf/books"},
      {"GET", "/./ping?x=1", "/ping?x=1"},
      {"POST", "/a/../ping", "/ping"},
      {"GET", "//", "/"},
      {"GET", "/nothing//here/", "/nothing/here/"},  // before any 404
      {"POST", "/shelf/./books", "/shelf/books"},    // before any 405
      {"GET", "/a//b%3Fc%20d?q", "/a/b%3Fc%20d?q"},  // the Location is escaped again
  };
  Handler h = sampleTable().handler();
  for (const auto& c : cases) {
    Response res = dispatch(h, c.method, c.target);
    EXPECT_EQ(res.status, 301) << c.target;
    EXPECT_EQ(res.headers.get("Location"), c.location) << c.target;
    EXPECT_FALSE(res.headers.has("X-Handler")) << c.target;
  }
}

TEST(Router, ARedirectCarriesALinkForGetAndHeadOnly) {
  Handler h = sampleTable().handler();
  for (const char* method : {"GET", "HEAD"}) {
    Response res = dispatch(h, method, "/shelf//books");
    EXPECT_EQ(res.headers.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(res.body, "<a href=\"/shelf/books\">Moved Permanently</a>.\n\n");
  }
  Response post = dispatch(h, "POST", "/shelf//books");
  EXPECT_FALSE(post.headers.has("Content-Type"));
  EXPECT_EQ(post.body, "");

  // The query goes into the link as it came, so it is HTML-escaped there.
  Response quoted = dispatch(h, "GET", "//ping?a=\"<x>\"&b='");
  // The header keeps the raw query; only the copy inside the HTML body is escaped.
  EXPECT_EQ(quoted.headers.get("Location"), "/ping?a=\"<x>\"&b='");
  EXPECT_EQ(quoted.body,
            "<a href=\"/ping?a=&#34;&lt;x&gt;&#34;&amp;b=&#39;\">Moved Permanently</a>.\n\n");
}

TEST(Router, EntriesSharingAPathSplitItsMethods) {
  Router r;
  r.add("GET /x", named("get x"));
  r.add("POST /x", named("post x"));
  r.add("/y", named("any y"));
  r.add("POST /y", named("post y"));
  r.add("GET /z", named("get z"));
  r.add("HEAD /z", named("head z"));
  // A repeated entry neither fails nor replaces the earlier one: the first added keeps answering.
  r.add("GET /x", named("second get x"));

  EXPECT_EQ(dispatch(r, "GET", "/x").headers.get("X-Handler"), "get x");
  EXPECT_EQ(dispatch(r, "HEAD", "/x").headers.get("X-Handler"), "get x");
  EXPECT_EQ(dispatch(r, "POST", "/x").headers.get("X-Handler"), "post x");
  Response put = dispatch(r, "PUT", "/x");
  EXPECT_EQ(put.status, 405);
  // GET brings HEAD with it and is listed once, although two entries have it.
  EXPECT_EQ(put.headers.get("Allow"), "GET, HEAD, POST");

  // A method-specific entry wins over one for every method.
  EXPECT_EQ(dispatch(r, "POST", "/y").headers.get("X-Handler"), "post y");
  EXPECT_EQ(dispatch(r, "GET", "/y").headers.get("X-Handler"), "any y");
  // An entry for HEAD itself comes before the GET entry, even though GET was added first.
  EXPECT_EQ(dispatch(r, "HEAD", "/z").headers.get("X-Handler"), "head z");
}

TEST(Router, TheHandlerIsASnapshotOfTheTable) {
  Router r;
  r.add("GET /a", named("a"));
  Handler h = r.handler();
  r.add("GET /b", named("b"));
  EXPECT_EQ(dispatch(h, "GET", "/a").headers.get("X-Handler"), "a");
  EXPECT_EQ(dispatch(h, "GET", "/b").status, 404);
  // Going through the router again sees the entry that the earlier handler lacks.
  EXPECT_EQ(dispatch(r, "GET", "/b").headers.get("X-Handler"), "b");
}

}  // namespace
}  // namespace encoder::http
