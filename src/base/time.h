// Wall-clock instants and their two written forms: RFC 3339 for JSON and the
// log's date stamp, both in local time. Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <string>

namespace encoder {

// A wall-clock instant; default-constructed = unset (written as 0001-01-01T00:00:00Z).
struct Time {
  std::chrono::system_clock::time_point at{};
  bool set = false;

  static Time now();

  bool operator==(const Time&) const = default;
};

// Local time with its offset ("Z" when the offset is 0) and a fraction of up to
// nine digits without trailing zeros, none when it is zero, e.g.
// "2025-01-31T07:05:09.25+01:00". An unset time is "0001-01-01T00:00:00Z".
std::string rfc3339(const Time& t);

// Local "2025/01/31 07:05:09", the date stamp that opens every log line.
std::string logStamp(std::chrono::system_clock::time_point t);

}  // namespace encoder
