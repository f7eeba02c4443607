#pragma once
// The live road's gap filler: after a (re)subscribe, and when a closed
// candle comes more than a bar after the newest known, the bars missed in
// between become REST jobs on the job list, bounded by what Redis holds
// and by one key lifetime back. It also says whether an older closed
// candle is still to be stored. Runs on the road's one thread.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/core.h"
#include "okex/ws_message.h"

namespace app {

class LiveGaps {
 public:
  // unixMillis: the wall clock the bars are placed by; empty for the system's.
  LiveGaps(std::shared_ptr<const core::Core> core, std::function<int64_t()> unixMillis);

  // A subscription answered: every closed bar after the newest stored (in
  // Redis, or by the road: stored) up to the bar forming now.
  void AfterSubscribe(const okex::WsArg& arg, const std::string& bar, int64_t stored);
  // A closed candle at ts is about to be stored: the bars between the
  // newest known and it, when there are any.
  void BeforeClosed(const okex::WsArg& arg, const std::string& bar, int64_t ts, int64_t newestKnown);
  // Whether a closed candle older than the newest known is still to be
  // stored: its key absent or holding a forming row.
  bool Lacking(const okex::WsArg& arg, const std::string& bar, int64_t ts) const;
  // The channel is no longer followed.
  void Forget(const okex::WsArg& arg) { covered_.erase(arg); }

 private:
  // Jobs for the bars in (before, after), both exclusive; aligned: one of the
  // bounds is a bar's open time.
  void PushJobs(const okex::WsArg& arg, const std::string& bar, int64_t before, int64_t after, bool aligned);
  // The newest member's time of the pair's index; 0 for none, nullopt when
  // Redis did not answer.
  std::optional<int64_t> NewestStored(const okex::WsArg& arg, const std::string& bar) const;
  // The oldest bar time still worth a job: one key lifetime back.
  int64_t Horizon(const std::string& bar, int64_t now) const;
  int64_t Now() const;

  std::shared_ptr<const core::Core> core_;
  std::function<int64_t()> unixMillis_;
  // Per channel: the newest bar stored or asked for by a job; absent or 0:
  // not known yet.
  std::map<okex::WsArg, int64_t> covered_;
};

}  // namespace app
