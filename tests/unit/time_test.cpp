#include "base/time.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace encoder {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// 2024-01-31T07:05:09Z
constexpr std::int64_t kJan31 = 1706684709;
// 2024-07-15T12:00:00Z, inside northern daylight saving time
constexpr std::int64_t kJul15 = 1721044800;

Time at(std::int64_t unixSeconds, std::int64_t nanos = 0) {
  return Time{system_clock::time_point(seconds(unixSeconds) + nanoseconds(nanos)), true};
}

#ifdef _WIN32
// The TZ the program was started with, read before the clock code first runs
// and discards the variable.
const std::string startZone = [] {
  const char* tz = std::getenv("TZ");
  return std::string(tz ? tz : "");
}();
#endif

// Windows takes the zone from the system and the platform code discards TZ, so
// the cases that need a chosen zone run only where TZ is honoured.
bool useZone(const char* tz) {
#ifdef _WIN32
  return false;
#else
  setenv("TZ", tz, 1);
  tzset();
  return true;
#endif
}

// New York time, where it can be had: natively from the zone database, under
// Wine when Wine itself was started in that zone (it hands its host's zone on
// to Windows, e.g. TZ=America/New_York ctest ...).
bool useNewYork() {
#ifdef _WIN32
  return startZone == "America/New_York";
#else
  return std::filesystem::exists("/usr/share/zoneinfo/America/New_York") &&
         useZone("America/New_York");
#endif
}

std::int64_t civilToUnix(const platform::CivilTime& c) {
  using namespace std::chrono;
  const sys_days date = year(c.year) / month(unsigned(c.month)) / day(unsigned(c.day));
  return date.time_since_epoch() / seconds(1) + c.hour * 3600 + c.minute * 60 + c.second;
}

TEST(Rfc3339, UnsetIsYearOneInUtc) {
  EXPECT_EQ(rfc3339(Time{}), "0001-01-01T00:00:00Z");
  // Only the flag counts: an instant that is not marked set is still unset.
  EXPECT_EQ(rfc3339(Time{system_clock::time_point(seconds(kJan31)), false}),
            "0001-01-01T00:00:00Z");
}

TEST(Rfc3339, FractionsInUtc) {
  if (!useZone("UTC")) GTEST_SKIP() << "the zone comes from the system here";
  const struct {
    std::int64_t seconds, nanos;
    const char* text;
  } cases[] = {
      {kJan31, 0, "2024-01-31T07:05:09Z"},
      {kJan31, 120000000, "2024-01-31T07:05:09.12Z"},
      {kJan31, 500000000, "2024-01-31T07:05:09.5Z"},
      {kJan31, 1, "2024-01-31T07:05:09.000000001Z"},
      {kJan31, 999999999, "2024-01-31T07:05:09.999999999Z"},
      {kJan31, 1000, "2024-01-31T07:05:09.000001Z"},
      {0, 0, "1970-01-01T00:00:00Z"},
      // Before 1970 the fraction still counts forward from the whole second.
      {-1, 500000000, "1969-12-31T23:59:59.5Z"},
      {951782400, 0, "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339(at(c.seconds, c.nanos)), c.text) << c.text;
}

TEST(Rfc3339, OffsetsOfFixedZones) {
  const struct {
    const char* zone;
    std::int64_t seconds, nanos;
    const char* text;
  } cases[] = {
      {"<+0530>-5:30", kJan31, 250000000, "2024-01-31T12:35:09.25+05:30"},
      {"<+0530>-5:30", 1704047400, 0, "2024-01-01T00:00:00+05:30"},  // crosses midnight and year
      {"<-0330>3:30", kJan31, 0, "2024-01-31T03:35:09-03:30"},
      {"<-10>10", kJan31, 0, "2024-01-30T21:05:09-10:00"},
      {"<+14>-14", kJan31, 0, "2024-01-31T21:05:09+14:00"},
      {"EST5EDT", kJan31, 0, "2024-01-31T02:05:09-05:00"},
      {"EST5EDT", kJul15, 0, "2024-07-15T08:00:00-04:00"},
      {"<+00>0", kJan31, 0, "2024-01-31T07:05:09Z"},
  };
  for (const auto& c : cases) {
    if (!useZone(c.zone)) GTEST_SKIP() << "the zone comes from the system here";
    EXPECT_EQ(rfc3339(at(c.seconds, c.nanos)), c.text) << c.zone;
  }
}

TEST(Rfc3339, OffsetFollowsDaylightSavingPerInstant) {
  if (!useNewYork()) GTEST_SKIP() << "New York time is not available here";
  const struct {
    std::int64_t seconds;
    const char* text;
    int offset;
  } cases[] = {
      {1710053999, "2024-03-10T01:59:59-05:00", -5 * 3600},  // last second of standard time
      {1710054000, "2024-03-10T03:00:00-04:00", -4 * 3600},  // clocks jump forward
      {1730613599, "2024-11-03T01:59:59-04:00", -4 * 3600},
      {1730613600, "2024-11-03T01:00:00-05:00", -5 * 3600},  // the hour repeats
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339(at(c.seconds)), c.text);
    EXPECT_EQ(platform::localCivil(c.seconds).utcOffsetSeconds, c.offset) << c.text;
  }
}

TEST(LogStamp, LocalAndZeroPadded) {
  if (!useZone("UTC")) GTEST_SKIP() << "the zone comes from the system here";
  EXPECT_EQ(logStamp(system_clock::time_point(seconds(kJan31) + nanoseconds(999999999))),
            "2024/01/31 07:05:09");
  EXPECT_EQ(logStamp(system_clock::time_point(seconds(1736046245))), "2025/01/05 03:04:05");
  ASSERT_TRUE(useZone("<+0530>-5:30"));
  EXPECT_EQ(logStamp(system_clock::time_point(seconds(kJan31))), "2024/01/31 12:35:09");
}

// Whatever the zone, the written form must agree with the platform's civil
// time, and that civil time minus its offset must be the instant itself.
TEST(LocalZone, WrittenFormAgreesWithCivilTime) {
  for (std::int64_t s : {kJan31, kJul15, std::int64_t{1000000000}, std::int64_t{4102444800}}) {
    const platform::CivilTime c = platform::localCivil(s);
    EXPECT_EQ(civilToUnix(c) - c.utcOffsetSeconds, s) << s;

    const int minutes = std::abs(c.utcOffsetSeconds) / 60;
    const std::string offset =
        minutes == 0 ? "Z"
                     : fmt::format("{}{:02d}:{:02d}", c.utcOffsetSeconds < 0 ? '-' : '+',
                                   minutes / 60, minutes % 60);
    EXPECT_EQ(rfc3339(at(s, 30000000)),
              fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.03{}", c.year, c.month, c.day,
                          c.hour, c.minute, c.second, offset));
    EXPECT_EQ(logStamp(at(s).at), fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", c.year,
                                              c.month, c.day, c.hour, c.minute, c.second));
  }
}

// The calendar both platforms fall back on when the system cannot convert an
// instant; before 1970 a second counts back from the day after.
TEST(UtcCivil, CalendarWithoutTheSystem) {
  const struct {
    std::int64_t seconds;
    platform::CivilTime civil;
  } cases[] = {
      {0, {1970, 1, 1, 0, 0, 0, 0}},         {-1, {1969, 12, 31, 23, 59, 59, 0}},
      {kJan31, {2024, 1, 31, 7, 5, 9, 0}},   {951825599, {2000, 2, 29, 11, 59, 59, 0}},
      {-62135596800, {1, 1, 1, 0, 0, 0, 0}}, {32503680000, {3000, 1, 1, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const platform::CivilTime got = platform::utcCivil(c.seconds);
    const auto fields = [](const platform::CivilTime& t) {
      return std::vector<int>{t.year,   t.month,           t.day, t.hour, t.minute,
                              t.second, t.utcOffsetSeconds};
    };
    EXPECT_EQ(fields(got), fields(c.civil)) << c.seconds;
    EXPECT_EQ(civilToUnix(got), c.seconds);
  }
}

TEST(LocalZone, SameAnswerFromManyThreads) {
  std::vector<std::int64_t> instants;
  for (int i = 0; i < 64; ++i) instants.push_back(kJan31 + i * 86400 * 7);
  std::vector<std::string> expected;
  for (std::int64_t s : instants) expected.push_back(rfc3339(at(s)));

  std::vector<std::vector<std::string>> seen(8);
  std::vector<std::thread> threads;
  for (auto& out : seen) {
    threads.emplace_back([&instants, &out] {
      for (int round = 0; round < 20; ++round) {
        for (std::int64_t s : instants) out.push_back(rfc3339(at(s)));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& out : seen) {
    ASSERT_EQ(out.size(), instants.size() * 20);
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], expected[i % instants.size()]);
  }
}

TEST(TimeNow, IsSetAndCurrent) {
  const auto before = system_clock::now();
  const Time t = Time::now();
  const auto after = system_clock::now();
  EXPECT_TRUE(t.set);
  EXPECT_LE(before, t.at);
  EXPECT_LE(t.at, after);
  EXPECT_NE(t, Time{});
}

}  // namespace
}  // namespace encoder
