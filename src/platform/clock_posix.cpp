#include <time.h>

#include "platform/clock.h"

namespace encoder::platform {

CivilTime localCivil(std::int64_t unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  struct tm local {};
  // localtime_r, unlike localtime, keeps its result in our buffer.
  if (t != unixSeconds || localtime_r(&t, &local) == nullptr) return utcCivil(unixSeconds);
  return {local.tm_year + 1900,
          local.tm_mon + 1,
          local.tm_mday,
          local.tm_hour,
          local.tm_min,
          local.tm_sec,
          static_cast<int>(local.tm_gmtoff)};
}

}  // namespace encoder::platform
