#include "core/candle_store.h"

#include <tuple>

#include "core/bar_period.h"
#include "core/hash.h"
#include "core/metrics.h"
#include "platform/number_text.h"
#include "platform/text.h"

namespace core {

using platform::Error;
using platform::ParseFloatText;
using platform::Println;

CandleStore::CandleStore(std::shared_ptr<platform::RedisClient> redis, std::shared_ptr<WriteLogChannel> records,
                         std::shared_ptr<PostDispatcher> posts)
    : redis_(std::move(redis)), records_(std::move(records)), posts_(std::move(posts)) {}

void CandleStore::SaveCandle(const std::string& instId, const std::string& period,
                             std::span<const okex::CandleRow> rows, std::string_view from, StoreState* state) const {
  Save(
      rows.size(), [&](size_t i) { return std::tie(instId, period, rows[i]); }, from, state);
}

void CandleStore::SaveCandles(std::span<const Item> items, std::string_view from, StoreState* state) const {
  Save(
      items.size(), [&](size_t i) { return std::tie(items[i].instId, items[i].period, items[i].row); }, from, state);
}

template <class RowAt>
void CandleStore::Save(size_t rows, const RowAt& rowAt, std::string_view from, StoreState* state) const {
  PageStore store(*redis_, *records_, state, posts_.get());
  {
    platform::HoldLines hold(nullptr);
    for (size_t i = 0; i < rows; ++i) {
      // An abort leaves the rest of the page to the next run.
      if (state && state->abort.stop_requested()) {
        state->cut = true;
        break;
      }
      const auto& [instId, period, row] = rowAt(i);
      hold.Retarget(store.BeginRow());
      Candle candle;
      candle.InstId = instId;
      candle.Period = period;
      candle.Data = row;
      candle.From = from;
      // What the quote volume's reading ran into shows in the price check.
      (void)candle.SetToKey(store);
    }
  }
  store.Finish();
  if (from == kFromRest) TheMetrics().candlesStoredRest.Add(store.stored());
  else if (from == kFromWs) TheMetrics().candlesStoredWs.Add(store.stored());
}

Error Candle::SetToKey(PageStore& store) {
  if (Data.size() < 7 || Data[0].kind != okex::RowValue::Kind::String) {
    TheMetrics().candlesPassedOver.Add();
    return Error("candle row passed over");
  }

  int64_t ts = 0;
  platform::ParseInt64Checked(Data[0].text, ts);  // 0, or the nearest limit
  std::string keyName = "candle" + Period + "|" + InstId + "|ts:" + std::to_string(ts);
  std::chrono::seconds lifetime = KeyLifetime(PeriodToMinutes(Period));

  double volume = 0, quoteVolume = 0;
  if (Error err = ParseFloatText(TextOf(Data, 5), volume)) Println("err of convert ts:", err);
  Error quoteErr = ParseFloatText(TextOf(Data, 6), quoteVolume);
  double price = quoteVolume / volume;
  // NaN (0/0) and +Inf (x/0) pass on purpose: only a price known to be
  // zero or negative marks a broken row.
  if (price <= 0) {
    Println("price有问题", price, "dt: ", okex::RowJson(Data), "from:", From);
    TheMetrics().candlesRejected.Add();
    return Error("price有问题");
  }
  Println("setToKey:", keyName, "ts: ", "price: ", price, "from:", From);

  store.Set(keyName, okex::RowJson(Data), lifetime.count());
  SaveUniKey(keyName, lifetime, ts, *this, store);
  return quoteErr;
}

void SaveUniKey(const std::string& keyName, std::chrono::seconds lifetime, int64_t ts, Candle& candle,
                PageStore& store) {
  candle.Id = HashString(candle.InstId + candle.Period + TextOf(candle.Data, 0));
  // On failure the record keeps what it has, Data included; the line is printed.
  (void)candle.ToStruct();

  auto [json, err] = candle.Json();
  if (err) {
    Println("candle has no JSON form:", keyName, err);
  } else {
    store.Forward(std::make_shared<WriteLog>(WriteLog{std::make_shared<const std::string>(std::move(json)),
                                                      "brisol.log.candle." + candle.Period, candle.Id}));
  }
  store.Mark(keyName + "|refer", {keyName, lifetime, ts});
}

std::vector<std::string> SaveToSortSet(const std::string& keyName, int64_t ts) {
  std::string setName = keyName.substr(0, keyName.find("ts:")) + "sortedSet";
  return {"ZADD", std::move(setName), platform::RedisScore(static_cast<double>(ts)), keyName};
}

}  // namespace core
