/*
 * Checks the URL helpers against tables of input and expected text: three escapers that keep
 * different characters, the decoder that undoes them, path cleaning, and the split of a request
 * target into path, raw query and authority. A mismatch prints its input and the loop goes on.
 * Refusals come back as an empty result, so a test asserts that there is one before it reads the
 * members.
 */
#include "base/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace encoder::url {
namespace {

struct EscapeCase {
  std::string in;
  std::string out;
};

// Bytes outside the kept set become a percent sign and two upper-case hex digits, so a two-byte
// UTF-8 letter gives two escapes. The last row passes its length, because a plain literal would
// stop at the NUL.
TEST(EscapePathSegment, KeepsOnlyTheSegmentSafeCharacters) {
  const EscapeCase cases[] = {
      {"", ""},
      {"abcXYZ0189", "abcXYZ0189"},
      {"-_.~", "-_.~"},
      {"$&+:=@", "$&+:=@"},
      {" ", "%20"},
      {"/", "%2F"},
      {";", "%3B"},
      {",", "%2C"},
      {"?", "%3F"},
      {"%", "%25"},
      {"#", "%23"},
      {"!*'()[]", "%21%2A%27%28%29%5B%5D"},
      {"p@ss word/;1", "p@ss%20word%2F%3B1"},
      {"\xC3\xA9", "%C3%A9"},  // bytes, upper-case hex
      {std::string("\0\x7f", 2), "%00%7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapePathSegment(c.in), c.out) << c.in;
}

// A literal plus has to be escaped here, since a plus in the result stands for a space.
TEST(EscapeQuery, KeepsUnreservedTurnsSpaceToPlusAndEscapesTheRest) {
  const EscapeCase cases[] = {
      {"", ""},
      {"Artist - Title", "Artist+-+Title"},
      {"/live", "%2Flive"},
      {"a+b", "a%2Bb"},
      {"-_.~", "-_.~"},
      {"&=?#%", "%26%3D%3F%23%25"},
      {"$:@,;*", "%24%3A%40%2C%3B%2A"},
      {"Caf\xC3\xA9", "Caf%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeQuery(c.in), c.out) << c.in;
}

// The semicolon and comma stay as they are, although escapePathSegment escapes both.
TEST(EscapePath, KeepsSlashesAndEscapesWhatWouldEndThePath) {
  const EscapeCase cases[] = {
      {"/api/state", "/api/state"},
      {"/a b/c?d#e", "/a%20b/c%3Fd%23e"},
      {"/x;y,z=1", "/x;y,z=1"},
      {"/100%", "/100%25"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapePath(c.in), c.out) << c.in;
}

// One cut-off or malformed escape refuses the whole text: "ok%41%" gives nullopt, not "okA". A
// decoded "%2B" stays a plus even when plusIsSpace is set.
TEST(Unescape, DecodesEscapesAndOptionallyPlus) {
  struct Case {
    std::string in;
    bool plusIsSpace;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"", true, ""},
      {"a%20b", false, "a b"},
      {"a+b", false, "a+b"},
      {"a+b", true, "a b"},
      {"%2B", true, "+"},
      {"%c3%A9", false, "\xC3\xA9"},
      {"%00", false, std::string("\0", 1)},
      {"caf\xC3\xA9", false, "caf\xC3\xA9"},  // raw bytes pass through
      {"%", false, std::nullopt},
      {"%2", false, std::nullopt},
      {"abc%4", true, std::nullopt},
      {"%zz", false, std::nullopt},
      {"%%41", false, std::nullopt},
      {"ok%41%", false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(unescape(c.in, c.plusIsSpace), c.out) << c.in;
}

TEST(Unescape, ReversesBothEscapings) {
  const std::string text = "a b+c/d;e,f?g#h%i&j=k\xC3\xA9~";
  // The flag must match the escaper: escapeQuery writes a space as a plus, while escapePathSegment
  // leaves a literal plus alone, which plusIsSpace would turn into a space.
  EXPECT_EQ(unescape(escapeQuery(text), true), text);
  EXPECT_EQ(unescape(escapePathSegment(text), false), text);
}

// "/a/b/.." gives "/a", but "/a/b/../" gives "/a/": the slash is kept only where the input ends in
// one.
TEST(CleanPath, ResolvesDotsAndSlashesButKeepsATrailingSlash) {
  const EscapeCase cases[] = {
      {"", "/"},           {"np", "/np"},
      {"/", "/"},          {"//", "/"},
      {"/np", "/np"},      {"/api//state", "/api/state"},
      {"/./np", "/np"},    {"/a/../np", "/np"},
      {"/../np", "/np"},  // never above the root
      {"/..", "/"},        {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"}, {"/a/.", "/a"},
      {"/a/./", "/a/"},    {"/api/state/", "/api/state/"},
      {"/a//", "/a/"},     {"/.../.b/..c", "/.../.b/..c"},  // only "." and ".." are special
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(ParseRequestTarget, SplitsPathAndQuery) {
  struct Case {
    std::string target;
    std::string path;
    std::string rawQuery;
  };
  // The target is split at the first question mark before the path is decoded, so "/n%3Fp?x=%zz"
  // has the path "/n?p", and the bad escape in its query refuses nothing.
  const Case cases[] = {
      {"/", "/", ""},
      {"/np?title=X", "/np", "title=X"},
      {"/np?", "/np", ""},
      {"/a%20b", "/a b", ""},
      {"/n%3Fp?x=%zz", "/n?p", "x=%zz"},  // the query is decoded pair by pair later
      {"/a?b?c", "/a", "b?c"},
      {"/caf\xC3\xA9?t=\xC3\xA9|x", "/caf\xC3\xA9", "t=\xC3\xA9|x"},
  };
  for (const auto& c : cases) {
    auto t = parseRequestTarget(c.target);
    ASSERT_TRUE(t) << c.target;
    EXPECT_EQ(t->path, c.path) << c.target;
    EXPECT_EQ(t->rawQuery, c.rawQuery) << c.target;
    EXPECT_FALSE(t->authority) << c.target;
  }
}

TEST(ParseRequestTarget, TakesTheAbsoluteFormApart) {
  auto t = parseRequestTarget("http://127.0.0.1:8767/np%21?title=a+b");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/np!");
  EXPECT_EQ(t->rawQuery, "title=a+b");
  EXPECT_EQ(t->authority, "127.0.0.1:8767");
}

TEST(ParseRequestTarget, RefusesOtherFormsAndBadPathEscapes) {
  // Without a scheme, a target has to start with a slash; a bad path escape refuses the absolute
  // form too.
  for (const char* target :
       {"", "*", "np", "?x=1", "/a%zz", "/a%2", "127.0.0.1:8767", "http://h/a%zz"}) {
    EXPECT_FALSE(parseRequestTarget(target)) << target;
  }
}

}  // namespace
}  // namespace encoder::url
