#pragma once
// The spool: every record waits in a Redis stream of this instance,
// "collector|posts|<instance>", from before it is queued until the
// collector has taken it, so a kill, a crash or a long collector outage
// loses none. An entry holds the fields "tag", "id" and "content", the
// record's own bytes. Its size, as the spool's bound counts it, is the
// three values' lengths, the same measure as the post queue's.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/write_log.h"
#include "platform/error.h"
#include "platform/redis.h"
#include "platform/redis_reply.h"

namespace core {

// Answered ids go to one XDEL once this many wait, or this long after the
// first of them.
inline constexpr size_t kSpoolDeleteBatch = 256;
inline constexpr std::chrono::milliseconds kSpoolDeleteEvery{100};

// A stream entry id, "<ms>-<seq>", as numbers so ids compare in stream order.
struct StreamId {
  uint64_t ms = 0, seq = 0;
  static bool Parse(std::string_view text, StreamId& out);
  std::string Text() const;
  StreamId Next() const;  // the least id after this one
  auto operator<=>(const StreamId&) const = default;
};

// The bytes a record counts for, in the post queue and in the spool.
size_t RecordBytes(const WriteLog& record);

// The XADD of a record to the stream at key.
std::vector<std::string> SpoolAddCommand(const std::string& key, const WriteLog& record);
// The same XADD written into a round's wire form.
void SpoolAdd(platform::RedisWire& wire, const std::string& key, const WriteLog& record);

// A record read back from a stream entry, its id as its SpoolId.
WriteLog RecordFromEntry(const platform::StreamEntry& entry);

// The entries and value bytes of a stream, summed in Redis a batch at a
// time (only the totals cross the network), and its last id.
struct SpoolTotals {
  uint64_t entries = 0, bytes = 0;
  StreamId last;
};
[[nodiscard]] std::pair<SpoolTotals, platform::Error> ReadSpoolTotals(platform::RedisClient& redis,
                                                                     const std::string& key);

// One batch of a dead instance's stream moved to ours, atomically: no
// other survivor can move the same entries, and none is lost between the
// two streams. Nothing moves once the instance has a heartbeat again.
struct SpoolMove {
  bool alive = false;  // its heartbeat is back: nothing moved
  uint64_t entries = 0, bytes = 0;
  StreamId first, last;  // the moved entries' ids in our stream
};
[[nodiscard]] std::pair<SpoolMove, platform::Error> MoveSpoolBatch(platform::RedisClient& redis,
                                                                  const std::string& deadInstance,
                                                                  const std::string& ourKey, size_t count);

// The other instances whose stream is there and whose heartbeat is gone.
[[nodiscard]] std::pair<std::vector<std::string>, platform::Error> DeadSpools(platform::RedisClient& redis,
                                                                             const std::string& ourInstance);

}  // namespace core
