#include "core/core.h"

#include <cstdlib>

#include "platform/text.h"

namespace core {

using platform::Error;
using platform::Println;

namespace {
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
}  // namespace

void Core::Init() {
  Env = Getenv("GO_ENV");
  std::string branch = Getenv("gitBranchName");
  std::string commit = Getenv("gitCommitID");
  Println("当前环境: ", Env);
  Println("gitBranch: ", branch);
  Println("gitCommitID: ", commit);

  // A failed load has printed its line; the context goes on with empty
  // settings (local Redis, exchange calls that fail) so start-up never stops.
  auto [cfg, cfgErr] = MyConfig{}.Init();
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
  if (std::string env = Getenv("REDIS_URL"); !env.empty()) addr = env;
  auto cli = std::make_shared<platform::RedisClient>(addr, conf.Password, conf.Index);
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

std::string ConfigText(const Core& core, const char* object, const char* member) {
  if (!core.Cfg) return "";
  return core.Cfg->Config[object][member].AsText();
}

}  // namespace core
