#pragma once
// One page of candles in a few Redis round trips: the keys, markers and
// index members of its rows, their records forwarded, their lines printed
// together once the page is done.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/post_dispatcher.h"
#include "core/write_log.h"
#include "platform/error.h"
#include "platform/redis.h"

namespace core {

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

  // The steps of Finish; each returns how many rows go on.
  size_t StoreKeys(size_t rows, SpoolAdds& adds);
  size_t StoreMarkers(size_t rows);
  size_t StoreIndex(size_t rows);

  platform::RedisClient& redis_;
  WriteLogChannel& records_;
  StoreState* state_;
  PostDispatcher* posts_;
  std::vector<Row> rows_;
  size_t stored_ = 0;
};

}  // namespace core
