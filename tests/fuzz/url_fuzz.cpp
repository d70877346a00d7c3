// URL and form text helpers on arbitrary bytes: every escape reads back to
// what was escaped, a cleaned path is clean, and request-target splitting
// and form decoding never fail on what they take apart.
#include <string>

#include "base/http.h"
#include "base/url.h"
#include "fuzz.h"

using namespace encoder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);

  FUZZ_CHECK(url::unescape(url::escapeQuery(input), true) == std::string(input));
  FUZZ_CHECK(url::unescape(url::escapePathSegment(input), false) == std::string(input));
  FUZZ_CHECK(url::unescape(url::escapePath(input), false) == std::string(input));
  (void)url::unescape(input, true);
  (void)url::unescape(input, false);

  const std::string clean = url::cleanPath(input);
  FUZZ_CHECK(!clean.empty() && clean.front() == '/');
  FUZZ_CHECK(url::cleanPath(clean) == clean);

  if (const auto target = url::parseRequestTarget(input)) {
    // The query is passed on as sent; only a fragment after it is dropped.
    FUZZ_CHECK(input.find(target->rawQuery) != std::string_view::npos);
    (void)url::cleanPath(target->path);
  }

  http::Form form;
  http::parseFormInto(form, input);
  // A form body is read by the same rules as the query after it.
  http::Request req;
  req.method = "POST";
  req.headers.add("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  req.body = std::string(input);
  req.rawQuery = std::string(input);
  const http::Form both = req.form();
  (void)both.get("a");
  if (const auto* values = form.values("a")) {
    const auto* twice = both.values("a");
    FUZZ_CHECK(twice && twice->size() == 2 * values->size());
  }
  return 0;
}
