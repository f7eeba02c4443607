#include "core/rest_queue.h"

#include "core/candle_data.h"
#include "core/core.h"
#include "platform/json.h"
#include "platform/text.h"

namespace core {

using platform::Println;
using platform::json::Value;

namespace {

// Query values are percent-encoded so that an entry pushed by any producer
// cannot add parameters or change the path; real identifiers and bars are
// made of unreserved characters and go through unchanged.
std::string EscapeQueryValue(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

// Whether nothing but JSON white space follows the object that starts the
// entry. The parser has accepted that object, so counting brackets outside
// strings finds its end.
bool OnlyTheObject(const std::string& entry) {
  size_t i = entry.find('{');
  int depth = 0;
  bool inString = false;
  for (; i < entry.size(); ++i) {
    char c = entry[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      break;
    }
  }
  for (++i; i < entry.size(); ++i)
    if (entry[i] != ' ' && entry[i] != '\t' && entry[i] != '\n' && entry[i] != '\r') return false;
  return true;
}

std::string TextMember(const Value& object, const char* name) {
  Value v = object.FindFold(name);
  return v.IsString() ? v.RawText() : std::string();
}

int64_t IntMember(const Value& object, const char* name) {
  Value v = object.FindFold(name);
  int64_t out = 0;
  if (!v.IsNumber() || platform::json::ParseInt64Checked(v.RawText(), out) != platform::json::IntParse::Ok) return 0;
  return out;
}

}  // namespace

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
  auto [doc, err] = platform::json::Document::Parse(entry);
  if (err) return job;
  Value root = doc->Root();
  if (!root.IsObject() || !OnlyTheObject(entry)) return job;
  job.InstId = TextMember(root, "InstId");
  job.Bar = TextMember(root, "Bar");
  job.After = IntMember(root, "After");
  job.Before = IntMember(root, "Before");
  job.Limit = TextMember(root, "Limit");
  job.Duration = std::chrono::nanoseconds(IntMember(root, "Duration"));
  Value ws = root.FindFold("WithWs");
  job.WithWs = ws.IsBool() && ws.BoolValue();
  return job;
}

std::string RestQueue::CandlesPath() const {
  std::string path = "/api/v5/market/candles?instId=" + EscapeQueryValue(InstId) + "&bar=" + EscapeQueryValue(Bar);
  if (!Limit.empty()) path += "&limit=" + EscapeQueryValue(Limit);
  if (After > 0) path += "&after=" + std::to_string(After);
  if (Before > 0) path += "&before=" + std::to_string(Before);
  return path;
}

void RestQueue::Show(const Core&) const { Println("restQueue:", InstId, Bar, Limit); }

void RestQueue::Save(const Core& core) const {
  std::string path = CandlesPath();
  Println("restLink: ", path);
  auto [page, err] = core.v5PublicInvoke(path);
  if (err || !page) {
    Println("cr.v5PublicInvoke err:", err);
    return;
  }
  Println("cr.v5PublicInvoke result count:", page->Data.size());
  core.SaveCandle(InstId, Bar, *page);
}

}  // namespace core
