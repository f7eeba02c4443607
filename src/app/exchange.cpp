/*
 * Builds the exchange client from a core's configuration and settings: MakeExchange passes both to
 * ExchangeSettings and wraps the result in a shared, read-only client.
 */
#include "app/exchange.h"

namespace app {

okex::ClientSettings ExchangeSettings(const core::MyConfig& cfg, const core::Settings& settings) {
  // A load that failed has no document and no records: every read is "".
  auto credential = [&](const char* member) { return (*cfg.Config)["credentialReadOnly"][member].AsText(); };
  okex::ClientSettings out;
  // Without a ConnectConf the base URL keeps the default of ClientSettings, so a failed load does
  // not dereference null here.
  if (cfg.ConnectConf) out.baseUrl = cfg.ConnectConf->RestBaseUrl;
  out.credentials.apiKey = credential("okAccessKey");
  out.credentials.secretKey = credential("secretKey");
  out.credentials.passphrase = credential("okAccessPassphrase");
  out.demo = settings.goEnv == "demoEnv";
  out.caBundle = settings.caBundle;
  return out;
}

std::shared_ptr<const okex::Client> MakeExchange(const core::Core& core) {
  return std::make_shared<const okex::Client>(ExchangeSettings(core.config(), core.settings()));
}

}  // namespace app
