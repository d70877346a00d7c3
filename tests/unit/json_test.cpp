/*
 * Checks the JSON writer and the decoders against exact texts and results. The writing tests
 * compare the output of Writer and toJSON byte for byte, in compact and indented style. The
 * decoding tests bind member names to variables through Field lists, run decode or decodeStrict,
 * and look at both the reported outcome and what reached the variables. decode still applies the
 * good members of an object when another has the wrong type, whereas decodeStrict changes nothing
 * unless it accepts the whole text.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace encoder {
namespace {

// A record with its own encoding, as the agent's records have: the generic
// templates must reach it through argument-dependent lookup.
struct Probe {
  std::string name;
  std::int64_t count = 0;
};

// Members come out in the order of these calls, so name precedes count in the expected texts.
void encode(json::Writer& w, const Probe& p) {
  w.beginObject();
  json::member(w, "name", p.name);
  json::member(w, "count", p.count);
  w.endObject();
}

}  // namespace

namespace json {
namespace {

// ---- Writing ----

TEST(JsonNumber, ShortestFormThatReadsBack) {
  // Plain digits are used for magnitudes from 1e-6 up to but not including 1e21, and an exponent
  // outside that range: 1e20 is written with all its 21 digits, 1e21 as 1e+21, and 9.99e-7 keeps
  // its exponent. Only as many digits appear as are needed to read the value back, so
  // 1.2345678901234568e20 is filled up with four zeros.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {-90, "-90"},
      {-23.4, "-23.4"},
      {120.0, "120"},
      {0.1, "0.1"},
      {100000, "100000"},
      {0, "0"},
      {-0.0, "-0"},
      {0.30000000000000004, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1e-6, "0.000001"},
      {-1.5e-6, "-0.0000015"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.number(c.value);
    EXPECT_EQ(w.str(), c.text) << c.text;
    // Reading back with strtod keeps this check independent of the decoder tested below.
    const double back = std::strtod(w.str().c_str(), nullptr);
    EXPECT_EQ(back, c.value) << c.text;
    // -0.0 compares equal to 0.0, so the check above would not notice a lost minus sign.
    EXPECT_EQ(std::signbit(back), std::signbit(c.value)) << c.text;
  }
}

TEST(JsonNumber, NonFiniteIsNull) {
  // JSON has no spelling for NaN or the infinities, so null takes their place and the output stays
  // parseable.
  for (double v :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(toJSON(v), "null") << v;
  }
}

TEST(JsonNumber, IntegersArePlainDecimals) {
  // The limits lie far beyond 2^53, where a double no longer holds every integer. A detour through
  // double would show here, turning ...807 into ...808.
  EXPECT_EQ(toJSON(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(toJSON(std::numeric_limits<std::int64_t>::max()), "9223372036854775807");
  EXPECT_EQ(toJSON(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(toJSON(120), "120");
  EXPECT_EQ(toJSON(-50), "-50");
  EXPECT_EQ(toJSON(static_cast<long long>(-7)), "-7");
  EXPECT_EQ(toJSON(std::size_t{42}), "42");
}

TEST(JsonString, Escapes) {
  const struct {
    // A string_view with an explicit length can carry the NUL byte of the control character case,
    // where a plain C string would end.
    std::string_view in;
    const char* out;
  } cases[] = {
      {"plain text", R"("plain text")"},
      {"", R"("")"},
      {"<b>", R"("\u003cb\u003e")"},
      {"Tom & Jerry", R"("Tom \u0026 Jerry")"},
      {"</script>", R"("\u003c/script\u003e")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\Radio\\np.txt", R"("C:\\Radio\\np.txt")"},
      {"a\nb\rc\td\be\ff", R"("a\nb\rc\td\be\ff")"},
      {std::string_view("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/", "\"\x7f/\""},
      {"Beyonc\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"Beyonc\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")"},
      // Bytes that are not UTF-8: each maximal invalid run is one U+FFFD.
      {"\xFF", R"("\ufffd")"},
      {"Jos\xE9!", R"("Jos\ufffd!")"},
      {"a\xC3", R"("a\ufffd")"},
      {"\x80\x80", R"("\ufffd\ufffd")"},
      {"\xE2\x82", R"("\ufffd")"},
      {"\xE2\x82X", R"("\ufffdX")"},
      {"\xF0\x9F\x98", R"("\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong "/"
      {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},            // overlong "/"
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // a surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\xF5\xC3\xA9", "\"\\ufffd\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    // The markup characters <, > and & are escaped, as are U+2028 and U+2029, while a slash, 0x7F
    // and other valid UTF-8 pass unchanged. Among the invalid bytes, E2 82 is a good beginning cut
    // short and gives one U+FFFD. C0 AF can never begin a valid sequence, so each byte gives its
    // own. After F5 the valid C3 A9 is still kept.
    EXPECT_EQ(toJSON(c.in), c.out) << c.out;
  }
}

TEST(JsonString, KeysAreEscapedLikeValues) {
  Writer w;
  w.beginObject().key("<k>\xFF").string("v").endObject();
  EXPECT_EQ(w.str(), R"({"\u003ck\u003e\ufffd":"v"})");
}

TEST(JsonWriter, CompactHasNoSpaces) {
  Writer w;
  w.beginObject();
  // No call asks for a comma or colon: the writer sets them itself according to its place in the
  // nesting.
  w.key("a").beginArray().integer(1).string("x").beginObject().key("b").null().endObject();
  // The first endArray closes the empty inner array, the second closes "a".
  w.beginArray().endArray().endArray();
  w.key("c").beginObject().endObject();
  w.key("d").boolean(true);
  w.key("e").boolean(false);
  w.endObject();
  EXPECT_EQ(w.str(), R"({"a":[1,"x",{"b":null},[]],"c":{},"d":true,"e":false})");
}

TEST(JsonWriter, IndentedFlatObject) {
  Writer w(Style::indented);
  // Indenting means two spaces per level and one after the colon, with no newline after the
  // closing brace.
  w.beginObject().key("a").string("x").key("b").integer(1).endObject();
  EXPECT_EQ(w.str(), "{\n  \"a\": \"x\",\n  \"b\": 1\n}");
}

TEST(JsonWriter, IndentedNesting) {
  Writer w(Style::indented);
  w.beginObject();
  w.key("list").beginArray().integer(1).beginObject().key("k").boolean(true).endObject().endArray();
  // Empty containers stay on one line as {} and [] even in indented style.
  w.key("none").beginObject().endObject();
  w.key("nil").beginArray().endArray();
  w.endObject();
  EXPECT_EQ(w.str(),
            "{\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"k\": true\n"
            "    }\n"
            "  ],\n"
            "  \"none\": {},\n"
            "  \"nil\": []\n"
            "}");
}

TEST(JsonWriter, EmptyContainers) {
  EXPECT_EQ(toJSON(Object{}), "{}");
  EXPECT_EQ(toJSON(Object{}, Style::indented), "{}");
  EXPECT_EQ(toJSON(std::vector<int>{}), "[]");
}

TEST(JsonWriter, MapKeysInByteOrder) {
  // std::string compares bytes as unsigned values, so "Z" (0x5A) sorts before "a" (0x61) and the
  // two-byte key starting with 0xC3 comes last. The empty string is a valid key and comes first.
  const std::map<std::string, int> m = {{"a", 1}, {"\xC3\xA9", 2}, {"Z", 3}, {"z", 4}, {"", 5}};
  EXPECT_EQ(toJSON(m), "{\"\":5,\"Z\":3,\"a\":1,\"z\":4,\"\xC3\xA9\":2}");
}

TEST(JsonWriter, RecordsThroughGenericContainers) {
  // The same list is written on its own and then inside a map, so the record's encode must be
  // found at both depths.
  const std::vector<Probe> list = {{"<a>", 1}, {"b", -2}};
  EXPECT_EQ(toJSON(list), R"([{"name":"\u003ca\u003e","count":1},{"name":"b","count":-2}])");
  const std::map<std::string, std::vector<Probe>> byKey = {{"k", list}};
  EXPECT_EQ(toJSON(byKey), R"({"k":[{"name":"\u003ca\u003e","count":1},{"name":"b","count":-2}]})");
  EXPECT_EQ(toJSON(Probe{"x", 3}, Style::indented), "{\n  \"name\": \"x\",\n  \"count\": 3\n}");
}

TEST(JsonValue, AdHocReplies) {
  EXPECT_EQ(toJSON(Object{{"error", "bad <settings>"}}), R"({"error":"bad \u003csettings\u003e"})");
  EXPECT_EQ(toJSON(Object{{"ok", true}}), R"({"ok":true})");
  // Members are written in key order, not in the order listed here. A default Value is null, and a
  // default Time is written as the first instant of year 1 in UTC.
  const Object mixed = {
      {"s", std::string("text")},
      {"i", 120},
      {"l", std::int64_t{-9}},
      {"d", -23.4},
      {"n", Value()},
      {"t", Time{}},
      {"a", Array{1, "two", false, Object{{"x", 0.5}}}},
  };
  EXPECT_EQ(toJSON(mixed),
            R"({"a":[1,"two",false,{"x":0.5}],"d":-23.4,"i":120,"l":-9,"n":null,"s":"text",)"
            R"("t":"0001-01-01T00:00:00Z"})");
}

// ---- Decoding ----

struct Target {
  // These first three defaults are neither empty nor zero, so a decoder that cleared a field
  // instead of leaving it alone would be caught.
  std::string name = "initial";
  std::int64_t count = 7;
  double level = -1.5;
  bool on = false;

  // The list points into this very object. The Target must outlive it, and decoding through it
  // does not touch copies made of the object.
  std::vector<Field> fields() {
    return {{"name", &name}, {"count", &count}, {"level", &level}, {"on", &on}};
  }
  bool operator==(const Target&) const = default;
};

// GoogleTest prints a Target with this when a comparison fails. It has to stay in the type's own
// namespace to be found.
std::ostream& operator<<(std::ostream& os, const Target& t) {
  return os << "{name=" << t.name << " count=" << t.count << " level=" << t.level << " on=" << t.on
            << "}";
}

// Starts from the defaults, so a case spells out only the fields that decoding should alter. The
// parameter is a plain function pointer, so the lambdas passed in cannot capture anything.
Target with(void (*change)(Target&)) {
  Target t;
  change(t);
  return t;
}

struct DecodeCase {
  std::string_view text;
  Decoded result;
  Target expected;
};

// Decodes into a fresh Target each time, so one run cannot hide what another failed to write.
void check(const DecodeCase& c, Extent extent) {
  Target t;
  EXPECT_EQ(decode(c.text, t.fields(), extent), c.result) << c.text;
  EXPECT_EQ(t, c.expected) << c.text;
}

TEST(JsonDecode, MembersOntoFields) {
  const Target unchanged;
  // Keys match regardless of letter case and after their escapes are resolved. Unknown members are
  // skipped along with whatever is nested in them, and null leaves a field as it is without
  // counting as a wrong type. A mismatch does not stop the reading: "count":"5" followed by
  // "count":6 stores 6 but still reports typeMismatch.
  const DecodeCase cases[] = {
      {R"({"name":"x","count":3,"level":-23.4,"on":true})", Decoded::ok, with([](Target& t) {
         t.name = "x";
         t.count = 3;
         t.level = -23.4;
         t.on = true;
       })},
      {R"({})", Decoded::ok, unchanged},
      {R"({"NAME":"x","Count":3,"lEvEl":2})", Decoded::ok, with([](Target& t) {
         t.name = "x";
         t.count = 3;
         t.level = 2;
       })},
      {R"({"n\u0061me":"escaped key"})", Decoded::ok,
       with([](Target& t) { t.name = "escaped key"; })},
      {R"({"nam":"x","names":"y","other":{"name":"inner"},"list":[{"count":1}]})", Decoded::ok,
       unchanged},
      {R"({"name":null,"count":null,"level":null,"on":null})", Decoded::ok, unchanged},
      // Of two members reaching one field the later wins, exact or not.
      {R"({"count":1,"COUNT":2})", Decoded::ok, with([](Target& t) { t.count = 2; })},
      {R"({"COUNT":2,"count":1})", Decoded::ok, with([](Target& t) { t.count = 1; })},
      {R"({"count":"5","count":6})", Decoded::typeMismatch, with([](Target& t) { t.count = 6; })},
      {R"({"count":6,"count":"5"})", Decoded::typeMismatch, with([](Target& t) { t.count = 6; })},
      {R"({"name":"a\u00e9\ud83d\ude00"})", Decoded::ok,
       with([](Target& t) { t.name = "a\xC3\xA9\xF0\x9F\x98\x80"; })},
      // Legacy code-page bytes and unpaired surrogates read as U+FFFD.
      {"{\"name\":\"Jos\xE9\",\"count\":1}", Decoded::ok, with([](Target& t) {
         t.name = "Jos\xEF\xBF\xBD";
         t.count = 1;
       })},
      {R"({"name":"a\ud800b\udc00c\ud800\ud800"})", Decoded::ok, with([](Target& t) {
         // The literal is in pieces because a hex escape swallows every hex digit after it: \xBD
         // followed directly by b would be read as one larger number.
         t.name =
             "a\xEF\xBF\xBD"
             "b\xEF\xBF\xBD"
             "c\xEF\xBF\xBD\xEF\xBF\xBD";
       })},
      {R"({"name":"quote \" and \\ud800 stay"})", Decoded::ok,
       with([](Target& t) { t.name = "quote \" and \\ud800 stay"; })},
  };
  for (const DecodeCase& c : cases) {
    // Nothing follows the object in these texts, so both extents must give the same result.
    check(c, Extent::whole);
    check(c, Extent::firstValue);
  }
}

TEST(JsonDecode, ExactKeyBeatsCaseInsensitiveOne) {
  std::string first = "-", second = "-";
  // The two names differ only in letter case, and the one that is not an exact match is listed
  // first on purpose: taking the first match regardless of case would fill the wrong variable.
  const std::vector<Field> fields = {{"devName", &first}, {"DevName", &second}};
  EXPECT_EQ(decode(R"({"DevName":"exact"})", fields, Extent::whole), Decoded::ok);
  EXPECT_EQ(first, "-");
  EXPECT_EQ(second, "exact");
  // With no exact match, the first field in the list that matches apart from case gets the value,
  // and the second keeps what it had.
  EXPECT_EQ(decode(R"({"DEVNAME":"folded"})", fields, Extent::whole), Decoded::ok);
  EXPECT_EQ(first, "folded");
  EXPECT_EQ(second, "exact");
}

TEST(JsonDecode, WrongTypesSkipOnlyTheirField) {
  // Each value goes into one field while "on":true beside it must still apply.
  const struct {
    const char* key;
    const char* value;
  } rejected[] = {
      {"count", "1.5"},
      {"count", "1.0"},
      {"count", "1e3"},
      {"count", "\"5\""},
      {"count", "true"},
      {"count", "9223372036854775808"},
      {"count", "-9223372036854775809"},
      {"count", "18446744073709551616"},
      {"count", "1e400"},
      {"count", "[]"},
      {"count", "{\"count\":1}"},
      {"name", "5"},
      {"name", "false"},
      {"name", "[\"x\"]"},
      {"name", "{\"a\":\"b\"}"},
      {"level", "\"1\""},
      {"level", "true"},
      {"level", "1e400"},
      {"level", "-1e400"},
      // Just beyond the largest double, however the digits are spelled.
      {"level", "1.7976931348623159e308"},
      {"level", "0.00000001e317"},
      {"level", "1000e306"},
      {"level", "1e99999999999999999999"},
      {"count", "1e999"},
      {"on", "1"},
      {"on", "\"true\""},
  };
  // An integer field goes by the spelling, so 1.0 and 1e3 are refused although their values are
  // whole. A double field goes by the value: 0.00000001e317 and 1000e306 both amount to 1e309,
  // which is too large.
  for (const auto& r : rejected) {
    Target t;
    // The tested value comes first, as in {"count":1.5,"on":true}, so "on" is set only if decoding
    // carries on after the refusal.
    const std::string text = std::string("{\"") + r.key + "\":" + r.value + ",\"on\":true}";
    EXPECT_EQ(decode(text, t.fields(), Extent::whole), Decoded::typeMismatch) << text;
    Target expected;
    expected.on = true;
    EXPECT_EQ(t, expected) << text;
  }
}

TEST(JsonDecode, NumbersAcceptedByNumericFields) {
  const struct {
    const char* text;
    std::int64_t count;
  } integers[] = {
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"0", 0},
      {"-0", 0},
      {"-50", -50},
  };
  for (const auto& c : integers) {
    // Starts at 1 so that an expected 0 proves the field was really written.
    std::int64_t count = 1;
    EXPECT_EQ(decode(std::string("{\"count\":") + c.text + "}", {{"count", &count}}, Extent::whole),
              Decoded::ok)
        << c.text;
    EXPECT_EQ(count, c.count) << c.text;
  }
  const struct {
    const char* text;
    double level;
  } doubles[] = {
      {"-90", -90},
      {"-23.4", -23.4},
      {"1e3", 1000},
      {"9223372036854775808", 9223372036854775808.0},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"1e-400", 0},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"0.0000001e315", 1e308},
      {"100e306", 1e308},
      {"0e99999999999999999999", 0},
      {"-1e-99999999999999999999", 0},
  };
  // 0.0000001e315 and 100e306 both amount to 1e308 and fit, however large the written exponent
  // looks. Values too small for a double become zero, and a zero with a huge exponent is still
  // zero.
  for (const auto& c : doubles) {
    double level = 1;
    EXPECT_EQ(decode(std::string("{\"level\":") + c.text + "}", {{"level", &level}}, Extent::whole),
              Decoded::ok)
        << c.text;
    EXPECT_EQ(level, c.level) << c.text;
  }
}

TEST(JsonDecode, OverflowingNumbersCostOneParse) {
  // A settings body stuffed with numbers beyond a double's range, everywhere a
  // value may stand, and as text where they are no numbers at all.
  std::string text = R"({"name":"1e999 [1e999]","level":[)";
  for (int i = 0; i < 20000; ++i) text += i ? ",1e999" : "1e999";
  text += R"(],"count":-1E+999,"other":{"x":1e999,"y":[1e999]},"on":true,"big":)";
  text += std::string(400, '9');
  text += "}";
  Target t;
  // The counter is compared before and after, since earlier decoding may already have raised it.
  const std::uint64_t before = parserRuns();
  EXPECT_EQ(decode(text, t.fields(), Extent::whole), Decoded::typeMismatch);
  // One run has to do for more than 20000 overflowing numbers. Starting over at each of them would
  // make the cost grow with their count times the length of the text.
  EXPECT_EQ(parserRuns() - before, 1u);
  // level was given an array and count a number out of range, so both keep their defaults. name
  // holds the same characters inside a string and must arrive unaltered.
  EXPECT_EQ(t, with([](Target& t) {
              t.name = "1e999 [1e999]";
              t.on = true;
            }));

  // One beside a syntax error still makes the text no JSON.
  const std::string broken[] = {"{\"level\":1e999,}", "{\"level\":1e999 1}", "{\"level\":1e999e5}",
                                "{\"level\":01e999}", "{\"level\":1e999\"x\"}"};
  // Each text breaks the grammar right around the large number, for example with a leading zero or
  // a second exponent. That must be reported as notJSON, not as a mere type mismatch.
  for (const std::string& b : broken) {
    Target u;
    EXPECT_EQ(decode(b, u.fields(), Extent::whole), Decoded::notJSON) << b;
    EXPECT_EQ(u, Target()) << b;
  }
}

TEST(JsonDecode, FailuresChangeNothing) {
  const Target unchanged;
  // In several of these the name has been read in full before the error shows up, as where the
  // closing brace is missing, and still it must not reach the field. A byte order mark is not
  // skipped. 1e400 is well-formed JSON, so it counts as a value that is no object.
  const DecodeCase cases[] = {
      {"", Decoded::notJSON, unchanged},
      {" \n\t ", Decoded::notJSON, unchanged},
      {"\xEF\xBB\xBF{\"name\":\"x\"}", Decoded::notJSON, unchanged},
      {R"({"name":"x",})", Decoded::notJSON, unchanged},
      {R"({"name":"x")", Decoded::notJSON, unchanged},
      {R"({"name":"x" /* note */})", Decoded::notJSON, unchanged},
      {"{\"name\":\"x\",\xFF\"count\":1}", Decoded::notJSON, unchanged},
      {R"({"name":'x'})", Decoded::notJSON, unchanged},
      {"{\"name\":\"a\tb\"}", Decoded::notJSON, unchanged},
      {R"([{"name":"x"}])", Decoded::notObject, unchanged},
      {R"("name")", Decoded::notObject, unchanged},
      {"5", Decoded::notObject, unchanged},
      {"1e400", Decoded::notObject, unchanged},
      {"null", Decoded::notObject, unchanged},
      {"true", Decoded::notObject, unchanged},
  };
  for (const DecodeCase& c : cases) {
    check(c, Extent::whole);
    // Stopping after the first value excuses only what follows it, not errors within it.
    check(c, Extent::firstValue);
  }
}

TEST(JsonDecode, TextAfterTheValue) {
  const Target named = with([](Target& t) { t.name = "x"; });
  const struct {
    std::string_view text;
    Decoded whole;
    Decoded first;
  } cases[] = {
      {" \r\n{\"name\":\"x\"} \r\n", Decoded::ok, Decoded::ok},
      {R"({"name":"x"} trailing)", Decoded::notJSON, Decoded::ok},
      {R"({"name":"x"}{"name":"y"})", Decoded::notJSON, Decoded::ok},
      {R"({"name":"x"}})", Decoded::notJSON, Decoded::ok},
      {"{\"name\":\"x\"}\n\xEF\xBB\xBF", Decoded::notJSON, Decoded::ok},
  };
  // For the whole extent only whitespace may follow the object, and anything else also keeps its
  // members from being applied. For firstValue the text after the closing brace does not matter.
  for (const auto& c : cases) {
    Target whole, first;
    EXPECT_EQ(decode(c.text, whole.fields(), Extent::whole), c.whole) << c.text;
    EXPECT_EQ(whole, c.whole == Decoded::ok ? named : Target()) << c.text;
    EXPECT_EQ(decode(c.text, first.fields(), Extent::firstValue), c.first) << c.text;
    EXPECT_EQ(first, named) << c.text;
  }
}

TEST(JsonDecode, WrittenRecordReadsBack) {
  Target original;
  // Mixes characters the writer escapes with one it passes through, so the decoder must undo the
  // former and keep the latter.
  original.name = "<Studio> & \"A\" \xE2\x80\xA8 \xC3\xA9\n";
  original.count = std::numeric_limits<std::int64_t>::min();
  original.level = -23.4;
  original.on = true;
  // The indented style makes the decoder cope with line breaks and spaces between the tokens as
  // well.
  Writer w(Style::indented);
  w.beginObject();
  member(w, "name", original.name);
  member(w, "count", original.count);
  member(w, "level", original.level);
  member(w, "on", original.on);
  w.endObject();
  Target back;
  EXPECT_EQ(decode(w.str(), back.fields(), Extent::whole), Decoded::ok) << w.str();
  EXPECT_EQ(back, original);
}

TEST(JsonDecodeStrict, TakesOneWholeObjectOrNothing) {
  const struct {
    // Owns its text so that one case can end in a NUL byte: {"s":"x"} has 9 characters and the
    // given length is 10. That byte is not whitespace, so the text is refused.
    std::string text;
    Decoded result;
    // Names the first mismatch in the order of the text: {"i":"7","s":1} reports i although s
    // comes first in the field list.
    const char* wrongType;
    // Has one entry per field in list order after success and is empty after a failure.
    std::vector<bool> present;  // s, i, b
    // Counts top-level members only: the s nested inside "more" adds nothing, so that case gives
    // 2.
    std::size_t unknown;
  } cases[] = {
      {R"({})", Decoded::ok, "", {false, false, false}, 0},
      {R"( {"s":"x","I":7} )", Decoded::ok, "", {true, true, false}, 0},
      {R"({"b":true,"other":null,"more":[1,{"s":2}]})", Decoded::ok, "", {false, false, true}, 2},
      {R"({"s":null})", Decoded::typeMismatch, "s", {}, 0},
      {R"({"i":"7","s":1})", Decoded::typeMismatch, "i", {}, 0},
      {R"({"b":1})", Decoded::typeMismatch, "b", {}, 0},
      {R"({"i":1.5})", Decoded::typeMismatch, "i", {}, 0},
      {R"({"i":9223372036854775808})", Decoded::typeMismatch, "i", {}, 0},
      {R"({"s":{}})", Decoded::typeMismatch, "s", {}, 0},
      {R"([{"s":"x"}])", Decoded::notObject, "", {}, 0},
      {R"("s")", Decoded::notObject, "", {}, 0},
      {R"({"s":"x"} {})", Decoded::notJSON, "", {}, 0},
      {R"({"s":"x"}x)", Decoded::notJSON, "", {}, 0},
      {std::string("{\"s\":\"x\"}\0", 10), Decoded::notJSON, "", {}, 0},
      {"{\"s\":\"\xFF\"}", Decoded::notJSON, "", {}, 0},
      {R"({"s":"\udc00"})", Decoded::notJSON, "", {}, 0},
      {R"({"i":1e400})", Decoded::notJSON, "", {}, 0},
      {"\xEF\xBB\xBF{}", Decoded::notJSON, "", {}, 0},
      {"", Decoded::notJSON, "", {}, 0},
  };
  for (const auto& c : cases) {
    std::string s = "-";
    std::int64_t i = -1;
    bool b = false;
    const Field fields[] = {{"s", &s}, {"i", &i}, {"b", &b}};
    // Stricter than decode in several ways: null is a type mismatch here, and invalid UTF-8,
    // unpaired surrogates and numbers beyond a double's range make the text notJSON. An integer
    // that is merely too big for its field remains a type mismatch.
    const Strict read = decodeStrict(c.text, fields);
    EXPECT_EQ(read.result, c.result) << c.text;
    EXPECT_EQ(read.wrongType, c.wrongType) << c.text;
    EXPECT_EQ(read.present, c.present) << c.text;
    EXPECT_EQ(read.unknown, c.unknown) << c.text;
    // This also covers {"s":"x"} {}, where a complete, valid object comes before the fault.
    if (c.result != Decoded::ok) {
      EXPECT_EQ(s, "-") << c.text;
      EXPECT_EQ(i, -1) << c.text;
      EXPECT_FALSE(b) << c.text;
    }
  }
}

TEST(JsonDecode, FailuresAreDescribedDistinctly) {
  const std::string texts[] = {describe(Decoded::notJSON), describe(Decoded::notObject),
                               describe(Decoded::typeMismatch)};
  for (const std::string& t : texts) EXPECT_FALSE(t.empty());
  // The three failures are compared pairwise, so no two may share a description, while success has
  // an empty one.
  EXPECT_NE(texts[0], texts[1]);
  EXPECT_NE(texts[1], texts[2]);
  EXPECT_NE(texts[0], texts[2]);
  EXPECT_EQ(describe(Decoded::ok), "");
}

}  // namespace
}  // namespace json
}  // namespace encoder
