#pragma once
// The newest closed candle the live road stored, per pair and bar, kept in
// the process only: stored rows do not name their origin, and the audit
// runs beside the road on the collector that runs the schedule.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace app {

class LiveRecord {
 public:
  void Stored(const std::string& instId, const std::string& bar, int64_t ts) {
    std::lock_guard<std::mutex> lock(mu_);
    int64_t& newest = newest_[{instId, bar}];
    if (ts > newest) newest = ts;
  }
  std::optional<int64_t> Newest(const std::string& instId, const std::string& bar) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = newest_.find({instId, bar});
    if (it == newest_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, int64_t> newest_;
};

}  // namespace app
