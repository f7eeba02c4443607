// The candle store: one key per candle with a lifetime that grows with the
// square root of the bar length, a refer key marking candles seen before,
// and a per-instrument sorted-set index. Every stored candle is forwarded
// to the log collector.
#include "core/candle.h"

#include <cmath>
#include <ctime>
#include <limits>
#include <functional>
#include <memory>

#include "core/core.h"
#include "core/hash.h"
#include "core/metrics.h"
#include "core/write_log.h"
#include "platform/json_writer.h"
#include "platform/number_text.h"
#include "platform/redis.h"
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

bool StoreState::MayPass(const Error& err) {
  // A reply the server meant (a wrong type, say) would fail again.
  return err && err.kind() != platform::ErrorKind::ServerReply;
}

void StoreState::Note(const Error& err) {
  if (MayPass(err)) redisFailed = true;
}

std::pair<std::vector<RowValue>, Error> Candle::SetToKey(const Core& core, PageStore& store) {
  if (Data.size() < 7 || Data[0].kind != RowValue::Kind::String) {
    TheMetrics().candlesPassedOver.Add();
    return {Data, Error("candle row passed over")};
  }

  int64_t ts = 0;
  platform::ParseInt64Checked(Data[0].text, ts);  // 0, or the nearest limit
  std::string keyName = "candle" + Period + "|" + InstId + "|ts:" + std::to_string(ts);
  std::chrono::seconds lifetime = KeyLifetime(core.PeriodToMinutes(Period));

  double volume = 0, quoteVolume = 0;
  if (Error err = ParseFloatText(TextOf(Data, 5), volume)) Println("err of convert ts:", err);
  Error quoteErr = ParseFloatText(TextOf(Data, 6), quoteVolume);
  double price = quoteVolume / volume;
  // NaN (0/0) and +Inf (x/0) pass on purpose: only a price known to be
  // zero or negative marks a broken row.
  if (price <= 0) {
    Println("price有问题", price, "dt: ", RowJson(Data), "from:", From);
    TheMetrics().candlesRejected.Add();
    return {Data, Error("price有问题")};
  }
  Println("setToKey:", keyName, "ts: ", "price: ", price, "from:", From);

  store.Set(keyName, RowJson(Data), lifetime.count());
  core.SaveUniKey(Period, keyName, lifetime, ts, *this, store);
  return {Data, quoteErr};
}

void Core::SaveCandle(const std::string& instId, const std::string& period, const CandleData& page,
                      StoreState* state) const {
  PageStore store(*this, state);
  {
    platform::HoldLines hold(nullptr);
    for (const auto& row : page.Data) {
      // An abort leaves the rest of the page to the next run.
      if (state && state->abort.stop_requested()) {
        state->cut = true;
        break;
      }
      hold.Retarget(store.BeginRow());
      Candle candle;
      candle.InstId = instId;
      candle.Period = period;
      candle.Data = row;
      candle.From = "rest";
      candle.SetToKey(*this, store);
    }
  }
  store.Finish();
}

void Core::SaveUniKey(const std::string& period, const std::string& keyName, std::chrono::seconds lifetime,
                      int64_t ts, Candle& candle, PageStore& store) const {
  candle.Id = HashString(candle.InstId + candle.Period + TextOf(candle.Data, 0));
  candle.ToStruct(*this);  // on failure the record keeps what it has, Data included

  auto [json, err] = candle.Json();
  if (err) {
    Println("candle has no JSON form:", keyName, err);
  } else {
    store.Forward(std::make_shared<WriteLog>(WriteLog{std::make_shared<const std::string>(std::move(json)),
                                                      "brisol.log.candle." + candle.Period, candle.Id}));
  }
  store.Mark(keyName + "|refer", {period, keyName, lifetime, ts});
}

void Core::SaveToSortSet(const std::string&, const std::string& keyName, std::chrono::seconds, int64_t ts,
                         PageStore& store) const {
  std::string setName = keyName.substr(0, keyName.find("ts:")) + "sortedSet";
  store.ZAdd(setName, static_cast<double>(ts), keyName);
}

PageStore::PageStore(const Core& core, StoreState* state) : core_(core), state_(state) {}

std::string* PageStore::BeginRow() {
  rows_.emplace_back();
  return &rows_.back().lines;
}

void PageStore::Set(const std::string& key, const std::string& value, int64_t seconds) {
  Row& row = rows_.back();
  if (seconds > 0)
    row.set = {"SET", key, value, "EX", std::to_string(seconds)};
  else
    row.set = {"SET", key, value};
}

void PageStore::Forward(std::shared_ptr<WriteLog> record) { rows_.back().record = std::move(record); }

void PageStore::Mark(const std::string& referName, Index index) {
  Row& row = rows_.back();
  row.referName = referName;
  row.index = std::move(index);
  row.mark = true;
}

void PageStore::ZAdd(const std::string& setName, double score, const std::string& member) {
  rows_[current_].zaddAt = commands_.size();
  commands_.push_back({"ZADD", setName, platform::RedisScore(score), member});
}

size_t PageStore::Round(size_t rows, const std::function<void(Row&)>& add,
                        const std::function<void(Row&, const std::vector<Reply>&)>& take) {
  commands_.clear();
  for (size_t i = 0; i < rows; ++i) {
    rows_[i].firstAt = commands_.size();
    add(rows_[i]);
  }
  if (commands_.empty()) return rows;
  std::vector<Reply> replies = core_.RedisCli->Pipeline(commands_);
  for (size_t i = 0; i < rows; ++i) {
    Row& row = rows_[i];
    size_t end = i + 1 < rows ? rows_[i + 1].firstAt : commands_.size();
    bool failed = false;
    for (size_t at = row.firstAt; at < end; ++at) {
      if (state_) state_->Note(replies[at].second);
      failed = failed || StoreState::MayPass(replies[at].second);
    }
    take(row, replies);
    // The rows after one whose command failed are not begun.
    if (failed) return i + 1;
  }
  return rows;
}

void PageStore::Finish() {
  size_t rows = rows_.size();
  // The candle keys.
  rows = Round(
      rows,
      [&](Row& row) {
        if (row.set.empty()) return;
        commands_.push_back(std::move(row.set));
        row.setSent = true;
      },
      [](Row& row, const std::vector<Reply>& replies) {
        if (row.setSent && !replies[row.firstAt].second) TheMetrics().candlesStored.Add();
      });

  // The forwards, after their keys and before their markers, in one
  // hand-off. Only an abort ends the wait for the forwarder; the first row
  // not taken is then left unmarked, for the next run to store whole.
  std::vector<std::shared_ptr<WriteLog>> records;
  std::vector<size_t> recordRows;
  for (size_t i = 0; i < rows; ++i) {
    if (!rows_[i].record) continue;
    records.push_back(std::move(rows_[i].record));
    recordRows.push_back(i);
  }
  size_t taken = core_.WriteLogChan->SendAll(std::move(records), state_ ? state_->abort : std::stop_token{});
  if (taken < recordRows.size()) {
    if (state_) state_->cut = true;
    rows_[recordRows[taken]].mark = false;
    rows = recordRows[taken] + 1;
  }

  // The markers: a candle seen before has one.
  std::vector<Reply> markers;
  rows = Round(
      rows,
      [&](Row& row) {
        if (!row.mark) return;
        commands_.push_back({"GETSET", row.referName, "1"});
        commands_.push_back({"EXPIRE", row.referName, std::to_string(row.index.lifetime.count())});
      },
      [&](Row& row, const std::vector<Reply>& replies) {
        if (!row.mark) return;
        const auto& [old, getErr] = replies[row.firstAt];
        row.seenBefore = !getErr && !old.str.empty();  // a failed read counts as a first store
      });

  // The index members of the rows seen first, or of every row in a retry:
  // the marker may come from an attempt whose index write failed, and adding
  // a member that is there already changes nothing.
  std::vector<size_t> indexed;
  rows = Round(
      rows,
      [&](Row& row) {
        if (!row.mark) return;
        if (row.seenBefore) {
          row.lines += platform::Sprintln("refName exist: ", row.referName);
          if (!state_ || !state_->again) return;
        }
        current_ = static_cast<size_t>(&row - rows_.data());
        core_.SaveToSortSet(row.index.period, row.index.keyName, row.index.lifetime, row.index.ts, *this);
      },
      [&](Row& row, const std::vector<Reply>& replies) {
        if (row.zaddAt == kNone) return;
        const auto& [added, err] = replies[row.zaddAt];
        if (err) {
          row.lines += platform::Sprintln("err of ma7|ma30 add to redis:", err);
        } else {
          row.lines += platform::Sprintln("sortedSet added to redis:", added.integer, row.index.keyName);
        }
      });

  std::string text;
  for (size_t i = 0; i < rows; ++i) text += rows_[i].lines;
  if (!text.empty()) platform::WriteLine(text);
}

}  // namespace core
