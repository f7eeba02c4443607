#pragma once
// Configuration of one context: the current environment's part of the
// settings file, kept as an untyped document, plus typed Redis and endpoint
// records. The application reads the exchange credentials from the document
// into the exchange client's settings.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/settings.h"
#include "platform/error.h"
#include "platform/json.h"

namespace core {

struct RedisConfig {
  std::string Url;
  std::string Password;
  int64_t Index = 0;
};

struct ConnectConfig {
  std::string LoginSubUrl;
  std::string WsPrivateBaseUrl;
  std::string WsPublicBaseUrl;
  std::string RestBaseUrl;
};

struct MyConfig {
  std::string Env;
  std::string Path;  // the file read; empty when none could be
  // The environment's object of the file; it keeps its document alive.
  // When absent every lookup yields nothing.
  platform::json::SharedValue Config;
  std::vector<std::string> CandleDimentions;
  std::shared_ptr<RedisConfig> RedisConf;
  std::shared_ptr<ConnectConfig> ConnectConf;
  // Why these settings cannot work, as one line for people; empty when they
  // can. The load itself fails only where the Parts say; this is the start's
  // to act on.
  std::string Refused;

  // Works on a copy of this record; returns the filled copy and the error.
  [[nodiscard]] std::pair<MyConfig, platform::Error> Init(const Settings& settings) const;
};

std::vector<std::string> SplitAll(const std::string& text, char sep);

}  // namespace core
