// Settings that cannot work end the start: status 2, one line that names
// the file or variable, what is wrong and what would do, after the lines the
// load prints of its own, and nothing asked of Redis.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "support/capture.h"
#include "support/core_fixture.h"
#include "support/redis_server.h"

using namespace std::chrono_literals;
using testsupport::Daemon;
using testsupport::TempDir;

namespace {

const std::string kEnvLines = "当前环境:  \ngitBranch:  \ngitCommitID:  \n";
constexpr const char* kJob = R"({"InstId":"BTC-USDT","Bar":"15m","After":0,"Before":0,"Limit":"","Duration":0,"WithWs":false})";

// Connections the server took in all: a daemon that connected at all adds one.
std::string ConnectionsReceived(testsupport::RedisServer& redis) {
  std::string info = redis.Cli({"INFO", "stats"});
  size_t at = info.find("total_connections_received:");
  return at == std::string::npos ? info : info.substr(at, info.find('\r', at) - at);
}

TEST(DaemonConfig, WhatCannotWorkEndsTheStart) {
  testsupport::RedisServer redis;
  redis.Cli({"LPUSH", "restQueue", kJob});
  redis.Cli({"ZADD", "tickersList|sortedSet", "1", "BTC-USDT"});
  const std::string good = testsupport::SettingsFor("", "https://www.okx.com", "k", "s", "p");
  const std::string url = "\"restBaseUrl\":\"https://www.okx.com\"";
  const std::string secret = "pw-7c41e0";

  struct Case {
    std::string name;
    std::optional<std::string> file;  // configs/basicConfig.json; nullopt: none
    std::map<std::string, std::string> env;
    std::string out;  // all of standard output; "{dir}" stands for the case's directory
    bool configuredRedis = false;  // no REDIS_URL: the file's redis.url is the address
  };
  const std::string dirMark = "{dir}";
  std::vector<Case> cases = {
      {"named file absent", good, {{"COLLECTOR_CONFIG_FILE", "{dir}/absent.json"}},
       kEnvLines + "err2: open {dir}/absent.json: No such file or directory\n"
                   "configuration refused: COLLECTOR_CONFIG_FILE={dir}/absent.json cannot be read (No such file or "
                   "directory): expected a readable JSON file\n"},
      {"named file unreadable", good, {{"COLLECTOR_CONFIG_FILE", "{dir}/configs"}},
       kEnvLines + "err2: read {dir}/configs: Is a directory\n"
                   "configuration refused: COLLECTOR_CONFIG_FILE={dir}/configs cannot be read (Is a directory): "
                   "expected a readable JSON file\n"},
      {"no file on the search path", std::nullopt, {},
       kEnvLines + "err2: open configs/basicConfig.json: No such file or directory\n"
                   "configuration refused: no configuration file: tried /go/json/basicConfig.json (No such file or "
                   "directory), configs/basicConfig.json in {dir} (No such file or directory): expected one of them, "
                   "or COLLECTOR_CONFIG_FILE naming one\n"},
      {"not JSON", R"({"": {"redis": {"url": "h:1",}}})", {},
       kEnvLines + "err2: Missing a name for object member. (at offset 29)\n"
                   "configuration refused: configs/basicConfig.json is not JSON: Missing a name for object member. "
                   "(at offset 29): expected one JSON object of environments\n"},
      {"empty file", "", {},
       kEnvLines + "err2: The document is empty. (at offset 0)\n"
                   "configuration refused: configs/basicConfig.json is not JSON: The document is empty. (at offset "
                   "0): expected one JSON object of environments\n"},
      {"GO_ENV not in the file", R"({"": {"connect": {)" + url + R"(}}, "demoEnv": {}, "demoEnv": {}})",
       {{"GO_ENV", "prodEnv"}},
       "当前环境:  prodEnv\ngitBranch:  \ngitCommitID:  \n"
       "configuration refused: configs/basicConfig.json: no environment \"prodEnv\" (GO_ENV): expected one of \"\", "
       "\"demoEnv\"\n"},
      {"no object of environments", "[" + good + "]", {},
       kEnvLines + "configuration refused: configs/basicConfig.json: no environment \"\" (GO_ENV): expected an object "
                   "of environments, and the file has none\n"},
      {"REST base URL empty", R"({"": {"connect": {"restBaseUrl": ""}}})", {},
       kEnvLines + "configuration refused: configs/basicConfig.json: environment \"\": connect.restBaseUrl is empty: "
                   "expected an http:// or https:// URL\n"},
      {"environment of another kind", R"({"": "https://www.okx.com"})", {},
       kEnvLines + "configuration refused: configs/basicConfig.json: environment \"\": connect.restBaseUrl is empty: "
                   "expected an http:// or https:// URL\n"},
      {"REST base URL without a scheme", R"({"": {"connect": {"restBaseUrl": "www.okx.com"}}})", {},
       kEnvLines + "configuration refused: configs/basicConfig.json: environment \"\": connect.restBaseUrl "
                   "\"www.okx.com\": expected an http:// or https:// URL with a host\n"},
      {"REST base URL of another scheme", R"({"": {"connect": {"restBaseUrl": "wss://ws.okx.com:8443"}}})", {},
       kEnvLines + "configuration refused: configs/basicConfig.json: environment \"\": connect.restBaseUrl "
                   "\"wss://ws.okx.com:8443\": expected an http:// or https:// URL with a host\n"},
      {"redis url with a password",
       R"({"": {"connect": {)" + url + R"(}, "redis": {"url": "default:)" + secret + "@" + redis.address() + R"("}}})",
       {},
       kEnvLines + "configuration refused: configs/basicConfig.json: environment \"\": redis.url \"******@" +
           redis.address() +
           "\": expected host:port without a user or password (the password goes in the configuration's "
           "redis.password)\n",
       true},
      {"redis url as a URL", R"({"": {"connect": {)" + url + R"(}, "redis": {"url": "redis://)" + redis.address() +
                                 R"("}}})",
       {},
       kEnvLines + "configuration refused: configs/basicConfig.json: environment \"\": redis.url \"redis://" +
           redis.address() + "\": expected host:port without a redis:// or other scheme\n",
       true},
      // Settings are read before anything else starts.
      {"REDIS_URL with a password", good, {{"REDIS_URL", "redis://default:" + secret + "@" + redis.address()}},
       "setting refused: REDIS_URL=redis://******@" + redis.address() +
           ": expected host:port without a user or password (the password goes in the configuration's "
           "redis.password)\n"},
      {"REDIS_URL with a bad port", good, {{"REDIS_URL", "127.0.0.1:99999"}},
       "setting refused: REDIS_URL=127.0.0.1:99999: expected host:port with a port from 1 to 65535\n"},
      {"a switch in capitals", good, {{"COLLECTOR_LIVE", "ON"}},
       "setting refused: COLLECTOR_LIVE=ON: expected on or off (exactly those words)\n"},
      {"a count that is no number", good, {{"COLLECTOR_FETCH_INFLIGHT", "abc"}},
       "setting refused: COLLECTOR_FETCH_INFLIGHT=abc: expected a whole number from 1 to 4096\n"},
      {"a mode of another name", good, {{"COLLECTOR_SCHEDULER", "sometimes"}},
       "setting refused: COLLECTOR_SCHEDULER=sometimes: expected lease, always or never\n"},
  };

  const std::string before = ConnectionsReceived(redis);
  ASSERT_NE(before.find("total_connections_received:"), std::string::npos) << before;
  auto replaced = [&](std::string text, const std::string& dir) {
    for (size_t at = text.find(dirMark); at != std::string::npos; at = text.find(dirMark, at + dir.size()))
      text.replace(at, dirMark.size(), dir);
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.file) dir.Write("configs/basicConfig.json", *c.file);
    std::map<std::string, std::string> env;
    if (!c.configuredRedis) env["REDIS_URL"] = redis.address();
    for (const auto& [name, value] : c.env) env[name] = replaced(value, dir.path());
    Daemon d(dir.path(), env);
    ASSERT_EQ(d.WaitExit(30s), std::optional<int>(2)) << d.Stdout();
    EXPECT_EQ(d.Stdout(), replaced(c.out, dir.path()));
    EXPECT_EQ(d.Stderr(), "");
    EXPECT_EQ(d.Stdout().find(secret), std::string::npos);
  }
  EXPECT_EQ(ConnectionsReceived(redis), before) << "no daemon connected to Redis";
  EXPECT_EQ(redis.Cli({"LLEN", "restQueue"}), "1");
  EXPECT_EQ(redis.Cli({"LINDEX", "restQueue", "0"}), kJob);
  EXPECT_EQ(redis.Keys("collector|*").size(), 0u) << "no heartbeat, no lease";
}

}  // namespace
