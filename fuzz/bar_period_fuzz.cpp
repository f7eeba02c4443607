// Bar periods as a queue entry may bring them: minutes of any period text,
// the key lifetime of any minute count, and the candle's local time of any
// millisecond timestamp.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "core/bar_period.h"
#include "core/candle.h"
#include "fuzz_support.h"
#include "platform/utf8.h"

using fuzzsupport::Shown;

namespace {

struct Unit {
  const char* name;
  int64_t minutes;
};
constexpr Unit kUnits[] = {{"m", 1}, {"H", 60}, {"D", 1440}, {"W", 10080}, {"M", 43200}, {"Y", 525600}};

// A one- or two-character multiplier ("-9" to "99") times the longest unit.
constexpr int64_t kLeast = -9 * 525600;
constexpr int64_t kMost = 99 * 525600;

constexpr int64_t kMsPerDay = 86400000;
constexpr int64_t kCycleMs = 146097 * kMsPerDay;  // 400 Gregorian years

size_t CharacterCount(const std::string& text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) {
    size_t n = platform::utf8::SequenceLength(text, i);
    i += n == 0 ? 1 : n;
  }
  return count;
}

void CheckLifetime(int64_t minutes) {
  const int64_t seconds = core::KeyLifetime(minutes).count();
  FUZZ_CHECK(seconds >= 0 && seconds % 60 == 0, std::to_string(minutes) + " -> " + std::to_string(seconds));
  // trunc(100 * sqrt(|minutes|)) minutes, up to the root's own tolerance.
  const double want = 100 * std::sqrt(std::fabs(static_cast<double>(minutes)));
  const double got = static_cast<double>(seconds / 60);
  FUZZ_CHECK(got <= want + 1e-6 * (1 + want) && got > want - 1 - 1e-12 * want,
             std::to_string(minutes) + " -> " + std::to_string(seconds));
  if (minutes != std::numeric_limits<int64_t>::min())
    FUZZ_CHECK(core::KeyLifetime(-minutes) == core::KeyLifetime(minutes), std::to_string(minutes));
}

// Days since 1970-01-01 of a proleptic Gregorian date, computed apart from
// the code under test (Howard Hinnant's days_from_civil).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

void CheckLocalTime(int64_t ms) {
  const platform::CivilTime c = core::LocalTimeOfMillis(ms);
  const std::string shown = std::to_string(ms) + " -> " + std::to_string(c.year) + "-" + std::to_string(c.month) + "-" +
                            std::to_string(c.day) + " " + std::to_string(c.hour) + ":" + std::to_string(c.minute) +
                            ":" + std::to_string(c.second) + " offset " + std::to_string(c.offsetSeconds);
  FUZZ_CHECK(c.month >= 1 && c.month <= 12, shown);
  FUZZ_CHECK(c.day >= 1 && c.day <= DaysInMonth(c.year, c.month), shown);
  FUZZ_CHECK(c.hour >= 0 && c.hour < 24 && c.minute >= 0 && c.minute < 60 && c.second >= 0 && c.second < 60, shown);
  FUZZ_CHECK(c.nanos == (ms % 1000 + 1000) % 1000 * 1000000, shown);
  FUZZ_CHECK(c.offsetSeconds > -86400 && c.offsetSeconds < 86400, shown);

  // The fields name the instant they came from, over the whole range.
  const __int128 back = static_cast<__int128>(DaysFromCivil(c.year, c.month, c.day)) * kMsPerDay +
                        c.hour * 3600000 + c.minute * 60000 + c.second * 1000 + c.nanos / 1000000 -
                        static_cast<__int128>(c.offsetSeconds) * 1000;
  FUZZ_CHECK(back == ms, shown);

  // 400 years later the calendar repeats; where the zone keeps its offset,
  // only the year moves (this crosses the clock's own range too).
  if (ms <= std::numeric_limits<int64_t>::max() - kCycleMs) {
    const platform::CivilTime later = core::LocalTimeOfMillis(ms + kCycleMs);
    if (later.offsetSeconds == c.offsetSeconds)
      FUZZ_CHECK(later.year == c.year + 400 && later.month == c.month && later.day == c.day && later.hour == c.hour &&
                     later.minute == c.minute && later.second == c.second && later.nanos == c.nanos,
                 shown);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::QuietStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string period(reinterpret_cast<const char*>(data), size);
  const int64_t minutes = core::PeriodToMinutes(period);
  FUZZ_CHECK(minutes >= kLeast && minutes <= kMost, Shown(period) + " -> " + std::to_string(minutes));
  CheckLifetime(minutes);

  // A well-formed period: its count times its unit. After a one-digit count
  // the unit is the second character, whatever follows from the fourth on.
  if (size >= 2) {
    const int64_t count = data[0] % 100;
    const Unit& unit = kUnits[data[1] % 6];
    std::string text = std::to_string(count) + unit.name;
    std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    if (count < 10 && CharacterCount(rest) >= 2) text += rest;
    FUZZ_CHECK(core::PeriodToMinutes(text) == count * unit.minutes, Shown(text));
  }

  // The input's first bytes as a count or a timestamp of any size.
  int64_t n = 0;
  if (size > 0) std::memcpy(&n, data, size < sizeof n ? size : sizeof n);
  CheckLifetime(n);
  CheckLocalTime(n);
  return 0;
}
