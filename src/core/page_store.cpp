#include "core/page_store.h"

#include "core/candle_store.h"
#include "core/metrics.h"
#include "platform/text.h"

namespace core {

using platform::Error;
using platform::Println;

bool StoreState::MayPass(const Error& err) {
  // A reply the server meant (a wrong type, say) would fail again.
  return err && err.kind() != platform::ErrorKind::ServerReply;
}

void StoreState::Note(const Error& err) {
  if (MayPass(err)) redisFailed = true;
}

PageStore::PageStore(platform::RedisClient& redis, WriteLogChannel& records, StoreState* state, PostDispatcher* posts)
    : redis_(redis), records_(records), state_(state), posts_(posts) {}

std::string* PageStore::BeginRow() {
  rows_.emplace_back();
  return &rows_.back().lines;
}

void PageStore::Set(const std::string& key, std::string value, int64_t seconds) {
  Row& row = rows_.back();
  row.hasSet = true;
  row.setKey = key;
  row.setValue = std::move(value);
  row.setSeconds = seconds;
}

void PageStore::Forward(std::shared_ptr<WriteLog> record) { rows_.back().record = std::move(record); }

void PageStore::Mark(std::string referName, Index index) {
  Row& row = rows_.back();
  row.referName = std::move(referName);
  row.index = std::move(index);
  row.mark = true;
}

size_t PageStore::Round(size_t rows, const std::function<void(Row&, platform::RedisWire&)>& add,
                        const std::function<void(Row&, const std::vector<Reply>&)>& take,
                        const std::function<void(platform::RedisWire&)>& tail, std::vector<Reply>* tailReplies) {
  platform::RedisWire wire;
  wire.Reserve(rows * 256);
  for (size_t i = 0; i < rows; ++i) {
    rows_[i].firstAt = wire.commands();
    add(rows_[i], wire);
  }
  const size_t rowCommands = wire.commands();
  if (tail) tail(wire);
  if (wire.commands() == 0) return rows;
  std::vector<Reply> replies = redis_.Pipeline(wire);
  if (tailReplies) tailReplies->assign(std::make_move_iterator(replies.begin() + static_cast<std::ptrdiff_t>(rowCommands)),
                                       std::make_move_iterator(replies.end()));
  for (size_t i = 0; i < rows; ++i) {
    Row& row = rows_[i];
    size_t end = i + 1 < rows ? rows_[i + 1].firstAt : rowCommands;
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
  std::vector<std::shared_ptr<WriteLog>> records;
  std::vector<size_t> recordRows;
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (!rows_[i].record) continue;
    records.push_back(std::move(rows_[i].record));
    recordRows.push_back(i);
  }
  size_t rows = rows_.size(), begun = 0;
  // The forwards, after their keys and before their markers, in one
  // hand-off. Only an abort ends the wait for the forwarder; the first row
  // not taken is then left unmarked, for the next run to store whole.
  size_t taken = SpoolAndSend(
      posts_, std::move(records),
      [&](SpoolAdds& adds) {
        rows = StoreKeys(rows, adds);
        while (begun < recordRows.size() && recordRows[begun] < rows) ++begun;
        return begun;
      },
      [&](std::vector<std::shared_ptr<WriteLog>> begunRecords) {
        return records_.SendAll(std::move(begunRecords), state_ ? state_->abort : std::stop_token{});
      },
      true);
  if (taken < begun) {
    if (state_) state_->cut = true;
    rows_[recordRows[taken]].mark = false;
    rows = recordRows[taken] + 1;
  }
  rows = StoreMarkers(rows);
  rows = StoreIndex(rows);
  std::string text;
  for (size_t i = 0; i < rows; ++i) text += rows_[i].lines;
  if (!text.empty()) platform::WriteLine(text);
}

// The candle keys, and after them in the round the records' spool entries;
// a failed entry only leaves its record unspooled.
size_t PageStore::StoreKeys(size_t rows, SpoolAdds& adds) {
  std::vector<Reply> addReplies;
  rows = Round(
      rows,
      [](Row& row, platform::RedisWire& wire) {
        if (!row.hasSet) return;
        wire.Begin(row.setSeconds > 0 ? 5 : 3);
        wire.Arg("SET");
        wire.Arg(row.setKey);
        wire.Arg(row.setValue);
        if (row.setSeconds > 0) {
          wire.Arg("EX");
          wire.Arg(row.setSeconds);
        }
        row.setSent = true;
      },
      [this](Row& row, const std::vector<Reply>& replies) {
        if (row.setSent && !replies[row.firstAt].second) {
          TheMetrics().candlesStored.Add();
          ++stored_;
        }
      },
      [&](platform::RedisWire& wire) { adds.Write(wire); }, &addReplies);
  adds.Read(addReplies);
  return rows;
}

// The markers: a candle seen before has one.
size_t PageStore::StoreMarkers(size_t rows) {
  return Round(
      rows,
      [](Row& row, platform::RedisWire& wire) {
        if (!row.mark) return;
        wire.Begin(3);
        wire.Arg("GETSET");
        wire.Arg(row.referName);
        wire.Arg("1");
        wire.Begin(3);
        wire.Arg("EXPIRE");
        wire.Arg(row.referName);
        wire.Arg(static_cast<int64_t>(row.index.lifetime.count()));
      },
      [](Row& row, const std::vector<Reply>& replies) {
        if (!row.mark) return;
        const auto& [old, getErr] = replies[row.firstAt];
        row.seenBefore = !getErr && !old.str.empty();  // a failed read counts as a first store
      });
}

// The index members of the rows seen first, or of every row in a retry:
// the marker may come from an attempt whose index write failed, and adding
// a member that is there already changes nothing.
size_t PageStore::StoreIndex(size_t rows) {
  const bool again = state_ && state_->again;
  return Round(
      rows,
      [again](Row& row, platform::RedisWire& wire) {
        if (!row.mark) return;
        if (row.seenBefore) {
          row.lines += platform::Sprintln("refName exist: ", row.referName);
          if (!again) return;
        }
        row.zaddAt = wire.commands();
        std::vector<std::string> zadd = SaveToSortSet(row.index.keyName, row.index.ts);
        wire.Begin(zadd.size());
        for (const std::string& a : zadd) wire.Arg(a);
      },
      [](Row& row, const std::vector<Reply>& replies) {
        if (row.zaddAt == kNone) return;
        const auto& [added, err] = replies[row.zaddAt];
        if (err) {
          row.lines += platform::Sprintln("err of ma7|ma30 add to redis:", err);
        } else {
          row.lines += platform::Sprintln("sortedSet added to redis:", added.integer, row.index.keyName);
        }
      });
}

}  // namespace core
