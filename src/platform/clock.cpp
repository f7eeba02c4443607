/*
 * Reads the system clock as Unix counts and turns time points into calendar fields and RFC 3339
 * text. ToUtc and ToLocal differ only in the offset they hand to Split, which shifts the seconds
 * before the date is derived. CivilTime carries that offset on, so FormatRfc3339 prints it without
 * asking the zone again.
 */
#include "platform/clock.h"

#include <ctime>
#include <cstdio>

namespace platform {

using std::chrono::duration_cast;
using std::chrono::system_clock;

int64_t UnixSeconds() { return duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count(); }
int64_t UnixMillis() { return duration_cast<std::chrono::milliseconds>(system_clock::now().time_since_epoch()).count(); }
int64_t UnixNanos() { return duration_cast<std::chrono::nanoseconds>(system_clock::now().time_since_epoch()).count(); }

namespace {

// Civil date from days since 1970-01-01 (Howard Hinnant's algorithm), valid
// far beyond the range of time_t conversions.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  // Count from 0000-03-01 instead, so that a leap day comes last in its year.
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months run from March as 0: doy 306 gives mp 10 and d 1, January 1, which belongs to the next
  // calendar year.
  int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  if (m <= 2) ++y;
}

CivilTime Split(std::chrono::system_clock::time_point t, int offset) {
  int64_t ns = duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero: -1 ns leaves frac -1, so a second is borrowed, giving
  // 999999999 and secs -1.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  secs += offset;
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  CivilTime c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  c.nanos = frac;
  c.offsetSeconds = offset;
  return c;
}

}  // namespace

CivilTime ToUtc(std::chrono::system_clock::time_point t) { return Split(t, 0); }

CivilTime ToLocal(std::chrono::system_clock::time_point t) {
  int64_t secs = duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  int offset = 0;
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  // If the conversion fails, the offset stays 0 and the result is UTC.
  if (localtime_r(&tt, &tm) != nullptr) offset = static_cast<int>(tm.tm_gmtoff);
  return Split(t, offset);
}

std::string FormatRfc3339(const CivilTime& c) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(c.year), c.month,
                c.day, c.hour, c.minute, c.second);
  std::string out = buf;
  if (c.nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(c.nanos));
    // 500000000 ends as ".5"; a nonzero digit stops the trimming.
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (c.offsetSeconds == 0) {
    out += "Z";
  } else {
    // The sign is split off first: -12600 prints as -03:30.
    int off = c.offsetSeconds;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, off % 3600 / 60);
    out += buf;
  }
  return out;
}

}  // namespace platform
