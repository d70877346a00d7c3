// What both platforms' clocks share: the civil calendar, which needs no OS.
#include "platform/clock.h"

#include <chrono>

namespace encoder::platform {

CivilTime utcCivil(std::int64_t unixSeconds) {
  using namespace std::chrono;
  const sys_seconds at{seconds{unixSeconds}};
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss clock{at - day};
  return {int(date.year()),
          int(unsigned(date.month())),
          int(unsigned(date.day())),
          int(clock.hours().count()),
          int(clock.minutes().count()),
          int(clock.seconds().count()),
          0};
}

}  // namespace encoder::platform
