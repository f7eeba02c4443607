#include "core/rest_queue.h"

#include "core/candle.h"
#include "core/candle_data.h"
#include "core/core.h"
#include "core/metrics.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/number_text.h"
#include "platform/service.h"
#include "platform/text.h"

namespace core {

using platform::Println;
using platform::json::Value;

namespace {

std::string TextMember(const Value& object, const char* name) {
  Value v = object.FindFold(name);
  return v.IsString() ? v.RawText() : std::string();
}

int64_t IntMember(const Value& object, const char* name) {
  Value v = object.FindFold(name);
  int64_t out = 0;
  if (!v.IsNumber() || platform::ParseInt64Checked(v.RawText(), out) != platform::IntParse::Ok) return 0;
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
  job.WithWs = ws.IsBool() && ws.BoolValue();
  return job;
}

// Query values are percent-encoded so that an entry pushed by any producer
// cannot add parameters or change the path; real identifiers and bars go
// through unchanged.
std::string RestQueue::CandlesPath() const {
  using platform::PercentEncode;
  std::string path = "/api/v5/market/candles?instId=" + PercentEncode(InstId) + "&bar=" + PercentEncode(Bar);
  if (!Limit.empty()) path += "&limit=" + PercentEncode(Limit);
  if (After > 0) path += "&after=" + std::to_string(After);
  if (Before > 0) path += "&before=" + std::to_string(Before);
  return path;
}

void RestQueue::Show(const Core&) const { Println("restQueue:", InstId, Bar, Limit); }

namespace {

// How a candle request ended; the retry decision and the counters read it.
enum class RequestEnd { Ok, RateLimited, OtherCode, Transport, Timeout };

RequestEnd EndOf(const Core::CandleFetch& f) {
  using platform::ErrorKind;
  // Whatever kept the answer from arriving whole may pass; an answer that
  // came and does not decode, or a request we refuse to send, would not.
  ErrorKind kind = f.err.kind();
  if (kind == ErrorKind::Timeout) return RequestEnd::Timeout;
  if (f.err && kind != ErrorKind::Decode && kind != ErrorKind::Invalid) return RequestEnd::Transport;
  // The exchange's rate limit: code 50011, usually with HTTP 429. Never an
  // empty page.
  if (f.status == 429 || (f.page && f.page->Code == "50011")) return RequestEnd::RateLimited;
  if (!f.err && f.page && f.page->Code == "0" && f.status < 300) return RequestEnd::Ok;
  return RequestEnd::OtherCode;
}

// Why a fetch is worth another try, printed; false when it is not.
bool Transient(const Core::CandleFetch& f, RequestEnd end) {
  switch (end) {
    case RequestEnd::Timeout:
    case RequestEnd::Transport: Println("cr.v5PublicInvoke err:", f.err); return true;
    case RequestEnd::RateLimited:
      Println("cr.v5PublicInvoke rate limited:", f.status, f.page ? f.page->Code : std::string());
      return true;
    default: break;
  }
  if (f.status >= 500) {
    Println("cr.v5PublicInvoke err: HTTP", f.status);
    return true;
  }
  return false;
}

void CountRequest(RequestEnd end, std::chrono::nanoseconds took) {
  Metrics& m = TheMetrics();
  m.requestSeconds.Observe(took);
  switch (end) {
    case RequestEnd::Ok: m.requestsOk.Add(); break;
    case RequestEnd::RateLimited: m.requestsRateLimited.Add(); break;
    case RequestEnd::OtherCode: m.requestsOtherCode.Add(); break;
    case RequestEnd::Transport: m.requestsTransport.Add(); break;
    case RequestEnd::Timeout: m.requestsTimeout.Add(); break;
  }
}

}  // namespace

bool RestQueue::Save(const Core& core, const FetchControl& control) const {
  std::string path = CandlesPath();
  Println("restLink: ", path);
  platform::Backoff backoff;
  Core::CandleFetch f;
  for (;;) {
    if (control.bucket && !control.bucket->Take(control.stop)) return false;
    if (control.stop.stop_requested()) return false;
    platform::ProgressMade();  // a fetch that retries is alive too
    auto sentAt = std::chrono::steady_clock::now();
    f = core.FetchCandlePage(path, control.abort);
    if (f.err.kind() == platform::ErrorKind::Cancelled) return false;
    RequestEnd end = EndOf(f);
    CountRequest(end, std::chrono::steady_clock::now() - sentAt);
    if (!Transient(f, end)) break;
    TheMetrics().jobsRetried.Add();
    auto wait = backoff.Next();
    Println("fetch retry in:", platform::Dur{wait}, InstId, Bar);
    if (!platform::SleepFor(control.stop, wait)) return false;
  }
  if (f.err || !f.page) {
    Println("cr.v5PublicInvoke err:", f.err);
    TheMetrics().jobsGivenUp.Add();
    return true;
  }
  Println("cr.v5PublicInvoke result count:", f.page->Data.size());

  backoff = {};
  StoreState state{.again = control.again, .abort = control.abort};
  for (;;) {
    core.SaveCandle(InstId, Bar, *f.page, &state);
    if (state.cut) return false;
    if (!state.redisFailed) return true;
    TheMetrics().jobsRetried.Add();
    auto wait = backoff.Next();
    Println("store retry in:", platform::Dur{wait}, InstId, Bar);
    if (!platform::SleepFor(control.stop, wait)) return false;
    state = StoreState{.again = true, .abort = control.abort};
  }
}

}  // namespace core
