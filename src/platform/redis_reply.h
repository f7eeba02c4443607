#pragma once
// Typed readings of the replies the system reads by shape: scans, scored
// ranges, stream ranges and transactions. A reply of another shape is an error (kind
// Protocol), never a crash or a silent empty list.
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/redis.h"

namespace platform {

// One SCAN step's reply: the next cursor ("0" at the end) and its keys.
struct ScanPage {
  std::string cursor;
  std::vector<std::string> keys;
};
[[nodiscard]] std::pair<ScanPage, Error> ReadScanPage(const RedisReply& reply);

// Every key that matches the pattern (and is of the type, when given),
// walking the whole keyspace `count` keys a step. A stop ends the walk
// with kind Cancelled.
[[nodiscard]] std::pair<std::vector<std::string>, Error> ScanKeys(RedisClient& redis, std::string_view match,
                                                                  std::string_view type = {}, size_t count = 100,
                                                                  std::stop_token stop = {});

// A ZRANGE-like reply WITHSCORES: member and score, in reply order. A score
// that does not read as a finite number is an error.
struct Scored {
  std::string member;
  double score = 0;
};
[[nodiscard]] std::pair<std::vector<Scored>, Error> ReadScored(const RedisReply& reply);

// One entry of an XRANGE-like reply: its id and its field/value pairs.
struct StreamEntry {
  std::string id;
  std::vector<std::pair<std::string, std::string>> fields;
  // The value of the first field so named; null when there is none.
  const std::string* Field(std::string_view name) const;
};
// The id of a range's element alone, so that an entry whose fields do not
// read can still be passed over; false when there is no id to read.
bool ReadStreamEntryId(const RedisReply& entry, std::string& id);
// One entry; false when its shape is not an entry's (an id, then field and
// value texts in pairs).
bool ReadStreamEntry(const RedisReply& entry, StreamEntry& out);
// Every entry of the reply; an element of the wrong shape is an error.
[[nodiscard]] std::pair<std::vector<StreamEntry>, Error> ReadStreamEntries(const RedisReply& reply);

// The replies of one MULTI ... EXEC round: the first error among them, else
// EXEC's replies, which must be one for each of the `queued` commands.
[[nodiscard]] std::pair<std::vector<RedisReply>, Error> ReadExec(std::vector<std::pair<RedisReply, Error>> replies,
                                                                 size_t queued);

}  // namespace platform
