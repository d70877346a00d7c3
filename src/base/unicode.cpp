/*
 * Everything that reads UTF-8 here steps through it with decodeOne, and everything that builds it
 * from code points goes through appendUtf8. Each step reports how many bytes it took, at least one
 * even for bad input, so the loops always advance. Trimming and lower-casing leave invalid bytes
 * as they are, while the converters from other encodings put U+FFFD where a unit has no meaning.
 */
#include "base/unicode.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace encoder::unicode {

namespace {

// `count` code points from `first`, `stride` apart, each lower-cased by
// adding `delta`. Packed so the whole table stays near one and a half KiB.
struct LowerRun {
  // The three fields fill 32 bits: 21 reach past U+10FFFF, count stops at 511 and stride at 3. A
  // longer stretch needs several runs, and stride must not be 0 because toLower divides by it.
  std::uint32_t first : 21;
  std::uint32_t count : 9;
  std::uint32_t stride : 2;
  std::int32_t delta;
};

// Must be sorted by first, since toLower finds its run by binary search.
constexpr LowerRun kLowerRuns[] = {
#include "base/unicode_lower_table.inc"
};

// Start of the last code point that ends at `end`, or npos when the bytes
// before `end` do not end in a valid sequence.
std::size_t lastStart(std::string_view s, std::size_t end, char32_t& c) {
  // Tries 1 to 4 bytes back and accepts only a sequence that ends exactly at `end`; a shorter one
  // followed by other bytes is refused. c is written only on success.
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    const Decoded d = decodeOne(s, end - len);
    if (d.valid && d.length == len) {
      c = d.code;
      return end - len;
    }
  }
  return std::string_view::npos;
}

}  // namespace

Decoded decodeOne(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t need;
  char32_t code;
  unsigned char low = 0x80, high = 0xBF;  // range of the first continuation byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
  } else {
    return {0xFFFD, 1, false};
  }
  std::size_t n = 1;
  for (; n <= need; ++n) {
    // n counts the lead and the continuation bytes accepted so far, not the one that failed. For
    // E2 82 41 the length is 2, and the next step reads 41 as a plain 'A'.
    if (at + n >= text.size()) return {0xFFFD, n, false};
    const unsigned char c = byte(at + n);
    if (c < low || c > high) return {0xFFFD, n, false};
    code = (code << 6) | (c & 0x3F);
    // Only the first continuation byte has a narrowed range; later ones may be anything from 80 to
    // BF.
    low = 0x80;
    high = 0xBF;
  }
  return {code, n, true};
}

// Does not check its input: a surrogate would be written out as three bytes that decodeOne
// rejects. U+20AC becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool isSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The result is a view into the caller's bytes and must not outlive them. An invalid sequence
// counts as text and stops the trimming on its side; text that is all white space gives an empty
// view.
std::string_view trimSpace(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const Decoded d = decodeOne(text, start);
    if (!d.valid || !isSpace(d.code)) break;
    start += d.length;
  }
  std::size_t end = text.size();
  char32_t c;
  while (end > start) {
    std::size_t s = lastStart(text, end, c);
    // s < start keeps the backward pass from reaching into bytes the forward pass has already
    // dropped.
    if (s == std::string_view::npos || s < start || !isSpace(c)) break;
    end = s;
  }
  return text.substr(start, end - start);
}

char32_t toLower(char32_t c) {
  // Titles are mostly ASCII; they need no search.
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // Finds the first run that begins after c; the run before it is the only one that can contain c.
  const auto after = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), c,
                                      [](char32_t v, const LowerRun& r) { return v < r.first; });
  if (after == std::begin(kLowerRuns)) return c;
  const LowerRun& run = *std::prev(after);
  const char32_t offset = c - run.first;
  // With stride 2, a code point at an odd offset lies between members and maps to itself. So does
  // one past the last member, in the gap before the next run.
  if (offset % run.stride != 0 || offset / run.stride >= run.count) return c;
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + run.delta);
}

// The result can differ in length from the input, as a lower-case form may need more or fewer
// bytes; the reserve is only a first estimate.
std::string toLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decodeOne(text, i);
    if (d.valid) {
      appendUtf8(out, toLower(d.code));
    } else {
      out += text.substr(i, d.length);
    }
    i += d.length;
  }
  return out;
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decodeOne(text, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

std::string fromWindows1252(std::string_view bytes) {
  // 0x80..0x9F; the rest of the code page is Latin-1, whose bytes are their
  // own code points.
  static constexpr char16_t kHigh[32] = {
      0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  for (char ch : bytes) {
    const unsigned char b = static_cast<unsigned char>(ch);
    // Byte 0x80 takes entry 0 and becomes U+20AC, three bytes long; 0xE9 is outside the table and
    // becomes U+00E9.
    appendUtf8(out, b >= 0x80 && b < 0xA0 ? kHigh[b - 0x80] : char32_t(b));
  }
  return out;
}

std::string utf8OrWindows1252(std::string_view bytes) {
  return isValidUtf8(bytes) ? std::string(bytes) : fromWindows1252(bytes);
}

// bytes must start on a unit boundary with any mark already removed, because a mark left in would
// be converted like other text.
std::string fromUtf16(std::string_view bytes, bool bigEndian) {
  const auto unit = [&](std::size_t at) -> char16_t {
    const auto hi = static_cast<unsigned char>(bytes[bigEndian ? at : at + 1]);
    const auto lo = static_cast<unsigned char>(bytes[bigEndian ? at + 1 : at]);
    return static_cast<char16_t>(hi << 8 | lo);
  };
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    const char16_t u = unit(i);
    // i + 3 makes sure both bytes of the second unit exist before they are read.
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      const char16_t next = unit(i + 2);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        // For D83D DE00: 0x3D shifted by 10 is 0xF400, plus 0x10000 plus 0x200 gives U+1F600. The
        // extra step of 2 then skips the second unit.
        appendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (next - 0xDC00));
        i += 2;
        continue;
      }
    }
    // An unpaired surrogate uses up only its own two bytes, so the unit after it is still read in
    // its own right.
    appendUtf8(out, u >= 0xD800 && u <= 0xDFFF ? char32_t(0xFFFD) : char32_t(u));
  }
  if (i < bytes.size()) appendUtf8(out, 0xFFFD);
  return out;
}

// substr shortens itself to what is there, so empty or very short input matches no mark and comes
// back as it is.
std::string decodeByteOrderMark(std::string_view bytes) {
  if (bytes.substr(0, 2) == "\xFF\xFE") return fromUtf16(bytes.substr(2), false);
  if (bytes.substr(0, 2) == "\xFE\xFF") return fromUtf16(bytes.substr(2), true);
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  return std::string(bytes);
}

}  // namespace encoder::unicode
