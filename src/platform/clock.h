// The local time zone: what the wall clock shows at a given instant, and how far
// that is from UTC. Safe to call from any thread.
#pragma once

#include <cstdint>

namespace encoder::platform {

// A calendar date and time of day as the local wall clock shows it.
struct CivilTime {
  int year, month, day, hour, minute, second;
  int utcOffsetSeconds;  // local minus UTC, east positive
};

// The local civil time at unixSeconds, with the offset in force at that instant
// (daylight saving changes it within the year). An instant the system cannot
// convert is given as UTC with offset 0.
CivilTime localCivil(std::int64_t unixSeconds);

// The civil time in UTC at unixSeconds, offset 0; the same on every system.
CivilTime utcCivil(std::int64_t unixSeconds);

}  // namespace encoder::platform
