/*
 * Builds settings as JSON text, and builds a Core by writing such text to a temporary file and
 * loading it through MyConfig. SettingsFor returns text that can be written to any configuration
 * directory or passed to MakeCore.
 */
#include "support/core_fixture.h"

#include "platform/json.h"
#include "support/capture.h"

namespace testsupport {

// settingsFile is the file's content, not a path. The directory holding it is removed on return,
// so the configuration has to be read during Init.
std::shared_ptr<core::Core> MakeCore(const std::string& settingsFile, const std::string& env,
                                     const std::string& redisAddress, const std::string& caBundle,
                                     std::shared_ptr<core::PostDispatcher> posts) {
  TempDir dir;
  dir.Write("basicConfig.json", settingsFile);
  core::Settings settings;
  settings.goEnv = env;
  settings.caBundle = caBundle;
  // none.json is not written, so the first path names a missing file and the settings come from
  // the second.
  settings.configPaths = {dir.path() + "/none.json", dir.path() + "/basicConfig.json"};
  auto [cfg, err] = core::MyConfig{}.Init(settings);
  // The client connects to redisAddress as given here, independently of the url in the settings
  // text.
  return std::make_shared<core::Core>(core::Core::Parts{
      settings, std::move(cfg), std::make_shared<platform::RedisClient>(redisAddress, "", 0), std::move(posts)});
}

std::string SettingsFor(const std::string& env, const std::string& restBaseUrl, const std::string& apiKey,
                        const std::string& secretKey, const std::string& passphrase,
                        const std::string& redisAddress, const std::string& redisPassword) {
  platform::json::Writer w;
  w.BeginObject();
  w.Key(env);
  w.BeginObject();
  w.Key("redis");
  w.BeginObject();
  w.Key("url");
  w.String(redisAddress);
  w.Key("password");
  w.String(redisPassword);
  w.Key("index");
  w.Int(0);
  w.EndObject();
  w.Key("connect");
  w.BeginObject();
  w.Key("restBaseUrl");
  w.String(restBaseUrl);
  w.EndObject();
  w.Key("credentialReadOnly");
  w.BeginObject();
  w.Key("okAccessKey");
  w.String(apiKey);
  w.Key("secretKey");
  w.String(secretKey);
  w.Key("okAccessPassphrase");
  w.String(passphrase);
  w.EndObject();
  w.EndObject();
  w.EndObject();
  return w.str();
}

}  // namespace testsupport
