// JSON: a writer with this program's exact output rules, and decoding of an
// object onto a record through a table of fields. Everything here is reentrant;
// a Writer belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/time.h"

namespace encoder::json {

// indented is the settings-file layout: two spaces per level, "key": value,
// each closing bracket alone on its line, no line break at the end.
enum class Style { compact, indented };

class Writer {
 public:
  explicit Writer(Style style = Style::compact);

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view k);

  // Text is taken as UTF-8: <, > and & become \u003c, \u003e and \u0026 (the
  // text may end up inside a web page), U+2028 and U+2029 are escaped too, and
  // each maximal run of bytes that is not UTF-8 becomes one \ufffd.
  Writer& string(std::string_view s);
  Writer& integer(std::int64_t v);
  Writer& unsignedInteger(std::uint64_t v);
  // The shortest form that reads back to v: plain decimals for
  // 1e-6 <= |v| < 1e21 (-90, -23.4, 0.1, 100000), exponents outside (1e+21,
  // 1e-7). JSON has no NaN or infinity; they are written as null.
  Writer& number(double v);
  Writer& boolean(bool v);
  Writer& null();
  Writer& time(const Time& t);  // as an rfc3339 string

  const std::string& str() const { return out_; }

 private:
  struct Level {
    bool object;
    bool empty = true;
  };

  void beforeValue();
  void newline();
  void quoted(std::string_view s);
  Writer& open(char bracket, bool object);
  Writer& close(char bracket);

  Style style_;
  std::string out_;
  std::vector<Level> levels_;
  bool afterKey_ = false;
};

class Value;
using Object = std::map<std::string, Value>;
using Array = std::vector<Value>;

// Encodings of standard values, so that generic code can write any of them.
// Records supply their own `void encode(json::Writer&, const Record&)` in their
// namespace; the templates below find it through argument-dependent lookup.
void encode(Writer& w, std::string_view v);
void encode(Writer& w, const std::string& v);
void encode(Writer& w, const char* v);
void encode(Writer& w, bool v);
void encode(Writer& w, int v);
void encode(Writer& w, std::int64_t v);
void encode(Writer& w, double v);
void encode(Writer& w, const Time& v);
void encode(Writer& w, const Value& v);

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) void encode(Writer& w, T v) {
  if constexpr (std::is_signed_v<T>) {
    w.integer(static_cast<std::int64_t>(v));
  } else {
    w.unsignedInteger(static_cast<std::uint64_t>(v));
  }
}

template <class T>
void encode(Writer& w, const std::vector<T>& v);
template <class T>
void encode(Writer& w, const std::map<std::string, T>& v);

template <class T>
void encode(Writer& w, const std::vector<T>& v) {
  w.beginArray();
  for (const T& item : v) encode(w, item);
  w.endArray();
}

// std::map orders its keys by their bytes, which is the order we write.
template <class T>
void encode(Writer& w, const std::map<std::string, T>& v) {
  w.beginObject();
  for (const auto& [k, item] : v) {
    w.key(k);
    encode(w, item);
  }
  w.endObject();
}

// One member of an object: the key, then the value.
template <class T>
void member(Writer& w, std::string_view k, const T& v) {
  w.key(k);
  encode(w, v);
}

template <class T>
std::string toJSON(const T& v, Style style = Style::compact) {
  Writer w(style);
  encode(w, v);
  return w.str();
}

// A value of any JSON type, for small ad-hoc replies such as {"error": "..."}
// or {"ok": true}. Default-constructed it is null.
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Value(T v)
      : v_(static_cast<std::int64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(const Time& v) : v_(v) {}
  Value(Object v) : v_(std::move(v)) {}
  Value(Array v) : v_(std::move(v)) {}

  using Variant =
      std::variant<std::monostate, bool, std::int64_t, double, std::string, Time, Object, Array>;
  const Variant& variant() const { return v_; }

 private:
  Variant v_;
};

// Decoding onto records through field tables.
struct Field {
  std::string_view key;  // JSON key, e.g. "silenceDb"
  std::variant<std::string*, std::int64_t*, double*, bool*> target;
};

// whole: the text is exactly one JSON value with nothing but white space
// around it. firstValue: the first JSON value of the text; what follows it is
// not looked at, as when reading one value from a stream.
enum class Extent { whole, firstValue };

enum class Decoded { ok, notJSON, notObject, typeMismatch };

// Decodes a JSON object onto the fields. Members are applied in document
// order, so of two that reach the same field the later wins. A key matches a
// field exactly, else ignoring ASCII letter case (the first such field of the
// table); unknown keys and null values change nothing. Strings go only into
// string fields, true and false only into bool fields, integers without
// fraction or exponent that fit 64 bits into integer fields, any number into
// double fields; a member of another type is skipped and the others still
// apply (typeMismatch). Text that is not JSON (a byte-order mark included) or
// not an object changes nothing. Bytes that are not UTF-8 and unpaired
// surrogate escapes inside strings read as U+FFFD.
Decoded decode(std::string_view text, std::span<const Field> fields, Extent extent);
Decoded decode(std::string_view text, std::initializer_list<Field> fields, Extent extent);
Decoded decode(std::string_view text, const std::vector<Field>& fields, Extent extent);

// The reading of a request that changes something, where a body is taken
// whole or not at all: one JSON object and nothing after it but white space,
// strings valid UTF-8 (nothing is read as U+FFFD), and a member of a field's
// key with another JSON type, null included, refuses the body. Fields are
// changed only when `result` is ok.
struct Strict {
  Decoded result = Decoded::notJSON;
  std::string wrongType;      // the field key of the first member of the wrong type
  std::vector<bool> present;  // per field: a member of the body set it
  std::size_t unknown = 0;    // members that matched no field
};
Strict decodeStrict(std::string_view text, std::span<const Field> fields);

// How many times decode() has run the JSON parser on the calling thread. It
// runs it once per call whatever the text holds, so that the cost of a call
// grows with the length of its text alone; tests count on this.
std::uint64_t parserRuns();

// Short English text for a failure ("invalid JSON", ...); empty for ok.
std::string describe(Decoded d);

}  // namespace encoder::json
