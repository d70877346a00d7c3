// Small Unicode helpers over UTF-8 text: the one UTF-8 decoder and encoder of
// the program, white-space trimming and lower-casing as titles from playout
// systems need them. Bytes that are not valid UTF-8 pass through unchanged.
// Pure functions, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace encoder::unicode {

// One step through UTF-8 text.
struct Decoded {
  char32_t code;       // the code point; U+FFFD when not valid
  std::size_t length;  // bytes taken, at least 1
  bool valid;
};

// Decodes the sequence at text[at], which must be inside the text. Only
// shortest forms of scalar values are valid (no surrogates, nothing past
// U+10FFFF). An invalid sequence takes its maximal subpart: the lead byte and
// the continuation bytes that could still have belonged to it, so that each
// such run stands for one U+FFFD as Unicode recommends.
Decoded decodeOne(std::string_view text, std::size_t at);

// Appends the UTF-8 form of a scalar value (not a surrogate, at most U+10FFFF).
void appendUtf8(std::string& out, char32_t c);

// True for Unicode white space: the ASCII spaces, U+0085, the no-break space
// U+00A0 and the separators of category Z (U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).
bool isSpace(char32_t c);

// The text without white space at its start and end.
std::string_view trimSpace(std::string_view text);

// The simple (one-to-one) lower-case mapping of the Unicode Character
// Database, over all scripts. Code points without one map to themselves.
char32_t toLower(char32_t c);
std::string toLower(std::string_view text);

// True when the whole text is well-formed UTF-8 (as decodeOne judges it).
bool isValidUtf8(std::string_view text);

// Bytes in the Windows-1252 code page as UTF-8. Its five unassigned bytes
// (0x81, 0x8D, 0x8F, 0x90, 0x9D) become U+FFFD: a text holding one was not
// written in that code page, and a visible mark beats an invisible control.
std::string fromWindows1252(std::string_view bytes);

// The text as it stands when it is valid UTF-8, else read as Windows-1252,
// the code page older Windows playout systems write titles in.
std::string utf8OrWindows1252(std::string_view bytes);

// UTF-16 code units (big- or little-endian) as UTF-8; an unpaired surrogate
// or a lone last byte becomes U+FFFD.
std::string fromUtf16(std::string_view bytes, bool bigEndian);

// The bytes of a text file after its byte-order mark: a UTF-16 mark (either
// order) has the rest converted to UTF-8 and a UTF-8 mark is dropped; bytes
// without a mark come back unchanged, their encoding left for the reader to
// judge (with utf8OrWindows1252, say) on the part it uses.
std::string decodeByteOrderMark(std::string_view bytes);

}  // namespace encoder::unicode
