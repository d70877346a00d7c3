/*
 * Writes instants as local time. Both written forms cut the instant into whole seconds and a
 * remainder, and have the platform turn the seconds into calendar fields; only the RFC 3339 form
 * uses the remainder and the zone offset.
 */
#include "base/time.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>

#include "platform/clock.h"

namespace encoder {

namespace {

struct Split {
  std::int64_t seconds;
  std::int64_t nanos;  // 0 to 999999999, also before 1970
};

Split split(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  // floor rounds towards the past where a plain cast would round towards zero: 0.25 s before the
  // epoch gives -1 second and 750000000 nanoseconds.
  const auto whole = floor<seconds>(since);
  return {whole.count(), duration_cast<nanoseconds>(since - whole).count()};
}

}  // namespace

Time Time::now() { return Time{std::chrono::system_clock::now(), true}; }

std::string rfc3339(const Time& t) {
  if (!t.set) return "0001-01-01T00:00:00Z";
  const Split at = split(t.at);
  const platform::CivilTime c = platform::localCivil(at.seconds);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (at.nanos != 0) {
    std::string fraction = fmt::format("{:09d}", at.nanos);
    // 250000000 becomes "25". The nonzero check above guarantees that a digit remains.
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += '.';
    out += fraction;
  }
  if (c.utcOffsetSeconds == 0) {
    out += 'Z';
  } else {
    // RFC 3339 has no seconds in an offset; the rare zone with some loses them.
    const int minutes = std::abs(c.utcOffsetSeconds) / 60;
    // The sign is written separately because minutes is absolute: -12600 seconds is 210 minutes,
    // giving "-03:30".
    out += fmt::format("{}{:02d}:{:02d}", c.utcOffsetSeconds < 0 ? '-' : '+', minutes / 60,
                       minutes % 60);
  }
  return out;
}

std::string logStamp(std::chrono::system_clock::time_point t) {
  const platform::CivilTime c = platform::localCivil(split(t).seconds);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

}  // namespace encoder
