// The JSON decoder on arbitrary text: no crash, no leak, and whatever it
// takes into the fields is written back by the writer as text that decodes to
// the same values. The strict reading changes nothing unless it takes the
// body, and what it takes the usual reading of the whole text takes alike.
#include <cmath>
#include <string>

#include "base/json.h"
#include "fuzz.h"

using namespace encoder;

namespace {

struct Record {
  std::string s = "-";
  std::int64_t i = -1;
  double d = -1.5;
  bool b = false;

  std::vector<json::Field> fields() {
    // Keys that differ only in case, so that both ways of matching are reached.
    return {{"s", &s}, {"i", &i}, {"d", &d}, {"b", &b}, {"S", &s}};
  }
  bool operator==(const Record&) const = default;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  {
    Record strict;
    const std::vector<json::Field> fields = strict.fields();
    const json::Strict read = json::decodeStrict(input, fields);
    if (read.result != json::Decoded::ok) {
      FUZZ_CHECK(strict == Record());
      FUZZ_CHECK(read.present.empty());
      FUZZ_CHECK((read.result == json::Decoded::typeMismatch) == !read.wrongType.empty());
    } else {
      FUZZ_CHECK(read.present.size() == fields.size());
      Record lax;
      FUZZ_CHECK(json::decode(input, lax.fields(), json::Extent::whole) == json::Decoded::ok);
      FUZZ_CHECK(lax == strict);
    }
  }
  for (json::Extent extent : {json::Extent::whole, json::Extent::firstValue}) {
    Record r;
    const std::uint64_t runs = json::parserRuns();
    const json::Decoded result = json::decode(input, r.fields(), extent);
    FUZZ_CHECK(json::parserRuns() - runs == (input.starts_with("\xEF\xBB\xBF") ? 0u : 1u));
    if (result == json::Decoded::notJSON || result == json::Decoded::notObject) {
      FUZZ_CHECK(r == Record());
      continue;
    }
    FUZZ_CHECK(std::isfinite(r.d));

    json::Writer w;
    w.beginObject();
    json::member(w, "s", r.s);
    json::member(w, "i", r.i);
    json::member(w, "d", r.d);
    json::member(w, "b", r.b);
    w.endObject();
    Record back;
    FUZZ_CHECK(json::decode(w.str(), back.fields(), json::Extent::whole) == json::Decoded::ok);
    FUZZ_CHECK(back == r);
  }
  return 0;
}
