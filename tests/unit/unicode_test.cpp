/*
 * Runs tables of byte strings and code points through the UTF-8 decoder, encoder, space trimmer,
 * lower-casing and legacy-encoding converters, and compares the results with literals. Decoder and
 * encoder are tested against fixed bytes first, then against each other over the whole code space.
 * Lower-casing is also compared with the installed Unicode data, when there is any. Malformed
 * input has cases throughout, because the expected handling differs by function: replaced, kept as
 * it stands, or read as another encoding. The tests share no mutable state, so their order does
 * not matter.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace encoder::unicode {
namespace {

// For an invalid case, code is U+FFFD and length is how many bytes a caller skips before decoding
// again. It is at least 1, so a loop that advances by length always moves on.
struct DecodeCase {
  std::string_view in;
  char32_t code;
  std::size_t length;
  bool valid;
};

TEST(DecodeOne, ShortestFormsAndMaximalInvalidSubparts) {
  // The invalid lengths depend on which second bytes a lead byte allows. E2 82 starts a possible
  // character, so both bytes go together and the length is 2. After ED only 80..9F may follow, so
  // in ED A0 80 the lead byte stands alone with length 1. The NUL case gives its size because a
  // view built from a plain literal ends at the first NUL.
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
  // The literal holds both bytes of U+0218 but the view covers one. A decoder that read past the
  // view would find 98 and report a valid character.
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
    std::string out = "x", want = "x";
    appendUtf8(out, code);
    want += bytes;  // appending to text already there
    EXPECT_EQ(out, want) << std::hex << static_cast<std::uint32_t>(code);
  }
  int wrong = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates D800..DFFF are not scalar values and have no valid UTF-8 form, so the loop jumps
    // over them. U+E000 is then tested in this same pass.
    if (c == 0xD800) c = 0xE000;
    std::string out;
    appendUtf8(out, c);
    const Decoded d = decodeOne(out, 0);
    // Comparing the length with the whole output also catches stray bytes appended after a correct
    // sequence.
    if (!d.valid || d.code != c || d.length != out.size()) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(c);
      // ADD_FAILURE does not end the test, so a broken encoder could otherwise print over a
      // million messages.
      if (++wrong == 10) break;
    }
  }
}

TEST(TrimSpace, UnicodeSpacesAtBothEndsOnly) {
  // The ends mix ASCII space with U+00A0 and U+2003, while the space between x and y has to
  // survive.
  EXPECT_EQ(trimSpace("\xC2\xA0\t x y \xE2\x80\x83\n"), "x y");
  EXPECT_EQ(trimSpace("\xE3\x80\x80\xE2\x80\xA8 \xE1\x9A\x80"), "");
  // The literal is split because a hex escape takes all the hex digits that follow: "\x8Ba" would
  // be one oversized escape, not 8B and then the letter a.
  EXPECT_EQ(trimSpace("\xE2\x80\x8B"
                      "a"),
            "\xE2\x80\x8B"
            "a")
      << "zero width space is not space";
  EXPECT_EQ(trimSpace("\xFF a \xFF"), "\xFF a \xFF") << "invalid bytes stay";
  EXPECT_EQ(trimSpace(" a \xE2\x80"), "a \xE2\x80") << "a cut en quad is no space";
}

// Where a code point has no lower-case mapping, lower repeats upper. The text in what is printed
// on failure.
struct LowerCase {
  char32_t upper;
  char32_t lower;
  const char* what;
};

// Each pair as UnicodeData.txt gives it in field 13, or the code point itself
// where that field is empty.
TEST(ToLower, CodePointsAcrossScripts) {
  // Many cases sit at the edges of ranges and at gaps inside them, where a table of offsets is
  // easily off by one. For example, 10C5 and 10C7 both map by adding 1C60, but 10C6 between them
  // is unassigned and must stay as it is.
  const LowerCase cases[] = {
      {'A', 'a', "ASCII"},
      {'z', 'z', "ASCII lower"},
      {'@', '@', "ASCII other"},
      {0xD7, 0xD7, "multiplication sign between Latin-1 capitals"},
      {0x178, 0xFF, "Y with diaeresis"},
      {0x130, 'i', "I with dot above: simple mapping is plain i"},
      {0x131, 0x131, "dotless i"},
      {0x218, 0x219, "S with comma below (Latin Extended-B)"},
      {0x1C4, 0x1C6, "DZ with caron"},
      {0x1C5, 0x1C6, "title-case Dz with caron"},
      {0x1E9E, 0xDF, "capital sharp s"},
      {0xDF, 0xDF, "sharp s has no one-to-one upper"},
      {0xA7C0, 0xA7C1, "old Polish O (Latin Extended-D)"},
      {0x3A3, 0x3C3, "Greek sigma"},
      {0x3C2, 0x3C2, "Greek final sigma stays"},
      {0x386, 0x3AC, "Greek alpha with tonos"},
      {0x3F4, 0x3B8, "Greek theta symbol"},
      {0x1F88, 0x1F80, "Greek alpha with prosgegrammeni"},
      {0x2126, 0x3C9, "ohm sign"},
      {0x212A, 'k', "kelvin sign"},
      {0x400, 0x450, "Cyrillic IE with grave"},
      {0x4C0, 0x4CF, "Cyrillic palochka"},
      {0x10A0, 0x2D00, "Georgian Asomtavruli"},
      {0x10C5, 0x2D25, "Georgian Asomtavruli hoe"},
      {0x10C6, 0x10C6, "unassigned, inside the Asomtavruli block"},
      {0x10C7, 0x2D27, "Georgian Asomtavruli yn"},
      {0x10D0, 0x10D0, "Georgian Mkhedruli is lower case"},
      {0x1C90, 0x10D0, "Georgian Mtavruli"},
      {0x1CBB, 0x1CBB, "unassigned, inside the Mtavruli block"},
      {0x1CBD, 0x10FD, "Georgian Mtavruli aen"},
      {0x13A0, 0xAB70, "Cherokee"},
      {0x13F0, 0x13F8, "Cherokee ye"},
      {0x13F8, 0x13F8, "Cherokee small ye"},
      {0xAB70, 0xAB70, "Cherokee small a"},
      {0x2C00, 0x2C30, "Glagolitic"},
      {0x2C2F, 0x2C5F, "Glagolitic caudate chrivi"},
      {0x24B6, 0x24D0, "circled A"},
      {0x216B, 0x217B, "Roman numeral twelve"},
      {0xFF21, 0xFF41, "full-width A"},
      {0x10400, 0x10428, "Deseret"},
      {0x10427, 0x1044F, "Deseret ew"},
      {0x10428, 0x10428, "Deseret small long i"},
      {0x118A0, 0x118C0, "Warang Citi"},
      {0x16E40, 0x16E60, "Medefaidrin"},
      {0x1E900, 0x1E922, "Adlam"},
      {0x1E921, 0x1E943, "Adlam sha"},
      {0x1E94B, 0x1E94B, "Adlam nasalization mark"},
      {0x1F1E6, 0x1F1E6, "regional indicator A"},
      {0x10FFFF, 0x10FFFF, "last code point"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toLower(c.upper), c.lower) << c.what;
  }
}

TEST(ToLower, TextKeepsInvalidBytes) {
  // The result may be shorter than the input: İ takes two bytes and its i takes one. Invalid bytes
  // are copied and decoding resumes right after them, so in E0 80 C3 89 the first two bytes stay
  // and the valid pair still becomes C3 A9.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"MOTÖRHEAD ÆØÅ ŁÓDŹ ΑΒΓ ДОМ", "motörhead æøå łódź αβγ дом"},
      {"ȘTIRI ȚARA", "știri țara"},
      {"ΟΔΥΣΣΕΥΣ", "οδυσσευσ"},  // no final sigma in a one-to-one mapping
      {"GROẞE İSTANBUL", "große istanbul"},
      {"ᲡᲐᲥᲐᲠᲗᲕᲔᲚᲝ Ⴀ", "საქართველო ⴀ"},
      {"ᎠᏍᎦᏯ 𐐀𐐁 𞤀", "ꭰꮝꭶꮿ 𐐨𐐩 𞤢"},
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

// Debian's unicode-data package; under Wine the same file is reached through
// the drive that maps the Linux root.
constexpr const char* kUnicodeData = "/usr/share/unicode/UnicodeData.txt";

TEST(ToLower, MatchesUnicodeDataForEveryCodePoint) {
  std::ifstream in(kUnicodeData);
  if (!in) GTEST_SKIP() << kUnicodeData << " is not installed (package unicode-data)";
  // Holds only code points that have a lower-case mapping; absence means the code point maps to
  // itself.
  std::map<char32_t, char32_t> lower;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Splits by hand so that empty fields count, including one after a final semicolon, which a
    // getline loop on ';' would drop. On the last field semi is npos, and substr cuts the
    // oversized count to what is left of the line.
    for (;;) {
      std::size_t semi = line.find(';', start);
      fields.push_back(line.substr(start, semi - start));
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
    // Ends the test on a malformed line, before fields[13] is read out of range.
    ASSERT_EQ(fields.size(), 15u) << line;
    if (!fields[13].empty()) {
      lower[std::stoul(fields[0], nullptr, 16)] = std::stoul(fields[13], nullptr, 16);
    }
  }
  // With an empty or truncated file, the loop below would expect capitals to map to themselves and
  // blame toLower for bad data.
  ASSERT_GT(lower.size(), 1000u);
  int wrong = 0;
  // Surrogates are not skipped here, since toLower takes the number itself and no UTF-8 is
  // involved.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    auto it = lower.find(c);
    const char32_t want = it == lower.end() ? c : it->second;
    if (toLower(c) != want) {
      ADD_FAILURE() << "U+" << std::hex << std::uppercase << static_cast<std::uint32_t>(c)
                    << " lower-cases to U+" << static_cast<std::uint32_t>(toLower(c))
                    << ", UnicodeData.txt says U+" << static_cast<std::uint32_t>(want)
                    << "; regenerate with scripts/gen-lowercase";
      if (++wrong == 10) break;
    }
  }
}

TEST(Windows1252, EveryByteIsOneCharacter) {
  std::string ascii, latin1, high;
  // The counters are int because an 8-bit one could never reach 0x100, and the last loop would not
  // end.
  for (int b = 0; b < 0x80; ++b) ascii += static_cast<char>(b);
  for (int b = 0x80; b < 0xA0; ++b) high += static_cast<char>(b);
  for (int b = 0xA0; b < 0x100; ++b) latin1 += static_cast<char>(b);
  EXPECT_EQ(fromWindows1252(ascii), ascii);
  // The code chart of 0x80..0x9F, its five holes as U+FFFD.
  EXPECT_EQ(fromWindows1252(high), "€\uFFFD‚ƒ„…†‡ˆ‰Š‹Œ\uFFFDŽ\uFFFD\uFFFD‘’“”•–—˜™š›œ\uFFFDžŸ");
  std::string want;
  // From A0 up, a Windows-1252 byte equals its code point: E9 is U+00E9.
  for (char32_t c = 0xA0; c < 0x100; ++c) appendUtf8(want, c);
  EXPECT_EQ(fromWindows1252(latin1), want);
}

TEST(Utf8OrWindows1252, ValidTextStaysAndTheRestIsTheCodePage) {
  // In the surrogate case the text fails as UTF-8, so its three bytes are read singly: ED is í, A0
  // is a no-break space and 80 is €.
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", ""},
      {"Ace of Spades", "Ace of Spades"},
      {"Mot\xC3\xB6rhead", "Motörhead"},
      {"Mot\xF6rhead", "Motörhead"},
      {"\x93Quoted\x94 \x96 \x80", "“Quoted” – €"},
      // One bad byte decides for the whole text: the good pairs were
      // Windows-1252 too.
      {"Caf\xC3\xA9 \xE9", "CafÃ© é"},
      {"Trailing \xC3", "Trailing Ã"},
      {"\xED\xA0\x80", "í\u00A0€"},  // an encoded surrogate is not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8OrWindows1252(c.in), c.out) << c.in;
    // Whichever way the text was read, the result has to be valid UTF-8.
    EXPECT_TRUE(isValidUtf8(utf8OrWindows1252(c.in))) << c.in;
  }
}

TEST(FromUtf16, BothOrdersPairsAndStrays) {
  const struct {
    // Units are stored low byte first, so 3D D8 00 DE is the pair D83D DE00. That gives 10000 +
    // (3D << 10) + 200 = U+1F600.
    std::string_view le;  // little-endian units; the big-endian case swaps each pair
    std::string_view out;
  } cases[] = {
      {std::string_view("A\0\xE9\0\xAC\x20", 6), "Aé€"},
      {std::string_view("\x3D\xD8\x00\xDE", 4), "😀"},
      {std::string_view("\x3D\xD8"
                        "A\0",
                        4),
       "\uFFFDA"},                                                // high surrogate, no low one
      {std::string_view("\x00\xDE\x3D\xD8", 4), "\uFFFD\uFFFD"},  // low before high
      {std::string_view("A\0B", 3), "A\uFFFD"},                   // a lone last byte
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fromUtf16(c.le, false), c.out);
    std::string be(c.le);
    // The bound leaves an odd last byte where it is, so the three-byte case still ends in half a
    // unit and expects the same U+FFFD.
    for (std::size_t i = 0; i + 1 < be.size(); i += 2) std::swap(be[i], be[i + 1]);
    EXPECT_EQ(fromUtf16(be, true), c.out);
  }
}

TEST(DecodeByteOrderMark, ChoosesTheEncodingOrLeavesTheBytes) {
  // Only a complete mark counts: a single FF comes back as it is. Without a mark nothing is
  // converted, so M F6 is not read as Windows-1252 here. The UTF-16 cases give their sizes because
  // they contain NUL bytes.
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {std::string_view("\xFF\xFEM\0\xF6\0", 6), "Mö"},
      {std::string_view("\xFE\xFF\0M\0\xF6", 6), "Mö"},
      {"\xEF\xBB\xBFM\xC3\xB6", "Mö"},
      {"\xEF\xBB\xBFM\xF6", "M\xF6"},  // the mark goes, the bytes are the reader's to judge
      {"M\xF6", "M\xF6"},
      {"\xFF", "\xFF"},
      {"M\xC3\xB6", "Mö"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeByteOrderMark(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace encoder::unicode
