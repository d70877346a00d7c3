#include <stdlib.h>
#include <time.h>

#include <mutex>

#include "platform/clock.h"

namespace encoder::platform {

namespace {

// A TZ variable inherited from a Linux environment ("Europe/Berlin") is
// misread by msvcrt as UTC. Without TZ, msvcrt takes the zone and its daylight
// saving rules from Windows itself, which is what the user set.
void useSystemZone() {
  static std::once_flag once;
  std::call_once(once, [] {
    _putenv("TZ=");
    _tzset();
  });
}

}  // namespace

CivilTime localCivil(std::int64_t unixSeconds) {
  useSystemZone();
  const __time64_t t = unixSeconds;
  struct tm local {};
  // msvcrt refuses instants before 1970 and after 3000.
  if (_localtime64_s(&local, &t) != 0) return utcCivil(unixSeconds);
  // The broken-down local time read back as if it were UTC differs from the
  // instant by exactly the offset in force then; msvcrt has no tm_gmtoff.
  struct tm copy = local;
  const __time64_t asUtc = _mkgmtime64(&copy);
  if (asUtc == -1) return utcCivil(unixSeconds);
  return {
      local.tm_year + 1900, local.tm_mon + 1,           local.tm_mday, local.tm_hour, local.tm_min,
      local.tm_sec,         static_cast<int>(asUtc - t)};
}

}  // namespace encoder::platform
