#include "encoder/meter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "encoder/config.h"

namespace encoder {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// Sample values and the levels they stand for.
constexpr std::int16_t kZero = 0;       // -180 dB, reported as the floor
constexpr std::int16_t kLoud = 16384;   // half scale: -6.02 dB
constexpr std::int16_t kMinus55 = 58;   // -55.04 dB: below -50, above -60
constexpr std::int16_t kFull = -32768;  // full scale

std::string samples(const std::vector<std::int16_t>& pattern) {
  std::string out;
  while (out.size() < kMeterBlockBytes) {
    for (std::int16_t v : pattern) {
      auto u = static_cast<std::uint16_t>(v);
      out.push_back(static_cast<char>(u & 0xff));
      out.push_back(static_cast<char>(u >> 8));
    }
  }
  out.resize(kMeterBlockBytes);
  return out;
}

std::string constant(std::int16_t v) { return samples({v}); }

double levelOf(const std::string& block) {
  std::array<char, kMeterBlockBytes> b;
  std::copy(block.begin(), block.end(), b.begin());
  return blockLevel(b);
}

// ---- arithmetic --------------------------------------------------------------

struct LevelCase {
  const char* name;
  std::string block;
  double rms;  // as a fraction of full scale
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class BlockLevelTable : public ::testing::TestWithParam<LevelCase> {};

TEST_P(BlockLevelTable, IsTwentyLogOfRms) {
  // The offset that keeps silence finite shifts quiet levels by about 1e-6 dB.
  EXPECT_NEAR(levelOf(GetParam().block), 20 * std::log10(GetParam().rms), 1e-5);
}

INSTANTIATE_TEST_SUITE_P(
    Samples, BlockLevelTable,
    ::testing::Values(LevelCase{"HalfScale", constant(kLoud), 0.5},
                      // 0xC000 read as unsigned would be louder than full scale.
                      LevelCase{"NegativeHalfScale", constant(-16384), 0.5},
                      // Bytes 00 01: 256 when the low byte comes first, 1 otherwise.
                      LevelCase{"LowByteFirst", constant(256), 256.0 / 32768},
                      LevelCase{"Alternating", samples({1000, -1000}), 1000.0 / 32768},
                      // One loud sample among 799 zeros: the mean is over the whole block.
                      LevelCase{"OneSampleOfEightHundred", samples([] {
                                  std::vector<std::int16_t> v(800, 0);
                                  v[0] = 32767;
                                  return v;
                                }()),
                                32767.0 / 32768 / std::sqrt(800.0)},
                      LevelCase{"HalfLoudHalfQuiet", samples([] {
                                  std::vector<std::int16_t> v(800, 256);
                                  std::fill(v.begin(), v.begin() + 400, kLoud);
                                  return v;
                                }()),
                                std::sqrt((0.25 + 1.0 / 128 / 128) / 2)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BlockLevel, ExtremesStayFinite) {
  EXPECT_EQ(levelOf(constant(kZero)), -180.0);
  // Full scale is a hair above 0 dB because of the offset that keeps silence finite.
  double full = levelOf(constant(kFull));
  EXPECT_GT(full, 0.0);
  EXPECT_LT(full, 1e-8);
}

TEST(RoundLevel, OneDecimalHalvesAwayFromZero) {
  struct Case {
    double in, out;
  };
  // -23.25 and 0.25 are exact in binary, so ×10 lands exactly on a half.
  for (auto [in, out] : {Case{-23.25, -23.3}, Case{23.25, 23.3}, Case{-0.25, -0.3}, Case{0.25, 0.3},
                         Case{-23.24, -23.2}, Case{-23.26, -23.3}, Case{-90.0, -90.0},
                         Case{-6.0206, -6.0}, Case{-55.04, -55.0}}) {
    EXPECT_EQ(roundLevel(in), out) << in;
  }
}

// ---- reading the pipe in batches ---------------------------------------------

// A pipe as the reader sees it: a read takes at most what has been written and
// not read yet; once the writer has closed it and it is drained, reads give 0.
struct ModelPipe {
  std::string waiting;
  std::size_t reads = 0;

  std::size_t read(char* buf, std::size_t n) {
    ++reads;
    std::size_t got = std::min(n, waiting.size());
    std::copy_n(waiting.data(), got, buf);
    waiting.erase(0, got);
    return got;
  }
};

std::string numbered(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(i * 7 % 251));
  return out;
}

TEST(BatchedReader, HandsOnEveryByteInOrderAndTakesWhatWaitsInOneRead) {
  // 20 writes of 372 bytes, as ffmpeg makes in about half a second.
  const std::string written = numbered(20 * 372);
  struct Case {
    std::size_t capacity, ask;
    std::size_t wantReads;   // of the pipe, the one that finds its end included
    std::size_t wantPauses;  // none before a read that follows a full one
  };
  for (auto c :
       {Case{64 * 1024, 1600, 2, 2}, Case{64 * 1024, 1, 2, 2}, Case{64 * 1024, 100000, 2, 2},
        Case{1000, 1600, 9, 2}, Case{1000, 333, 9, 2}, Case{7440, 1600, 2, 1}}) {
    ModelPipe pipe{written};
    BatchedReader batched([&](char* b, std::size_t n) { return pipe.read(b, n); }, 1000ms,
                          c.capacity);
    std::size_t pauses = 0;
    batched.setPauseForTesting([&](milliseconds d) {
      EXPECT_EQ(d, 1000ms);
      ++pauses;
    });
    std::string out;
    std::vector<char> buf(c.ask);
    while (std::size_t got = batched(buf.data(), buf.size())) out.append(buf.data(), got);
    EXPECT_EQ(out, written) << c.capacity << " " << c.ask;
    EXPECT_EQ(pipe.reads, c.wantReads) << c.capacity << " " << c.ask;
    EXPECT_EQ(pauses, c.wantPauses) << c.capacity << " " << c.ask;
    EXPECT_EQ(batched(buf.data(), buf.size()), 0u) << "stays at its end";
    EXPECT_EQ(pipe.reads, c.wantReads) << "an ended pipe is not read again";
  }
}

TEST(BatchedReader, AsksForItsPauseBeforeEachGathering) {
  const std::string written = numbered(3 * 1600);
  ModelPipe pipe{written};
  std::vector<milliseconds> asked = {1000ms, 50ms, 50ms};
  std::size_t next = 0;
  BatchedReader batched([&](char* b, std::size_t n) { return pipe.read(b, n > 1600 ? 1600 : n); },
                        [&] { return asked[std::min(next++, asked.size() - 1)]; });
  std::vector<milliseconds> paused;
  batched.setPauseForTesting([&](milliseconds d) { paused.push_back(d); });
  std::string out;
  std::vector<char> buf(1600);
  while (std::size_t got = batched(buf.data(), buf.size())) out.append(buf.data(), got);
  EXPECT_EQ(out, written);
  EXPECT_THAT(paused, ::testing::ElementsAre(1000ms, 50ms, 50ms, 50ms));
}

TEST(Meter, WhileWatchedEachBlocksLevelIsHandedOnAndThePipeGathersBriefly) {
  MeterTiming timing;
  EXPECT_EQ(gatherNow(timing), 1000ms) << "no one asks: the report window";
  bool watched = false;
  timing.live = [&] { return watched; };
  EXPECT_EQ(gatherNow(timing), 1000ms);
  watched = true;
  EXPECT_EQ(gatherNow(timing), 100ms) << "one block's time: a read for every block";

  // Blocks: full, silent, half; watched only from the second on.
  const std::string input = samples({kFull}) + samples({kZero}) + samples({kLoud});
  std::size_t at = 0, blocks = 0;
  watched = false;
  std::vector<double> handed;
  meter(
      [&](char* b, std::size_t n) {
        if (at % kMeterBlockBytes == 0) watched = blocks++ >= 1;
        std::size_t take = std::min({n, input.size() - at, kMeterBlockBytes});
        std::copy_n(input.data() + at, take, b);
        at += take;
        return take;
      },
      [](bool, double) {}, timing, [&](double db) { handed.push_back(db); });
  EXPECT_THAT(handed, ::testing::ElementsAre(kMeterFloorDb, -6.0));
}

// ---- the meter over a scripted stream ------------------------------------------

// One block of input and what happens as it arrives.
struct Block {
  std::string bytes;
  Clock::duration at;                     // clock reading once it has arrived
  std::optional<std::int64_t> threshold;  // cfg.SilenceDB set just before
};

// Builds a stream's timeline from the meter's start (time 0).
struct Timeline {
  std::vector<Block> blocks;
  std::optional<std::int64_t> pending;

  Timeline& at(Clock::duration when, std::int16_t sample) {
    blocks.push_back({constant(sample), when, pending});
    pending.reset();
    return *this;
  }
  // Blocks of `sample` every 100 ms after the last one, up to `until`.
  Timeline& until(Clock::duration until, std::int16_t sample) {
    Clock::duration t = blocks.empty() ? Clock::duration{} : blocks.back().at;
    while ((t += 100ms) <= until) at(t, sample);
    return *this;
  }
  Timeline& threshold(std::int64_t db) {
    pending = db;
    return *this;
  }
};

struct Report {
  Clock::duration at;
  bool silent;
  double level;
  bool operator==(const Report&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Report& r) {
  return os << "{" << std::chrono::duration_cast<milliseconds>(r.at).count() << "ms, "
            << (r.silent ? "silent" : "not silent") << ", " << r.level << "}";
}

Report rep(Clock::duration at, bool silent, double level) { return {at, silent, level}; }

// Hands out the timeline `chunk` bytes at a time, moving the clock as each
// block begins, then `tail` (a late, loud partial block), then the end.
class Feed {
 public:
  explicit Feed(std::vector<Block> blocks, std::size_t chunk = kMeterBlockBytes,
                std::size_t tail = 0)
      : blocks_(std::move(blocks)), chunk_(chunk), tail_(constant(kLoud).substr(0, tail)) {}

  std::size_t read(char* buf, std::size_t n) {
    const std::string* src;
    if (index_ < blocks_.size()) {
      const Block& b = blocks_[index_];
      if (offset_ == 0) {
        now_ = b.at;
        if (b.threshold) {
          MutexLock hold(mu);
          cfg.SilenceDB = *b.threshold;
        }
      }
      src = &b.bytes;
    } else {
      if (offset_ == 0) now_ += 10s;
      src = &tail_;
    }
    std::size_t got = std::min({n, chunk_, src->size() - offset_});
    std::copy_n(src->data() + offset_, got, buf);
    offset_ += got;
    if (offset_ == src->size() && index_ < blocks_.size()) {
      ++index_;
      offset_ = 0;
    }
    return got;
  }

  std::vector<Report> run() {
    std::vector<Report> seen;
    MeterTiming timing;
    timing.now = [this] { return Clock::time_point{} + now_; };
    meter([this](char* buf, std::size_t n) { return read(buf, n); },
          [&](bool silent, double level) {
            seen.push_back({now_, silent, level});
          },
          timing);
    return seen;
  }

 private:
  std::vector<Block> blocks_;
  std::size_t chunk_;
  std::string tail_;
  std::size_t index_ = 0, offset_ = 0;
  Clock::duration now_{};
};

class MeterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MutexLock hold(mu);
    cfg.SilenceDB = -50;
  }
};

TEST_F(MeterTest, ReportsWithFirstBlockMoreThanASecondIntoEachWindow) {
  // The tenth block lands exactly on the second and does not close the window.
  auto seen = Feed(Timeline().until(3300ms, kLoud).blocks).run();
  EXPECT_THAT(seen, ::testing::ElementsAre(rep(1100ms, false, -6.0), rep(2200ms, false, -6.0),
                                           rep(3300ms, false, -6.0)));
}

TEST_F(MeterTest, FullScaleReportsPositiveZero) {
  auto seen = Feed(Timeline().until(1100ms, kFull).blocks).run();
  ASSERT_THAT(seen, ::testing::ElementsAre(rep(1100ms, false, 0.0)));
  EXPECT_FALSE(std::signbit(seen[0].level));
}

TEST_F(MeterTest, QuietInputTurnsSilentOnlyAfterThirtySeconds) {
  // The run begins with the first block at 0.1 s; reports come every 1.1 s.
  auto seen = Feed(Timeline().until(33s, kZero).blocks).run();
  ASSERT_EQ(seen.size(), 30u);
  for (const Report& r : seen) {
    EXPECT_EQ(r.level, -90.0) << r;
    EXPECT_EQ(r.silent, r.at >= 30800ms) << r;  // 29.7 s: not yet; 30.8 s: silent
  }
}

TEST_F(MeterTest, PeakIsTheLoudestBlockAndStartsOverEachWindow) {
  auto seen = Feed(Timeline()
                       .at(100ms, kMinus55)
                       .at(200ms, kLoud)
                       .at(300ms, kMinus55)
                       .until(1100ms, kZero)
                       .until(2200ms, kZero)
                       .blocks)
                  .run();
  EXPECT_THAT(seen, ::testing::ElementsAre(rep(1100ms, false, -6.0), rep(2200ms, false, -90.0)));
}

class ShortReads : public MeterTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(ShortReads, StillMeterWholeBlocks) {
  Timeline t;
  for (int i = 1; i <= 11; ++i) {
    std::vector<std::int16_t> v(800, 256);
    std::fill(v.begin(), v.begin() + 400, kLoud);
    t.blocks.push_back({samples(v), i * 100ms, std::nullopt});
  }
  // Half at -6 dB, half at -42 dB: -9.03 dB only if every byte lands in place.
  EXPECT_THAT(Feed(t.blocks, GetParam()).run(), ::testing::ElementsAre(rep(1100ms, false, -9.0)));
}

INSTANTIATE_TEST_SUITE_P(ChunkSizes, ShortReads, ::testing::Values(1, 7, 799, 1600));

class EndOfStream : public MeterTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(EndOfStream, DropsThePartialBlockAndReturns) {
  // The tail would close a window ten seconds later if it were metered.
  auto seen = Feed(Timeline().until(1100ms, kZero).blocks, 400, GetParam()).run();
  EXPECT_THAT(seen, ::testing::ElementsAre(rep(1100ms, false, -90.0)));
}

INSTANTIATE_TEST_SUITE_P(TailBytes, EndOfStream, ::testing::Values(0, 1, 1599));

TEST_F(MeterTest, EmptyStreamReportsNothing) { EXPECT_TRUE(Feed({}).run().empty()); }

struct SilenceCase {
  const char* name;
  Timeline timeline;
  std::vector<Report> want;
};

void PrintTo(const SilenceCase& c, std::ostream* os) { *os << c.name; }

class SilenceTable : public MeterTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(SilenceTable, FollowsTheQuietRun) {
  EXPECT_EQ(Feed(GetParam().timeline.blocks).run(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, SilenceTable,
    ::testing::Values(
        SilenceCase{"ThirtySecondsExactlyIsNotYetSilent",
                    Timeline().at(100ms, kZero).at(30100ms, kZero).at(31200ms, kZero),
                    {rep(30100ms, false, -90.0), rep(31200ms, true, -90.0)}},
        SilenceCase{"LoudBlockRestartsTheCount",
                    Timeline()
                        .at(100ms, kZero)
                        .at(20s, kZero)
                        .at(25s, kLoud)
                        .at(26500ms, kZero)
                        .at(50s, kZero)
                        .at(57s, kZero),
                    {rep(20s, false, -90.0), rep(25s, false, -6.0), rep(26500ms, false, -90.0),
                     rep(50s, false, -90.0), rep(57s, true, -90.0)}},
        // Silence is exactly -180 dB, so a -180 threshold is met, not undercut.
        SilenceCase{
            "LevelEqualToThresholdEndsTheRun",
            Timeline()
                .at(100ms, kZero)
                .at(31200ms, kZero)
                .threshold(-180)
                .at(32300ms, kZero)
                .at(70s, kZero)
                .threshold(-50)
                .at(71100ms, kZero)
                .at(101100ms, kZero)
                .at(102200ms, kZero),
            {rep(31200ms, true, -90.0), rep(32300ms, false, -90.0), rep(70s, false, -90.0),
             rep(71100ms, false, -90.0), rep(101100ms, false, -90.0), rep(102200ms, true, -90.0)}},
        SilenceCase{"RaisedThresholdKeepsTheRunGoing",
                    Timeline()
                        .at(100ms, kMinus55)
                        .at(20s, kMinus55)
                        .threshold(-40)
                        .at(25s, kMinus55)
                        .at(30200ms, kMinus55),
                    {rep(20s, false, -55.0), rep(25s, false, -55.0), rep(30200ms, true, -55.0)}},
        SilenceCase{"LoweredThresholdEndsTheRunAtTheNextBlock",
                    Timeline()
                        .at(100ms, kMinus55)
                        .at(31s, kMinus55)
                        .threshold(-60)
                        .at(32100ms, kMinus55)
                        .at(70s, kMinus55),
                    {rep(31s, true, -55.0), rep(32100ms, false, -55.0), rep(70s, false, -55.0)}}),
    [](const auto& info) { return std::string(info.param.name); });

// True when some thread holds mu; asks from another thread, since trying a
// mutex the caller holds is undefined.
bool muHeld() {
  bool held = false;
  std::thread([&] {
    if (mu.try_lock())
      mu.unlock();
    else
      held = true;
  }).join();
  return held;
}

TEST_F(MeterTest, HoldsMuWhileReportingAndNotWhileReading) {
  std::size_t reads = 0, reports = 0;
  Clock::duration now{};
  MeterTiming timing;
  timing.now = [&] { return Clock::time_point{} + now; };
  std::string block = constant(kLoud);
  meter(
      [&](char* buf, std::size_t n) -> std::size_t {
        EXPECT_FALSE(muHeld()) << "read " << reads;
        if (reads++ == 3) return 0;
        now += 2s;
        std::copy_n(block.data(), n, buf);
        return n;
      },
      [&](bool, double) {
        ++reports;
        EXPECT_TRUE(muHeld()) << "report " << reports;
      },
      timing);
  EXPECT_EQ(reports, 3u);
}

}  // namespace
}  // namespace encoder
