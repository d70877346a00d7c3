#include "base/printf.h"

#include <gtest/gtest.h>

namespace encoder {
namespace {

TEST(FormatText, VerbsTakeValuesInOrder) {
  EXPECT_EQ(formatText("Lumivane Encoder %s starting", LUMIVANE_VERSION),
            "Lumivane Encoder " LUMIVANE_VERSION " starting");
  EXPECT_EQ(formatText("Lumivane answered %d", 503), "Lumivane answered 503");
  EXPECT_EQ(formatText("update: %v", Error::failure("checksum mismatch")),
            "update: checksum mismatch");
  EXPECT_EQ(formatText("%.1fM", 99.34), "99.3M");
  EXPECT_EQ(formatText("%.1fM", 87.0), "87.0M");
  EXPECT_EQ(formatText("level %v dB", -23.4), "level -23.4 dB");
  EXPECT_EQ(formatText("100%% %s", "sure"), "100% sure");
  EXPECT_EQ(formatText("%s and %s", "one"), "one and %!s(MISSING)");
  EXPECT_EQ(formatText("trailing %"), "trailing %");
}

TEST(ShortestNumber, PlainDecimalWithinTheUsualRange) {
  EXPECT_EQ(shortestNumber(-90), "-90");
  EXPECT_EQ(shortestNumber(-23.4), "-23.4");
  EXPECT_EQ(shortestNumber(0), "0");
  EXPECT_EQ(shortestNumber(100000), "100000");
  EXPECT_EQ(shortestNumber(0.1), "0.1");
}

}  // namespace
}  // namespace encoder
