/*
 * Writes records as Redis stream entries, reads them back, measures a stream and takes over the
 * streams of instances without a heartbeat. DeadSpools finds such instances, and MoveSpoolBatch
 * then moves one batch per call. The heartbeat is tested again inside the move script, because it
 * may return between the two calls. Results come paired with an error and may be partly filled
 * when it is set, so look at the error first.
 */
#include "core/spool.h"

#include <charconv>

#include "core/redis_names.h"

namespace core {

using platform::Error;
using platform::RedisReply;

namespace {

// A batch at a time, so no script holds the server for long.
constexpr size_t kTotalsBatch = 1000;

// ARGV[1]: the first id to read; ARGV[2]: the batch size. Returns
// {entries, bytes, last id or ""}.
constexpr const char* kSumBatch = R"(
local ents = redis.call('XRANGE', KEYS[1], ARGV[1], '+', 'COUNT', tonumber(ARGV[2]))
local bytes = 0
for _, e in ipairs(ents) do
  local f = e[2]
  for j = 2, #f, 2 do bytes = bytes + #f[j] end
end
local last = ''
if #ents > 0 then last = ents[#ents][1] end
return {#ents, bytes, last}
)";

// KEYS: the dead stream, ours, the dead instance's heartbeat. ARGV[1]: the
// batch size. Returns {-1} when the heartbeat is there, else {entries,
// bytes, first new id, last new id}. The dead stream goes once empty.
constexpr const char* kMoveBatch = R"(
if redis.call('EXISTS', KEYS[3]) == 1 then return {-1} end
local ents = redis.call('XRANGE', KEYS[1], '-', '+', 'COUNT', tonumber(ARGV[1]))
local bytes, first, last = 0, '', ''
for i, e in ipairs(ents) do
  local f = e[2]
  last = redis.call('XADD', KEYS[2], '*', unpack(f))
  if i == 1 then first = last end
  redis.call('XDEL', KEYS[1], e[1])
  for j = 2, #f, 2 do bytes = bytes + #f[j] end
end
if redis.call('XLEN', KEYS[1]) == 0 then redis.call('DEL', KEYS[1]) end
return {#ents, bytes, first, last}
)";

bool ParseU64(std::string_view text, uint64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be digits that fit: "", "+5", "5x" and 2^64 all fail. After "5x" out
  // already holds 5, so it means nothing on a false return.
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

Error Unexpected(const char* what) { return Error(platform::ErrorKind::Protocol, std::string("redis: unexpected ") + what); }

// The sum script's reply: {entries, bytes, last id}.
bool ReadSum(const RedisReply& reply, int64_t& entries, int64_t& bytes, const std::string*& last) {
  if (reply.elements.size() != 3) return false;
  entries = reply.elements[0].integer;
  bytes = reply.elements[1].integer;
  // Points into the reply, so it may be used only while that reply lives.
  last = &reply.elements[2].str;
  return true;
}

// The move script's reply: {-1} (alive), or {entries, bytes, first, last}.
Error ReadMove(const RedisReply& reply, SpoolMove& move) {
  const auto& e = reply.elements;
  // A single -1 cannot be mistaken for a batch, whose reply has four elements even when nothing
  // moved.
  if (e.size() == 1 && e[0].integer == -1) {
    move.alive = true;
    return Error();
  }
  if (e.size() != 4) return Unexpected("reply to the spool's move");
  move.entries = static_cast<uint64_t>(e[0].integer);
  move.bytes = static_cast<uint64_t>(e[1].integer);
  // An empty batch carries '' for both ids, which Parse would refuse, so they are read only when
  // something moved.
  if (move.entries > 0 && (!StreamId::Parse(e[2].str, move.first) || !StreamId::Parse(e[3].str, move.last)))
    return Unexpected("id in the spool");
  return Error();
}

}  // namespace


bool StreamId::Parse(std::string_view text, StreamId& out) {
  size_t dash = text.find('-');
  if (dash == std::string_view::npos) return false;
  // Splits at the first dash, so "5-1-2" fails on "1-2". A bad second half leaves ms already
  // written.
  return ParseU64(text.substr(0, dash), out.ms) && ParseU64(text.substr(dash + 1), out.seq);
}

std::string StreamId::Text() const { return std::to_string(ms) + "-" + std::to_string(seq); }

StreamId StreamId::Next() const {
  // The sequence is full, so the next id opens the following millisecond: 7-18446744073709551615
  // is followed by 8-0.
  if (seq == UINT64_MAX) return {ms + 1, 0};
  return {ms, seq + 1};
}

size_t RecordBytes(const WriteLog& record) {
  // Must agree with the Lua sums, which add the values and leave out the field names: a tag of 3,
  // an id of 2 and a content of 10 bytes make 15 in both.
  return (record.Content ? record.Content->size() : 0) + record.Tag.size() + record.Id.size();
}

std::vector<std::string> SpoolAddCommand(const std::string& key, const WriteLog& record) {
  return {"XADD", key, "*", "tag", record.Tag, "id", record.Id, "content", record.Content ? *record.Content : ""};
}

void SpoolAdd(platform::RedisWire& wire, const std::string& key, const WriteLog& record) {
  // The count must equal the arguments written below: eight from the loop and the content, which
  // is sent even when empty.
  wire.Begin(9);
  for (std::string_view a : {std::string_view("XADD"), std::string_view(key), std::string_view("*"),
                             std::string_view("tag"), std::string_view(record.Tag), std::string_view("id"),
                             std::string_view(record.Id), std::string_view("content")})
    wire.Arg(a);
  wire.Arg(record.Content ? std::string_view(*record.Content) : std::string_view());
}

WriteLog RecordFromEntry(const platform::StreamEntry& entry) {
  WriteLog out;
  const std::string* content = nullptr;
  // The last of a name counts, should one be there twice.
  for (const auto& [name, value] : entry.fields) {
    if (name == "tag") out.Tag = value;
    else if (name == "id") out.Id = value;
    else if (name == "content") content = &value;
  }
  // Content is set even when the entry has no such field, so readers of a spooled record get an
  // empty text, not a null pointer.
  out.Content = std::make_shared<const std::string>(content ? *content : std::string());
  out.SpoolId = entry.id;
  return out;
}

std::pair<SpoolTotals, Error> ReadSpoolTotals(platform::RedisClient& redis, const std::string& key) {
  SpoolTotals totals;
  // "-" is the lowest id XRANGE knows; later rounds start from a real id.
  std::string from = "-";
  for (;;) {
    auto [reply, err] = redis.Command({"EVAL", kSumBatch, "1", key, from, std::to_string(kTotalsBatch)});
    if (err) return {totals, err};
    int64_t entries = 0, bytes = 0;
    const std::string* last = nullptr;
    if (!ReadSum(reply, entries, bytes, last)) return {totals, Unexpected("reply to the spool's sum")};
    totals.entries += static_cast<uint64_t>(entries);
    totals.bytes += static_cast<uint64_t>(bytes);
    // Has to come before the parse, as an empty batch has no last id. A stream of exactly 2000
    // entries ends here on its third round, with last still from the second.
    if (entries == 0) break;
    if (!StreamId::Parse(*last, totals.last)) return {totals, Unexpected("id in the spool")};
    if (static_cast<size_t>(entries) < kTotalsBatch) break;
    // XRANGE includes its start, so going on from the last id itself would count that entry twice.
    from = totals.last.Next().Text();
  }
  return {totals, Error()};
}

std::pair<SpoolMove, Error> MoveSpoolBatch(platform::RedisClient& redis, const std::string& deadInstance,
                                           const std::string& ourKey, size_t count) {
  SpoolMove move;
  // The "3" tells EVAL how many of the following arguments are KEYS, in the order the script
  // expects: dead stream, our stream, heartbeat. A batch with no entries and alive false means the
  // dead stream is empty.
  auto [reply, err] = redis.Command({"EVAL", kMoveBatch, "3", names::SpoolStream(deadInstance), ourKey,
                                     names::HeartbeatKey(deadInstance), std::to_string(count)});
  if (err) return {move, err};
  Error readErr = ReadMove(reply, move);
  return {move, readErr};
}

std::pair<std::vector<std::string>, Error> DeadSpools(platform::RedisClient& redis, const std::string& ourInstance) {
  std::vector<std::string> dead;
  auto [keys, err] = platform::ScanKeys(redis, names::kSpoolMatch, "stream");
  if (err) return {dead, err};
  for (const std::string& key : keys) {
    // Relies on the match pattern giving only keys that begin with the prefix; what follows it is
    // the instance name.
    std::string instance = key.substr(names::kSpoolPrefix.size());
    if (instance == ourInstance) continue;
    auto [alive, aliveErr] = redis.Command({"EXISTS", names::HeartbeatKey(instance)});
    // One failed check ends the search, and the list then holds just the instances found up to
    // that point.
    if (aliveErr) return {dead, aliveErr};
    if (alive.integer == 0) dead.push_back(std::move(instance));
  }
  return {dead, Error()};
}

}  // namespace core
