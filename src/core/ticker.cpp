/*
 * Carries a ticker from the exchange's JSON to a typed record and out again as JSON. Decode checks
 * only the kinds of the members and keeps their texts; Convert then parses the numbers and reports
 * nothing, so a malformed price becomes 0. An infinite one passes through Convert and first shows
 * as an error in ToJson.
 */
#include "core/ticker.h"

#include "core/hash.h"
#include "platform/ascii.h"
#include "platform/json_writer.h"
#include "platform/number_text.h"

namespace core {

using platform::Error;
using platform::json::Kind;
using platform::json::KindName;

double ToFloat64(std::string_view text) {
  double d = 0;
  // Out of range reads as the infinity it rounds to.
  return platform::ParseFloat64(text, d) == platform::FloatParse::Syntax ? 0 : d;
}

int64_t ToInt64(std::string_view text) {
  int64_t out = 0;
  return platform::ParseInt64(text, out) ? out : 0;
}

TickerInfo TickerInfoResp::Convert() const {
  TickerInfo t;
  // Hashes the raw texts joined, so the id does not depend on how Ts parses.
  t.Id = HashString(InstId + Ts);
  t.InstId = InstId;
  t.Last = ToFloat64(Last);
  t.InstType = InstType;
  t.VolCcy24h = ToFloat64(VolCcy24h);
  t.Ts = ToInt64(Ts);
  return t;
}

std::pair<std::string, Error> TickerInfo::ToJson() const {
  platform::json::Writer w;
  w.BeginObject();
  w.Key("_id");
  w.String(Id);
  w.Key("instId");
  w.String(InstId);
  w.Key("last");
  w.Float(Last);
  w.Key("instType");
  w.String(InstType);
  w.Key("volCcy24h");
  w.Float(VolCcy24h);
  w.Key("ts");
  w.Int(Ts);
  w.EndObject();
  // The writer holds its error until asked, so one check after the last member covers both floats.
  if (w.error()) return {"", w.error()};
  return {w.str(), Error()};
}

std::pair<TickerInfoResp, Error> TickerInfoResp::Decode(const platform::json::Value& element) {
  TickerInfoResp t;
  if (element.IsNull()) return {t, Error()};
  if (!element.IsObject())
    return {t, Error(std::string("json: cannot unmarshal ") + KindName(element.kind()) +
                     " into Go value of type ticker.TickerInfoResp")};
  struct Field { const char* name; std::string* into; } fields[] = {
      {"instId", &t.InstId}, {"last", &t.Last}, {"instType", &t.InstType}, {"volCcy24h", &t.VolCcy24h}, {"ts", &t.Ts},
  };
  // Unknown members are skipped. When a name comes twice the later text wins, but a null leaves
  // the earlier one in place.
  for (auto& [name, v] : element.Members()) {
    for (auto& f : fields) {
      if (!platform::ascii::EqualFold(name, f.name)) continue;
      if (v.IsString()) *f.into = v.RawText();
      else if (!v.IsNull())
        return {t, Error(std::string("json: cannot unmarshal ") + KindName(v.kind()) +
                         " into Go struct field TickerInfoResp." + f.name + " of type string")};
    }
  }
  return {t, Error()};
}

}  // namespace core
