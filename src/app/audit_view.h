#pragma once
// The audit document as the pages read it. The collector that runs the
// schedule writes it into one Redis key after each round; every collector
// reads it back, one GET per page asked, for /audit, the metrics, /readyz
// and /status. Nothing here computes it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/redis_names.h"
#include "platform/error.h"
#include "platform/redis.h"

namespace app {

// One pair and bar of a round. Members of another kind, or absent, read as
// 0 or "" (newest_age_s as -1): the document comes from outside.
struct AuditSeries {
  std::string instId, bar;
  int64_t windowFromMs = 0, windowToMs = 0;
  int64_t expected = 0, final = 0, forming = 0, missing = 0;
  std::vector<int64_t> missingTs;  // the first missing bar starts, oldest first
  int64_t newestMs = 0, newestAgeS = -1;
  std::string newestFrom, repair;
  int64_t late = 0;   // missing or forming bars that are still latency
  int64_t stuck = 0;  // missing or forming through three rounds with repair on
};

struct AuditDocument {
  std::string instance;
  int64_t checkedAtMs = 0, intervalS = 0;
  bool repair = false;  // "on"
  std::vector<AuditSeries> series;
};

// What the GET of the key found: the text, none (no round in the key's
// lifetime), or an error. A server error reply means Redis answered.
struct AuditRead {
  std::optional<std::string> text;
  platform::Error err;
  bool RedisAnswered() const { return !err || err.kind() == platform::ErrorKind::ServerReply; }
};

AuditRead ReadAudit(platform::RedisClient& redis);

// later - earlier, held at the 64-bit bounds: the document's times are
// whatever its writer put there.
int64_t SaturatedDifference(int64_t later, int64_t earlier);

// The document in text; none when it is no JSON object.
std::optional<AuditDocument> ParseAudit(std::string_view text);

// The document's metric families, by bar in the document's order; nothing
// without a document, where zeros would claim a complete store.
void AppendAuditFamilies(std::string& out, const AuditDocument* doc);

}  // namespace app
