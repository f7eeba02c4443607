#pragma once
// The shared context: environment name, configuration, Redis client and the
// hand-off to the log forwarder. Filled once, by Init or from parts made
// elsewhere, then only read: nothing in it changes afterwards, so it is
// shared between threads without a lock. The exchange client is the
// application's to make from the configuration and hand to what calls it.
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
#include "platform/error.h"
#include "platform/redis.h"

namespace core {

class Core {
 public:
  // What a context is made of when tests or benchmarks build it without
  // Init: no start-up lines and no PING. The environment is settings.goEnv.
  struct Parts {
    Settings settings;
    MyConfig config;
    std::shared_ptr<platform::RedisClient> redis;  // null: a client of the local server
    std::shared_ptr<PostDispatcher> posts;         // null: records are taken and dropped
  };

  Core() = default;  // empty, for Init
  explicit Core(Parts parts);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // What Init does with settings that cannot work: the daemon's start
  // refuses them; a scan loop started later goes on as the load left it.
  enum class Broken { GoOn, Refuse };

  // Prints the environment lines, loads the configuration and makes the
  // Redis client (checked with PING). Posts takes what the forwarder takes
  // off the channel. With Broken::Refuse, settings that cannot work are
  // told in one line after the load's own and Init returns false at once,
  // having asked nothing of Redis.
  bool Init(const Settings& settings, std::shared_ptr<PostDispatcher> posts = nullptr,
            Broken broken = Broken::GoOn);

  const std::string& env() const { return env_; }
  const Settings& settings() const { return *settings_; }
  const MyConfig& config() const { return *cfg_; }
  const std::shared_ptr<platform::RedisClient>& redis() const { return redisCli_; }
  const std::shared_ptr<WriteLogChannel>& writeLogChan() const { return writeLogChan_; }
  const std::shared_ptr<PostDispatcher>& posts() const { return posts_; }

  std::vector<std::string> GetScoreList(int64_t count) const;
  // The same read without its lines: the first count members of the watch
  // list, or the error.
  [[nodiscard]] std::pair<std::vector<std::string>, platform::Error> ReadScoreList(int64_t count) const;

 private:
  [[nodiscard]] std::pair<std::shared_ptr<platform::RedisClient>, platform::Error> GetRedisCli() const;
  void Fill(const Settings& settings, MyConfig cfg, std::shared_ptr<PostDispatcher> posts);

  std::string env_;
  std::shared_ptr<const Settings> settings_ = std::make_shared<const Settings>();
  std::shared_ptr<const MyConfig> cfg_ = std::make_shared<const MyConfig>();
  std::shared_ptr<platform::RedisClient> redisCli_;
  std::shared_ptr<WriteLogChannel> writeLogChan_;
  std::shared_ptr<PostDispatcher> posts_;
};

// The log forwarder loop on the given context: takes every record off its
// channel and queues it for posting, until a stop is asked.
void WriteLogProcess(const std::shared_ptr<const Core>& core, std::stop_token stop = {});

}  // namespace core
