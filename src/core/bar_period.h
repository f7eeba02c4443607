#pragma once
// Bar periods ("15m", "1H", "1D", ...) as minutes, and the key lifetime
// that grows with the square root of the bar length.
#include <chrono>
#include <cstdint>
#include <string>

namespace core {

// A count and a unit (m H D W M Y): the count is the first character, or
// the first two of a three-character text, and the unit the character after
// it. A text that fits no unit prints "notmatch:" and counts as one minute.
int64_t PeriodToMinutes(const std::string& period);

// trunc(100 * sqrt(|minutes|)) minutes. A negative count (only a foreign
// queue entry can bring one) lives as long as its absolute value.
std::chrono::seconds KeyLifetime(int64_t minutes);

// Newton's iteration from 1, stopping once |z*z - x| <= 1e-6. Key lifetimes
// are derived from it, so its exact results matter more than its speed.
// A negative or NaN x gives NaN, an infinite x gives infinity.
double Sqrt(double x);

// Whether an index score can be a candle's time in ms: finite and within
// ±9e15, so that bar arithmetic on it cannot overflow. A corrupt index
// brings others.
inline bool CanBeBarTime(double score) { return score >= -9e15 && score <= 9e15; }

}  // namespace core
