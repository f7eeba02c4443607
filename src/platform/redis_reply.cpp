/*
 * Turns RedisReply trees into typed values, checking type and element count before any element is
 * indexed. Most readers build only on their argument and touch no connection; ScanKeys alone sends
 * commands, feeding each reply through ReadScanPage and the returned cursor into the next SCAN.
 * Readers of a whole list drop what they have gathered when one element is malformed, while
 * ScanKeys hands back the keys found so far beside its error.
 */
#include "platform/redis_reply.h"

#include <cmath>

#include "platform/number_text.h"

namespace platform {

namespace {

Error Unexpected(std::string_view what) {
  return Error(ErrorKind::Protocol, "redis: unexpected " + std::string(what) + " reply");
}

// Integer, nil, array and error replies all fail here, so their str is never taken for a key, id
// or value.
bool IsText(const RedisReply& r) { return r.type == RedisReply::Type::String || r.type == RedisReply::Type::Status; }

}  // namespace

std::pair<ScanPage, Error> ReadScanPage(const RedisReply& reply) {
  ScanPage page;
  // The size test must precede the indexing: || stops at the first true operand, so elements[0]
  // and elements[1] are reached only when both exist.
  if (reply.type != RedisReply::Type::Array || reply.elements.size() != 2 || !IsText(reply.elements[0]) ||
      reply.elements[1].type != RedisReply::Type::Array)
    return {page, Unexpected("SCAN")};
  page.cursor = reply.elements[0].str;
  page.keys.reserve(reply.elements[1].elements.size());
  for (const RedisReply& key : reply.elements[1].elements) {
    if (!IsText(key)) return {ScanPage{}, Unexpected("SCAN")};
    page.keys.push_back(key.str);
  }
  return {std::move(page), Error()};
}

std::pair<std::vector<std::string>, Error> ScanKeys(RedisClient& redis, std::string_view match, std::string_view type,
                                                    size_t count, std::stop_token stop) {
  std::vector<std::string> keys;
  std::string cursor = "0";
  // Cursor "0" both starts and ends a walk, so the test comes after the first step. An empty page
  // with another cursor, say "17", goes on. SCAN may report a key twice, and repeats are kept.
  do {
    if (stop.stop_requested()) return {keys, Error(ErrorKind::Cancelled, "stopped")};
    std::vector<std::string> argv = {"SCAN", cursor, "MATCH", std::string(match), "COUNT", std::to_string(count)};
    if (!type.empty()) {
      argv.emplace_back("TYPE");
      argv.emplace_back(type);
    }
    auto [reply, err] = redis.Command(argv);
    if (err) return {keys, err};
    auto [page, pageErr] = ReadScanPage(reply);
    if (pageErr) return {keys, pageErr};
    cursor = std::move(page.cursor);
    for (std::string& key : page.keys) keys.push_back(std::move(key));
  } while (cursor != "0");
  return {keys, Error()};
}

std::pair<std::vector<Scored>, Error> ReadScored(const RedisReply& reply) {
  std::vector<Scored> out;
  if (reply.type == RedisReply::Type::Nil) return {out, Error()};
  if (reply.type != RedisReply::Type::Array || reply.elements.size() % 2 != 0) return {out, Unexpected("scored range")};
  out.reserve(reply.elements.size() / 2);
  // Members sit at even indexes, each score right after: a, 1.5, b, 2 gives {a, 1.5} and {b, 2}.
  for (size_t i = 0; i + 1 < reply.elements.size(); i += 2) {
    const RedisReply& member = reply.elements[i];
    const RedisReply& score = reply.elements[i + 1];
    double v = 0;
    if (!IsText(member) || !IsText(score) || ParseFloat64(score.str, v) != FloatParse::Ok || !std::isfinite(v))
      return {std::vector<Scored>{}, Unexpected("scored range")};
    out.push_back({member.str, v});
  }
  return {std::move(out), Error()};
}

const std::string* StreamEntry::Field(std::string_view name) const {
  for (const auto& [field, value] : fields)
    if (field == name) return &value;
  return nullptr;
}

bool ReadStreamEntryId(const RedisReply& entry, std::string& id) {
  if (entry.type != RedisReply::Type::Array || entry.elements.empty() || !IsText(entry.elements[0])) return false;
  id = entry.elements[0].str;
  return true;
}

bool ReadStreamEntry(const RedisReply& entry, StreamEntry& out) {
  if (entry.type != RedisReply::Type::Array || entry.elements.size() != 2 || !IsText(entry.elements[0])) return false;
  const RedisReply& fields = entry.elements[1];
  // A deleted entry still listed (an old server's XCLAIM) has nil fields.
  if (fields.type != RedisReply::Type::Array && fields.type != RedisReply::Type::Nil) return false;
  // A nil has no elements, so it passes as zero pairs and yields an entry with an id and no
  // fields.
  if (fields.elements.size() % 2 != 0) return false;
  for (const RedisReply& f : fields.elements)
    if (!IsText(f)) return false;
  // Written only after every check has passed, so a false return leaves out untouched.
  out.id = entry.elements[0].str;
  out.fields.clear();
  out.fields.reserve(fields.elements.size() / 2);
  for (size_t i = 0; i < fields.elements.size(); i += 2)
    out.fields.emplace_back(fields.elements[i].str, fields.elements[i + 1].str);
  return true;
}

std::pair<std::vector<StreamEntry>, Error> ReadStreamEntries(const RedisReply& reply) {
  std::vector<StreamEntry> out;
  if (reply.type == RedisReply::Type::Nil) return {out, Error()};
  if (reply.type != RedisReply::Type::Array) return {out, Unexpected("stream range")};
  out.resize(reply.elements.size());
  for (size_t i = 0; i < reply.elements.size(); ++i)
    if (!ReadStreamEntry(reply.elements[i], out[i])) return {std::vector<StreamEntry>{}, Unexpected("stream range")};
  return {std::move(out), Error()};
}

std::pair<std::vector<RedisReply>, Error> ReadExec(std::vector<std::pair<RedisReply, Error>> replies, size_t queued) {
  // Going in order reports a command refused while queuing ahead of the EXEC failure it causes.
  for (const auto& [reply, err] : replies) {
    if (err) return {{}, err};
    if (reply.type == RedisReply::Type::Error) return {{}, Error(ErrorKind::ServerReply, reply.str)};
  }
  if (replies.empty()) return {{}, Unexpected("EXEC")};
  RedisReply& exec = replies.back().first;
  // An EXEC aborted by WATCH answers nil and ends here. Errors inside EXEC's array are not
  // examined; they stay as elements for the caller to check.
  if (exec.type != RedisReply::Type::Array || exec.elements.size() != queued) return {{}, Unexpected("EXEC")};
  return {std::move(exec.elements), Error()};
}

}  // namespace platform
