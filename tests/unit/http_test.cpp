/*
 * Checks how a request's form values are gathered from its query and body, and how header fields
 * are stored. The form tests build a Request in memory with formRequest, call form() on it and
 * inspect the result in two ways: get gives the first value of a key or an empty string, while
 * values gives null for a key that is absent. The header test drives Headers directly.
 */
#include "base/http.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace encoder::http {
namespace {

Request formRequest(std::string method, std::string contentType, std::string body,
                    std::string rawQuery) {
  Request req;
  req.method = std::move(method);
  // An empty content type adds no field at all, so the table row with "" further down tests a
  // request without the header.
  if (!contentType.empty()) req.headers.add("Content-Type", std::move(contentType));
  req.body = std::move(body);
  req.rawQuery = std::move(rawQuery);
  return req;
}

constexpr const char* kFormType = "application/x-www-form-urlencoded";

TEST(RequestForm, DecodesQueryPairs) {
  // Pairs are split before they are decoded: T%26U%3D stays one value and becomes "T&U=", and the
  // plus sign becomes a space.
  Form f = formRequest("GET", "", "", "artist=A+B&title=T%26U%3D&song=&flag&&=x&").form();
  EXPECT_EQ(f.get("artist"), "A B");
  EXPECT_EQ(f.get("title"), "T&U=");
  // get returns "" for an empty value and for a missing key alike, so only values() can tell the
  // two apart.
  ASSERT_NE(f.values("song"), nullptr);
  EXPECT_EQ(f.get("song"), "");
  ASSERT_NE(f.values("flag"), nullptr) << "a key alone has the empty value";
  EXPECT_EQ(f.get("flag"), "");
  EXPECT_EQ(f.values("missing"), nullptr);
  EXPECT_EQ(f.get("missing"), "");
}

TEST(RequestForm, SkipsPairsThatCannotBeDecodedAndKeepsTheRest) {
  // %zz is not hex, and %4 and the last % are cut short. A semicolon does not separate pairs but
  // spoils the one it stands in, so "c=3;d=4" yields neither c nor d.
  Form f = formRequest("GET", "", "", "a=%zz&b=1&%4=2&c=3;d=4&e;f=5&g=%41%").form();
  EXPECT_EQ(f.values("a"), nullptr);
  EXPECT_EQ(f.get("b"), "1");
  EXPECT_EQ(f.values("c"), nullptr);
  EXPECT_EQ(f.values("d"), nullptr);
  EXPECT_EQ(f.values("e"), nullptr);
  EXPECT_EQ(f.values("e;f"), nullptr);
  EXPECT_EQ(f.values("g"), nullptr);
}

TEST(RequestForm, ListsBodyValuesBeforeQueryValues) {
  Form f = formRequest("POST", kFormType, "title=body&x=1&title=body2", "title=query&y=2").form();
  ASSERT_NE(f.values("title"), nullptr);
  EXPECT_EQ(*f.values("title"), (std::vector<std::string>{"body", "body2", "query"}));
  EXPECT_EQ(f.get("title"), "body");
  EXPECT_EQ(f.get("x"), "1");
  EXPECT_EQ(f.get("y"), "2");
}

TEST(RequestForm, ReadsTheBodyOnlyForFormPostsPutsAndPatches) {
  struct Case {
    const char* method;
    const char* contentType;
    bool truncated;
    bool bodyRead;
  };
  const Case cases[] = {
      {"POST", kFormType, false, true},
      {"PUT", kFormType, false, true},
      {"PATCH", kFormType, false, true},
      {"POST", "Application/X-WWW-Form-URLEncoded; charset=UTF-8", false, true},
      {"POST", " application/x-www-form-urlencoded ;charset=utf-8", false, true},
      {"GET", kFormType, false, false},
      {"DELETE", kFormType, false, false},
      {"POST", "application/json", false, false},
      {"POST", "multipart/form-data; boundary=x", false, false},
      {"POST", "text/plain", false, false},
      {"POST", "", false, false},
      {"POST", kFormType, true, false},  // a cut body is never half-used
  };
  for (const auto& c : cases) {
    // Body and query use different keys, so each row shows separately which of the two sources was
    // read.
    Request req = formRequest(c.method, c.contentType, "title=body", "artist=query");
    req.bodyTruncated = c.truncated;
    Form f = req.form();
    EXPECT_EQ(f.get("title"), c.bodyRead ? "body" : "") << c.method << " " << c.contentType;
    EXPECT_EQ(f.get("artist"), "query") << "the query is always used";
  }
}

TEST(Headers, NamesAreCaseInsensitiveAndOrderIsKept) {
  Headers h;
  h.add("X-Thing", "1");
  h.add("Other", "o");
  h.add("x-thing", "2");
  EXPECT_EQ(h.get("X-THING"), "1");
  EXPECT_TRUE(h.has("other"));
  EXPECT_FALSE(h.has("absent"));
  EXPECT_EQ(h.get("absent"), "");
  // Replaces both earlier fields, whichever case they were added in, with a single one that now
  // follows Other.
  h.set("X-Thing", "3");
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(h.all(), (Fields{{"Other", "o"}, {"X-Thing", "3"}}));
}

}  // namespace
}  // namespace encoder::http
