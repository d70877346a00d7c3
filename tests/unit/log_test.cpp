/*
 * Checks the log end to end through a real file in a temporary directory: a test opens the log,
 * writes through logf or logLine, closes it and reads the bytes back. The log is process-wide
 * state without a handle, so each test that opens it also closes it before reading the file. A
 * stamp takes the first 20 characters of a line, which is why the checks compare substr(20) with
 * the text. Limits, rotation and a full disk are reached with exact byte counts, so changing a
 * test text means recounting.
 */
#include "encoder/log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/unicode.h"
#include "support/temp_dir.h"

namespace encoder {
namespace {

using testing_support::slurp;
using testing_support::splitLines;

// Writes in blocks of 64 KiB with a short last one: 5242881 bytes become 80 full blocks and one
// block of a single byte.
void makeFile(const std::filesystem::path& p, std::uint64_t size) {
  std::ofstream out(p, std::ios::binary);
  std::string block(65536, 'x');
  while (size > 0) {
    auto n = std::min<std::uint64_t>(size, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    size -= n;
  }
}

// Opening is what trims: nothing is logged between openLog() and closeLog(). The limit itself,
// 5242880 bytes, is still kept whole, while one byte more empties the file instead of shortening
// it to the limit.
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

// The old content is 5 bytes, far below the limit, so opening appends to it. A line feed the
// caller supplies is not doubled, an empty text still gives a stamp of 20 characters, and a fifth
// line would mean that logging after the close had an effect.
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

// Each thread ends its lines with 100 copies of its own letter, so a line mixed from two threads
// fails the stamp check, the tail check or the count of 4 * 200 = 800.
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

namespace encoder {
namespace {

using testing_support::slurp;
using testing_support::splitLines;

// One trailing line feed counts as the end of the line and is dropped; further ones are text, so
// two become a single escaped \n. Backslashes already in the text stay single, which keeps Windows
// paths readable but means an escaped line can't be turned back for certain.
TEST(Log, ControlCharactersAreWrittenEscaped) {
  struct {
    const char* text;
    const char* logged;
  } cases[] = {
      {"B\n2026/12/31 00:00:00 error: forged", "B\\n2026/12/31 00:00:00 error: forged"},
      {"a\rb\tc", "a\\rb\\tc"},
      {"bell\x07 esc\x1b[31m del\x7f nul", "bell\\x07 esc\\x1b[31m del\\x7f nul"},
      {"C:\\Playout\\now.txt Mot\xc3\xb6rhead", "C:\\Playout\\now.txt Mot\xc3\xb6rhead"},
      {"ends with two\n\n", "ends with two\\n"},
  };
  testing_support::TempDir tmp;
  auto p = tmp / "encoder.log";
  openLog(p);
  for (const auto& c : cases) logLine(c.text);
  // The length is given because a plain literal would end at the zero byte: 4 + 1 + 3 = 8.
  std::string nul("with\0nul", 8);
  logLine(nul);
  closeLog();
  auto lines = splitLines(slurp(p));
  ASSERT_EQ(lines.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(lines[i].substr(20), cases[i].logged) << "text #" << i;
  EXPECT_EQ(lines.back().substr(20), "with\\x00nul");
}

// Splits as the most eager readers do (Python's str.splitlines): at every
// C0 separator, NEL and U+2028/U+2029, decoding UTF-8.
std::vector<std::string> splitAtEveryLineBreak(const std::string& text) {
  // Starts with one open line and opens another at each break, so a break at the very end leaves
  // an empty line, removed below. A CR LF pair counts as two breaks here.
  std::vector<std::string> lines(1);
  for (std::size_t i = 0; i < text.size();) {
    const unicode::Decoded d = unicode::decodeOne(text, i);
    const char32_t c = d.code;
    if (c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E) || c == 0x85 ||
        c == 0x2028 || c == 0x2029) {
      lines.emplace_back();
    } else {
      lines.back() += text.substr(i, d.length);
    }
    i += d.length;
  }
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

TEST(Log, EveryLineBreakAndDirectionOverrideIsWrittenEscaped) {
  struct {
    const char* text;
    const char* logged;
  } cases[] = {
      {"NEL\xc2\x85"
       "2026/12/31 00:00:00 forged",
       "NEL\\u00852026/12/31 00:00:00 forged"},
      {"first C1 \xc2\x80, CSI \xc2\x9b"
       "31m, last C1 \xc2\x9f",
       "first C1 \\u0080, CSI \\u009b31m, last C1 \\u009f"},
      {"line\xe2\x80\xa8sep para\xe2\x80\xa9sep", "line\\u2028sep para\\u2029sep"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
       "\\u202a\\u202b\\u202c\\u202d\\u202e"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069"},
      {"vt\x0b ff\x0c fs\x1c gs\x1d rs\x1e", "vt\\x0b ff\\x0c fs\\x1c gs\\x1d rs\\x1e"},
      // Neighbours that break no line stay as they are.
      {"\xc2\xa0no-break \xc2\xa9 \xe2\x80\xa7 \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa \xe2\x80\x8f",
       "\xc2\xa0no-break \xc2\xa9 \xe2\x80\xa7 \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa "
       "\xe2\x80\x8f"},
      // Bytes that are not UTF-8, which a Latin-1 reader would take for C1.
      {"raw \x85 and \x9b", "raw \\x85 and \\x9b"},
      {"cut \xe2\x80 end \xed\xa0\x80", "cut \\xe2\\x80 end \\xed\\xa0\\x80"},
      {"Mot\xc3\xb6rhead \xf0\x9f\x8e\xb5", "Mot\xc3\xb6rhead \xf0\x9f\x8e\xb5"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeLogText(c.text), c.logged) << c.text;

  testing_support::TempDir tmp;
  auto p = tmp / "encoder.log";
  openLog(p);
  for (const auto& c : cases) logLine(c.text);
  closeLog();
  // A separator that reached the file unescaped would split its line and raise the count above one
  // line per case.
  EXPECT_EQ(splitAtEveryLineBreak(slurp(p)).size(), std::size(cases));
}

// A file in front of the real one that takes only as many bytes as the
// "disk" has room for, as a full disk does.
class FullDisk final : public platform::AppendFile {
 public:
  // The room is shared with the test, which can refill the disk while the log owns the file. A
  // short count returned from write() is how the log learns of the loss.
  FullDisk(std::unique_ptr<platform::AppendFile> file, std::shared_ptr<std::size_t> room)
      : file_(std::move(file)), room_(std::move(room)) {}
  std::size_t write(std::string_view data) override {
    std::size_t n = std::min(data.size(), *room_);
    *room_ -= n;
    return n == 0 ? 0 : file_->write(data.substr(0, n));
  }

 private:
  std::unique_ptr<platform::AppendFile> file_;
  std::shared_ptr<std::size_t> room_;
};

// The cut line has lost its line feed, so the log must end it before writing anything else;
// otherwise the next stamp would follow "this line i" on the same line. The note counts the cut
// line as well as the lost one, hence 2.
TEST(Log, AfterAFullDiskTheNextLineStartsOnItsOwnAndSaysWhatWasLost) {
  testing_support::TempDir tmp;
  auto p = tmp / "encoder.log";
  auto room = std::make_shared<std::size_t>(0);
  LogOptions options;
  options.open = [room](const std::filesystem::path& path, std::uint64_t truncateAbove) {
    return std::make_unique<FullDisk>(platform::AppendFile::open(path, 0644, truncateAbove), room);
  };
  openLog(p, options);
  *room = 31 + 31;                               // the first line and 31 bytes of the second
  logLine("0123456789");                         // 31 bytes with stamp and line feed
  logLine("this line is cut by the full disk");  // cut after its stamp and 11 bytes
  logLine("this one is lost entirely");
  *room = 4096;
  logLine("space again");
  logLine("and the next");
  closeLog();

  auto lines = splitLines(slurp(p));
  ASSERT_EQ(lines.size(), 5u) << slurp(p);
  EXPECT_EQ(lines[0].substr(20), "0123456789");
  EXPECT_EQ(lines[1].substr(20), "this line i");
  EXPECT_TRUE(testing_support::isLogStamp(lines[2].substr(0, 20))) << lines[2];
  EXPECT_EQ(lines[2].substr(20), "2 lines could not be written to the log");
  EXPECT_EQ(lines[3].substr(20), "space again");
  EXPECT_EQ(lines[4].substr(20), "and the next");
}

// A line is 20 + 8 + 91 + 1 = 120 bytes. Eight make 960, still within 1000, and the ninth makes
// 1080, so the 25 lines fall into logs of 9, 9 and 7.
TEST(Log, ARunningLogPastItsLimitIsMovedAsideAndOneOlderLogKept) {
  testing_support::TempDir tmp;
  auto p = tmp / "encoder.log";
  auto older = tmp / "encoder.log.1";
  LogOptions options;
  options.rotateAbove = 1000;  // each line below is 120 bytes: 9 lines fill a log
  openLog(p, options);
  for (int i = 10; i < 35; ++i) logf("line %d %s", i, std::string(91, 'x'));
  closeLog();

  // Lines 10-18 went to the first log, which the second (19-27) replaced as
  // the older one; 28-34 are in the current log.
  auto current = splitLines(slurp(p));
  auto kept = splitLines(slurp(older));
  ASSERT_EQ(kept.size(), 9u);
  ASSERT_EQ(current.size(), 7u);
  EXPECT_EQ(kept.front().substr(20, 7), "line 19");
  EXPECT_EQ(kept.back().substr(20, 7), "line 27");
  EXPECT_EQ(current.front().substr(20, 7), "line 28");
  EXPECT_EQ(current.back().substr(20, 7), "line 34");
  EXPECT_LE(std::filesystem::file_size(p), 1000u + 120u) << "past the limit by one line at most";
}

}  // namespace
}  // namespace encoder
