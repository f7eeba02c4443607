#include <gtest/gtest.h>

#include <cmath>

#include "core/bar_period.h"
#include "support/capture.h"

using testsupport::StdoutCapture;

namespace {

struct PeriodCase {
  const char* period;
  int64_t minutes;
  int64_t lifetimeSeconds;
  const char* printed;  // what PeriodToMinutes writes
};

const PeriodCase kPeriods[] = {
    {"15m", 15, 23220, ""},
    {"30m", 30, 32820, ""},
    {"1H", 60, 46440, ""},
    {"2H", 120, 65700, ""},
    {"4H", 240, 92940, ""},
    {"6H", 360, 113820, ""},
    {"12H", 720, 160980, ""},
    {"1D", 1440, 227640, ""},
    {"2D", 2880, 321960, ""},
    {"5D", 7200, 509100, ""},
    {"1m", 1, 100 * 60, ""},
    {"3m", 3, 173 * 60, ""},
    {"5m", 5, 223 * 60, ""},
    {"1W", 10080, 10039 * 60, ""},
    {"1M", 43200, 20784 * 60, ""},
    {"1Y", 525600, 72498 * 60, ""},
    // Units are case-sensitive; "h" is no unit.
    {"1h", 1, 6000, "notmatch: h\n"},
    // Three characters at most are read: 100m is multiplier 1, unit 0.
    {"100m", 1, 6000, "notmatch: 0\n"},
    {"1Dutc", 1440, 227640, ""},
    {"6Hutc", 360, 113820, ""},
    {"12Hutc", 1, 6000, "notmatch: 2\n"},
    {"xm", 0, 0, ""},
    {"0m", 0, 0, ""},
    {"+5m", 5, 223 * 60, ""},
    {"-5m", -5, 223 * 60, ""},
    {"", 1, 6000, "notmatch: \n"},
    {"m", 1, 6000, "notmatch: m\n"},
    {"1s", 1, 6000, "notmatch: s\n"},
    // Characters, not bytes: a CJK unit is one character, and a CJK
    // character in the multiplier keeps "m" in the unit place.
    {"1分", 1, 6000, "notmatch: 分\n"},
    {"15分", 1, 6000, "notmatch: 分\n"},
    {"1分m", 0, 0, ""},
    // An invalid byte counts as one character of its own.
    {"1\xffm", 0, 0, ""},
};

}  // namespace

TEST(BarPeriod, MinutesAndKeyLifetimes) {
  for (const PeriodCase& tc : kPeriods) {
    StdoutCapture cap;
    int64_t minutes = core::PeriodToMinutes(tc.period);
    EXPECT_EQ(cap.Stop(), tc.printed) << tc.period;
    EXPECT_EQ(minutes, tc.minutes) << tc.period;
    EXPECT_EQ(core::KeyLifetime(minutes).count(), tc.lifetimeSeconds) << tc.period;
  }
}

TEST(BarPeriod, NewtonSquareRoot) {
  EXPECT_EQ(core::Sqrt(15), 3.872983346207433);
  EXPECT_EQ(core::Sqrt(7200), 84.85281374797192);
  EXPECT_EQ(core::Sqrt(1), 1.0);
  EXPECT_EQ(core::Sqrt(0), 0.0009765625);  // 100 times it cuts to a lifetime of 0
  EXPECT_EQ(static_cast<int64_t>(100 * core::Sqrt(60)), 774);
  // No input may keep it running: negative x has no root, and huge x lies
  // where the absolute tolerance is finer than the doubles around it.
  EXPECT_TRUE(std::isnan(core::Sqrt(-5)));
  // (1e20 is no such case: 1e10 squares to it exactly.)
  for (double x : {2e10, 2e20, 1e100}) EXPECT_NEAR(core::Sqrt(x) / std::sqrt(x), 1.0, 1e-15) << x;
}
