#pragma once
// Every Redis key, list, channel and stream of this system, with the
// functions that build them. Other systems read and write some of them
// (the watch list, the job list, the candle keys), so their texts never
// change; everything else names itself "collector|...".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace core::names {

// The watch list, kept by another system: members read lowest score first.
inline constexpr std::string_view kWatchList = "tickersList|sortedSet";
// How many members every reader takes from it.
inline constexpr int64_t kWatchListRead = 5;
// The candle roads (scan loops, live road, audit) follow every member read
// but the last; the ticker poll uses all of them.
inline size_t FollowedCount(size_t read) { return read > 0 ? read - 1 : 0; }
inline std::vector<std::string> Followed(std::vector<std::string> read) {
  read.resize(FollowedCount(read.size()));
  return read;
}

// The channel the ticker poll publishes on.
inline constexpr std::string_view kTickerChannel = "tickerInfo|publish";

// The job list the scan loops, the live road and the repair push onto.
inline constexpr std::string_view kJobList = "restQueue";
// A collector's jobs under way: the list a taken job waits in until done.
inline constexpr std::string_view kProcessingPrefix = "restQueue|processing|";
inline constexpr std::string_view kProcessingMatch = "restQueue|processing|*";
inline std::string ProcessingList(std::string_view instance) {
  return std::string(kProcessingPrefix).append(instance);
}

// A candle's key: candle<period>|<instrument>|ts:<ms>.
inline std::string CandleKey(std::string_view period, std::string_view instId, int64_t ts) {
  std::string key = "candle";
  key.append(period).append("|").append(instId).append("|ts:").append(std::to_string(ts));
  return key;
}
// The marker of a candle stored before.
inline std::string ReferKey(std::string_view candleKey) { return std::string(candleKey).append("|refer"); }
// The index of a candle key: the key up to its first "ts:", then
// "sortedSet". An instrument that holds "ts:" itself cuts there too; the
// index of a series is always derived this way, so readers find it.
inline std::string IndexKeyOf(std::string_view candleKey) {
  return std::string(candleKey.substr(0, candleKey.find("ts:"))).append("sortedSet");
}
// The index of one instrument and bar period.
inline std::string IndexKey(std::string_view period, std::string_view instId) {
  return IndexKeyOf(CandleKey(period, instId, 0));
}

// A collector's heartbeat: collector|instance|<instance>.
inline constexpr std::string_view kHeartbeatPrefix = "collector|instance|";
inline std::string HeartbeatKey(std::string_view instance) {
  return std::string(kHeartbeatPrefix).append(instance);
}
// The lease of the collector that runs the schedule.
inline constexpr std::string_view kLeaseKey = "collector|leader";
// A collector's spool of records not yet posted: a stream.
inline constexpr std::string_view kSpoolPrefix = "collector|posts|";
inline constexpr std::string_view kSpoolMatch = "collector|posts|*";
inline std::string SpoolStream(std::string_view instance) { return std::string(kSpoolPrefix).append(instance); }
// The latest audit round's document.
inline constexpr std::string_view kAuditKey = "collector|audit";

}  // namespace core::names
