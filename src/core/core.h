#pragma once
// The shared context: environment name, configuration, Redis client and the
// hand-off channel to the log forwarder. Filled once by Init, then only read.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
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

using WriteLogChannel = platform::Channel<std::shared_ptr<WriteLog>>;

struct Core {
  std::string Env;
  std::shared_ptr<MyConfig> Cfg;
  std::shared_ptr<platform::RedisClient> RedisCli;
  std::shared_ptr<WriteLogChannel> WriteLogChan;

  void Init();
  std::pair<std::shared_ptr<platform::RedisClient>, platform::Error> GetRedisCli() const;
  std::vector<std::string> GetScoreList(int64_t count) const;

  // Exchange calls.
  std::pair<std::shared_ptr<okex::RESTAPIResult>, platform::Error> RestInvoke(const std::string& subUrl,
                                                                             const std::string& method) const;
  std::pair<std::shared_ptr<CandleData>, platform::Error> v5PublicInvoke(const std::string& subUrl) const;
  void ShowSysTime() const;
  std::pair<std::shared_ptr<okex::RESTAPIResult>, platform::Error> GetAllTickerInfo() const;

  // Candle store.
  int64_t PeriodToMinutes(const std::string& period) const;
  void SaveCandle(const std::string& instId, const std::string& period, const CandleData& page) const;
  void SaveUniKey(const std::string& period, const std::string& keyName, std::chrono::seconds lifetime,
                  int64_t ts, Candle& candle) const;
  void SaveToSortSet(const std::string& period, const std::string& keyName, std::chrono::seconds lifetime,
                     int64_t ts) const;
};

// A setting read from the configuration document: a text, or "" for
// anything else or nothing.
std::string ConfigText(const Core& core, const char* object, const char* member);

}  // namespace core
