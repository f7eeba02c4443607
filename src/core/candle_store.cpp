/*
 * Both public saves run one shared loop that copies each candle, stamps it with its instrument,
 * bar and origin, and checks it. A candle that passes hands its row, record and marker to a
 * PageStore shared by the whole page. That store is finished once, after the last row, and only
 * then is the stored count read.
 */
#include "core/candle_store.h"

#include <tuple>

#include "core/bar_period.h"
#include "core/hash.h"
#include "core/metrics.h"
#include "core/redis_names.h"
#include "platform/text.h"

namespace core {

using platform::Error;
using platform::Println;

CandleStore::CandleStore(std::shared_ptr<platform::RedisClient> redis, std::shared_ptr<WriteLogChannel> records,
                         std::shared_ptr<PostDispatcher> posts)
    : redis_(std::move(redis)), records_(std::move(records)), posts_(std::move(posts)) {}

void CandleStore::SaveCandle(const std::string& instId, const std::string& period, std::span<const Candle> candles,
                             std::string_view from, StoreState* state) const {
  // The tuple holds references, not copies; they stay good because the arguments outlive the call
  // to Save.
  Save(
      candles.size(), [&](size_t i) { return std::tie(instId, period, candles[i]); }, from, state);
}

void CandleStore::SaveCandles(std::span<const Item> items, std::string_view from, StoreState* state) const {
  Save(
      items.size(), [&](size_t i) { return std::tie(items[i].instId, items[i].period, items[i].candle); }, from,
      state);
}

template <class CandleAt>
void CandleStore::Save(size_t count, const CandleAt& candleAt, std::string_view from, StoreState* state) const {
  PageStore store(*redis_, *records_, state, posts_.get());
  {
    // The inner block ends the hold before Finish runs, so lines printed there are not held for
    // the last row.
    platform::HoldLines hold(nullptr);
    for (size_t i = 0; i < count; ++i) {
      // An abort leaves the rest of the page to the next run.
      if (state && state->abort.stop_requested()) {
        // Tells the caller that the page is incomplete; rows already begun still go through Finish
        // below.
        state->cut = true;
        break;
      }
      const auto& [instId, period, source] = candleAt(i);
      hold.Retarget(store.BeginRow());
      // A copy, since the steps below write the identifier and other fields while the caller's
      // candles are const.
      Candle candle = source;
      candle.InstId = instId;
      candle.Period = period;
      candle.From = from;
      // What the quote volume's reading ran into shows in the price check.
      (void)candle.SetToKey(store);
    }
  }
  store.Finish();
  // Any other origin is stored too but moves neither counter.
  if (from == kFromRest) TheMetrics().candlesStoredRest.Add(store.stored());
  else if (from == kFromWs) TheMetrics().candlesStoredWs.Add(store.stored());
}

Error Candle::SetToKey(PageStore& store) {
  // Leaves before a key is built, so nothing of an incomplete row is written.
  if (!Fields.complete) {
    TheMetrics().candlesPassedOver.Add();
    return Error("candle row passed over");
  }

  const int64_t ts = Fields.time.value;  // 0, or the nearest limit
  std::string keyName = names::CandleKey(Period, InstId, ts);
  std::chrono::seconds lifetime = KeyLifetime(PeriodToMinutes(Period));

  if (Fields.volume.err) Println("err of convert ts:", Fields.volume.err);
  // Quote volume 500 over volume 10 gives 50 and passes; 0 over 10 gives 0 and is rejected below.
  double price = Fields.quoteVolume.value / Fields.volume.value;
  // NaN (0/0) and +Inf (x/0) pass on purpose: only a price known to be
  // zero or negative marks a broken row.
  if (price <= 0) {
    Println("price有问题", price, "dt: ", Data.Json(), "from:", From);
    TheMetrics().candlesRejected.Add();
    return Error("price有问题");
  }
  Println("setToKey:", keyName, "ts: ", "price: ", price, "from:", From);

  // The value is the row as fetched, not the record's JSON that SaveUniKey forwards.
  store.Set(keyName, std::string(Data.Json()), lifetime.count());
  SaveUniKey(keyName, lifetime, ts, *this, store);
  // An error here does not mean the candle was left out: by now it has been handed to the store.
  return Fields.quoteVolume.err;
}

void SaveUniKey(const std::string& keyName, std::chrono::seconds lifetime, int64_t ts, Candle& candle,
                PageStore& store) {
  // Built from instrument, bar and time text only, so a candle fetched again gets the same Id even
  // if its prices changed.
  candle.Id = HashString(candle.InstId + candle.Period + candle.Fields.timeText);
  // On failure the record keeps what it has, Data included; the line is printed.
  (void)candle.ToStruct();

  auto [json, err] = candle.Json();
  if (err) {
    Println("candle has no JSON form:", keyName, err);
  } else {
    store.Forward(std::make_shared<WriteLog>(WriteLog{std::make_shared<const std::string>(std::move(json)),
                                                      "brisol.log.candle." + candle.Period, candle.Id}));
  }
  // Reached without a JSON form too: such a candle is marked but not forwarded.
  store.Mark(names::ReferKey(keyName), {keyName, lifetime, ts});
}

// The bar start is the score, so the index sorts by time; a double holds millisecond times exactly
// up to 2^53.
std::vector<std::string> SaveToSortSet(const std::string& keyName, int64_t ts) {
  return {"ZADD", names::IndexKeyOf(keyName), platform::RedisScore(static_cast<double>(ts)), keyName};
}

}  // namespace core
