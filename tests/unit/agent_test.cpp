#include "encoder/agent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace encoder {
namespace {

struct Case {
  std::vector<std::string> args;
  bool background, afterUpdate, help, version;
  std::string unknown;
};

TEST(Switches, EachArgumentIsReadByItsOwnRule) {
  const Case cases[] = {
      {{}, false, false, false, false, ""},
      {{"--background"}, true, false, false, false, ""},
      // Background counts only first; elsewhere it is known and ignored.
      {{"--after-update", "--background"}, false, true, false, false, ""},
      {{"--background", "-after-update"}, true, true, false, false, ""},
      {{"--help"}, false, false, true, false, ""},
      {{"--background", "-h"}, true, false, true, false, ""},
      {{"--version"}, false, false, false, true, ""},
      {{"-V"}, false, false, false, true, ""},
      // Arguments without a dash mean nothing, as before; a lone dash too.
      {{"extra", "-"}, false, false, false, false, ""},
      {{"--bogus", "--other"}, false, false, false, false, "--bogus"},
      {{"--background", "-v"}, true, false, false, false, "-v"},
      {{"--Help"}, false, false, false, false, "--Help"},
  };
  for (const Case& c : cases) {
    std::string what = ::testing::PrintToString(c.args);
    Switches s = parseSwitches(c.args);
    EXPECT_EQ(s.background, c.background) << what;
    EXPECT_EQ(s.afterUpdate, c.afterUpdate) << what;
    EXPECT_EQ(s.help, c.help) << what;
    EXPECT_EQ(s.version, c.version) << what;
    EXPECT_EQ(s.unknown, c.unknown) << what;
  }
}

TEST(Switches, HelpVersionAndUnknownSwitchesEndBeforeAnythingStarts) {
  // Nothing is started: were it otherwise, agentMain would serve for ever.
  EXPECT_EQ(agentMain({"--help"}), 0);
  EXPECT_EQ(agentMain({"--background", "-V"}), 0);
  EXPECT_EQ(agentMain({"--no-such-thing"}), 2);
  EXPECT_NE(usage().find("--after-update"), std::string::npos);
  EXPECT_NE(usage().find("http://127.0.0.1:8767"), std::string::npos);
}

}  // namespace
}  // namespace encoder
