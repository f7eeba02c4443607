#pragma once
// The candle store: one key per candle with a lifetime that grows with the
// square root of the bar length, a refer key marking candles seen before,
// and a per-instrument sorted-set index. Every stored candle is forwarded
// as a record. Rows come a page at a time from any source, which names
// itself as the candle's origin.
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
#include "core/post_dispatcher.h"
#include "core/write_log.h"
#include "okex/candle_data.h"
#include "platform/error.h"
#include "platform/redis.h"

namespace core {

// The origin of candles fetched page by page from the REST API.
inline constexpr std::string_view kFromRest = "rest";
// The origin of closed candles pushed over the exchange's WebSocket.
inline constexpr std::string_view kFromWs = "ws";

// What the store of one page ran into, for a retry of the whole page.
struct StoreState {
  bool again = false;        // a retry: rows already marked still get their index member
  std::stop_token abort;     // asked: no further row is begun
  bool redisFailed = false;  // a command failed for a reason that may pass; no further row is begun
  bool cut = false;          // the abort ended the page before its last row
  void Note(const platform::Error& err);
  // Whether a failure may pass (a lost connection, a full server), so the
  // page is worth storing again.
  static bool MayPass(const platform::Error& err);
};

class CandleStore {
 public:
  // With posts spooling, every record is added to the spool before it is
  // handed on.
  CandleStore(std::shared_ptr<platform::RedisClient> redis, std::shared_ptr<WriteLogChannel> records,
              std::shared_ptr<PostDispatcher> posts = nullptr);

  // Stores every row for the instrument and bar period, in order; one row's
  // outcome never stops the next. The state, when given, collects Redis
  // failures for a retry and carries the abort.
  void SaveCandle(const std::string& instId, const std::string& period, std::span<const okex::CandleRow> rows,
                  std::string_view from, StoreState* state = nullptr) const;

  // One row of a page that mixes instruments and bars: a live source's
  // candles that closed together go to Redis in one page's round trips.
  struct Item {
    std::string instId, period;
    okex::CandleRow row;
  };
  void SaveCandles(std::span<const Item> items, std::string_view from, StoreState* state = nullptr) const;

 private:
  const std::shared_ptr<platform::RedisClient> redis_;
  const std::shared_ptr<WriteLogChannel> records_;
  const std::shared_ptr<PostDispatcher> posts_;

  template <class RowAt>
  void Save(size_t rows, const RowAt& rowAt, std::string_view from, StoreState* state) const;
};

// The Redis work of one page in three round trips, each row keeping its
// order of effects: every row's candle key, and its record's spool entry
// when the posts spool; then the forwards, in row order;
// then every row's marker; then the index members of the rows not marked
// before (of all of them in a retry). Each row's lines are held and printed
// in row order, together, once the page is done.
class PageStore {
 public:
  // What the index member of a row needs, once its marker has answered.
  struct Index {
    std::string keyName;
    std::chrono::seconds lifetime{0};
    int64_t ts = 0;
  };

  PageStore(platform::RedisClient& redis, WriteLogChannel& records, StoreState* state, PostDispatcher* posts = nullptr);
  // A new row; the lines printed from here on are held in the returned text.
  std::string* BeginRow();
  // The current row's effects, in the order they take effect.
  void Set(const std::string& key, std::string value, int64_t seconds);  // no EX when 0
  void Forward(std::shared_ptr<WriteLog> record);
  void Mark(std::string referName, Index index);
  // The round trips and forwards, then the page's lines.
  void Finish();
  // Candle keys written by Finish.
  size_t stored() const { return stored_; }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  using Reply = std::pair<platform::RedisReply, platform::Error>;
  struct Row {
    std::string lines;
    bool hasSet = false;  // its SET
    std::string setKey, setValue;
    int64_t setSeconds = 0;
    bool mark = false, seenBefore = false, setSent = false;
    std::shared_ptr<WriteLog> record;
    std::string referName;
    Index index;
    size_t firstAt = 0, zaddAt = kNone;  // its first command, its ZADD in the round
  };
  // One round trip over the first rows: add puts a row's commands into the
  // round, take reads its replies. Returns how many rows go on: a failed
  // command ends the page after the row it hit.
  // Commands in tail go last in the round and end no page; their replies
  // come back in tailReplies.
  size_t Round(size_t rows, const std::function<void(Row&, platform::RedisWire&)>& add,
               const std::function<void(Row&, const std::vector<Reply>&)>& take,
               const std::function<void(platform::RedisWire&)>& tail = {}, std::vector<Reply>* tailReplies = nullptr);

  platform::RedisClient& redis_;
  WriteLogChannel& records_;
  StoreState* state_;
  PostDispatcher* posts_;
  std::vector<Row> rows_;
  size_t stored_ = 0;
};

// Identifier, record, forward and marker of a candle whose key is written.
void SaveUniKey(const std::string& keyName, std::chrono::seconds lifetime, int64_t ts, Candle& candle,
                PageStore& store);
// The index member of a candle key stored for the first time: the ZADD the
// page sends in its last round.
std::vector<std::string> SaveToSortSet(const std::string& keyName, int64_t ts);

}  // namespace core
