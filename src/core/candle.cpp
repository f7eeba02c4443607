// The candle record: its time and prices taken from the fields its source
// read, and its JSON form for the log collector.
#include "core/candle.h"

#include <ctime>
#include <limits>

#include "platform/json_writer.h"
#include "platform/text.h"

namespace core {

using platform::Error;
using platform::Println;

namespace {

constexpr int64_t kMsPerDay = 86400000;
// 400 Gregorian years: the calendar repeats, weekdays included.
constexpr int64_t kCycleDays = 146097;
constexpr int64_t kCycleMs = kCycleDays * kMsPerDay;
// The record's member names, quotes and separators, and a price's digits.
constexpr size_t kRecordFixedBytes = 160;

}  // namespace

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
  // Written straight into one string: the members are fixed, and the row
  // is JSON already.
  using platform::json::AppendQuoted;
  std::string_view data = Data.empty() ? std::string_view("null") : Data.Json();
  std::string out;
  out.reserve(kRecordFixedBytes + Id.size() + InstId.size() + Period.size() + data.size() + From.size() +
              timestamp.size());
  out.append(R"({"_id":)");
  AppendQuoted(out, Id);
  out.append(R"(,"InstId":)");
  AppendQuoted(out, InstId);
  out.append(R"(,"Period":)");
  AppendQuoted(out, Period);
  out.append(R"(,"Data":)");
  out.append(data);
  out.append(R"(,"From":)");
  AppendQuoted(out, From);
  out.append(R"(,"Timestamp":)");
  AppendQuoted(out, timestamp);
  const std::pair<std::string_view, double> prices[] = {
      {R"(,"Open":)", Open}, {R"(,"High":)", High}, {R"(,"Low":)", Low}, {R"(,"Close":)", Close}};
  for (const auto& [key, price] : prices) {
    out.append(key);
    if (!platform::json::AppendJsonFloat(out, price))
      return {"", Error("json: unsupported value: " + platform::json::FormatFloatForError(price))};
  }
  out.push_back('}');
  return {std::move(out), Error()};
}

Error Candle::ToStruct() {
  if (Fields.time.err) {
    Println("Error parsing timestamp:", Fields.time.err);
    return Fields.time.err;
  }
  Timestamp = LocalTimeOfMillis(Fields.time.value);
  const Reading<double>* read[] = {&Fields.open, &Fields.high, &Fields.low, &Fields.close};
  double* prices[] = {&Open, &High, &Low, &Close};
  for (size_t i = 0; i < 4; ++i) {
    if (read[i]->err) {
      Println("Error parsing string to float64:", read[i]->err);
      return read[i]->err;
    }
    *prices[i] = read[i]->value;
  }
  Data.clear();
  return Error();
}

}  // namespace core
