// The candle store: one key per candle with a lifetime that grows with the
// square root of the bar length, a refer key marking candles seen before,
// and a per-instrument sorted-set index. Every stored candle is forwarded
// to the log collector.
#include "core/candle.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>

#include "core/core.h"
#include "core/hash.h"
#include "core/write_log.h"
#include "platform/json.h"
#include "platform/text.h"
#include "utils/sqrt.h"

namespace core {

using platform::Error;
using platform::Println;

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 for an invalid byte.
size_t Utf8SeqLen(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1Fu) : n == 3 ? (c & 0x0Fu) : (c & 0x07u);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3Fu);
  }
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// The characters of a text; an invalid byte is a character of its own.
std::vector<std::string> Characters(const std::string& text) {
  std::vector<std::string> chars;
  for (size_t i = 0; i < text.size();) {
    size_t n = Utf8SeqLen(text, i);
    if (n == 0) n = 1;
    chars.push_back(text.substr(i, n));
    i += n;
  }
  return chars;
}

// A text quoted the way Go's strconv.Quote shows it in its errors.
std::string GoQuote(const std::string& s) {
  std::string out = "\"";
  char buf[8];
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = Utf8SeqLen(s, i);
      if (n == 0) {
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
        ++i;
      } else {
        out.append(s, i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  return out + "\"";
}

// A row element read as text: anything that is not a JSON text reads as "".
std::string TextOf(const std::vector<RowValue>& row, size_t i) {
  if (i >= row.size() || row[i].kind != RowValue::Kind::String) return "";
  return row[i].text;
}

struct Unit {
  const char* name;
  int64_t minutes;
};
constexpr Unit kUnits[] = {{"m", 1}, {"H", 60}, {"D", 1440}, {"W", 10080}, {"M", 43200}, {"Y", 525600}};

constexpr int64_t kMsPerDay = 86400000;
// 400 Gregorian years: the calendar repeats, weekdays included.
constexpr int64_t kCycleDays = 146097;
constexpr int64_t kCycleMs = kCycleDays * kMsPerDay;

}  // namespace

Error ParseIntText(const std::string& text, int64_t& out) {
  switch (platform::json::ParseInt64Checked(text, out)) {
    case platform::json::IntParse::Ok: return Error();
    case platform::json::IntParse::Syntax: return Error("strconv.ParseInt: parsing " + GoQuote(text) + ": invalid syntax");
    case platform::json::IntParse::Range: break;
  }
  return Error("strconv.ParseInt: parsing " + GoQuote(text) + ": value out of range");
}

Error ParseFloatText(const std::string& text, double& out) {
  switch (platform::json::ParseFloat64(text, out)) {
    case platform::json::FloatParse::Ok: return Error();
    case platform::json::FloatParse::Syntax: return Error("strconv.ParseFloat: parsing " + GoQuote(text) + ": invalid syntax");
    case platform::json::FloatParse::Range: break;
  }
  return Error("strconv.ParseFloat: parsing " + GoQuote(text) + ": value out of range");
}

std::chrono::seconds KeyLifetime(int64_t minutes) {
  double root = utils::Sqrt(std::fabs(static_cast<double>(minutes)));
  double lifeMinutes = std::trunc(100 * root);
  if (!std::isfinite(lifeMinutes) || lifeMinutes > 1e15) return std::chrono::seconds(0);
  return std::chrono::seconds(static_cast<int64_t>(lifeMinutes) * 60);
}

platform::CivilTime LocalTimeOfMillis(int64_t ms) {
  using std::chrono::system_clock;
  constexpr int64_t kClockLimitMs = std::numeric_limits<system_clock::rep>::max() / 1000000 - kMsPerDay;
  if (ms > -kClockLimitMs && ms < kClockLimitMs)
    return platform::ToLocal(system_clock::time_point(std::chrono::milliseconds(ms)));

  // Beyond the clock's nanosecond range (before 1677 or after 2262): take
  // the zone offset of the real second, then do the calendar on a time
  // moved by whole 400-year cycles to within 200 years of 1970.
  int64_t secs = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  int offset = localtime_r(&tt, &tm) != nullptr ? static_cast<int>(tm.tm_gmtoff) : 0;
  int64_t cycles = ms / kCycleMs;
  int64_t rest = ms % kCycleMs;
  if (rest >= kCycleMs / 2) {
    rest -= kCycleMs;
    ++cycles;
  } else if (rest < -kCycleMs / 2) {
    rest += kCycleMs;
    --cycles;
  }
  int64_t shifted = rest + int64_t(offset) * 1000;
  platform::CivilTime c = platform::ToUtc(system_clock::time_point(std::chrono::milliseconds(shifted)));
  c.year += cycles * 400;
  c.offsetSeconds = offset;
  return c;
}

int64_t Core::PeriodToMinutes(const std::string& period) const {
  std::vector<std::string> chars = Characters(period);
  if (chars.size() < 2) {
    Println("notmatch:", period);
    return 1;
  }
  std::string multiplier = chars[0];
  std::string unit = chars[1];
  if (chars.size() == 3) {
    multiplier += chars[1];
    unit = chars[2];
  }
  int64_t count = 0;
  if (platform::json::ParseInt64Checked(multiplier, count) != platform::json::IntParse::Ok) count = 0;
  for (const Unit& u : kUnits)
    if (unit == u.name) return count * u.minutes;
  Println("notmatch:", unit);
  return 1;
}

std::pair<std::string, Error> Candle::Json() const {
  std::string timestamp = "0001-01-01T00:00:00Z";
  if (Timestamp) {
    if (Timestamp->year < 0 || Timestamp->year > 9999)
      return {"", Error("json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of "
                        "range [0,9999]")};
    timestamp = platform::FormatRfc3339(*Timestamp);
  }
  platform::json::Writer w;
  w.BeginObject();
  w.Key("_id");
  w.String(Id);
  w.Key("InstId");
  w.String(InstId);
  w.Key("Period");
  w.String(Period);
  w.Key("Data");
  if (Data.empty()) {
    w.Null();
  } else {
    auto [row, err] = RowJson(Data);
    if (err) return {"", err};
    w.Raw(row);
  }
  w.Key("From");
  w.String(From);
  w.Key("Timestamp");
  w.String(timestamp);
  w.Key("Open");
  w.Float(Open);
  w.Key("High");
  w.Float(High);
  w.Key("Low");
  w.Float(Low);
  w.Key("Close");
  w.Float(Close);
  w.EndObject();
  if (w.error()) return {"", w.error()};
  return {std::move(w.str()), Error()};
}

Error Candle::ToStruct(const Core&) {
  int64_t ms = 0;
  if (Error err = ParseIntText(TextOf(Data, 0), ms)) {
    Println("Error parsing timestamp:", err);
    return err;
  }
  Timestamp = LocalTimeOfMillis(ms);
  double* prices[] = {&Open, &High, &Low, &Close};
  for (size_t i = 0; i < 4; ++i) {
    double v = 0;
    if (Error err = ParseFloatText(TextOf(Data, i + 1), v)) {
      Println("Error parsing string to float64:", err);
      return err;
    }
    *prices[i] = v;
  }
  Data.clear();
  return Error();
}

std::pair<std::vector<RowValue>, Error> Candle::SetToKey(const Core& core) {
  if (Data.size() < 7 || Data[0].kind != RowValue::Kind::String) return {Data, Error("candle row passed over")};

  int64_t ts = 0;
  platform::json::ParseInt64Checked(Data[0].text, ts);  // 0, or the nearest limit
  std::string keyName = "candle" + Period + "|" + InstId + "|ts:" + std::to_string(ts);
  auto [rowJson, jsonErr] = RowJson(Data);
  if (jsonErr) return {Data, jsonErr};
  std::chrono::seconds lifetime = KeyLifetime(core.PeriodToMinutes(Period));

  double volume = 0, quoteVolume = 0;
  if (Error err = ParseFloatText(TextOf(Data, 5), volume)) Println("err of convert ts:", err);
  Error quoteErr = ParseFloatText(TextOf(Data, 6), quoteVolume);
  double price = quoteVolume / volume;
  // NaN (0/0) and +Inf (x/0) pass on purpose: only a price known to be
  // zero or negative marks a broken row.
  if (price <= 0) {
    Println("price有问题", price, "dt: ", rowJson, "from:", From);
    return {Data, Error("price有问题")};
  }
  Println("setToKey:", keyName, "ts: ", "price: ", price, "from:", From);

  core.RedisCli->Set(keyName, rowJson, lifetime.count());
  core.SaveUniKey(Period, keyName, lifetime, ts, *this);
  return {Data, quoteErr};
}

void Core::SaveCandle(const std::string& instId, const std::string& period, const CandleData& page) const {
  for (const auto& row : page.Data) {
    Candle candle;
    candle.InstId = instId;
    candle.Period = period;
    candle.Data = row;
    candle.From = "rest";
    candle.SetToKey(*this);
  }
}

void Core::SaveUniKey(const std::string& period, const std::string& keyName, std::chrono::seconds lifetime,
                      int64_t ts, Candle& candle) const {
  candle.Id = HashString(candle.InstId + candle.Period + TextOf(candle.Data, 0));
  candle.ToStruct(*this);  // on failure the record keeps what it has, Data included

  auto [json, err] = candle.Json();
  if (err) {
    Println("candle has no JSON form:", keyName, err);
  } else {
    WriteLogChan->Send(std::make_shared<WriteLog>(WriteLog{std::make_shared<const std::string>(std::move(json)),
                                                           "brisol.log.candle." + candle.Period, candle.Id}));
  }

  std::string referName = keyName + "|refer";
  auto [old, getErr] = RedisCli->GetSet(referName, "1");
  if (getErr) old.clear();  // counts as a first store
  RedisCli->Expire(referName, lifetime.count());
  if (!old.empty()) {
    Println("refName exist: ", referName);
    return;
  }
  SaveToSortSet(period, keyName, lifetime, ts);
}

void Core::SaveToSortSet(const std::string&, const std::string& keyName, std::chrono::seconds,
                         int64_t ts) const {
  std::string setName = keyName.substr(0, keyName.find("ts:")) + "sortedSet";
  auto [added, err] = RedisCli->ZAdd(setName, static_cast<double>(ts), keyName);
  if (err) {
    Println("err of ma7|ma30 add to redis:", err);
    return;
  }
  Println("sortedSet added to redis:", added, keyName);
}

}  // namespace core
