// A "restQueue" entry as any producer may push it: its decode, its written
// form, and the candle request built from it. Whatever the entry holds, the
// request keeps its path and carries only the parameters a job sends.
#include <curl/curl.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/rest_queue.h"
#include "fuzz_support.h"
#include "okex/client.h"
#include "platform/ascii.h"
#include "platform/http.h"
#include "platform/json.h"

using core::RestQueue;
using fuzzsupport::Shown;

namespace {

// What FetchCandlePage puts in front of the path.
constexpr const char* kBase = "https://www.okx.com";
constexpr const char* kCandlePath = "/api/v5/market/candles";

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlText {
  char* p = nullptr;
  ~CurlText() { curl_free(p); }
};

// A URL part as libcurl reads it; false when the URL has no such part.
bool Part(CURLU* u, CURLUPart what, std::string& out) {
  CurlText t;
  if (curl_url_get(u, what, &t.p, 0) != CURLUE_OK || t.p == nullptr) return false;
  out = t.p;
  return true;
}

bool SameJob(const RestQueue& a, const RestQueue& b) {
  return a.InstId == b.InstId && a.Bar == b.Bar && a.After == b.After && a.Before == b.Before &&
         a.Limit == b.Limit && a.Duration == b.Duration && a.WithWs == b.WithWs;
}

bool IsZero(const RestQueue& j) { return SameJob(j, RestQueue{}); }

// The last member whose name matches ignoring letter case, found by a scan
// of its own.
platform::json::Value Member(const platform::json::Value& object, const char* name) {
  platform::json::Value found;
  for (const auto& [key, v] : object.Members())
    if (platform::ascii::EqualFold(key, name)) found = v;
  return found;
}

std::string TextOf(const platform::json::Value& object, const char* name) {
  platform::json::Value v = Member(object, name);
  return v.IsString() ? v.RawText() : std::string();
}

// A whole number that fits 64 bits; anything else (a fraction, too many
// digits, a text) reads as 0.
int64_t IntOf(const platform::json::Value& object, const char* name) {
  platform::json::Value v = Member(object, name);
  int64_t out = 0;
  if (!v.IsNumber() || !fuzzsupport::IntegerOf(v.RawText(), out)) return 0;
  return std::to_string(out) == v.RawText() || v.RawText() == "-0" ? out : 0;
}

void CheckFields(const platform::json::Value& root, const RestQueue& job) {
  const std::string shown = Shown(core::RestQueueJson(job));
  FUZZ_CHECK(job.InstId == TextOf(root, "InstId"), shown);
  FUZZ_CHECK(job.Bar == TextOf(root, "Bar"), shown);
  FUZZ_CHECK(job.Limit == TextOf(root, "Limit"), shown);
  FUZZ_CHECK(job.After == IntOf(root, "After"), shown);
  FUZZ_CHECK(job.Before == IntOf(root, "Before"), shown);
  FUZZ_CHECK(job.Duration.count() == IntOf(root, "Duration"), shown);
  platform::json::Value ws = Member(root, "WithWs");
  FUZZ_CHECK(job.WithWs == (ws.IsBool() && ws.BoolValue()), shown);
}

void CheckRequest(const RestQueue& job) {
  const std::string path = okex::CandlesPath(job);
  const std::string url = kBase + path;
  const std::string shown = Shown(url);

  // The request is sent, not refused, and nothing in it ends the query
  // early or starts a fragment.
  platform::Error bad = platform::ValidateUrl(url);
  FUZZ_CHECK(!bad, bad.message());
  FUZZ_CHECK(path.find_first_of("# \t\r\n") == std::string::npos, shown);
  FUZZ_CHECK(path.find('?') == std::string(kCandlePath).size() && path.find('?', path.find('?') + 1) == std::string::npos,
             shown);

  // libcurl reads the same host, path and query: the URL it requests.
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  FUZZ_CHECK(u != nullptr, "curl_url");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  FUZZ_CHECK(rc == CURLUE_OK, std::string(curl_url_strerror(rc)) + ": " + shown);
  std::string host, urlPath, query, fragment;
  FUZZ_CHECK(Part(u.get(), CURLUPART_HOST, host) && host == "www.okx.com", shown);
  FUZZ_CHECK(Part(u.get(), CURLUPART_PATH, urlPath) && urlPath == kCandlePath, shown);
  FUZZ_CHECK(!Part(u.get(), CURLUPART_FRAGMENT, fragment), shown);
  FUZZ_CHECK(Part(u.get(), CURLUPART_QUERY, query), shown);

  // Exactly the parameters of the job, in order, each value decoding to
  // the field it came from.
  struct Param {
    std::string name, value;
  };
  std::vector<Param> want{{"instId", job.InstId}, {"bar", job.Bar}};
  if (!job.Limit.empty()) want.push_back({"limit", job.Limit});
  if (job.After > 0) want.push_back({"after", std::to_string(job.After)});
  if (job.Before > 0) want.push_back({"before", std::to_string(job.Before)});

  std::vector<Param> got;
  for (size_t start = 0;;) {
    size_t amp = query.find('&', start);
    std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    size_t eq = pair.find('=');
    FUZZ_CHECK(eq != std::string::npos && pair.find('=', eq + 1) == std::string::npos, shown);
    std::string value;
    FUZZ_CHECK(fuzzsupport::PercentDecode(pair.substr(eq + 1), value), shown);
    got.push_back({pair.substr(0, eq), value});
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  FUZZ_CHECK(got.size() == want.size(), shown);
  for (size_t i = 0; i < want.size(); ++i) {
    FUZZ_CHECK(got[i].name == want[i].name, shown);
    FUZZ_CHECK(got[i].value == want[i].value, shown);
  }
}

void CheckWritten(const RestQueue& job) {
  // The written form: the seven members in field order.
  const std::string written = core::RestQueueJson(job);
  auto [wdoc, werr] = platform::json::Document::ParseWhole(written);
  FUZZ_CHECK(!werr, werr.message() + " in " + Shown(written));
  auto members = wdoc->Root().Members();
  const char* order[] = {"InstId", "Bar", "After", "Before", "Limit", "Duration", "WithWs"};
  FUZZ_CHECK(members.size() == 7, Shown(written));
  for (size_t i = 0; i < 7; ++i) FUZZ_CHECK(members[i].first == order[i], Shown(written));

  // It reads back as the same job (texts with invalid UTF-8 come back with
  // U+FFFD, and then stay so).
  RestQueue back = core::DecodeRestQueue(written);
  if (fuzzsupport::ValidUtf8(job.InstId) && fuzzsupport::ValidUtf8(job.Bar) && fuzzsupport::ValidUtf8(job.Limit)) {
    FUZZ_CHECK(SameJob(back, job), Shown(written));
  } else {
    RestQueue twice = core::DecodeRestQueue(core::RestQueueJson(back));
    FUZZ_CHECK(SameJob(twice, back), Shown(core::RestQueueJson(back)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::QuietStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string entry(reinterpret_cast<const char*>(data), size);
  RestQueue job = core::DecodeRestQueue(entry);

  // Only a whole JSON object makes a job; anything else is a job of zeros.
  auto [doc, err] = platform::json::Document::ParseWhole(entry);
  if (err || !doc->Root().IsObject()) FUZZ_CHECK(IsZero(job), Shown(entry));
  else CheckFields(doc->Root(), job);
  CheckRequest(job);
  CheckWritten(job);

  // The same bytes as the fields themselves: a job can hold any bytes, and
  // any numbers, whoever wrote it.
  FuzzedDataProvider in(data, size);
  RestQueue raw;
  raw.InstId = in.ConsumeRandomLengthString(64);
  raw.Bar = in.ConsumeRandomLengthString(16);
  raw.Limit = in.ConsumeRandomLengthString(16);
  raw.After = in.ConsumeIntegral<int64_t>();
  raw.Before = in.ConsumeIntegral<int64_t>();
  raw.Duration = std::chrono::nanoseconds(in.ConsumeIntegral<int64_t>());
  raw.WithWs = in.ConsumeBool();
  CheckRequest(raw);
  CheckWritten(raw);
  return 0;
}
