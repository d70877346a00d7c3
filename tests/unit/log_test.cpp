#include "encoder/log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace encoder {
namespace {

using testing_support::slurp;
using testing_support::splitLines;

void makeFile(const std::filesystem::path& p, std::uint64_t size) {
  std::ofstream out(p, std::ios::binary);
  std::string block(65536, 'x');
  while (size > 0) {
    auto n = std::min<std::uint64_t>(size, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    size -= n;
  }
}

TEST(Log, TrimsOnlyWhenLargerThanTheLimit) {
  testing_support::TempDir tmp;
  struct {
    std::uint64_t before;
    std::uint64_t after;
  } cases[] = {{5242880, 5242880}, {5242881, 0}, {100, 100}};
  for (auto c : cases) {
    auto p = tmp / "encoder.log";
    makeFile(p, c.before);
    openLog(p);
    closeLog();
    EXPECT_EQ(std::filesystem::file_size(p), c.after) << "log of " << c.before << " bytes";
  }
}

TEST(Log, LinesAreStampedAndEndWithOneLineFeed) {
  testing_support::TempDir tmp;
  auto p = tmp / "encoder.log";
  { std::ofstream(p, std::ios::binary) << "kept\n"; }
  openLog(p);
  logf("Lumivane Encoder %s starting", LUMIVANE_VERSION);
  logf("already ends\n");
  logLine("");
  closeLog();
  logf("after close is dropped");
  auto lines = splitLines(slurp(p));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "kept");
  EXPECT_TRUE(testing_support::isLogStamp(lines[1].substr(0, 20)));
  EXPECT_EQ(lines[1].substr(20), "Lumivane Encoder " LUMIVANE_VERSION " starting");
  EXPECT_EQ(lines[2].substr(20), "already ends");
  EXPECT_EQ(lines[3].size(), 20u);
}

TEST(Log, LinesFromManyThreadsStayWhole) {
  testing_support::TempDir tmp;
  auto p = tmp / "encoder.log";
  openLog(p);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) logf("thread %d line %d %s", t, i, std::string(100, 'a' + t));
    });
  for (auto& t : threads) t.join();
  closeLog();
  auto lines = splitLines(slurp(p));
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) {
    ASSERT_TRUE(testing_support::isLogStamp(l.substr(0, 20))) << l;
    char c = l.back();
    EXPECT_EQ(l.substr(l.size() - 100), std::string(100, c)) << l;
  }
}

}  // namespace
}  // namespace encoder
