#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/ascii.h"
#include "base/unicode.h"

namespace encoder::json {

namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

}  // namespace

Writer::Writer(Style style) : style_(style) {}

void Writer::newline() {
  out_ += '\n';
  out_.append(2 * levels_.size(), ' ');
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (!level.empty) out_ += ',';
  level.empty = false;
  if (style_ == Style::indented) newline();
}

Writer& Writer::open(char bracket, bool object) {
  beforeValue();
  out_ += bracket;
  levels_.push_back({object});
  return *this;
}

Writer& Writer::close(char bracket) {
  const bool empty = levels_.empty() || levels_.back().empty;
  if (!levels_.empty()) levels_.pop_back();
  if (!empty && style_ == Style::indented) newline();
  out_ += bracket;
  return *this;
}

Writer& Writer::beginObject() { return open('{', true); }
Writer& Writer::endObject() { return close('}'); }
Writer& Writer::beginArray() { return open('[', false); }
Writer& Writer::endArray() { return close(']'); }

Writer& Writer::key(std::string_view k) {
  beforeValue();
  quoted(k);
  out_ += style_ == Style::indented ? ": " : ":";
  afterKey_ = true;
  return *this;
}

void Writer::quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_ += '"';
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const unicode::Decoded step = unicode::decodeOne(s, i);
      if (!step.valid) {
        out_ += "\\ufffd";
      } else if (step.code == 0x2028) {
        // JavaScript before ES2019 ends a line at these two.
        out_ += "\\u2028";
      } else if (step.code == 0x2029) {
        out_ += "\\u2029";
      } else {
        out_ += s.substr(i, step.length);
      }
      i += step.length;
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\f':
        out_ += "\\f";
        break;
      // Escaped so that a string can never close a <script> or start markup.
      case '<':
        out_ += "\\u003c";
        break;
      case '>':
        out_ += "\\u003e";
        break;
      case '&':
        out_ += "\\u0026";
        break;
      default:
        if (c < 0x20) {
          out_ += "\\u00";
          out_ += kHex[c >> 4];
          out_ += kHex[c & 0xF];
        } else {
          out_ += static_cast<char>(c);
        }
    }
  }
  out_ += '"';
}

Writer& Writer::string(std::string_view s) {
  beforeValue();
  quoted(s);
  return *this;
}

Writer& Writer::integer(std::int64_t v) {
  beforeValue();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  return *this;
}

Writer& Writer::unsignedInteger(std::uint64_t v) {
  beforeValue();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  return *this;
}

Writer& Writer::number(double v) {
  if (!std::isfinite(v)) return null();
  beforeValue();
  // The shortest digits come from the scientific form; fixed-form to_chars
  // would spell out the exact binary value of large numbers instead
  // (123456789012345683968 for 1.2345678901234568e20), and the unformatted
  // one picks whichever is shorter (1e+05 for 100000).
  char buf[32];
  char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  const std::string_view text(buf, end - buf);
  const std::size_t e = text.find('e');
  const bool negative = text[0] == '-';
  std::string digits(text.substr(negative ? 1 : 0, e - (negative ? 1 : 0)));
  if (digits.size() > 1) digits.erase(1, 1);  // the decimal point
  int exponent = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exponent);

  const double magnitude = std::fabs(v);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    // Only as many exponent digits as needed: 1e+21, 1e-7.
    out_.append(text.substr(0, e));
    out_ += exponent < 0 ? "e-" : "e+";
    char ebuf[8];
    out_.append(ebuf, std::to_chars(ebuf, ebuf + sizeof ebuf, std::abs(exponent)).ptr);
    return *this;
  }
  if (negative) out_ += '-';
  if (exponent < 0) {
    out_ += "0.";
    out_.append(static_cast<std::size_t>(-exponent - 1), '0');
    out_ += digits;
  } else if (digits.size() <= static_cast<std::size_t>(exponent) + 1) {
    out_ += digits;
    out_.append(exponent + 1 - digits.size(), '0');
  } else {
    out_.append(digits, 0, exponent + 1);
    out_ += '.';
    out_.append(digits, exponent + 1);
  }
  return *this;
}

Writer& Writer::boolean(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::time(const Time& t) { return string(rfc3339(t)); }

void encode(Writer& w, std::string_view v) { w.string(v); }
void encode(Writer& w, const std::string& v) { w.string(v); }
void encode(Writer& w, const char* v) { w.string(v); }
void encode(Writer& w, bool v) { w.boolean(v); }
void encode(Writer& w, int v) { w.integer(v); }
void encode(Writer& w, std::int64_t v) { w.integer(v); }
void encode(Writer& w, double v) { w.number(v); }
void encode(Writer& w, const Time& v) { w.time(v); }

void encode(Writer& w, const Value& v) {
  std::visit(
      [&w](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.null();
        } else {
          encode(w, x);
        }
      },
      v.variant());
}

// ---- Decoding ----

namespace {

using Json = nlohmann::json;

std::optional<std::size_t> findField(std::span<const Field> fields, std::string_view key) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].key == key) return i;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (ascii::equalsIgnoreCase(fields[i].key, key)) return i;
  }
  return std::nullopt;
}

int hexValue(char c) {
  if (ascii::isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at s[i], if there is one.
std::optional<unsigned> escapedUnit(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int h = hexValue(s[k]);
    if (h < 0) return std::nullopt;
    unit = unit * 16 + static_cast<unsigned>(h);
  }
  return unit;
}

// The length of the JSON number at s[i], as the parser's lexer takes it: the
// longest prefix that fits the number grammar; 0 when none starts there.
std::size_t numberLength(std::string_view s, std::size_t i) {
  const auto digit = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  std::size_t k = i;
  if (k < s.size() && s[k] == '-') ++k;
  if (!digit(k)) return 0;
  if (s[k] == '0') {
    ++k;
  } else {
    while (digit(k)) ++k;
  }
  if (k + 1 < s.size() && s[k] == '.' && digit(k + 1)) {
    k += 2;
    while (digit(k)) ++k;
  }
  if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
    std::size_t e = k + 1;
    if (e < s.size() && (s[e] == '+' || s[e] == '-')) ++e;
    if (digit(e)) {
      k = e;
      while (digit(k)) ++k;
    }
  }
  return k - i;
}

// Whether a JSON number lies beyond a double's range. from_chars reports
// overflow and underflow alike; only overflow makes the parser give up (a tiny
// number reads as 0), and the decimal exponent of the leading digit tells the
// two apart: range errors happen only far from 10^0.
bool overflowsDouble(std::string_view number) {
  double value;
  const auto ec = std::from_chars(number.data(), number.data() + number.size(), value).ec;
  if (ec != std::errc::result_out_of_range) return false;
  if (number.starts_with('-')) number.remove_prefix(1);
  const std::size_t e = std::min(number.find_first_of("eE"), number.size());
  const std::string_view mantissa = number.substr(0, e);
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t lead = mantissa.find_first_of("123456789");
  if (lead == std::string_view::npos) return false;
  // Digits before the point count down from point - 1; those after it from -1.
  std::int64_t magnitude = static_cast<std::int64_t>(point) - static_cast<std::int64_t>(lead);
  if (lead < point) magnitude -= 1;
  // The exponent saturates: any beyond a billion is as far out as a billion.
  std::int64_t exponent = 0;
  std::string_view digits = number.substr(std::min(e + 1, number.size()));
  const bool negative = digits.starts_with('-');
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  for (const char c : digits)
    exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
  return magnitude + (negative ? -exponent : exponent) > 0;
}

// The parser rejects a whole document over bytes that are not UTF-8 or over an
// unpaired surrogate escape; we read those as U+FFFD instead, so that a file
// saved in a legacy code page still yields its other settings. Outside strings
// such bytes stay syntax errors, since U+FFFD is no JSON token either.
//
// The parser also gives up on a number too large for a double, which is valid
// JSON that fits no field. Such a number becomes an empty array, which fits
// none either, so that one pass of the parser reads the rest.
std::string repairText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inString = false;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      const unicode::Decoded step = unicode::decodeOne(s, i);
      out += step.valid ? s.substr(i, step.length) : kReplacementUtf8;
      i += step.length;
    } else if (c == '"') {
      inString = !inString;
      out += c;
      ++i;
    } else if (inString && c == '\\') {
      if (const auto unit = escapedUnit(s, i); unit && *unit >= 0xD800 && *unit <= 0xDFFF) {
        const auto next = escapedUnit(s, i + 6);
        if (*unit <= 0xDBFF && next && *next >= 0xDC00 && *next <= 0xDFFF) {
          out += s.substr(i, 12);
          i += 12;
        } else {
          out += "\\ufffd";
          i += 6;
        }
      } else if (i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0x80) {
        out += s.substr(i, 2);  // keeps an escaped quote from ending the string
        i += 2;
      } else {
        out += c;
        ++i;
      }
    } else if (const std::size_t n = inString ? 0 : numberLength(s, i)) {
      const std::string_view number = s.substr(i, n);
      if (overflowsDouble(number)) {
        out += "[]";
      } else {
        out += number;
      }
      i += n;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

using Scalar = std::variant<std::string, std::int64_t, double, bool>;

struct Assignment {
  std::size_t field;
  Scalar value;
};

// Collects the assignments of the top-level object's members, to be applied
// only once the whole text has parsed.
class Collector {
 public:
  Collector(std::span<const Field> fields, bool strict) : fields_(fields), strict_(strict) {}

  bool null() { return strict_ && atMember() && current_ ? mismatch() : true; }
  bool boolean(bool v) { return scalar(v); }
  bool number_integer(Json::number_integer_t v) { return scalar(std::int64_t{v}); }
  bool number_unsigned(Json::number_unsigned_t v) {
    if (!atMember()) return true;
    if (!current_) return true;
    if (targets<std::int64_t>() && v <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
      return take(static_cast<std::int64_t>(v));
    }
    if (targets<double>()) return take(static_cast<double>(v));
    return mismatch();
  }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return scalar(double{v}); }
  bool string(Json::string_t& v) { return scalar(std::move(v)); }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }
  bool key(Json::string_t& k) {
    if (depth_ == 1 && topIsObject_) {
      current_ = findField(fields_, k);
      if (!current_) ++unknown_;
    }
    return true;
  }
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& e) {
    failed_ = true;
    return false;
  }

  bool failed() const { return failed_; }
  bool topIsObject() const { return topIsObject_; }
  bool mismatched() const { return mismatched_; }
  const std::string& firstMismatch() const { return firstMismatch_; }
  std::size_t unknown() const { return unknown_; }
  const std::vector<Assignment>& assignments() const { return assignments_; }

 private:
  bool atMember() const { return depth_ == 1 && topIsObject_; }

  template <class T>
  bool targets() const {
    return std::holds_alternative<T*>(fields_[*current_].target);
  }

  bool take(Scalar v) {
    assignments_.push_back({*current_, std::move(v)});
    return true;
  }

  bool mismatch() {
    if (!mismatched_ && current_) firstMismatch_ = std::string(fields_[*current_].key);
    mismatched_ = true;
    return true;
  }

  bool scalar(Scalar v) {
    if (!atMember() || !current_) return true;
    if (std::holds_alternative<std::string>(v)) {
      return targets<std::string>() ? take(std::move(v)) : mismatch();
    }
    if (std::holds_alternative<bool>(v)) return targets<bool>() ? take(v) : mismatch();
    if (const auto* i = std::get_if<std::int64_t>(&v)) {
      if (targets<std::int64_t>()) return take(v);
      return targets<double>() ? take(static_cast<double>(*i)) : mismatch();
    }
    return targets<double>() ? take(v) : mismatch();
  }

  bool open(bool object) {
    if (depth_ == 0) topIsObject_ = object;
    if (atMember() && current_) mismatch();  // a container where a scalar belongs
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  std::span<const Field> fields_;
  bool strict_;
  std::string firstMismatch_;
  std::size_t unknown_ = 0;
  int depth_ = 0;
  bool topIsObject_ = false;
  std::optional<std::size_t> current_;
  std::vector<Assignment> assignments_;
  bool mismatched_ = false;
  bool failed_ = false;
};

thread_local std::uint64_t parserRunCount = 0;

void apply(const Field& field, Scalar value) {
  std::visit(
      [&value](auto* target) {
        using T = std::remove_pointer_t<decltype(target)>;
        *target = std::move(std::get<T>(value));
      },
      field.target);
}

}  // namespace

Decoded decode(std::string_view text, std::span<const Field> fields, Extent extent) {
  // The parser skips a byte-order mark silently; JSON text has none.
  if (text.starts_with("\xEF\xBB\xBF")) return Decoded::notJSON;
  const std::string work = repairText(text);
  Collector collector(fields, false);
  ++parserRunCount;
  Json::sax_parse(work.data(), work.data() + work.size(), &collector, Json::input_format_t::json,
                  extent == Extent::whole);
  if (collector.failed()) return Decoded::notJSON;
  if (!collector.topIsObject()) return Decoded::notObject;
  for (const Assignment& a : collector.assignments()) apply(fields[a.field], a.value);
  return collector.mismatched() ? Decoded::typeMismatch : Decoded::ok;
}

Strict decodeStrict(std::string_view text, std::span<const Field> fields) {
  Strict out;
  // The parser takes a NUL byte for the end of its input, which would let
  // anything after one through; JSON text holds none.
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return out;
  // No repair: the parser itself refuses bytes that are not UTF-8, an
  // unpaired surrogate escape and a number beyond a double, so such a body
  // is refused whole rather than saved changed.
  Collector collector(fields, true);
  ++parserRunCount;
  Json::sax_parse(text.data(), text.data() + text.size(), &collector, Json::input_format_t::json,
                  true);
  if (collector.failed()) return out;
  if (!collector.topIsObject()) {
    out.result = Decoded::notObject;
    return out;
  }
  if (collector.mismatched()) {
    out.result = Decoded::typeMismatch;
    out.wrongType = collector.firstMismatch();
    return out;
  }
  out.present.assign(fields.size(), false);
  for (const Assignment& a : collector.assignments()) {
    apply(fields[a.field], a.value);
    out.present[a.field] = true;
  }
  out.unknown = collector.unknown();
  out.result = Decoded::ok;
  return out;
}

std::uint64_t parserRuns() { return parserRunCount; }

Decoded decode(std::string_view text, std::initializer_list<Field> fields, Extent extent) {
  return decode(text, std::span<const Field>(fields.begin(), fields.size()), extent);
}

Decoded decode(std::string_view text, const std::vector<Field>& fields, Extent extent) {
  return decode(text, std::span<const Field>(fields), extent);
}

std::string describe(Decoded d) {
  switch (d) {
    case Decoded::ok:
      return "";
    case Decoded::notJSON:
      return "invalid JSON";
    case Decoded::notObject:
      return "JSON value is not an object";
    case Decoded::typeMismatch:
      return "JSON member has the wrong type";
  }
  return "";
}

}  // namespace encoder::json
