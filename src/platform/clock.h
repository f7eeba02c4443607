#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace platform {

int64_t UnixSeconds();
int64_t UnixMillis();
int64_t UnixNanos();

// Calendar fields of a point in time, with the zone offset it was taken in.
struct CivilTime {
  int64_t year;
  int month, day, hour, minute, second;
  int64_t nanos;
  int offsetSeconds;  // east of UTC
};
CivilTime ToUtc(std::chrono::system_clock::time_point t);
CivilTime ToLocal(std::chrono::system_clock::time_point t);
// RFC 3339 with "Z" for UTC, a +hh:mm offset otherwise, and a fraction only
// when it is not zero.
std::string FormatRfc3339(const CivilTime& c);

}  // namespace platform
