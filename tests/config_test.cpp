#include <gtest/gtest.h>

#include <filesystem>

#include "core/config.h"
#include "core/settings.h"
#include "support/capture.h"

using testsupport::ScopedEnv;
using testsupport::StdoutCapture;
using testsupport::TempDir;

namespace {

// Points the two settings paths into a temporary directory for one test.
struct Files {
  TempDir dir;
  core::Settings settings;
  // A null argument leaves that file unwritten, while "" writes an empty file. The two are
  // different cases: a missing file and one that fails to parse.
  Files(const char* primary, const char* fallback) {
    if (primary) dir.Write("primary.json", primary);
    if (fallback) dir.Write("configs/basicConfig.json", fallback);
    // Both paths are listed even when a file is missing, because their order is what Init is
    // tested on: the first is tried before the second.
    settings.configPaths = {dir.path() + "/primary.json", dir.path() + "/configs/basicConfig.json"};
  }
};

struct Loaded {
  core::MyConfig cfg;
  platform::Error err;
  std::string out;
};

// An env of nullopt and one of "" give the same goEnv, so both select the member with the empty
// name.
Loaded Load(const char* primary, const char* fallback, std::optional<std::string> env = std::nullopt,
            const std::string& dimensions = "") {
  Files files(primary, fallback);
  files.settings.goEnv = env.value_or("");
  files.settings.candleDimensions = dimensions;
  // Capture starts after the files are written, so out holds just what Init prints.
  StdoutCapture cap;
  auto [cfg, err] = core::MyConfig{}.Init(files.settings);
  return {cfg, err, cap.Stop()};
}

}  // namespace

TEST(Config, WhichFileIsRead) {
  const char* a = R"({"":{"redis":{"url":"from-primary"}}})";
  const char* b = R"({"":{"redis":{"url":"from-fallback"}}})";
  auto both = Load(a, b);
  EXPECT_FALSE(both.err);
  EXPECT_EQ(both.cfg.RedisConf->Url, "from-primary");
  EXPECT_EQ(both.out, "");

  auto onlyFallback = Load(nullptr, b);
  EXPECT_FALSE(onlyFallback.err);
  EXPECT_EQ(onlyFallback.cfg.RedisConf->Url, "from-fallback");
  EXPECT_EQ(onlyFallback.out, "") << "the missing first file is not reported";

  {
    // A first path that opens but cannot be read counts as failed as well.
    Files files(nullptr, b);
    // A directory is such a path on Linux: opening it for reading succeeds and the read then
    // fails.
    std::filesystem::create_directory(files.dir.path() + "/primary.json");
    StdoutCapture cap;
    auto [cfg, err] = core::MyConfig{}.Init(files.settings);
    EXPECT_FALSE(err) << err.message();
    ASSERT_NE(cfg.RedisConf, nullptr);
    EXPECT_EQ(cfg.RedisConf->Url, "from-fallback");
    EXPECT_EQ(cap.Stop(), "");
  }

  auto neither = Load(nullptr, nullptr);
  ASSERT_TRUE(neither.err);
  EXPECT_EQ(neither.out, "err2: " + neither.err.message() + "\n");
  EXPECT_NE(neither.err.message().find("configs/basicConfig.json"), std::string::npos);
  EXPECT_EQ(neither.cfg.RedisConf, nullptr);
  // The split of candleDimensions does not depend on a file: even after a failed load, the empty
  // setting gives one empty string.
  EXPECT_EQ(neither.cfg.CandleDimentions, std::vector<std::string>{""});
}

TEST(Config, ParseFailuresAndTrailingText) {
  // An empty file, text that is wrong from its first character, and an object cut off after a
  // colon.
  for (const char* bad : {"", "not json", "{\"a\":"}) {
    auto r = Load(nullptr, bad);
    ASSERT_TRUE(r.err) << bad;
    EXPECT_EQ(r.out, "err2: " + r.err.message() + "\n");
    // After a failed parse Config is still a valid pointer to an absent value, whereas RedisConf
    // is null and must be checked before use.
    EXPECT_FALSE(r.cfg.Config->present());
    EXPECT_EQ(r.cfg.RedisConf, nullptr);
  }
  // Parsing ends with the first complete value, so text behind it causes no error.
  auto trailing = Load(nullptr, R"({"":{"redis":{"url":"h:1"}}} this is not json)");
  EXPECT_FALSE(trailing.err);
  EXPECT_EQ(trailing.cfg.RedisConf->Url, "h:1");
}

TEST(Config, LookupRules) {
  // A member of the wrong kind reads as its zero value and is no error: the number 6379 as url
  // gives "", the text "2" as index gives 0. An index has to be written as an integer, so 2 is
  // taken while 2.0 and 2e0 give 0; one too large for int64 is clamped to INT64_MAX.
  struct Case { std::string redis; std::string url; int64_t index; } cases[] = {
      {R"({"url":"h:1","password":"pw","index":2})", "h:1", 2},
      {R"({"index":2.0})", "", 0},
      {R"({"index":2e0})", "", 0},
      {R"({"index":"2"})", "", 0},
      {R"({"index":-1})", "", -1},
      {R"({"url":6379,"index":99999999999999999999})", "", INT64_MAX},
      // Beyond even the double range: still a number, still clamped.
      {R"({"index":)" + std::string(400, '9') + R"(,"url":"h:2","password":1e400})", "h:2", INT64_MAX},
      {R"("not an object")", "", 0},
  };
  for (auto& c : cases) {
    std::string file = R"({"":{"redis":)" + c.redis + "}}";
    auto r = Load(nullptr, file.c_str());
    ASSERT_FALSE(r.err) << c.redis;
    EXPECT_EQ(r.cfg.RedisConf->Url, c.url) << c.redis;
    EXPECT_EQ(r.cfg.RedisConf->Index, c.index) << c.redis;
  }
}

TEST(Config, EnvironmentPicksItsMember) {
  const char* file = R"({"":{"connect":{"restBaseUrl":"https://a"}},
                         "demoEnv":{"connect":{"restBaseUrl":"https://b","loginSubUrl":"/l",
                           "wsPrivateBaseUrl":"wss://p","wsPublicBaseUrl":"wss://q"}}})";
  auto unset = Load(nullptr, file);
  EXPECT_EQ(unset.cfg.Env, "");
  EXPECT_EQ(unset.cfg.ConnectConf->RestBaseUrl, "https://a");
  // Config is rooted at the chosen environment's member, so the lookup starts at "connect" and not
  // at the environment name.
  EXPECT_EQ((*unset.cfg.Config)["connect"]["restBaseUrl"].AsText(), "https://a");

  auto demo = Load(nullptr, file, "demoEnv");
  EXPECT_EQ(demo.cfg.Env, "demoEnv");
  EXPECT_EQ(demo.cfg.ConnectConf->RestBaseUrl, "https://b");
  EXPECT_EQ(demo.cfg.ConnectConf->LoginSubUrl, "/l");
  EXPECT_EQ(demo.cfg.ConnectConf->WsPrivateBaseUrl, "wss://p");
  EXPECT_EQ(demo.cfg.ConnectConf->WsPublicBaseUrl, "wss://q");

  // An environment the file does not hold is no failure: the sub-objects exist with zero values
  // and nothing is printed, unlike a failed load, which leaves RedisConf null.
  auto other = Load(nullptr, file, "prod");
  EXPECT_FALSE(other.err);
  EXPECT_EQ(other.cfg.ConnectConf->RestBaseUrl, "");
  EXPECT_EQ(other.cfg.RedisConf->Index, 0);
  EXPECT_EQ(other.out, "");
}

TEST(Config, CandleDimensionsSplit) {
  // Empty parts are kept, so "a||b" gives three entries and "a|" gives two; unset and empty both
  // give a single empty entry.
  struct Case { std::optional<std::string> value; std::vector<std::string> want; } cases[] = {
      {std::nullopt, {""}}, {"", {""}}, {"a|b|c", {"a", "b", "c"}}, {"a||b", {"a", "", "b"}}, {"a|", {"a", ""}},
  };
  for (auto& c : cases) {
    ScopedEnv e({{"ORVEL_CANDLESDIMENTIONS", c.value}});
    auto r = Load(nullptr, "{}", std::nullopt, core::SettingsFromEnvironment().candleDimensions);
    EXPECT_EQ(r.cfg.CandleDimentions, c.want) << c.value.value_or("<unset>");
  }
}

// Read once at start: every variable lands in its field; a work setting
// that does not read is refused with its name, the value and what it takes.
TEST(Settings, FromTheEnvironment) {
  ScopedEnv e({{"GO_ENV", "demoEnv"}, {"REDIS_URL", "10.0.0.1:6380"}, {"ZARVIK_FluentBitUrl", "fb:8888"},
               {"CURL_CA_BUNDLE", "/tmp/ca.pem"}, {"gitBranchName", "b"}, {"gitCommitID", "c"},
               {"COLLECTOR_INSTANCE", "box-1"}, {"COLLECTOR_FETCH_INFLIGHT", "4"}, {"COLLECTOR_CANDLE_RATE", "2.5"},
               {"COLLECTOR_POST_WORKERS", "0"}, {"COLLECTOR_POST_BUFFER_MB", "1"}, {"COLLECTOR_STOP_TIMEOUT", "x"},
               {"COLLECTOR_REDIS_MAX_CONNECTIONS", "0.5"}});
  core::Settings s = core::SettingsFromEnvironment();
  EXPECT_EQ(s.goEnv, "demoEnv");
  EXPECT_EQ(s.redisUrl, "10.0.0.1:6380");
  EXPECT_EQ(s.collectorAddress, "fb:8888");
  EXPECT_EQ(s.caBundle, "/tmp/ca.pem");
  EXPECT_EQ(s.gitBranch + s.gitCommit, "bc");
  EXPECT_EQ(s.instance, "box-1");
  EXPECT_EQ(s.fetchInflight, 4u);
  EXPECT_DOUBLE_EQ(s.candleRate, 2.5);
  EXPECT_EQ(s.postWorkers, 8u);
  EXPECT_EQ(s.postBufferBytes, size_t{1} << 20);
  EXPECT_EQ(s.stopTimeout, std::chrono::seconds(10));
  EXPECT_EQ(s.redisMaxConnections, 64u);
  EXPECT_EQ(s.refused, (std::vector<std::string>{
                           "setting refused: COLLECTOR_POST_WORKERS=0: expected a whole number from 1 to 256",
                           "setting refused: COLLECTOR_STOP_TIMEOUT=x: expected a number above 0 up to 86400",
                           "setting refused: COLLECTOR_REDIS_MAX_CONNECTIONS=0.5: expected a whole number from 1 to 65536",
                       }));

  ScopedEnv unset({{"COLLECTOR_INSTANCE", std::nullopt}});
  EXPECT_EQ(core::SettingsFromEnvironment().instance, core::DefaultInstance());
  EXPECT_FALSE(core::DefaultInstance().empty());
}

// Each refused value names the variable, shows the value safely and says
// what it takes; unset and empty mean the default.
TEST(Settings, RefusedValues) {
  struct Case {
    const char* name;
    const char* value;
    const char* want;  // "" when it reads
  } cases[] = {
      {"COLLECTOR_LIVE", "ON", "setting refused: COLLECTOR_LIVE=ON: expected on or off (exactly those words)"},
      {"COLLECTOR_LIVE", "on", ""},
      {"COLLECTOR_LIVE", "", ""},
      {"COLLECTOR_REPAIR", "no", "setting refused: COLLECTOR_REPAIR=no: expected on or off (exactly those words)"},
      {"COLLECTOR_FETCH_INFLIGHT", "abc",
       "setting refused: COLLECTOR_FETCH_INFLIGHT=abc: expected a whole number from 1 to 4096"},
      {"COLLECTOR_SCHEDULER", "sometimes",
       "setting refused: COLLECTOR_SCHEDULER=sometimes: expected lease, always or never"},
      {"COLLECTOR_AUDIT_INTERVAL", "0",
       "setting refused: COLLECTOR_AUDIT_INTERVAL=0: expected a whole number from 1 to 3600"},
      {"COLLECTOR_AUDIT_INTERVAL", "3600", ""},
      {"COLLECTOR_AUDIT_SETTLE", "0", ""},
      {"COLLECTOR_POST_LINGER_MS", "0", ""},
      {"COLLECTOR_POST_BATCH", "1e9", "setting refused: COLLECTOR_POST_BATCH=1e9: expected a whole number from 1 to 10000"},
      {"COLLECTOR_CANDLE_RATE", "-1", "setting refused: COLLECTOR_CANDLE_RATE=-1: expected a number above 0 up to 1000"},
      {"COLLECTOR_WS_URL", "https://ws.okx.com/ws", "setting refused: COLLECTOR_WS_URL=https://ws.okx.com/ws: expected a ws:// or wss:// URL"},
      {"COLLECTOR_WS_URL", "wss://ws.okx.com:8443/ws/v5/business", ""},
      // A comma may be part of a password: everything before the last @ goes.
      {"COLLECTOR_WS_URL", "https://user:pa,ss@ws.okx.com",
       "setting refused: COLLECTOR_WS_URL=https://******@ws.okx.com: expected a ws:// or wss:// URL"},
      {"COLLECTOR_WS_URL", "https://user:pw@ws.okx.com",
       "setting refused: COLLECTOR_WS_URL=https://******@ws.okx.com: expected a ws:// or wss:// URL"},
      {"COLLECTOR_FETCH_INFLIGHT", "4\n2",
       "setting refused: COLLECTOR_FETCH_INFLIGHT=4\\n2: expected a whole number from 1 to 4096"},
      // A user and password are never taken as a host name, nor shown.
      {"REDIS_URL", "user:pw-9@10.0.0.1:6379",
       "setting refused: REDIS_URL=******@10.0.0.1:6379: expected host:port without a user or password (the "
       "password goes in the configuration's redis.password)"},
      {"REDIS_URL", "redis://10.0.0.1:6379",
       "setting refused: REDIS_URL=redis://10.0.0.1:6379: expected host:port without a redis:// or other scheme"},
      {"REDIS_URL", "10.0.0.1:", "setting refused: REDIS_URL=10.0.0.1:: expected host:port with a port from 1 to 65535"},
      {"REDIS_URL", "::1", "setting refused: REDIS_URL=::1: expected host:port, an IPv6 host as [address]:port"},
      {"REDIS_URL", "10.0.0.1:6379", ""},
      {"REDIS_URL", "redis.internal", ""},
      {"REDIS_URL", "[::1]:6380", ""},
      {"REDIS_SENTINELS", "10.0.0.1:26379,u:pw-9@10.0.0.2:26379",
       "setting refused: REDIS_SENTINELS=******@10.0.0.2:26379: expected each host:port without a "
       "user or password (the password goes in the configuration's redis.password)"},
      // The list splits at the comma; what is shown still hides the password.
      {"REDIS_SENTINELS", "user:pa,ss@h:26379",
       "setting refused: REDIS_SENTINELS=******@h:26379: expected each host:port with a port from 1 to 65535"},
      {"REDIS_SENTINELS", "10.0.0.1:26379,10.0.0.2", ""},
  };
  for (const Case& c : cases) {
    ScopedEnv e({{c.name, std::string(c.value)}});
    core::Settings s = core::SettingsFromEnvironment();
    std::vector<std::string> want;
    if (*c.want) want.push_back(c.want);
    EXPECT_EQ(s.refused, want) << c.name << "=" << c.value;
  }
  ScopedEnv e({{"COLLECTOR_AUDIT_INTERVAL", "5"}, {"COLLECTOR_REPAIR", "off"}, {"COLLECTOR_POST_BATCH", "100"}});
  core::Settings s = core::SettingsFromEnvironment();
  EXPECT_EQ(s.auditInterval, std::chrono::seconds(5));
  EXPECT_FALSE(s.repair);
  EXPECT_EQ(s.postBatch, 100u);
  EXPECT_EQ(s.repairJobs, 40u);
}
