// The document an audit round leaves, as the pages read it back.
#include "core/candle_audit.h"
#include "platform/json_writer.h"

namespace core {

// Writes the summaries in the order the last Round left them and changes nothing in the book, so
// before any round the series array is empty.
std::string AuditBook::Document(const std::string& instance, int64_t checkedAtMs) const {
  platform::json::Writer w;
  w.BeginObject();
  w.Key("instance");
  w.String(instance);
  w.Key("checked_at_ms");
  w.Int(checkedAtMs);
  w.Key("interval_s");
  // Whole seconds, fraction dropped: 60000 ms gives 60, 1500 ms gives 1.
  w.Int(params_.intervalMs / 1000);
  w.Key("repair");
  w.String(params_.repair ? "on" : "off");
  w.Key("series");
  w.BeginArray();
  for (const SeriesSummary& s : summaries_) {
    w.BeginObject();
    w.Key("instId");
    w.String(s.instId);
    w.Key("bar");
    w.String(s.bar);
    w.Key("window_from_ms");
    w.Int(s.windowFrom);
    w.Key("window_to_ms");
    w.Int(s.windowTo);
    w.Key("expected");
    w.Int(s.expected);
    w.Key("final");
    w.Int(s.final);
    w.Key("forming");
    w.Int(s.forming);
    w.Key("missing");
    w.Int(s.missing);
    w.Key("missing_ts");
    w.BeginArray();
    // Can be shorter than the count in "missing": with 250 bars missing it lists the oldest 100,
    // as kMissingShown caps it.
    for (int64_t ts : s.missingTs) w.Int(ts);
    w.EndArray();
    w.Key("newest_ms");
    w.Int(s.newestMs);
    w.Key("newest_age_s");
    // Stays -1, beside a newest_ms of 0, unless the round set it.
    w.Int(s.newestAgeS);
    w.Key("newest_from");
    w.String(s.newestFrom);
    w.Key("repair");
    w.String(s.repair);
    w.Key("late");
    w.Int(s.late);
    w.Key("stuck");
    w.Int(s.stuck);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  // The writer is local and finished, so its text may be given away.
  return std::move(w.str());
}

}  // namespace core
