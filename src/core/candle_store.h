#pragma once
// The candle store: one key per candle with a lifetime that grows with the
// square root of the bar length, a refer key marking candles seen before,
// and a per-instrument sorted-set index. Every stored candle is forwarded
// as a record. Candles come a page at a time from any source, each with its
// row and the fields its source read from it; the source names itself as
// the candle's origin.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/candle.h"
#include "core/page_store.h"
#include "core/write_log.h"
#include "platform/error.h"
#include "platform/redis.h"

namespace core {

// The origin of candles fetched page by page from the REST API.
inline constexpr std::string_view kFromRest = "rest";
// The origin of closed candles pushed over the exchange's WebSocket.
inline constexpr std::string_view kFromWs = "ws";

class CandleStore {
 public:
  // With posts spooling, every record is added to the spool before it is
  // handed on.
  CandleStore(std::shared_ptr<platform::RedisClient> redis, std::shared_ptr<WriteLogChannel> records,
              std::shared_ptr<PostDispatcher> posts = nullptr);

  // Stores every candle for the instrument and bar period, in order; one
  // candle's outcome never stops the next. The state, when given, collects
  // Redis failures for a retry and carries the abort.
  void SaveCandle(const std::string& instId, const std::string& period, std::span<const Candle> candles,
                  std::string_view from, StoreState* state = nullptr) const;

  // One candle of a page that mixes instruments and bars: a live source's
  // candles that closed together go to Redis in one page's round trips.
  struct Item {
    std::string instId, period;
    Candle candle;
  };
  void SaveCandles(std::span<const Item> items, std::string_view from, StoreState* state = nullptr) const;

 private:
  const std::shared_ptr<platform::RedisClient> redis_;
  const std::shared_ptr<WriteLogChannel> records_;
  const std::shared_ptr<PostDispatcher> posts_;

  template <class CandleAt>
  void Save(size_t count, const CandleAt& candleAt, std::string_view from, StoreState* state) const;
};

// Identifier, record, forward and marker of a candle whose key is written.
void SaveUniKey(const std::string& keyName, std::chrono::seconds lifetime, int64_t ts, Candle& candle,
                PageStore& store);
// The index member of a candle key stored for the first time: the ZADD the
// page sends in its last round.
std::vector<std::string> SaveToSortSet(const std::string& keyName, int64_t ts);

}  // namespace core
