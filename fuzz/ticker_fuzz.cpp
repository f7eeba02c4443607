// The body of /api/v5/market/tickers as the minute poll handles it: the
// client's envelope decode, then per element the ticker decode, the record
// converted from it, the USDT spot filter and the JSON handed out. No Redis
// or HTTP: the poll's steps are taken here in its order.
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash.h"
#include "core/ticker.h"
#include "fuzz_support.h"
#include "okex/rest.h"
#include "platform/ascii.h"
#include "platform/json.h"
#include "platform/number_text.h"

using fuzzsupport::Shown;
using platform::json::Document;
using platform::json::Value;

namespace {

// A member of the exchange's ticker: the last text among the members of its
// name in any letter case; null leaves what was read before.
bool FieldOf(const Value& element, const char* name, std::string& out) {
  out.clear();
  for (const auto& [key, v] : element.Members()) {
    if (!platform::ascii::EqualFold(key, name)) continue;
    if (v.IsString()) out = v.RawText();
    else if (!v.IsNull()) return false;
  }
  return true;
}

bool SameFloat(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// The loose reads: a text that is no number reads as 0, one beyond range
// as its infinity or limit.
double FloatOf(const std::string& text) {
  double d = 0;
  return platform::ParseFloat64(text, d) == platform::FloatParse::Syntax ? 0 : d;
}

void CheckTicker(const core::TickerInfoResp& resp) {
  core::TickerInfo t = resp.Convert();
  FUZZ_CHECK(t.Id == core::HashString(resp.InstId + resp.Ts), t.Id);
  FUZZ_CHECK(t.Id.size() == 23 && t.Id.find_first_not_of("0123456789abcdef") == std::string::npos, t.Id);
  // The USDT spot filter sees the exchange's own texts.
  FUZZ_CHECK(t.InstId == resp.InstId && t.InstType == resp.InstType, Shown(resp.InstId));
  FUZZ_CHECK(SameFloat(t.Last, FloatOf(resp.Last)), Shown(resp.Last));
  FUZZ_CHECK(SameFloat(t.VolCcy24h, FloatOf(resp.VolCcy24h)), Shown(resp.VolCcy24h));
  // A sign of either kind, then digits; anything else reads as 0.
  int64_t ts = 0;
  const bool plus = !resp.Ts.empty() && resp.Ts[0] == '+';
  std::string_view digits = std::string_view(resp.Ts).substr(plus ? 1 : 0);
  if (!plus || digits.empty() || digits[0] != '-') fuzzsupport::IntegerOf(digits, ts);
  FUZZ_CHECK(t.Ts == ts, Shown(resp.Ts));

  auto [json, err] = t.ToJson();
  // Only a NaN or an infinity keeps a ticker from being handed out.
  FUZZ_CHECK(!err == (std::isfinite(t.Last) && std::isfinite(t.VolCcy24h)), err.message());
  if (err) return;

  auto [doc, parseErr] = Document::ParseWhole(json);
  FUZZ_CHECK(!parseErr, parseErr.message() + " in " + Shown(json));
  Value rec = doc->Root();
  const char* order[] = {"_id", "instId", "last", "instType", "volCcy24h", "ts"};
  auto members = rec.Members();
  FUZZ_CHECK(members.size() == 6, Shown(json));
  for (size_t i = 0; i < 6; ++i) FUZZ_CHECK(members[i].first == order[i], Shown(json));
  FUZZ_CHECK(rec["_id"].RawText() == t.Id, Shown(json));
  if (fuzzsupport::ValidUtf8(t.InstId) && fuzzsupport::ValidUtf8(t.InstType))
    FUZZ_CHECK(rec["instId"].RawText() == t.InstId && rec["instType"].RawText() == t.InstType, Shown(json));
  double last = 0, vol = 0;
  FUZZ_CHECK(platform::ParseFloat64(rec["last"].RawText(), last) == platform::FloatParse::Ok && last == t.Last,
             Shown(json));
  FUZZ_CHECK(platform::ParseFloat64(rec["volCcy24h"].RawText(), vol) == platform::FloatParse::Ok && vol == t.VolCcy24h,
             Shown(json));
  FUZZ_CHECK(rec["ts"].IsNumber() && rec["ts"].AsInt() == t.Ts && rec["ts"].RawText() == std::to_string(t.Ts),
             Shown(json));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::QuietStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);

  // The client decodes the envelope first; the poll reads the body whatever
  // that decode said.
  auto [envelope, envErr] = okex::DecodeV5Response(body);
  if (!envErr)
    for (const auto& e : envelope.Data) FUZZ_CHECK(e->IsNull() || e->IsObject(), Shown(body));

  auto [doc, err] = Document::Parse(body);
  if (err) {
    FUZZ_CHECK(envErr, "the envelope read a body that does not parse");
    return 0;
  }
  Value root = doc->Root();
  std::vector<Value> items = root["data"].Items();
  if (!envErr && fuzzsupport::SameNode(root["data"], root.FindFold("data")))
    FUZZ_CHECK(envelope.Data.size() == items.size(), Shown(body));

  for (const Value& item : items) {
    auto [resp, decodeErr] = core::TickerInfoResp::Decode(item);
    std::string fields[5];
    const char* names[5] = {"instId", "last", "instType", "volCcy24h", "ts"};
    bool readable = item.IsNull() || item.IsObject();
    for (size_t i = 0; i < 5 && readable && item.IsObject(); ++i) readable = FieldOf(item, names[i], fields[i]);
    FUZZ_CHECK(!decodeErr == readable, decodeErr.message());
    // The poll stops at the first element it cannot read.
    if (decodeErr) break;
    FUZZ_CHECK(resp.InstId == fields[0] && resp.Last == fields[1] && resp.InstType == fields[2] &&
                   resp.VolCcy24h == fields[3] && resp.Ts == fields[4],
               Shown(body));
    CheckTicker(resp);
  }
  return 0;
}
