// Small Unicode helpers over UTF-8 text: white-space trimming and lower-casing
// as titles from playout systems need them. Bytes that are not valid UTF-8
// pass through unchanged. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace encoder::unicode {

// True for Unicode white space: the ASCII spaces, U+0085, the no-break space
// U+00A0 and the separators of category Z (U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).
bool isSpace(char32_t c);

// The text without white space at its start and end.
std::string_view trimSpace(std::string_view text);

// Simple (one-to-one) lower-case mapping of Latin, Greek, Cyrillic,
// Armenian and full-width letters.
char32_t toLower(char32_t c);
std::string toLower(std::string_view text);

}  // namespace encoder::unicode
