// The candle store: one key per candle with a lifetime that grows with the
// square root of the bar length, a refer key marking candles seen before,
// and a per-instrument sorted-set index. Every stored candle is forwarded
// to the log collector.
#include "core/candle.h"

#include <cmath>
#include <ctime>
#include <limits>
#include <memory>

#include "core/core.h"
#include "core/hash.h"
#include "core/write_log.h"
#include "platform/json_writer.h"
#include "platform/number_text.h"
#include "platform/text.h"
#include "platform/utf8.h"
#include "utils/sqrt.h"

namespace core {

using platform::Error;
using platform::ParseFloatText;
using platform::ParseIntText;
using platform::Println;

namespace {

// The characters of a text; an invalid byte is a character of its own.
std::vector<std::string> Characters(const std::string& text) {
  std::vector<std::string> chars;
  for (size_t i = 0; i < text.size();) {
    size_t n = platform::utf8::SequenceLength(text, i);
    if (n == 0) n = 1;
    chars.push_back(text.substr(i, n));
    i += n;
  }
  return chars;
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
  if (platform::ParseInt64Checked(multiplier, count) != platform::IntParse::Ok) count = 0;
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
    w.Raw(RowJson(Data));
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

void StoreState::Note(const Error& err) {
  // A reply the server meant (a wrong type, say) would fail again.
  if (err && err.kind() != platform::ErrorKind::ServerReply) redisFailed = true;
}

std::pair<std::vector<RowValue>, Error> Candle::SetToKey(const Core& core, StoreState* state) {
  if (Data.size() < 7 || Data[0].kind != RowValue::Kind::String) return {Data, Error("candle row passed over")};

  int64_t ts = 0;
  platform::ParseInt64Checked(Data[0].text, ts);  // 0, or the nearest limit
  std::string keyName = "candle" + Period + "|" + InstId + "|ts:" + std::to_string(ts);
  std::string rowJson = RowJson(Data);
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

  Error setErr = core.RedisCli->Set(keyName, rowJson, lifetime.count());
  if (state) state->Note(setErr);
  core.SaveUniKey(Period, keyName, lifetime, ts, *this, state);
  return {Data, quoteErr};
}

void Core::SaveCandle(const std::string& instId, const std::string& period, const CandleData& page,
                      StoreState* state) const {
  for (const auto& row : page.Data) {
    // The page is stored again whole after a failure, and an abort leaves
    // it to the next run.
    if (state && state->redisFailed) break;
    if (state && state->abort.stop_requested()) {
      state->cut = true;
      break;
    }
    Candle candle;
    candle.InstId = instId;
    candle.Period = period;
    candle.Data = row;
    candle.From = "rest";
    candle.SetToKey(*this, state);
  }
}

void Core::SaveUniKey(const std::string& period, const std::string& keyName, std::chrono::seconds lifetime,
                      int64_t ts, Candle& candle, StoreState* state) const {
  candle.Id = HashString(candle.InstId + candle.Period + TextOf(candle.Data, 0));
  candle.ToStruct(*this);  // on failure the record keeps what it has, Data included

  auto [json, err] = candle.Json();
  if (err) {
    Println("candle has no JSON form:", keyName, err);
  } else {
    auto record = std::make_shared<WriteLog>(
        WriteLog{std::make_shared<const std::string>(std::move(json)), "brisol.log.candle." + candle.Period, candle.Id});
    // Only an abort ends the wait for the forwarder; the row is then left
    // unmarked, for the next run to store whole.
    if (!WriteLogChan->Send(std::move(record), state ? state->abort : std::stop_token{})) {
      if (state) state->cut = true;
      return;
    }
  }

  std::string referName = keyName + "|refer";
  auto [old, getErr] = RedisCli->GetSet(referName, "1");
  if (getErr) old.clear();  // counts as a first store
  Error expireErr = RedisCli->Expire(referName, lifetime.count());
  if (state) {
    state->Note(getErr);
    state->Note(expireErr);
  }
  if (!old.empty()) {
    Println("refName exist: ", referName);
    // The marker may come from an attempt whose index write failed; adding
    // a member that is there already changes nothing.
    if (!state || !state->again) return;
  }
  SaveToSortSet(period, keyName, lifetime, ts, state);
}

void Core::SaveToSortSet(const std::string&, const std::string& keyName, std::chrono::seconds, int64_t ts,
                         StoreState* state) const {
  std::string setName = keyName.substr(0, keyName.find("ts:")) + "sortedSet";
  auto [added, err] = RedisCli->ZAdd(setName, static_cast<double>(ts), keyName);
  if (err) {
    Println("err of ma7|ma30 add to redis:", err);
    if (state) state->Note(err);
    return;
  }
  Println("sortedSet added to redis:", added, keyName);
}

}  // namespace core
