#include "core/bar_period.h"

#include <cmath>
#include <limits>
#include <vector>

#include "platform/number_text.h"
#include "platform/text.h"
#include "platform/utf8.h"

namespace core {

// Where the absolute tolerance lies below the spacing of doubles near x
// (x above about 1e10) the iteration can settle into a two-value cycle and
// never stop; the cap keeps every call bounded. The lifetimes' inputs
// converge in a few dozen steps, far below it.
constexpr int kMaxSteps = 4096;

double Sqrt(double x) {
  if (std::isnan(x) || x < 0) return std::numeric_limits<double>::quiet_NaN();
  if (std::isinf(x)) return x;
  double z = 1;
  for (int step = 0; step < kMaxSteps; ++step) {
    double r = z * z - x;
    if (std::fabs(r) <= 0.000001) break;
    z -= r / (2 * z);
  }
  return z;
}


namespace {

// The characters of a text; an invalid byte is a character of its own.
std::vector<std::string> Characters(const std::string& text) {
  std::vector<std::string> chars;
  for (size_t i = 0; i < text.size();) {
    size_t n = platform::utf8::SequenceLength(text, i);
    if (n == 0) n = 1;
    chars.push_back(text.substr(i, n));
    i += n;
  }
  return chars;
}

struct Unit {
  const char* name;
  int64_t minutes;
};
constexpr Unit kUnits[] = {{"m", 1}, {"H", 60}, {"D", 1440}, {"W", 10080}, {"M", 43200}, {"Y", 525600}};

}  // namespace

int64_t PeriodToMinutes(const std::string& period) {
  std::vector<std::string> chars = Characters(period);
  if (chars.size() < 2) {
    platform::Println("notmatch:", period);
    return 1;
  }
  std::string multiplier = chars[0];
  std::string unit = chars[1];
  if (chars.size() == 3) {
    multiplier += chars[1];
    unit = chars[2];
  }
  int64_t count = 0;
  // A count that is no number becomes 0: "xm" gives 0 minutes, hence lifetime 0, which
  // PageStore::Set writes without an expiry.
  if (platform::ParseInt64Checked(multiplier, count) != platform::IntParse::Ok) count = 0;
  for (const Unit& u : kUnits)
    if (unit == u.name) return count * u.minutes;
  platform::Println("notmatch:", unit);
  return 1;
}

std::chrono::seconds KeyLifetime(int64_t minutes) {
  double root = Sqrt(std::fabs(static_cast<double>(minutes)));
  double lifeMinutes = std::trunc(100 * root);
  if (!std::isfinite(lifeMinutes) || lifeMinutes > 1e15) return std::chrono::seconds(0);
  return std::chrono::seconds(static_cast<int64_t>(lifeMinutes) * 60);
}

}  // namespace core
