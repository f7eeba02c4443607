#include "core/core.h"

#include "platform/text.h"

namespace core {

using platform::Error;
using platform::Println;

void Core::Init(const Settings& settings) {
  Set = std::make_shared<const Settings>(settings);
  Env = settings.goEnv;
  Println("当前环境: ", Env);
  Println("gitBranch: ", settings.gitBranch);
  Println("gitCommitID: ", settings.gitCommit);

  // A failed load has printed its line; the context goes on with empty
  // settings (local Redis, exchange calls that fail) so start-up never stops.
  auto [cfg, cfgErr] = MyConfig{}.Init(settings);
  (void)cfgErr;
  Cfg = std::make_shared<MyConfig>(std::move(cfg));

  auto [cli, err] = GetRedisCli();
  RedisCli = cli;
  WriteLogChan = std::make_shared<WriteLogChannel>();
  if (err) Println("init redis client err: ", err);
}

std::pair<std::shared_ptr<platform::RedisClient>, Error> Core::GetRedisCli() const {
  RedisConfig conf;
  if (Cfg && Cfg->RedisConf) conf = *Cfg->RedisConf;
  std::string addr = conf.Url;
  if (!Set->redisUrl.empty()) addr = Set->redisUrl;
  platform::RedisOptions options;
  options.maxConnections = Set->redisMaxConnections;
  options.sentinels = Set->redisSentinels;
  options.masterName = Set->redisMasterName;
  auto cli = std::make_shared<platform::RedisClient>(addr, conf.Password, conf.Index, options);
  auto [pong, err] = cli->Ping();
  if (!err && pong == "PONG") return {cli, Error()};
  if (!err) err = Error("unexpected PING reply: " + pong);
  Println("redis状态不可用:", cli->address(), conf.Index, err);
  return {cli, err};
}

std::vector<std::string> Core::GetScoreList(int64_t count) const {
  std::vector<std::string> list;
  if (RedisCli) {
    auto [members, err] = RedisCli->ZRange("tickersList|sortedSet", 0, count - 1);
    if (err) Println("zrevrange err:", err);
    else list = std::move(members);
  }
  Println("curList: ", list);
  return list;
}

void WriteLog::Process(const Core& core) const {
  if (core.Posts) core.Posts->Enqueue(*this);
}

void ProcessAll(const Core& core, std::vector<WriteLog> records) {
  if (core.Posts) core.Posts->Enqueue(std::move(records));
}

// Takes what the senders offer a batch at a time, so a page of candles
// costs one hand-off, one write of its lines and one wake-up of the posters.
void WriteLogProcess(const std::shared_ptr<const Core>& core, std::stop_token stop) {
  for (;;) {
    std::vector<std::shared_ptr<WriteLog>> taken = core->WriteLogChan->ReceiveAll(stop);
    if (taken.empty()) return;
    std::string lines;
    std::vector<WriteLog> records;
    records.reserve(taken.size());
    for (auto& record : taken) {
      lines += "start writelog: " + platform::Escaped(record->Tag) + " " + platform::Escaped(record->Id) + "\n";
      records.push_back(std::move(*record));
    }
    platform::WriteLine(lines);
    // A collector slower than the stores holds them up here, rather than
    // overflowing the post queue.
    if (core->Posts) core->Posts->WaitForRoom(stop);
    ProcessAll(*core, std::move(records));
  }
}

std::string ConfigText(const Core& core, const char* object, const char* member) {
  if (!core.Cfg) return "";
  return (*core.Cfg->Config)[object][member].AsText();
}

}  // namespace core
