#pragma once
// /readyz: whether this collector does its job now, with every reason it
// does not in one line.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/audit_view.h"

namespace app {

// The collector's own state the pages show.
struct CollectorState {
  std::string instance;
  bool scheduling = false;  // runs the schedule now
  bool live = false;        // COLLECTOR_LIVE
  std::chrono::seconds auditInterval{60};
  bool repair = true;
};

// One reading, per page asked, of what lies outside the process's counters.
struct PageInputs {
  CollectorState self;
  AuditRead audit;
  std::optional<AuditDocument> doc;  // when the read found one that parses
  std::chrono::steady_clock::time_point now, startedAt;
  int64_t wallNowMs = 0;
};

// The exchange counts as away once its requests have gone unanswered this
// long, with no answer in between.
inline constexpr std::chrono::minutes kExchangeSilence{3};
// Rounds (and audit intervals) a fault may last before it is one.
inline constexpr int kRoundsToFault = 3;

// Empty when ready, else the reasons joined by "; ".
std::string NotReady(const PageInputs& in);

}  // namespace app
