/*
 * Turns a fetch job into its queue entry and back, and maps a job's id to the instrument to fetch;
 * the reader goes through two small helpers that turn a missing or wrong-kind member into an empty
 * text or 0, so a damaged entry yields a partly filled job, not an error.
 */
#include "core/rest_queue.h"

#include "core/config.h"

#include "platform/json.h"
#include "platform/number_text.h"

namespace core {

using platform::json::Value;

namespace {

std::string TextMember(const Value& object, const char* name) {
  Value v = object.FindFold(name);
  return v.IsString() ? v.RawText() : std::string();
}

int64_t IntMember(const Value& object, const char* name) {
  Value v = object.FindFold(name);
  int64_t out = 0;
  // A number that does not parse gives 0, just as an absent one does, so callers cannot tell the
  // two apart.
  if (!v.IsNumber() || platform::ParseInt64Checked(v.RawText(), out) != platform::IntParse::Ok) return 0;
  return out;
}

}  // namespace

std::optional<std::string> FetchedInstId(const std::string& instId) {
  std::vector<std::string> parts = SplitAll(instId, '|');
  // Tested before the position form, so "USDT|position" gives none, while "BTC|position" goes on
  // to give "BTC-USDT".
  if (parts[0] == "USDT") return std::nullopt;
  if (parts.size() >= 2 && parts[1] == "position") return parts[0] + "-USDT";
  return instId;
}

std::string RestQueueJson(const RestQueue& job) {
  platform::json::Writer w;
  w.BeginObject();
  w.Key("InstId");
  w.String(job.InstId);
  w.Key("Bar");
  w.String(job.Bar);
  w.Key("After");
  w.Int(job.After);
  w.Key("Before");
  w.Int(job.Before);
  w.Key("Limit");
  w.String(job.Limit);
  w.Key("Duration");
  w.Int(job.Duration.count());
  w.Key("WithWs");
  w.Bool(job.WithWs);
  w.EndObject();
  return std::move(w.str());
}

RestQueue DecodeRestQueue(const std::string& entry) {
  RestQueue job;
  // An entry with text after its object is no JSON at all.
  auto [doc, err] = platform::json::Document::ParseWhole(entry);
  if (err) return job;
  Value root = doc->Root();
  if (!root.IsObject()) return job;
  job.InstId = TextMember(root, "InstId");
  job.Bar = TextMember(root, "Bar");
  job.After = IntMember(root, "After");
  job.Before = IntMember(root, "Before");
  job.Limit = TextMember(root, "Limit");
  job.Duration = std::chrono::nanoseconds(IntMember(root, "Duration"));
  Value ws = root.FindFold("WithWs");
  // Only a real true counts; a text "true" or a 1 reads as false.
  job.WithWs = ws.IsBool() && ws.BoolValue();
  return job;
}

}  // namespace core
