#include "base/unicode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace encoder::unicode {
namespace {

struct DecodeCase {
  std::string_view in;
  char32_t code;
  std::size_t length;
  bool valid;
};

TEST(DecodeOne, ShortestFormsAndMaximalInvalidSubparts) {
  const DecodeCase cases[] = {
      {std::string_view("\0", 1), 0, 1, true},
      {"A", 'A', 1, true},
      {"\x7F", 0x7F, 1, true},
      {"\xC2\x80", 0x80, 2, true},
      {"\xC8\x98x", 0x218, 2, true},
      {"\xDF\xBF", 0x7FF, 2, true},
      {"\xE0\xA0\x80", 0x800, 3, true},
      {"\xED\x9F\xBF", 0xD7FF, 3, true},
      {"\xEE\x80\x80", 0xE000, 3, true},
      {"\xEF\xBF\xBF", 0xFFFF, 3, true},
      {"\xF0\x90\x80\x80", 0x10000, 4, true},
      {"\xF0\x90\x90\x80", 0x10400, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      // Invalid: the lead byte and the continuation bytes that fit it.
      {"\x80", 0xFFFD, 1, false},
      {"\xBF\x80", 0xFFFD, 1, false},
      {"\xC0\xAF", 0xFFFD, 1, false},  // overlong "/"
      {"\xC1\xBF", 0xFFFD, 1, false},
      {"\xC3", 0xFFFD, 1, false},  // cut short at the end
      {"\xC3x", 0xFFFD, 1, false},
      {"\xE2\x82", 0xFFFD, 2, false},
      {"\xE2\x82x", 0xFFFD, 2, false},
      {"\xE0\x80\xAF", 0xFFFD, 1, false},  // overlong
      {"\xED\xA0\x80", 0xFFFD, 1, false},  // a surrogate
      {"\xF0\x8F\xBF\xBF", 0xFFFD, 1, false},
      {"\xF0\x9F\x98", 0xFFFD, 3, false},
      {"\xF0\x9F\x98x", 0xFFFD, 3, false},
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // beyond U+10FFFF
      {"\xF5\x80\x80\x80", 0xFFFD, 1, false},
      {"\xFF", 0xFFFD, 1, false},
  };
  for (const auto& c : cases) {
    const Decoded d = decodeOne(c.in, 0);
    EXPECT_EQ(d.valid, c.valid) << testing::PrintToString(c.in);
    EXPECT_EQ(d.code, c.code) << testing::PrintToString(c.in);
    EXPECT_EQ(d.length, c.length) << testing::PrintToString(c.in);
  }
  // Decoding starts at the given offset and stops at the end of the view.
  EXPECT_EQ(decodeOne("ab\xC8\x98", 2).code, 0x218u);
  EXPECT_FALSE(decodeOne(std::string_view("\xC8\x98", 1), 0).valid);
}

TEST(AppendUtf8, EveryScalarValueDecodesBackAlone) {
  const std::pair<char32_t, std::string_view> known[] = {
      {'A', "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& [code, bytes] : known) {
    std::string out = "x";
    appendUtf8(out, code);
    EXPECT_EQ(out, "x" + std::string(bytes)) << std::hex << static_cast<std::uint32_t>(code);
  }
  int wrong = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c == 0xD800) c = 0xE000;
    std::string out;
    appendUtf8(out, c);
    const Decoded d = decodeOne(out, 0);
    if (!d.valid || d.code != c || d.length != out.size()) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(c);
      if (++wrong == 10) break;
    }
  }
}

TEST(TrimSpace, UnicodeSpacesAtBothEndsOnly) {
  EXPECT_EQ(trimSpace("\xC2\xA0\t x y \xE2\x80\x83\n"), "x y");
  EXPECT_EQ(trimSpace("\xE3\x80\x80\xE2\x80\xA8 \xE1\x9A\x80"), "");
  EXPECT_EQ(trimSpace("\xE2\x80\x8B"
                      "a"),
            "\xE2\x80\x8B"
            "a")
      << "zero width space is not space";
  EXPECT_EQ(trimSpace("\xFF a \xFF"), "\xFF a \xFF") << "invalid bytes stay";
  EXPECT_EQ(trimSpace(" a \xE2\x80"), "a \xE2\x80") << "a cut en quad is no space";
}

TEST(ToLower, TextKeepsInvalidBytes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"MOTÖRHEAD ÆØÅ ŁÓDŹ ΑΒΓ ДОМ", "motörhead æøå łódź αβγ дом"},
      {"", ""},
      {"A\xFF"
       "B",
       "a\xFF"
       "b"},
      {"\xC3\x89\xC3", "\xC3\xA9\xC3"},          // cut sequence at the end
      {"\xE0\x80\xC3\x89", "\xE0\x80\xC3\xA9"},  // overlong bytes, then É
      {"\xED\xA0\x80Z", "\xED\xA0\x80z"},        // an encoded surrogate
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(toLower(in), out) << testing::PrintToString(in);
  }
}

}  // namespace
}  // namespace encoder::unicode
