#include "core/core.h"

#include <atomic>

#include "core/metrics.h"
#include "core/redis_names.h"
#include "platform/text.h"

namespace core {

using platform::Error;
using platform::Println;

Core::Core(Parts parts) {
  Fill(parts.settings, std::move(parts.config), std::move(parts.posts));
  redisCli_ = parts.redis ? std::move(parts.redis) : std::make_shared<platform::RedisClient>("", "", 0);
}

void Core::Fill(const Settings& settings, MyConfig cfg, std::shared_ptr<PostDispatcher> posts) {
  settings_ = std::make_shared<const Settings>(settings);
  env_ = settings.goEnv;
  cfg_ = std::make_shared<const MyConfig>(std::move(cfg));
  writeLogChan_ = std::make_shared<WriteLogChannel>();
  posts_ = std::move(posts);
}

bool Core::Init(const Settings& settings, std::shared_ptr<PostDispatcher> posts, Broken broken) {
  Println("当前环境: ", settings.goEnv);
  Println("gitBranch: ", settings.gitBranch);
  Println("gitCommitID: ", settings.gitCommit);

  // A failed load has printed its line. Going on, the context has empty
  // settings (local Redis, and no exchange address).
  auto [cfg, cfgErr] = MyConfig{}.Init(settings);
  (void)cfgErr;
  if (broken == Broken::Refuse && !cfg.Refused.empty()) {
    Println("configuration refused: " + cfg.Refused);
    return false;
  }
  Fill(settings, std::move(cfg), std::move(posts));

  auto [cli, err] = GetRedisCli();
  redisCli_ = std::move(cli);
  if (err) Println("init redis client err: ", err);
  return true;
}

std::pair<std::shared_ptr<platform::RedisClient>, Error> Core::GetRedisCli() const {
  RedisConfig conf;
  if (cfg_->RedisConf) conf = *cfg_->RedisConf;
  std::string addr = conf.Url;
  if (!settings_->redisUrl.empty()) addr = settings_->redisUrl;
  platform::RedisOptions options;
  options.maxConnections = settings_->redisMaxConnections;
  options.sentinels = settings_->redisSentinels;
  options.masterName = settings_->redisMasterName;
  auto cli = std::make_shared<platform::RedisClient>(addr, conf.Password, conf.Index, options);
  auto [pong, err] = cli->Ping();
  if (!err && pong == "PONG") return {cli, Error()};
  if (!err) err = Error("unexpected PING reply: " + pong);
  Println("redis状态不可用:", cli->address(), conf.Index, err);
  return {cli, err};
}

std::pair<std::vector<std::string>, Error> Core::ReadScoreList(int64_t count) const {
  if (!redisCli_) return {{}, Error()};
  return redisCli_->ZRange(std::string(names::kWatchList), 0, count - 1);
}

namespace {

// Told once for the whole process (the scan loops and the ticker poll read
// the same list), until a read finds members again.
std::atomic<bool> watchListToldEmpty{false};

}  // namespace

std::vector<std::string> Core::GetScoreList(int64_t count) const {
  std::vector<std::string> list;
  auto [members, err] = ReadScoreList(count);
  // One read's lines go out together, so another task's line never lands
  // between its error and its list.
  std::string lines;
  if (err) lines = platform::Sprintln("zrevrange err:", err);
  else list = std::move(members);
  lines += platform::Sprintln("curList: ", list);
  // A failed read says nothing of the list itself.
  bool empty = !err && list.empty();
  TheMetrics().watchListEmpty.Set(empty ? 1 : 0);
  if (empty && !watchListToldEmpty.exchange(true))
    lines += platform::Sprintln("watch list " + std::string(names::kWatchList) + " is empty: nothing to collect");
  if (!err && !list.empty()) watchListToldEmpty.store(false);
  if (std::string* held = platform::HeldLineTarget()) held->append(lines);
  else platform::WriteLine(lines);
  return list;
}

// Takes what the senders offer a batch at a time, so a page of candles
// costs one hand-off, one write of its lines and one wake-up of the posters.
void WriteLogProcess(const std::shared_ptr<const Core>& core, std::stop_token stop) {
  const std::shared_ptr<PostDispatcher>& posts = core->posts();
  for (;;) {
    std::vector<std::shared_ptr<WriteLog>> taken = core->writeLogChan()->ReceiveAll(stop);
    if (taken.empty()) return;
    std::string lines;
    std::vector<WriteLog> records;
    records.reserve(taken.size());
    for (auto& record : taken) {
      lines += "start writelog: " + platform::Escaped(record->Tag) + " " + platform::Escaped(record->Id) + "\n";
      records.push_back(std::move(*record));
    }
    platform::WriteLine(lines);
    if (!posts) continue;
    // A collector slower than the stores holds them up here, rather than
    // overflowing the post queue. A stop ends the wait; the records still
    // go to the queue, which the owner drains.
    (void)posts->WaitForRoom(stop);
    posts->Enqueue(std::move(records));
  }
}

}  // namespace core
