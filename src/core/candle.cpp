// The candle record: its typed fields read from the row, and its JSON form
// for the log collector.
#include "core/candle.h"

#include <ctime>
#include <limits>

#include "platform/json_writer.h"
#include "platform/number_text.h"
#include "platform/text.h"

namespace core {

using platform::Error;
using platform::ParseFloatText;
using platform::ParseIntText;
using platform::Println;

namespace {

constexpr int64_t kMsPerDay = 86400000;
// 400 Gregorian years: the calendar repeats, weekdays included.
constexpr int64_t kCycleDays = 146097;
constexpr int64_t kCycleMs = kCycleDays * kMsPerDay;

}  // namespace

// The reference points into the row, or to the shared empty text, so it must not be used after the
// row is cleared or changed.
const std::string& TextOf(const okex::CandleRow& row, size_t i) {
  static const std::string kNone;
  if (i >= row.size() || row[i].kind != okex::RowValue::Kind::String) return kNone;
  return row[i].text;
}

platform::CivilTime LocalTimeOfMillis(int64_t ms) {
  using std::chrono::system_clock;
  // Milliseconds become nanoseconds in the clock's type, so the bound is its maximum divided by a
  // million, less a day to keep clear of the edge.
  constexpr int64_t kClockLimitMs = std::numeric_limits<system_clock::rep>::max() / 1000000 - kMsPerDay;
  if (ms > -kClockLimitMs && ms < kClockLimitMs)
    return platform::ToLocal(system_clock::time_point(std::chrono::milliseconds(ms)));

  // Beyond the clock's nanosecond range (before 1677 or after 2262): take
  // the zone offset of the real second, then do the calendar on a time
  // moved by whole 400-year cycles to within 200 years of 1970.
  int64_t secs = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  // If the system cannot convert the second, the offset stays 0 and the result is UTC.
  int offset = localtime_r(&tt, &tm) != nullptr ? static_cast<int>(tm.tm_gmtoff) : 0;
  int64_t cycles = ms / kCycleMs;
  int64_t rest = ms % kCycleMs;
  // Brings the remainder to within half a cycle of 1970. For ms = 10000000000000 the quotient is 0
  // and the remainder too large, so it becomes -2622780800000, in 1886, with one cycle to add
  // back: 2286.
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
  // ToUtc worked on a time already moved by the offset, so the real offset has to be put in
  // afterwards.
  c.offsetSeconds = offset;
  return c;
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
  // After a successful ToStruct the row is empty and null is written; the row itself appears only
  // when reading it failed.
  if (Data.empty()) {
    w.Null();
  } else {
    w.Raw(okex::RowJson(Data));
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
  // One check after the last field covers the four prices, as the writer keeps the error of a
  // number it cannot write.
  if (w.error()) return {"", w.error()};
  return {std::move(w.str()), Error()};
}

// Fields are set as they are read, so a failure leaves the earlier ones filled. With a bad third
// price, Timestamp, Open and High are set, Low and Close keep their old values, and Data stays.
Error Candle::ToStruct() {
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
  // Comes last because the loop still reads Data; callers that need the row's text, such as for
  // the hash in SaveUniKey, must take it before this call.
  Data.clear();
  return Error();
}

}  // namespace core
