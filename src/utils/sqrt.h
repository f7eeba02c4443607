#pragma once

namespace utils {

// Newton's iteration from 1, stopping once |z*z - x| <= 1e-6. Key lifetimes
// are derived from it, so its exact results matter more than its speed.
// A negative or NaN x gives NaN, an infinite x gives infinity.
double Sqrt(double x);

}  // namespace utils
