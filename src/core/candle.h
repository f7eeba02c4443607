#pragma once
// One candle as stored and forwarded, and the key lifetime of a bar period.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/candle_data.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/redis.h"

namespace core {

struct Core;
struct WriteLog;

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

class PageStore;

struct Candle {
  std::string Id;
  std::string InstId;
  std::string Period;
  // The row while it is being stored; emptied once ToStruct has read it.
  // Empty is written as null.
  std::vector<RowValue> Data;
  std::string From;
  // Local time of the candle's start; absent is the zero time.
  std::optional<platform::CivilTime> Timestamp;
  double Open = 0;
  double High = 0;
  double Low = 0;
  double Close = 0;

  // Stores the row: candle key, refer key, index and the forward; the
  // Redis work goes out with the rest of the page. Returns Data and the
  // error of reading the quote volume.
  std::pair<std::vector<RowValue>, platform::Error> SetToKey(const Core& core, PageStore& store);
  // Fills Timestamp and the prices from Data; empties Data on success.
  platform::Error ToStruct(const Core& core);
  // The record for the log collector. Fails when a price is NaN or
  // infinite or the year lies outside 0000-9999: those have no JSON form.
  std::pair<std::string, platform::Error> Json() const;
};

// The Redis work of one page in three round trips, each row keeping its
// order of effects: every row's candle key; then the forwards, in row order;
// then every row's marker; then the index members of the rows not marked
// before (of all of them in a retry). Each row's lines are held and printed
// in row order, together, once the page is done.
class PageStore {
 public:
  // What the index member of a row needs, once its marker has answered.
  struct Index {
    std::string period, keyName;
    std::chrono::seconds lifetime{0};
    int64_t ts = 0;
  };

  PageStore(const Core& core, StoreState* state);
  // A new row; the lines printed from here on are held in the returned text.
  std::string* BeginRow();
  void Set(const std::string& key, const std::string& value, int64_t seconds);  // no EX when 0
  void Forward(std::shared_ptr<WriteLog> record);
  void Mark(const std::string& referName, Index index);
  // While Finish decides the index members: the current row's member.
  void ZAdd(const std::string& setName, double score, const std::string& member);
  // The round trips and forwards, then the page's lines.
  void Finish();

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  using Reply = std::pair<platform::RedisReply, platform::Error>;
  struct Row {
    std::string lines;
    std::vector<std::string> set;  // its SET, empty for none
    bool mark = false, seenBefore = false, setSent = false;
    std::shared_ptr<WriteLog> record;
    std::string referName;
    Index index;
    size_t firstAt = 0, zaddAt = kNone;  // its first command, its ZADD in the round
  };
  // One round trip over the first rows: add puts a row's commands, take
  // reads its replies. Returns how many rows go on: a failed connection
  // ends the page after the row it hit.
  size_t Round(size_t rows, const std::function<void(Row&)>& add,
               const std::function<void(Row&, const std::vector<Reply>&)>& take);

  const Core& core_;
  StoreState* state_;
  std::vector<Row> rows_;
  std::vector<std::vector<std::string>> commands_;  // of the round under way
  size_t current_ = 0;
};

// trunc(100 * sqrt(|minutes|)) minutes. A negative count (only a foreign
// queue entry can bring one) lives as long as its absolute value.
std::chrono::seconds KeyLifetime(int64_t minutes);

// The local time of Unix milliseconds, over the whole 64-bit range.
platform::CivilTime LocalTimeOfMillis(int64_t ms);

}  // namespace core
