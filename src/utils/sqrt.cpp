#include "utils/sqrt.h"

#include <cmath>
#include <limits>

namespace utils {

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

}  // namespace utils
