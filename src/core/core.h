#pragma once
// The shared context: environment name, configuration, Redis client and the
// hand-off channel to the log forwarder. Filled once by Init, then only read.
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/post_dispatcher.h"
#include "core/settings.h"
#include "core/write_log.h"
#include "platform/channel.h"
#include "platform/error.h"
#include "platform/redis.h"

namespace okex {
struct RESTAPIResult;
}

namespace core {

struct CandleData;
struct Candle;
struct StoreState;
class PageStore;

using WriteLogChannel = platform::Channel<std::shared_ptr<WriteLog>>;

struct Core {
  std::string Env;
  std::shared_ptr<MyConfig> Cfg;
  std::shared_ptr<platform::RedisClient> RedisCli;
  std::shared_ptr<WriteLogChannel> WriteLogChan;
  // What the environment said at start; never null after Init.
  std::shared_ptr<const Settings> Set = std::make_shared<const Settings>();
  // Posts what the forwarder takes off WriteLogChan; set by the owner of
  // the main context before its tasks start.
  std::shared_ptr<PostDispatcher> Posts;

  void Init(const Settings& settings);
  std::pair<std::shared_ptr<platform::RedisClient>, platform::Error> GetRedisCli() const;
  std::vector<std::string> GetScoreList(int64_t count) const;

  // Exchange calls.
  // A stop asked on cancel ends the request quietly (error kind Cancelled).
  std::pair<std::shared_ptr<okex::RESTAPIResult>, platform::Error> RestInvoke(const std::string& subUrl,
                                                                             const std::string& method,
                                                                             std::stop_token cancel = {}) const;
  std::pair<std::shared_ptr<CandleData>, platform::Error> v5PublicInvoke(const std::string& subUrl) const;
  // The same with the HTTP status kept, for deciding on a retry; a stop
  // asked on cancel ends the request.
  struct CandleFetch {
    std::shared_ptr<CandleData> page;
    platform::Error err;
    long status = 0;  // 0 when no answer came
  };
  CandleFetch FetchCandlePage(const std::string& subUrl, std::stop_token cancel = {}) const;
  void ShowSysTime(std::stop_token cancel = {}) const;
  std::pair<std::shared_ptr<okex::RESTAPIResult>, platform::Error> GetAllTickerInfo(std::stop_token cancel = {}) const;

  // Candle store.
  int64_t PeriodToMinutes(const std::string& period) const;
  // The state, when given, collects Redis failures for a retry.
  void SaveCandle(const std::string& instId, const std::string& period, const CandleData& page,
                  StoreState* state = nullptr) const;
  void SaveUniKey(const std::string& period, const std::string& keyName, std::chrono::seconds lifetime,
                  int64_t ts, Candle& candle, PageStore& store) const;
  void SaveToSortSet(const std::string& period, const std::string& keyName, std::chrono::seconds lifetime,
                     int64_t ts, PageStore& store) const;
};

// The log forwarder loop on the given context: takes every record off its
// channel and queues it for posting, until a stop is asked.
void WriteLogProcess(const std::shared_ptr<const Core>& core, std::stop_token stop = {});

// A setting read from the configuration document: a text, or "" for
// anything else or nothing.
std::string ConfigText(const Core& core, const char* object, const char* member);

}  // namespace core
