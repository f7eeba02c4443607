// The configuration file: MyConfig::Init reads it from its path, so each
// input is written to a temporary file first. Checked: the load fails
// exactly when the file is no JSON, the records hold what the environment's
// object names, and the kept document outlives the load.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/exchange.h"
#include "core/config.h"
#include "core/core.h"
#include "fuzz_support.h"
#include "platform/json.h"

using fuzzsupport::Shown;
using platform::json::Document;
using platform::json::Value;

namespace {

// Made once, written per input and removed after it: libFuzzer ends a
// process without running exit handlers.
std::string configPath;

void WriteConfig(const uint8_t* data, size_t size) {
  int fd = ::open(configPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0, configPath);
  for (size_t done = 0; done < size;) {
    ssize_t n = ::write(fd, data + done, size - done);
    FUZZ_CHECK(n > 0, configPath);
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

// A whole number reads as its value, clamped; anything else as 0.
int64_t IntOf(const Value& v) {
  int64_t out = 0;
  if (v.IsNumber()) fuzzsupport::IntegerOf(v.RawText(), out);
  return out;
}

std::string TextOf(const Value& v) { return v.IsString() ? v.RawText() : std::string(); }

void CheckLoad(const core::Settings& settings, const std::string& content) {
  auto [cfg, err] = core::MyConfig{}.Init(settings);

  // The dimensions come from the settings and are kept whatever the file.
  std::string joined;
  for (size_t i = 0; i < cfg.CandleDimentions.size(); ++i) joined += (i ? "|" : "") + cfg.CandleDimentions[i];
  FUZZ_CHECK(joined == settings.candleDimensions, Shown(joined));

  auto [doc, parseErr] = Document::Parse(content);
  FUZZ_CHECK(!err == !parseErr, err.message());
  if (err) {
    FUZZ_CHECK(!cfg.RedisConf && !cfg.ConnectConf && cfg.Env.empty(), "a failed load fills no record");
    return;
  }
  FUZZ_CHECK(cfg.Env == settings.goEnv && cfg.RedisConf && cfg.ConnectConf, Shown(settings.goEnv));

  // The records and the exchange client's settings, after the load's own
  // handles are gone.
  Value env = doc->Root()[settings.goEnv];
  auto held = std::make_shared<const core::MyConfig>(std::move(cfg));
  const core::RedisConfig& redis = *held->RedisConf;
  FUZZ_CHECK(redis.Url == TextOf(env["redis"]["url"]), Shown(redis.Url));
  FUZZ_CHECK(redis.Password == TextOf(env["redis"]["password"]), Shown(redis.Password));
  FUZZ_CHECK(redis.Index == IntOf(env["redis"]["index"]), std::to_string(redis.Index));
  const core::ConnectConfig& connect = *held->ConnectConf;
  FUZZ_CHECK(connect.RestBaseUrl == TextOf(env["connect"]["restBaseUrl"]), Shown(connect.RestBaseUrl));
  FUZZ_CHECK(connect.LoginSubUrl == TextOf(env["connect"]["loginSubUrl"]), Shown(connect.LoginSubUrl));
  FUZZ_CHECK(connect.WsPublicBaseUrl == TextOf(env["connect"]["wsPublicBaseUrl"]), Shown(connect.WsPublicBaseUrl));
  FUZZ_CHECK(connect.WsPrivateBaseUrl == TextOf(env["connect"]["wsPrivateBaseUrl"]), Shown(connect.WsPrivateBaseUrl));
  const okex::ClientSettings exchange = app::ExchangeSettings(*held, settings);
  FUZZ_CHECK(exchange.baseUrl == connect.RestBaseUrl, Shown(exchange.baseUrl));
  const std::pair<const char*, const std::string*> credentials[] = {
      {"okAccessKey", &exchange.credentials.apiKey},
      {"secretKey", &exchange.credentials.secretKey},
      {"okAccessPassphrase", &exchange.credentials.passphrase}};
  for (const auto& [member, value] : credentials)
    FUZZ_CHECK(*value == TextOf(env["credentialReadOnly"][member]), member);
  FUZZ_CHECK(exchange.demo == (settings.goEnv == "demoEnv"), Shown(settings.goEnv));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::QuietStdout();
  const char* dir = std::getenv("TMPDIR");
  std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/config_fuzz.XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  FUZZ_CHECK(fd >= 0, pattern);
  ::close(fd);
  configPath = name.data();
  ::unlink(configPath.c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  WriteConfig(data, size);

  core::Settings settings;
  settings.configPaths.primary = configPath;
  settings.configPaths.fallback = configPath + ".absent";
  // Any text splits at '|' and joins back to itself.
  settings.candleDimensions = content.substr(0, 64);

  // The environments a deployment names, and the file's own first one.
  std::vector<std::string> envs{"", "demoEnv", "productionEnv"};
  auto [doc, err] = Document::Parse(content);
  if (!err && doc->Root().IsObject() && !doc->Root().Members().empty())
    envs.push_back(doc->Root().Members().front().first);
  for (const std::string& env : envs) {
    settings.goEnv = env;
    CheckLoad(settings, content);
  }

  // A missing first path falls back to the second, with the same result.
  std::swap(settings.configPaths.primary, settings.configPaths.fallback);
  CheckLoad(settings, content);

  // Neither path: the load fails and fills nothing.
  settings.configPaths.primary = settings.configPaths.fallback = configPath + ".absent";
  auto [none, noneErr] = core::MyConfig{}.Init(settings);
  FUZZ_CHECK(noneErr && !none.RedisConf, "a load without a file fails");
  ::unlink(configPath.c_str());
  return 0;
}
