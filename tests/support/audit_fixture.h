#pragma once
// Audit documents as the collector that runs the schedule writes them into
// "collector|audit", for tests of the pages that read them.
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct FixtureSeries {
  std::string instId, bar;
  int64_t expected = 0, missing = 0, forming = 0;
  int64_t newestAgeS = -1;
  std::string repair = "idle";
  int64_t late = 0, stuck = 0;
};

// The ten bars in schedule order.
const std::vector<std::string>& FixtureBars();

// The document, members in the contract's order; windows, missing bar
// starts and newest times follow from the counts and checkedAtMs.
std::string AuditJson(const std::string& instance, int64_t checkedAtMs, int64_t intervalS, bool repair,
                      const std::vector<FixtureSeries>& series);

// What a person would see on a working day, for a round at checkedAtMs:
// four pairs x ten bars, most complete, the newest settled bar stored; BTC-USDT 15m missing 3 bars (one still late), ETH-USDT 1H one
// forming, SOL-USDT 4H one missing within its round, PEPE-USDT 1D, 2D and
// 5D with bars the exchange has none of (a recent listing).
std::vector<FixtureSeries> WorkingDaySeries(int64_t checkedAtMs);

}  // namespace testsupport
